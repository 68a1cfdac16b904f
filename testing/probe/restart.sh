#!/usr/bin/env bash
# A change made while the service is away survives a restart of the program
# and reaches the service once the user is back: two mirl-probe runs over one
# data folder, the first against a fake service that goes away. Then a kill:
# a burst of edits while a restored backlog is being sent, kill -9, and every
# edit acknowledged more than the save delay before the kill survives.
#
#   restart.sh PATH/TO/mirl-probe PATH/TO/mirl-fake-service
set -euo pipefail

probe=${1:?usage: restart.sh MIRL_PROBE MIRL_FAKE_SERVICE}
fake=${2:?usage: restart.sh MIRL_PROBE MIRL_FAKE_SERVICE}
# shellcheck source=testing/probe/lib.sh
source "$(dirname "$0")/lib.sh"

mkdir -m 700 "$work/data"

# First run: the board is loaded, then the service goes away and a ticket is
# created; it waits in the outbox when the program quits.
start_fake
start_probe "$work/data"
step "sign_in $email $password"
expect '.reply == "sign_in" and .ok == true'
step "select_workspace $workspace"
expect '.reply == "select_workspace" and .ok == true'
step "open $board"
expect '.reply == "open" and .ok == true'
first_list
stop_fake
ticket=$(cat /proc/sys/kernel/random/uuid)
title="Made offline $$"
step "mutate $board {\"type\":\"ticket.create\",\"ticket\":{\"id\":\"$ticket\",\"list_id\":\"$list\",\"title\":\"$title\",\"position\":0},\"index\":0}"
expect '.reply == "mutate" and .ok == true'
expect ".event == \"SyncChanged\" and .board_id == \"$board\" and .status == \"Waiting\""
step "unsent"
expect '.reply == "unsent" and .count == 1'
quit_probe

# Second run, against a service that has never seen the ticket (a new fake
# with the same demo user): signing in starts the board's driver from its
# stored outbox, and the ticket is sent without the board being opened.
start_fake
start_probe "$work/data"
step "sign_in $email $password"
expect '.reply == "sign_in" and .ok == true'
expect ".event == \"SyncChanged\" and .board_id == \"$board\" and .status == \"Sending\""
after_last
expect ".event == \"SyncChanged\" and .board_id == \"$board\" and .status == \"Synced\""
listed=$(service_tickets)
jq -e --arg id "$ticket" --arg title "$title" \
    'any(.. | objects; .id? == $id and .title? == $title)' <<<"$listed" >/dev/null ||
    fail "the ticket made offline is not on the service: $listed"
step "unsent"
expect '.reply == "unsent" and .count == 0'
quit_probe

# The drivers save an edit at most this long after it is made.
save_delay_ms=300
backlog=60

new_ticket() {
    printf '{"type":"ticket.create","ticket":{"id":"%s","list_id":"%s","title":"%s","position":0},"index":0}' \
        "$1" "$list" "$2"
}

# Every ticket of the demo board on the service, page by page, as one array.
all_service_tickets() {
    local offset=0 page pages=()
    while :; do
        page=$(curl -sS --max-time 5 -X POST "$url/api/app/v1" -H 'authorization: Bearer journey' \
            -H 'content-type: application/json' \
            -d "{\"tool\":\"tickets_list\",\"args\":{\"board_id\":\"$board\",\"limit\":500,\"offset\":$offset},\"workspaceId\":\"$workspace\",\"apiVersion\":2}")
        jq -e '.data.tickets | type == "array"' <<<"$page" >/dev/null || fail "tickets_list: $page"
        pages+=("$page")
        [[ $(jq -r '.data.has_more' <<<"$page") == true ]] || break
        offset=$((offset + $(jq '.data.tickets | length' <<<"$page")))
    done
    printf '%s\n' "${pages[@]}" | jq -s '[.[].data.tickets[]]'
}

