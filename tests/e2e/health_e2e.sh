#!/usr/bin/env bash
# The health verdicts of KestrelhausManager-e2e.exe on health files that real
# agents write, under Wine's SCM, against the stand-in agent core
# (tests/e2e/e2e_agent_core.cpp, registered as the service "Kestrelhaus").
# The e2e build divides every sleep by 60 but reads the clock unscaled: the
# first verdict comes 20 s after the manager's start, then one every 17 s.
#
# One manager run; the stand-in changes its mode right after the last
# verdict of a phase, so that each phase's verdicts see only its own files.
# In order, each checked in the manager's log, the stand-in's starts and the
# restart ledger:
#   1. "lowercase": RFC 3339 with a lower-case "t" and "z", a leap second in
#      a nested timestamp: read, the agent is healthy, no restart;
#   2. "aheadmoving": a timestamp a year ahead that changes at every write:
#      two healthy verdicts, no restart;
#   3. "inplace": a healthy agent that rewrites its file in place (truncate,
#      write) every 20 ms, the file empty or torn about half the time: seven
#      healthy verdicts, no restart;
#   4. "locked": a healthy agent that holds its file open without sharing
#      (share mode 0) half of every second and writes a fresh record in the
#      other half: seven healthy verdicts, no restart;
#   5. "ahead": a timestamp a year ahead, frozen: restarted within two
#      verdicts, with the line "Timestamp <time> lies <minutes> minutes ahead
#      of the clock and has not changed since the previous check, Restart
#      action";
#   6. "badnumber": "pad":1e999E+1 under a key the manager does not know is
#      not JSON: "Could not read Agent Health file. Error :
#      JSONFailedToDeserialize", and a restart.
# Twenty verdicts in all. Runs in a copy of the run's prefix with a
# wineserver of its own; removes everything at the end. About 6 minutes.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_need_tools python3
e2e_agent_scenario

# ---------------------------------------------------------------- install
e2e_install_manager health healthy
HEALTH=$ROOT_UNIX/log/agent_health.json
HEALTHY="Read agent_health.json. Agent is healthy. NoAction recommended"
# The one line each verdict logs.
VERDICT='Agent is healthy|Timestamp not updated since|AgentCore recommended|Could not read Agent Health file|minutes ahead of the clock'
LOG_PATTERN="Monitoring|$VERDICT|restarted|Failed to (stop|start|Start|write)|threshold|Resetting"

verdicts() { e2e_log | grep -cE "$VERDICT"; }
# The verdict lines after the first $1, their messages alone (without the
# header, level and an error's code).
verdicts_after() {
  e2e_log | grep -E "$VERDICT" | tail -n +"$(($1 + 1))" |
    sed -E 's/^([^ ]+ ){6}(INFO|WARN|DEBUG|TRACE) +//; s/^([^ ]+ ){6}ERROR +[^ ]+ //'
}
restarts() { e2e_log_count "Successfully restarted Kestrelhaus service"; }
has_verdicts() { [ "$(verdicts)" -ge "$1" ]; }
restarted() { [ "$(restarts)" -gt "$R0" ]; }
# wait_verdicts N: until the log holds N more verdicts than at the phase's
# start (a verdict every 17 s, a restart adds a second).
wait_verdicts() { e2e_wait $((18 * $1 + 10)) "$1 verdict(s) of mode $PHASE" has_verdicts $((V0 + $1)); }
# phase MODE: the stand-in in MODE from now on; V0, R0, S0: the verdicts,
# restarts and starts so far.
phase() { PHASE=$1; e2e_mode "$1"; V0=$(verdicts) R0=$(restarts) S0=$(e2e_starts); }
# The manager's entries that matter here (an entry whose message spans lines
# keeps its continuation lines); the last $1 of them.
show_log() {
  e2e_log | awk -v pat="$LOG_PATTERN" '
    /^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] / { keep = ($0 ~ pat) }
    keep' | tail -n "${1:-40}" | sed 's/^/    log: /'
}
# healthy_phase N WHAT: waits for N verdicts of the phase; passed when all N
# are healthy and the agent was neither restarted nor started again.
healthy_phase() {
  local n=$1 what=$2 got bad
  wait_verdicts "$n"
  # A restart follows its verdict within a second: one more for it to show.
  sleep 1
  got=$(verdicts_after "$V0" | head -n "$n")
  bad=$(grep -vxF "$HEALTHY" <<<"$got" | sort | uniq -c | sed 's/^ *//')
  say "mode $PHASE: $(grep -c . <<<"$got") verdict(s)"
  if [ "$(grep -cxF "$HEALTHY" <<<"$got")" = "$n" ] && [ "$(restarts)" = "$R0" ] && [ "$(e2e_starts)" = "$S0" ]; then
    ok "$what: $n healthy verdicts, no restart"
  else
    not_ok "$what: $(grep -cxF "$HEALTHY" <<<"$got") of $n verdicts healthy, $(( $(restarts) - R0 )) restart(s); the others: $(tr '\n' ';' <<<"$bad")"
    show_log 20
  fi
}

