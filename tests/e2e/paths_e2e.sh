#!/usr/bin/env bash
# The install directory found from a service ImagePath as installers write
# it: KestrelhausManager-e2e.exe registered under Wine's SCM as
#   "C:\Program Files\Kestrelhaus\\bin\KestrelhausManager-e2e.exe"
# (the doubled backslash of an installer that builds "[INSTALLDIR]\bin"),
# beside the stand-in agent core (tests/e2e/e2e_agent_core.cpp, the service
# "Kestrelhaus") writing a fresh agent_health.json every second in the
# install directory's "log" folder.
#
# Checked in the manager's log, the stand-in's starts log and the restart
# ledger:
#   1. the manager runs from the doubled-backslash path and monitors
#      Kestrelhaus;
#   2. its restart ledger is created in the install directory's "log"
#      folder (not relative to the working directory);
#   3. the first verdict (20 s after the start) says "Read agent_health.json.
#      Agent is healthy." and nothing is restarted: no unreadable-file or
#      hang verdict, one start of the stand-in, the ledger at 0.
# Runs in a copy of the run's prefix with a wineserver of its own; removes
# everything at the end. About 40 s.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP, KM_SOURCE_DIR. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_agent_scenario

# ---------------------------------------------------------------- install
cp "$EXE" "$ROOT_UNIX/bin/KestrelhausManager-e2e.exe"
# No report is due on this road; the agent service URL is a closed loopback port.
cat >"$ROOT_UNIX/conf/manager.json" <<EOF
{
  "EndpointID": "e2e-paths-endpoint-0001",
  "AgentServiceURL": "https://localhost:9/agent/v1"
}
EOF
echo healthy >"$MODE_FILE"

show_log() { e2e_log | grep -E 'Monitoring|healthy|Timestamp not updated|recommended Restart|Could not read|restarted|Failed' |
  tail -n 20 | sed 's/^/    log: /'; }

# The installer's path: a doubled backslash before "bin".
IMAGE="$ROOT\\\\bin\\KestrelhausManager-e2e.exe"
if e2e_register "$IMAGE" && [ "$(e2e_starts)" = 1 ]; then
  ok "the stand-in agent core runs as the service Kestrelhaus"
else
  not_ok "registering and starting Kestrelhaus: $E2E_WHY, starts: $(e2e_starts)"
  finish
fi
# Wine's sc.exe has no "qc": the registry holds what the SCM starts.
run reg query 'HKLM\System\CurrentControlSet\Services\KestrelhausManager' /v ImagePath
QC=$OUT
if grep -qF 'Kestrelhaus\\bin\KestrelhausManager-e2e.exe' <<<"$QC"; then
  ok "the service's ImagePath holds the doubled backslash: $(grep -F ImagePath <<<"$QC" | sed 's/^ *//')"
else
  not_ok "the service's ImagePath lost its doubled backslash: $QC"
fi

# ---------------------------------------------------------------- 1. the manager runs from that path
run sc start KestrelhausManager
T0=$SECONDS
if e2e_wait_state KestrelhausManager RUNNING 20 && e2e_wait_for_log "Monitoring Health of Service :: Kestrelhaus " 20 1; then
  ok "the manager runs from \"$IMAGE\" and monitors Kestrelhaus"
else
  not_ok "manager start: state $OUT"
  show_log
  finish
fi

# ---------------------------------------------------------------- 2. the ledger in the install directory
if e2e_wait_for_log "Could not read file restart_attempts.json. Writing" 10 1 && [ "$(e2e_ledger_count)" = 0 ]; then
  ok "the restart ledger is created in the install directory: $ROOT\\log\\restart_attempts.json, 0 restarts"
else
  not_ok "no ledger in $ROOT\\log: $(ls "$ROOT_UNIX/log")"
fi

# ---------------------------------------------------------------- 3. a healthy verdict, no restart
if e2e_wait_for_log "Read agent_health.json. Agent is healthy. NoAction recommended" 40 1; then
  say "first verdict $((SECONDS - T0)) s after the manager's start"
  # What must not come: an unreadable-file or hang line, a restart. A second
  # more for one to show.
  sleep 1
  bad=$(( $(e2e_log_count "Could not read") - $(e2e_log_count "Could not read file restart_attempts.json") ))
  if [ "$bad" = 0 ] && [ "$(e2e_log_count "Timestamp not updated")" = 0 ] &&
     [ "$(e2e_log_count "Successfully restarted")" = 0 ] && [ "$(e2e_starts)" = 1 ] && [ "$(e2e_ledger_count)" = 0 ]; then
    ok "the verdict on the fresh health file: \"Read agent_health.json. Agent is healthy.\"; no restart (starts: 1, ledger: 0)"
  else
    not_ok "healthy verdict, but unreadable-file lines $bad, starts $(e2e_starts), ledger $(e2e_ledger_count)"
    show_log
  fi
else
  not_ok "no healthy verdict within 40 s of the manager's start"
  show_log
fi
e2e_log | grep -F "Agent is healthy" | head -n 1 | sed 's/^/    log: /'

finish
