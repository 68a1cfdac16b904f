#!/usr/bin/env bash
# A change made while the service is away survives a restart of the program
# and reaches the service once the user is back: two mirl-probe runs over one
# data folder, the first against a fake service that goes away. Then a kill:
# a burst of edits while a restored backlog is being sent, kill -9, and every
# edit acknowledged more than the save delay before the kill survives. The
# service holds each call of its application API meanwhile, so that the
# backlog is still going out at the kill however fast the build is.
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

# Sets `mutation` to the creation of a ticket with the id $1 and the title $2.
new_ticket() {
    printf -v mutation '{"type":"ticket.create","ticket":{"id":"%s","list_id":"%s","title":"%s","position":0},"index":0}' \
        "$1" "$list" "$2"
}

# Sets `now` to the wall clock in milliseconds, without a fork.
wall_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    now=$((10#$t / 1000))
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
    read -r id </proc/sys/kernel/random/uuid
    new_ticket "$id" "Backlog $i"
    send "mutate $board $mutation"
done
send "unsent"
expect ".reply == \"unsent\" and .count == $backlog" 90
quit_probe

# Fourth run: while the backlog goes out, a burst of edits, then kill -9.
# Each call waits half a second at the service, so the backlog alone takes
# half a minute to send.
start_fake --hold-app-api 500
start_probe "$work/data"
step "sign_in $email $password"
expect '.reply == "sign_in" and .ok == true'
step "select_workspace $workspace"
expect '.reply == "select_workspace" and .ok == true'
step "open $board"
expect '.reply == "open" and .ok == true'
# The edits go out for a set time, and until the first reply has been read
# for well over the save delay, so that some edits must have been saved by the
# kill. One goes out every 25 ms while no more than a few wait for their
# replies (which come in order): a slow probe sets the pace itself, and the
# kill follows the last edit closely. The loop forks only to wait, so a
# loaded machine still makes a burst of it.
burst=()
burst_from=${#seen[@]}
scanned=$burst_from
replies=0
wall_ms
began=$now
first_reply_ms=
while :; do
    wall_ms
    if ((now - began >= 1500)) && [[ -n $first_reply_ms ]] &&
        ((now - first_reply_ms > save_delay_ms + 200)); then
        break
    fi
    ((now - began < 60000)) || fail "no reply to the burst's edits within a minute"
    if ((${#burst[@]} <= (now - began) / 25 && ${#burst[@]} - replies < 4)); then
        read -r id </proc/sys/kernel/random/uuid
        burst+=("$id")
        new_ticket "$id" "Burst ${#burst[@]}"
        send "mutate $board $mutation"
    else
        sleep 0.01
    fi
    pull_lines
    for ((; scanned < ${#seen[@]}; scanned++)); do
        if [[ ${seen[scanned]} == *'"reply":"mutate"'* ]]; then
            replies=$((replies + 1))
            if [[ -z $first_reply_ms ]]; then
                wall_ms
                first_reply_ms=$now
            fi
        fi
    done
done
from=$burst_from
send "unsent"
expect '.reply == "unsent"'
still_unsent=$(jq -r .count <<<"$line")
# The kill comes after the probe wrote the count, so that line's time is a
# bound on the kill's that errs only towards asking less.
killed_ms=$(jq -r .mono_ms <<<"$line")
kill_probe
# Each edit's reply came before the count's (the probe answers in order).
burst_acked=()
while IFS=$'\t' read -r ok ms; do
    [[ $ok == true ]] || fail "an edit of the burst was not taken"
    burst_acked+=("$ms")
done < <(printf '%s\n' "${seen[@]:burst_from:at-burst_from}" | jq -r 'select(.reply == "mutate") | "\(.ok)\t\(.mono_ms)"')
acked=${#burst_acked[@]}
((acked == ${#burst[@]})) || fail "$acked replies to the ${#burst[@]} edits of the burst"
((still_unsent > ${#burst[@]})) ||
    fail "the backlog was sent before the kill ($still_unsent unsent, ${#burst[@]} edits in the burst): the kill tested nothing"
kill -USR1 "$fake_pid"  # the service answers at once from here on

# Fifth run: the restored outbox goes out; every edit acknowledged more than
# the save delay before the kill reaches the service.
start_probe "$work/data"
step "sign_in $email $password"
expect '.reply == "sign_in" and .ok == true'
sent_by=$((SECONDS + 120))
for ((i = 0; ; i++)); do
    ((SECONDS < sent_by)) || fail "the restored outbox was not sent within 120s"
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
((kept > 0)) || fail "no edit of the burst was acknowledged long enough before the kill"
quit_probe
check_lines
echo "restart: ${#all[@]} lines, all expected; a kill with $still_unsent unsent kept $kept of ${#burst[@]} edits of a burst"
