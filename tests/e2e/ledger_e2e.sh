#!/usr/bin/env bash
# The restart ledger of KestrelhausManager-e2e.exe under Wine's SCM, against
# the stand-in agent core (tests/e2e/e2e_agent_core.cpp, registered as the
# service "Kestrelhaus") in its "restart" mode: it asks for a restart at every
# verdict. The e2e build divides every sleep by 60: the first verdict comes
# 20 s after the manager's start, then one every 17 s.
#
# In order, each step checked in the manager's log, the stand-in's starts log
# and the ledger:
#   1. the header of a line of the running service: UTC time with
#      microseconds, host, "KestrelhausManager", the health monitor's
#      transaction ID (a random UUID), the source location, "INFO  ";
#   2. a ledger whose window starts a year ahead with 5 restarts (the clock
#      was ahead when it was written, then set right): a new window starts at
#      the first cycle, and the first verdict restarts the agent core;
#   3. a ledger with "numberOfRestarts": -20, saved as a Windows editor saves
#      it (CRLF): read as unreadable, a new window with 0 restarts is written,
#      and the agent, asking at every verdict, is restarted 5 times and no
#      more: the sixth verdict gives the threshold line.
# The reports after the fourth restarts go to a closed loopback port and fail
# (logged, dropped). Runs in a copy of the run's prefix with a wineserver of
# its own; removes everything at the end. About 2.5 minutes.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_agent_scenario

# ---------------------------------------------------------------- install
e2e_install_manager ledger restart

# Seconds between the ledger's window start and now (negative: ahead).
window_age() {
  python3 -c '
import sys
from datetime import datetime, timezone
w = datetime.strptime(sys.argv[1][:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
print(int((datetime.now(timezone.utc) - w).total_seconds()))' "$(e2e_ledger_window)" 2>/dev/null || echo none
}
ledger_is() { [ "$(e2e_ledger_count)" = "$1" ]; }
# Waits up to 5 s until the ledger holds $1 restarts and the stand-in has
# started $2 times (the manager writes the ledger after its log line).
settled() { ledger_is "$1" && [ "$(e2e_starts)" = "$2" ]; }
wait_settled() { e2e_wait 5 "a ledger of $1 restart(s) and $2 start(s) of the stand-in" settled "$1" "$2"; }
show_log() {
  e2e_log | grep -E 'Monitoring|Resetting|Could not read file|restarted|threshold|Failed to (stop|start|write)' |
    tail -n "${1:-40}" | sed 's/^/    log: /'
}

if e2e_register "$ROOT\\bin\\KestrelhausManager-e2e.exe"; then
  say "the stand-in agent core runs as the service Kestrelhaus (mode restart)"
else
  not_ok "registering and starting Kestrelhaus: $E2E_WHY"
  finish
fi

# ---------------------------------------------------------------- 2. a window a year ahead
AHEAD=$(date -u -d '+1 year' +%Y-%m-%dT%H:%M:%SZ)
printf '{\n "timestampUTC": "%s",\n "numberOfRestarts": 5\n}' "$AHEAD" >"$LEDGER"
say "ledger: 5 restarts in a window that starts at $AHEAD"
if ! e2e_start_manager 1; then
  not_ok "manager start: state $OUT"
  show_log
  finish
fi
say "manager running"

# ---------------------------------------------------------------- 1. the header of a running service's line
line=$(e2e_log | grep -F "Monitoring Health of Service :: Kestrelhaus " | head -n 1)
host=$(cut -d' ' -f3 <<<"$line")
uuid='[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}'
header_age=$(python3 -c '
import sys
from datetime import datetime, timezone
t = datetime.strptime(sys.argv[1], "%Y/%m/%d %H:%M:%S.%f").replace(tzinfo=timezone.utc)
print(int(abs((datetime.now(timezone.utc) - t).total_seconds())))' "$(cut -d' ' -f1,2 <<<"$line")" 2>/dev/null)
if grep -qE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} [^ ]+ KestrelhausManager $uuid monitor/monitor_health\.cpp:[1-9][0-9]*: INFO   Monitoring Health of Service :: Kestrelhaus \$" <<<"$line" &&
   [ "${host,,}" = "$(hostname | tr '[:upper:]' '[:lower:]')" ] && [ -n "$header_age" ] && [ "$header_age" -lt 120 ]; then
  ok "a line of the running service, in the log file of argument 2, has the full header: $line"
else
  not_ok "the header of the health monitor's first line (host $host, $header_age s from UTC now): $line"
fi

if e2e_wait_for_log "Resetting the counter, the window started at $AHEAD, ahead of the clock" 15 1 &&
   e2e_wait_for_log "Successfully restarted Kestrelhaus service" 40 1; then
  wait_settled 1 2
  age=$(window_age)
  if [ "$(e2e_ledger_count)" = 1 ] && [ "$age" != none ] && [ "$age" -ge 0 ] && [ "$age" -lt 120 ] &&
     [ "$(e2e_starts)" = 2 ]; then
    ok "a window a year ahead with 5 restarts is over: a new window (started ${age} s ago) and a restart at the first verdict"
  else
    not_ok "after the first verdict: ledger $(e2e_ledger | tr -s "\n " " "), window age $age s, starts $(e2e_starts)"
  fi
else
  not_ok "a window a year ahead: no new window and restart"
  show_log
fi
e2e_stop_manager

# ---------------------------------------------------------------- 3. a negative count
printf '{\r\n "timestampUTC": "%s",\r\n "numberOfRestarts": -20\r\n}\r\n' "$(date -u -d '-1 hour' +%Y-%m-%dT%H:%M:%SZ)" \
  >"$LEDGER"
say "ledger: -20 restarts (CRLF)"
restarts_before=$(e2e_log_count "Successfully restarted Kestrelhaus service")
starts_before=$(e2e_starts)
if ! e2e_start_manager 2; then
  not_ok "manager restart: state $OUT"
  finish
fi
T1=$SECONDS
if e2e_wait_for_log "Could not read file restart_attempts.json. Writing {TimestampUTC:" 10 1 &&
   e2e_wait 5 "a ledger of 0 restarts" ledger_is 0 && age=$(window_age) && [ "$age" != none ] && [ "$age" -ge 0 ] && [ "$age" -lt 30 ]; then
  ok "a count of -20 is an unreadable ledger: a new window with 0 restarts is written"
else
  not_ok "a count of -20: ledger $(e2e_ledger | tr -s "\r\n " " ")"
  show_log 10
fi
if e2e_wait_for_log "Daily restart threshold of 5 breached. Restart recommended. Reason : Agent_Recommended_Action: Restart" 150 1; then
  say "threshold line $((SECONDS - T1)) s after the manager's start"
  wait_settled 5 $((starts_before + 5))
  got=$(( $(e2e_log_count "Successfully restarted Kestrelhaus service") - restarts_before ))
  got_starts=$(( $(e2e_starts) - starts_before ))
  if [ "$got" = 5 ] && [ "$got_starts" = 5 ] && [ "$(e2e_ledger_count)" = 5 ]; then
    ok "after a count of -20 the budget holds: 5 restarts, then the threshold line at the sixth verdict"
  else
    not_ok "after a count of -20: $got restarts, $got_starts starts, ledger $(e2e_ledger_count)"
  fi
else
  not_ok "no threshold line after a count of -20: $(( $(e2e_log_count "Successfully restarted Kestrelhaus service") - restarts_before )) restarts"
  show_log
fi
say "the ledger at the end:"
e2e_ledger | sed 's/^/    restart_attempts.json: /'
echo
show_log
say "done"
finish
