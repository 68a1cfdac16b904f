#!/usr/bin/env bash
# A user's journey through the whole core: mirl-probe against mirl-fake-service.
#
#   journey.sh PATH/TO/mirl-probe PATH/TO/mirl-fake-service
#
# Signs the demo user in, lists the workspace's boards, opens the demo board,
# creates a ticket and sees it reach the fake service, signs out and quits.
# Every probe line is kept; a failure prints them.
set -euo pipefail

probe=${1:?usage: journey.sh MIRL_PROBE MIRL_FAKE_SERVICE}
fake=${2:?usage: journey.sh MIRL_PROBE MIRL_FAKE_SERVICE}
for tool in jq curl; do
    command -v "$tool" >/dev/null || { echo "journey: needs $tool (scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d)
fake_pid=
probe_pid=
cleanup() {
    [[ -n "$probe_pid" ]] && kill "$probe_pid" 2>/dev/null || true
    [[ -n "$fake_pid" ]] && kill "$fake_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

seen=()   # every line the probe wrote, in order
from=0    # where the next expect starts looking
at=-1     # the line the last expect matched
line=

fail() {
    echo "journey: $*" >&2
    echo "--- probe output:" >&2
    printf '%s\n' "${seen[@]}" >&2
    echo "--- probe stderr:" >&2
    cat "$work/probe.err" >&2 2>/dev/null || true
    exit 1
}

# Waits (at most `limit` seconds) for a line of the probe's from line `from` on
# that satisfies the jq filter; sets `line` and `at`.
expect() {
    local filter=$1 limit=${2:-10}
    local deadline=$((SECONDS + limit)) i
    for ((i = from; ; i++)); do
        while ((i >= ${#seen[@]})); do
            local left=$((deadline - SECONDS)) next
            ((left > 0)) || fail "no line matching $filter within ${limit}s"
            if ! IFS= read -r -t "$left" next <&"$probe_out"; then
                fail "no line matching $filter (probe output ended or timed out)"
            fi
            seen+=("$next")
        done
        if jq -e "$filter" <<<"${seen[$i]}" >/dev/null 2>&1; then
            line=${seen[$i]}
            at=$i
            return 0
        fi
    done
}

send() {
    printf '%s\n' "$1" >&"$probe_in"
}

# A new step: its lines are looked for among those that come after this point.
step() {
    from=${#seen[@]}
    send "$1"
}

# --- the fake service: its address and the demo login on standard output.
"$fake" --port 0 >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
for ((i = 0; i < 200; i++)); do
    [[ $(wc -l <"$work/fake.out") -ge 2 ]] && grep -q "publishable key" "$work/fake.err" && break
    kill -0 "$fake_pid" 2>/dev/null || fail "mirl-fake-service did not start: $(cat "$work/fake.err")"
    sleep 0.05
done
url=$(sed -n 1p "$work/fake.out")
read -r _ _ email password < <(sed -n 2p "$work/fake.out")
key=$(sed -n 's/.*publishable key \([^;]*\);.*/\1/p' "$work/fake.err")
[[ -n "$url" && -n "$email" && -n "$password" && -n "$key" ]] || fail "unreadable fake service banner"
workspace=$(sed -n 's/.*workspace \([^,]*\), board.*/\1/p' "$work/fake.err")
board=$(sed -n 's/.*, board \([^;]*\);.*/\1/p' "$work/fake.err")

# --- the probe, with its own data folder and an in-memory login.
mkdir -m 700 "$work/data"
coproc PROBE {
    MIRL_URL=$url MIRL_SUPABASE_URL=$url MIRL_SUPABASE_PUBLISHABLE_KEY=$key \
        exec "$probe" --memory-login --data-dir "$work/data" 2>"$work/probe.err"
}
probe_pid=$PROBE_PID
# Copies of the pipes: bash closes the coprocess's own once it exits.
exec {probe_out}<&"${PROBE[0]}" {probe_in}>&"${PROBE[1]}"

# Sign in: the user's context is ready and the workspaces are listed.
step "sign_in $email $password"
expect '.reply == "sign_in" and .ok == true'
expect ".event == \"SignedIn\" and .email == \"$email\""
expect ".event == \"Workspaces\" and any(.workspaces[]; .id == \"$workspace\")"

# A line the probe cannot read gets an error line, and the probe goes on.
step "frobnicate now"
expect '.error == "unknown command frobnicate"'
step "open"
expect '.reply == "open" and .ok == false and (.error | startswith("usage: open"))'
step "mutate $board {not json"
expect '.reply == "mutate" and .ok == false'

# The workspace's boards.
step "select_workspace $workspace"
expect ".reply == \"select_workspace\" and .ok == true"
expect ".event == \"Boards\" and .workspace_id == \"$workspace\" and any(.ids[]; . == \"$board\")"

# The board opens and loads its lists.
step "open $board"
expect ".reply == \"open\" and .ok == true and .board_id == \"$board\""
list=
for ((i = 0; i < 100; i++)); do
    step "state $board"
    expect '.reply == "state"'
    list=$(jq -r '.state.lists | to_entries | sort_by(.value.position) | .[0].key // empty' \
        <<<"$line")
    [[ -n "$list" ]] && break
    send "wait 50"
done
[[ -n "$list" ]] || fail "the board's lists never arrived"
step "mutate $board {\"type\":\"ticket.delete\"}"
expect '.reply == "mutate" and .ok == false and (.error | startswith("not a mutation"))'

# A new ticket: shown at once, sent, and confirmed.
ticket=$(cat /proc/sys/kernel/random/uuid)
title="Probe ticket $$"
step "mutate $board {\"type\":\"ticket.create\",\"ticket\":{\"id\":\"$ticket\",\"list_id\":\"$list\",\"title\":\"$title\",\"position\":0},\"index\":0}"
expect ".reply == \"mutate\" and .ok == true and .board_id == \"$board\""
expect ".event == \"BoardChanged\" and .board_id == \"$board\""
expect ".event == \"SyncChanged\" and .board_id == \"$board\" and .status == \"Sending\""
from=$((at + 1))
expect ".event == \"SyncChanged\" and .board_id == \"$board\" and .status == \"Synced\""
step "state $board"
expect ".reply == \"state\" and .state.tickets[\"$ticket\"].title == \"$title\""

# The ticket is on the service.
listed=$(curl -sS --max-time 5 -X POST "$url/api/app/v1" -H 'authorization: Bearer journey' \
    -H 'content-type: application/json' \
    -d "{\"tool\":\"tickets_list\",\"args\":{\"board_id\":\"$board\"},\"workspaceId\":\"$workspace\",\"apiVersion\":2}")
jq -e --arg id "$ticket" --arg title "$title" \
    'any(.. | objects; .id? == $id and .title? == $title)' <<<"$listed" >/dev/null ||
    fail "the ticket is not on the fake service: $listed"

step "unsent"
expect '.reply == "unsent" and .count == 0'

# The user's own values, the release check and a download.
step 'ui_set journey {"columns":[1,2]}'
expect '.reply == "ui_set" and .ok == true'
step "ui_get journey"
expect '.reply == "ui_get" and .value == {"columns":[1,2]}'
step "latest_release $url"
expect '.reply == "latest_release" and (.release.version | type) == "string"'
digest=$(curl -sS --max-time 5 "$url/files/bytes/3000" | sha256sum | cut -d' ' -f1)
step "download $url/files/bytes/3000"
expect ".reply == \"download\" and .ok == true and .bytes == 3000 and .sha256 == \"$digest\""
step "download $url/files/status/404"
expect '.reply == "download" and .ok == false and .error == "the server answered 404"'

# Signing out ends the user's context.
step "sign_out"
expect '.reply == "sign_out" and .ok == true'
expect '.event == "SignedOut"'
step "close $board"
expect ".reply == \"close\" and .ok == true"
step "open $board"
expect '.reply == "open" and .ok == false and .error == "not signed in"'

# Quit saves and stops the core, then the probe exits 0.
step "quit"
expect '.reply == "quit" and .ok == true'
exec {probe_in}>&-
while IFS= read -r -t 10 rest <&"$probe_out"; do
    seen+=("$rest")
done
status=0
wait "$probe_pid" || status=$?
probe_pid=
((status == 0)) || fail "the probe exited with $status"

# Every line is JSON, and none carries the password or a token.
for l in "${seen[@]}"; do
    jq -e . <<<"$l" >/dev/null 2>&1 || fail "not a JSON line: $l"
done
if printf '%s\n' "${seen[@]}" | grep -qiF -e "$password" -e access_token -e refresh_token; then
    fail "a line carries the password or a token"
fi
echo "journey: ${#seen[@]} lines, all expected"
