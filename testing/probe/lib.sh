# Helpers of the probe's scenarios (sourced, not run): a fake service and a
# probe to talk to, expectations on the probe's lines with jq, and cleanup.
#
# The sourcing script sets `probe` and `fake` (the two programs) first.
# shellcheck shell=bash disable=SC2154

for tool in jq curl sha256sum; do
    command -v "$tool" >/dev/null || { echo "$0: needs $tool (scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d)
fake_pid=
probe_pid=
cleanup() {
    if [[ -n "$probe_pid" ]]; then kill "$probe_pid" 2>/dev/null || true; fi
    if [[ -n "$fake_pid" ]]; then kill "$fake_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

seen=()   # every line the current probe wrote, in order
partial=  # the start of a line the probe is still writing
from=0    # where the next expect starts looking
at=-1     # the line the last expect matched
line=     # that line
all=()    # the lines of every probe of the run
secrets=()  # the demo passwords of every fake service of the run

fail() {
    echo "$0: $*" >&2
    echo "--- probe output:" >&2
    printf '%s\n' "${seen[@]}" >&2
    [[ -z $partial ]] || printf '%s (no end of line yet)\n' "$partial" >&2
    echo "--- probe stderr:" >&2
    cat "$work/probe.err" >&2 2>/dev/null || true
    exit 1
}

# Starts the fake service on a free port with the options given, and reads
# its banner: sets url, email, password, key, workspace and board.
# shellcheck disable=SC2120  # most scenarios start it with no options
start_fake() {
    # Emptied here, not only by the new program's redirections: until those
    # run, the last fake's banner would still be there to read.
    : >"$work/fake.out"
    : >"$work/fake.err"
    "$fake" --port 0 "$@" >"$work/fake.out" 2>"$work/fake.err" &
    fake_pid=$!
    # A loaded machine can take many seconds to start a sanitized program.
    local deadline=$((SECONDS + 60))
    until [[ $(wc -l <"$work/fake.out") -ge 2 ]] && grep -q "publishable key" "$work/fake.err"; do
        kill -0 "$fake_pid" 2>/dev/null || fail "mirl-fake-service did not start: $(cat "$work/fake.err")"
        ((SECONDS < deadline)) || fail "mirl-fake-service printed no banner within 60s"
        sleep 0.05
    done
    url=$(sed -n 1p "$work/fake.out")
    read -r _ _ email password < <(sed -n 2p "$work/fake.out") || true
    key=$(sed -n 's/.*publishable key \([^;]*\);.*/\1/p' "$work/fake.err")
    workspace=$(sed -n 's/.*workspace \([^,]*\), board.*/\1/p' "$work/fake.err")
    board=$(sed -n 's/.*, board \([^;]*\);.*/\1/p' "$work/fake.err")
    [[ -n "$url" && -n "$email" && -n "$password" && -n "$key" && -n "$workspace" && -n "$board" ]] ||
        fail "unreadable fake service banner"
    secrets+=(-e "$password")
}

# Stops the fake service and waits until it has gone.
stop_fake() {
    kill "$fake_pid"
    wait "$fake_pid" 2>/dev/null || true
    fake_pid=
}

# Starts a probe over the running fake service with the data folder $1 and an
# in-memory login.
#
# The probe writes to a file that the script follows, not to a pipe: a read of
# a regular file never waits and never stops inside a line, so a line is taken
# whole once its end is there, however slowly the script reads, and a reply is
# timed by its own "mono_ms" rather than by when the script got to it.
start_probe() {
    local data=$1
    seen=()
    partial=
    from=0
    at=-1
    rm -f "$work/probe.in"
    mkfifo "$work/probe.in"
    : >"$work/probe.out"
    MIRL_URL=$url MIRL_SUPABASE_URL=$url MIRL_SUPABASE_PUBLISHABLE_KEY=$key \
        "$probe" --memory-login --data-dir "$data" \
        <"$work/probe.in" >"$work/probe.out" 2>"$work/probe.err" &
    probe_pid=$!
    exec {probe_in}>"$work/probe.in" {probe_out}<"$work/probe.out"
}

# Takes every whole line the probe has written since the last call; the start
# of a line still being written waits in `partial` for the rest.
pull_lines() {
    local next
    while IFS= read -r next <&"$probe_out"; do
        seen+=("$partial$next")
        partial=
    done
    partial+=$next
}

probe_running() {
    local state
    [[ -r /proc/$probe_pid/stat ]] && read -r _ _ state _ 2>/dev/null <"/proc/$probe_pid/stat" &&
        [[ $state != Z ]]
}

# Waits (at most `limit` seconds, a minute by default: a sanitized probe on a
# loaded machine can take half of that to start and sign in) for a line of the
# probe's, from line `from` on, that satisfies the jq filter $1; sets `line`
# and `at`.
expect() {
    local filter=$1 limit=${2:-60}
    local deadline=$((SECONDS + limit)) i
    for ((i = from; ; i++)); do
        while ((i >= ${#seen[@]})); do
            pull_lines
            ((i < ${#seen[@]})) && break
            ((SECONDS < deadline)) || fail "no line matching $filter within ${limit}s"
            if ! probe_running; then
                pull_lines
                ((i < ${#seen[@]})) || fail "no line matching $filter (the probe has exited)"
                break
            fi
            sleep 0.02
        done
        if jq -e "$filter" <<<"${seen[$i]}" >/dev/null 2>&1; then
            line=${seen[$i]}
            at=$i
            return 0
        fi
    done
}

# The next expect looks only after the line the last one matched.
after_last() {
    from=$((at + 1))
}

send() {
    printf '%s\n' "$1" >&"$probe_in"
}

# A new step: its lines are looked for among those that come after this point.
step() {
    from=${#seen[@]}
    send "$1"
}

# Sends `state` until the board's lists are there; sets `list` to the first.
first_list() {
    local i
    list=
    for ((i = 0; i < 100; i++)); do
        step "state $board"
        expect '.reply == "state"'
        list=$(jq -r '.state.lists | to_entries | sort_by(.value.position) | .[0].key // empty' \
            <<<"$line")
        [[ -n "$list" ]] && return 0
        send "wait 50"
    done
    fail "the board's lists never arrived"
}

# The fake service's tickets of the demo board, as its API answers.
service_tickets() {
    curl -sS --max-time 5 -X POST "$url/api/app/v1" -H 'authorization: Bearer journey' \
        -H 'content-type: application/json' \
        -d "{\"tool\":\"tickets_list\",\"args\":{\"board_id\":\"$board\"},\"workspaceId\":\"$workspace\",\"apiVersion\":2}"
}

# Quits the probe: the quit reply, then an exit with status 0 and every line
# ended.
quit_probe() {
    step "quit"
    expect '.reply == "quit" and .ok == true'
    exec {probe_in}>&-
    local status=0
    wait "$probe_pid" || status=$?
    probe_pid=
    pull_lines
    exec {probe_out}<&-
    [[ -z $partial ]] || fail "the probe's last line has no end"
    ((status == 0)) || fail "the probe exited with $status"
    all+=("${seen[@]}")
}

# Kills the probe with SIGKILL: a line it was writing is left out.
kill_probe() {
    kill -9 "$probe_pid"
    wait "$probe_pid" 2>/dev/null || true
    probe_pid=
    exec {probe_in}>&-
    pull_lines
    exec {probe_out}<&-
    partial=
    all+=("${seen[@]}")
}

# Every line of every probe is JSON, and none carries the password or a token.
check_lines() {
    local l
    # One jq for all lines; line by line only to name a bad one.
    if [[ $(printf '%s\n' "${all[@]}" | jq -c . 2>/dev/null | wc -l) != "${#all[@]}" ]]; then
        for l in "${all[@]}"; do
            jq -e . <<<"$l" >/dev/null 2>&1 || fail "not a JSON line: $l"
        done
        fail "a line holds more or less than one JSON value"
    fi
    if printf '%s\n' "${all[@]}" | grep -qiF "${secrets[@]}" -e access_token -e refresh_token; then
        fail "a line carries the password or a token"
    fi
}