# Third run: a backlog of tickets made while the service is away, saved at quit.
start_probe "$work/data"
step "sign_in $email $password"
expect '.reply == "sign_in" and .ok == true'
step "select_workspace $workspace"
expect '.reply == "select_workspace" and .ok == true'
step "open $board"
expect '.reply == "open" and .ok == true'
first_list
stop_fake
from=${#seen[@]}
for ((i = 0; i < backlog; i++)); do
    send "mutate $board $(new_ticket "$(cat /proc/sys/kernel/random/uuid)" "Backlog $i")"
done
send "unsent"
expect ".reply == \"unsent\" and .count == $backlog" 90
quit_probe

# Fourth run: while the backlog goes out, a burst of edits, then kill -9.
start_fake
start_probe "$work/data"
step "sign_in $email $password"
expect '.reply == "sign_in" and .ok == true'
step "select_workspace $workspace"
expect '.reply == "select_workspace" and .ok == true'
step "open $board"
expect '.reply == "open" and .ok == true'
burst=()
burst_acked=()
# The edits go out every few milliseconds without waiting for their replies
# (which come in order); a reply is timed when it is read, no earlier than
# the probe sent it.
acked=0
partial=
began=$(date +%s%3N)
for ((i = 0; i < 300 && $(date +%s%3N) - began < 1500; i++)); do
    id=$(cat /proc/sys/kernel/random/uuid)
    burst+=("$id")
    send "mutate $board $(new_ticket "$id" "Burst $i")"
    while :; do
        next=
        if ! IFS= read -r -t 0.01 next <&"$probe_out"; then
            partial+=$next  # a line the timeout cut: the rest comes with the next read
            break
        fi
        next=$partial$next
        partial=
        seen+=("$next")
        if [[ $next == *'"reply":"mutate"'* ]]; then
            [[ $next == *'"ok":true'* ]] || fail "an edit was not taken: $next"
            burst_acked[acked]=$(date +%s%3N)
            acked=$((acked + 1))
        fi
    done
done
[[ -z $partial ]] || seen+=("$partial$(IFS= read -r rest <&"$probe_out" && printf '%s' "$rest")")
step "unsent"
expect '.reply == "unsent"'
still_unsent=$(jq -r .count <<<"$line")
killed_ms=$(date +%s%3N)
kill -9 "$probe_pid"
exec {probe_in}>&- {probe_out}<&-
wait "$probe_pid" 2>/dev/null || true
probe_pid=
all+=("${seen[@]}")
((still_unsent > ${#burst[@]})) ||
    echo "restart: the backlog was nearly sent before the kill ($still_unsent unsent)" >&2

# Fifth run: the restored outbox goes out; every edit acknowledged more than
# the save delay before the kill reaches the service.
start_probe "$work/data"
step "sign_in $email $password"
expect '.reply == "sign_in" and .ok == true'
for ((i = 0; ; i++)); do
    ((i < 300)) || fail "the restored outbox was not sent"
    step "unsent"
    expect '.reply == "unsent"'
    [[ $(jq -r .count <<<"$line") == 0 ]] && break
    send "wait 100"
done
listed=$(all_service_tickets)
jq -e '[.[] | select(.title | startswith("Backlog "))] | length == '"$backlog" \
    <<<"$listed" >/dev/null || fail "the backlog did not reach the service once each"
declare -A on_service=()
while IFS= read -r id; do
    on_service[$id]=$((${on_service[$id]:-0} + 1))
done < <(jq -r '.[].id' <<<"$listed")
kept=0
for ((i = 0; i < ${#burst[@]}; i++)); do
    copies=${on_service[${burst[i]}]:-0}
    ((copies <= 1)) || fail "edit $i reached the service $copies times"
    if ((i < acked && burst_acked[i] + save_delay_ms < killed_ms)); then
        ((copies == 1)) ||
            fail "edit $i, acknowledged $((killed_ms - burst_acked[i])) ms before the kill, is lost"
        kept=$((kept + 1))
    fi
done
quit_probe
check_lines
echo "restart: ${#all[@]} lines, all expected; a kill kept $kept of ${#burst[@]} edits of a burst ($acked acknowledged)"
