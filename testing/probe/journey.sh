#!/usr/bin/env bash
# A user's journey through the whole core: mirl-probe against mirl-fake-service.
#
#   journey.sh PATH/TO/mirl-probe PATH/TO/mirl-fake-service
#
# Signs the demo user in, lists the workspace's boards, opens the demo board,
# creates a ticket and sees it reach the fake service, tries the user's own
# values, the release check and a download, signs out and quits. A failure
# prints every line the probe wrote.
set -euo pipefail

probe=${1:?usage: journey.sh MIRL_PROBE MIRL_FAKE_SERVICE}
fake=${2:?usage: journey.sh MIRL_PROBE MIRL_FAKE_SERVICE}
# shellcheck source=testing/probe/lib.sh
source "$(dirname "$0")/lib.sh"

start_fake
mkdir -m 700 "$work/data"
start_probe "$work/data"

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
expect '.reply == "select_workspace" and .ok == true'
expect ".event == \"Boards\" and .workspace_id == \"$workspace\" and any(.ids[]; . == \"$board\")"

# The board opens and loads its lists.
step "open $board"
expect ".reply == \"open\" and .ok == true and .board_id == \"$board\""
first_list
step "mutate $board {\"type\":\"ticket.delete\"}"
expect '.reply == "mutate" and .ok == false and (.error | startswith("not a mutation"))'

# A new ticket: shown at once, sent, and confirmed.
ticket=$(cat /proc/sys/kernel/random/uuid)
title="Probe ticket $$"
step "mutate $board {\"type\":\"ticket.create\",\"ticket\":{\"id\":\"$ticket\",\"list_id\":\"$list\",\"title\":\"$title\",\"position\":0},\"index\":0}"
expect ".reply == \"mutate\" and .ok == true and .board_id == \"$board\""
expect ".event == \"BoardChanged\" and .board_id == \"$board\""
expect ".event == \"SyncChanged\" and .board_id == \"$board\" and .status == \"Sending\""
after_last
expect ".event == \"SyncChanged\" and .board_id == \"$board\" and .status == \"Synced\""
step "state $board"
expect ".reply == \"state\" and .state.tickets[\"$ticket\"].title == \"$title\""

# The ticket is on the service, and nothing waits to be sent.
listed=$(service_tickets)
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
expect '.reply == "close" and .ok == true'
step "open $board"
expect '.reply == "open" and .ok == false and .error == "not signed in"'

# Quit saves and stops the core, then the probe exits 0.
quit_probe
check_lines
echo "journey: ${#all[@]} lines, all expected"