echo lowercase >"$MODE_FILE"
if e2e_register "$ROOT\\bin\\KestrelhausManager-e2e.exe"; then
  say "the stand-in agent core runs as the service Kestrelhaus (mode lowercase)"
else
  not_ok "registering and starting Kestrelhaus: $E2E_WHY"
  finish
fi
run sc start KestrelhausManager
if e2e_wait_state KestrelhausManager RUNNING 20 && e2e_wait_for_log "Monitoring Health of Service :: Kestrelhaus " 20 1; then
  say "manager running"
else
  not_ok "manager start: state $OUT"
  show_log
  finish
fi

# ---------------------------------------------------------------- 1. lower-case RFC 3339, a leap second
PHASE=lowercase V0=0 R0=0 S0=$(e2e_starts)
say "health file: $(tr -d '\r' <"$HEALTH" | cut -c1-120)..."
healthy_phase 1 "a health file with a lower-case time (2027-01-03t01:02:03.500z) and a leap second (23:59:60.500z) is read"

# ---------------------------------------------------------------- 2. ahead of the clock, moving
phase aheadmoving
healthy_phase 2 "a timestamp a year ahead that changes at every write"

# ---------------------------------------------------------------- 3. rewritten in place every 20 ms
phase inplace
healthy_phase 7 "a healthy agent whose file is rewritten in place (truncate + write) every 20 ms"

# ---------------------------------------------------------------- 4. held without sharing half of every second
phase locked
healthy_phase 7 "a healthy agent whose file is held without sharing (share mode 0) 500 ms of every second"

# ---------------------------------------------------------------- 5. frozen a year ahead
phase ahead
sleep 1
FROZEN=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["timestampUTC"])' "$HEALTH" 2>/dev/null)
say "frozen timestamp: $FROZEN"
restarted_or_two() { restarted || has_verdicts $((V0 + 2)); }
e2e_wait 50 "a restart or two verdicts of mode ahead" restarted_or_two
e2e_wait 5 "the restart to complete" restarted
ahead_line=$(verdicts_after "$V0" | grep -E '^Timestamp .* lies [0-9.]+ minutes ahead of the clock' | head -n 1)
at=$(verdicts_after "$V0" | grep -nE 'minutes ahead of the clock' | head -n 1 | cut -d: -f1)
minutes=$(sed -nE 's/^Timestamp [^ ]+ lies ([0-9]+\.[0-9]{6}) minutes ahead.*/\1/p' <<<"$ahead_line")
shown=$(sed -nE 's/^Timestamp ([^ ]+) lies .*/\1/p' <<<"$ahead_line")
if [ -n "$ahead_line" ] && [ "${at:-9}" -le 2 ] && [ "$(restarts)" = $((R0 + 1)) ] &&
   grep -qE '^Timestamp [^ ]+ lies [0-9]+\.[0-9]{6} minutes ahead of the clock and has not changed since the previous check, Restart action$' <<<"$ahead_line" &&
   [ "${shown:0:19}" = "${FROZEN:0:19}" ] &&
   python3 -c 'import sys; m = float(sys.argv[1]); sys.exit(0 if 525598 < m <= 525600 else 1)' "$minutes"; then
  ok "a frozen timestamp a year ahead is restarted at verdict $at of the phase: $ahead_line"
else
  not_ok "a frozen timestamp a year ahead ($FROZEN): $(( $(restarts) - R0 )) restart(s); verdicts: $(verdicts_after "$V0" | tr '\n' ';')"
  show_log 10
fi

# ---------------------------------------------------------------- 6. 1e999E+1 under an unknown key
phase badnumber
wait_verdicts 1
e2e_wait 5 "the restart to complete" restarted
got=$(verdicts_after "$V0" | head -n 1)
if [[ $got == "Could not read Agent Health file. Error : JSONFailedToDeserialize"* ]] && [ "$(restarts)" = $((R0 + 1)) ]; then
  ok "\"pad\":1e999E+1 under an unknown key is not JSON: unreadable, a restart ($(cut -c1-90 <<<"$got")...)"
else
  not_ok "\"pad\":1e999E+1 under an unknown key: verdict \"$got\", $(( $(restarts) - R0 )) restart(s)"
  show_log 10
fi

# The whole run: two restarts, both counted.
if [ "$(restarts)" = 2 ] && [ "$(e2e_ledger_count)" = 2 ]; then
  ok "in all, two restarts (the frozen timestamp ahead, the number that is not JSON), both in the ledger"
else
  not_ok "in all: $(restarts) restart(s), the ledger $(e2e_ledger | tr -s '\n ' ' ')"
fi

# Verdict times from the log, to show the pace of the e2e build.
e2e_log | grep -E "$VERDICT" | cut -d' ' -f1,2 | python3 -c '
import sys
from datetime import datetime
ts = [datetime.strptime(l.strip(), "%Y/%m/%d %H:%M:%S.%f") for l in sys.stdin if l.strip()]
gaps = ["%.1f" % (b - a).total_seconds() for a, b in zip(ts, ts[1:])]
print("    seconds between verdicts: " + " ".join(gaps))
'
show_log 8
say "done"
finish
