#!/usr/bin/env bash
# A change made while the service is away survives a restart of the program
# and reaches the service once the user is back: two mirl-probe runs over one
# data folder, the first against a fake service that goes away.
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
check_lines
echo "restart: ${#all[@]} lines, all expected"
