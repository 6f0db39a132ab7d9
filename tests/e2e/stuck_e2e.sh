#!/usr/bin/env bash
# An agent core that will not stop is ended: KestrelhausManager-e2e.exe under
# Wine's SCM against the stand-in agent core (tests/e2e/e2e_agent_core.cpp,
# registered as the service "Kestrelhaus") in its "ignorestop" mode, which
# asks for a restart every second and, at a Stop, reports Stop Pending and
# never gets further (its control handler blocks for good, as a deadlocked
# agent's does).
#
# The e2e build divides every sleep by 60 but reads the clock unscaled: the
# first verdict comes 20 s after the manager's start, then one every 17 s;
# the wait for the SCM to see an ended process is 60 s of the clock, the
# same as in the product.
#
# Checked in the manager's log, the stand-in's journal (agent_starts.log),
# the ledger and the Event Log (Wine's eventlog trace of the services):
#   1. the restart's stops fail ("Failed to Stop : State - Stop Pending"),
#      then the manager ends the stand-in's process: the Warn line "Ended
#      process <pid> of Kestrelhaus service: it was stuck in Stop Pending and
#      did not stop" names the stand-in's own process id, and that process
#      is gone;
#   2. the manager waits 60 s of the clock for the SCM to see the end (Wine's
#      never does: a service process that reported Stop Pending and then died
#      stays Stop Pending with its dead process id, so the log says "did not
#      report Stopped within 60 seconds ... Starting it all the same"; Wine
#      then starts the service anew), and the stand-in is started again: a
#      new process of it runs and journals its start, the log says
#      "Successfully restarted Kestrelhaus service", all within two
#      verdicts, and the ledger counts the one restart;
#   3. the Event Log has the Warning entry 127 with the Warn line's text.
# Runs in a copy of the run's prefix with a wineserver of its own; removes
# everything at the end. About two minutes.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_agent_scenario services.err

# ---------------------------------------------------------------- install
e2e_install_manager stuck ignorestop
MANAGER_WIN="$ROOT\\bin\\KestrelhausManager-e2e.exe"
AGENT_WIN="$ROOT\\bin\\e2e_agent_core.exe"

LOG_PATTERN='Monitoring|recommended Restart|Stop ::|Start ::|End ::|Ended process|Could not end|did not report|restarted|Failed to (stop|start)'
show_log() {
  e2e_log | awk -v pat="$LOG_PATTERN" '
    /^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] / { keep = ($0 ~ pat) }
    keep' | tail -n 30 | sed 's/^/    log: /'
  sed 's/^/    agent_starts.log: /' "$STARTS"
}
# The Windows process id of the stand-in's Nth start, from its journal.
start_pid() { grep '^start ' "$STARTS" 2>/dev/null | sed -n "${1}p" | sed -nE 's/^start .* pid ([0-9]+) mode .*$/\1/p'; }
has_start() { [ -n "$(start_pid "$1")" ]; }
ledger_is() { [ "$(e2e_ledger_count)" = "$1" ]; }

if e2e_register "$MANAGER_WIN"; then
  say "the stand-in agent core runs as the service Kestrelhaus, ignoring every Stop"
else
  not_ok "registering and starting Kestrelhaus: $E2E_WHY"
  finish
fi
e2e_wait 10 "the stand-in's first start in its journal" has_start 1
FIRST_PID=$(start_pid 1)

run sc start KestrelhausManager
if ! e2e_wait_state KestrelhausManager RUNNING 20 >/dev/null; then
  not_ok "manager start: state $OUT"
  finish
fi
T0=$SECONDS

# ---------------------------------------------------------------- 1. the stops fail, the process is ended
ended="WARN   Ended process $FIRST_PID of Kestrelhaus service: it was stuck in Stop Pending and did not stop"
if e2e_wait_for_log "$ended" 90; then
  # The started process is to stay healthy: it reads its mode at its start.
  echo healthy >"$MODE_FILE"
  say "the stand-in's process $FIRST_PID was ended $((SECONDS - T0)) s after the manager's start"
  if [ "$(e2e_log_count "Stop :: Error Sending Stop Command for Kestrelhaus, Error : Service cannot accept control message.")" = 2 ] &&
     e2e_has "$STARTS" stop-ignored; then
    ok "the restart's stops were ignored (the second and third refused: the stop is under way); then: $ended"
  else
    not_ok "the process was ended, but the log does not show the stops refused twice"
    show_log
  fi
else
  not_ok "no line \"$ended\" within 90 s of the manager's start"
  show_log
  finish
fi
gone() { [ "$(e2e_unix_pids "$AGENT_WIN" | wc -w)" = 0 ] || has_start 2; }
check "the ended process is gone: no process runs the stand-in's image until its next start" gone

# ---------------------------------------------------------------- 2. started again within two verdicts
if e2e_wait_for_log "INFO   Successfully restarted Kestrelhaus service" 80; then
  e2e_wait 10 "the stand-in's second start in its journal" has_start 2
  second=$(start_pid 2)
  verdicts=$(e2e_log_count "AgentCore recommended Restart action")
  say "restarted $((SECONDS - T0)) s after the manager's start; new process ${second:-none}; $verdicts verdict(s)"
  if [ -n "$second" ] && [ "$second" != "$FIRST_PID" ] && [ "$verdicts" -ge 1 ] && [ "$verdicts" -le 2 ] &&
     [ "$(e2e_log_count "Successfully restarted Kestrelhaus service")" = 1 ] &&
     [ "$(e2e_log_count "Failed to stop Kestrelhaus service")" = 0 ] &&
     [ "$(e2e_log_count "WARN   Service Kestrelhaus did not report Stopped within 60 seconds after its process $FIRST_PID was ended; it is Stop Pending. Starting it all the same")" = 1 ]; then
    ok "after 60 s that Wine's SCM did not see the end (logged), a new process of the stand-in runs (pid $second, was $FIRST_PID), started within two verdicts ($verdicts)"
  else
    not_ok "after the restart: second start pid ${second:-none} (first $FIRST_PID), $verdicts verdict(s)"
    show_log
  fi
  e2e_wait 5 "a ledger of 1" ledger_is 1
  check "the ledger counts the one restart" ledger_is 1
else
  not_ok "no \"Successfully restarted\" within 80 s of the ended process"
  show_log
fi

# ---------------------------------------------------------------- 3. the Event Log
entries=$(e2e_event_entries "$EVENTS" | grep -E '^KestrelhausManager\|12[0-9]\|')
echo "$entries" | sed 's/^/    event: /'
if grep -qxF "KestrelhausManager|127|2|${ended#WARN   }" <<<"$entries"; then
  ok "Event Log: a Warning entry 127 with the Warn line's text"
else
  not_ok "Event Log: no Warning entry 127 \"${ended#WARN   }\""
fi

run sc stop KestrelhausManager
e2e_wait_state KestrelhausManager STOPPED 20 >/dev/null || not_ok "sc stop KestrelhausManager: $OUT"
say "done"
finish
