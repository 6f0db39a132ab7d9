#!/usr/bin/env bash
# The agent supervision of KestrelhausManager-e2e.exe under Wine's SCM, against
# the stand-in agent core (tests/e2e/e2e_agent_core.cpp, registered as the
# service "Kestrelhaus") and the HTTPS stand-in of the agent service
# (tests/peers/agent_service.py, loopback, its certificate from a test CA that
# the prefix trusts).
#
# The e2e build divides every sleep by 60 (a minute per second) but reads the
# clock unscaled: the manager checks the service 1 s after a 3 s start delay
# and then every 3 s, and judges the health file 20 s after its start and then
# every 17 s. A hang is judged on the unscaled clock (a timestamp at least 17
# minutes old), so the stand-in's "hang" freezes its timestamp 20 minutes in
# the past.
#
# In order, each step checked in the manager's log, the stand-in's starts log,
# the restart ledger and the requests the HTTPS stand-in recorded:
#   1. a stopped agent core (the stand-in reports SERVICE_STOPPED and ends) is
#      started again by the service monitor;
#   2. the first verdict on a healthy agent: no restart;
#   3. a hung agent core is restarted (restart 1), then one that asks for a
#      restart (restart 2);
#   4. the manager is stopped and started: the ledger is read back (2 restarts,
#      the same window start), not created anew;
#   5. an unreadable (torn) health file gives restart 3, a hang restart 4,
#      after which the agent service receives exactly one POST
#      /agent/v1/<EndpointID>/agentStartupFailure with the report's exact
#      shape; restart 5 sends nothing;
#   6. the sixth verdict finds the budget of 5 spent: no restart, the
#      threshold line, the ledger still at 5 in the same window;
#   7. the Event Log (Wine's eventlog trace of the services): each start and
#      restart of the agent core an Information entry 120, the spent budget
#      one Warning entry 122 although the seventh verdict logs its line again;
#      the log has the agent service's answer to the report, HTTP 200.
# Runs in a copy of the run's prefix with a wineserver of its own (the CA it
# trusts and the services it registers go with it); removes everything at the
# end. About 2.5 minutes.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP, KM_SOURCE_DIR. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_need_wine
EXE=$KM_BUILD_WIN32/src/main/KestrelhausManager-e2e.exe
AGENT=$KM_BUILD_WIN32/tests/e2e/e2e_agent_core.exe
e2e_need_built "$EXE" "$AGENT" "$E2E_CONTROL" "$E2E_ADD_CA"
e2e_need_tools python3 openssl
e2e_begin
# The services' Event Log entries (see e2e_own_install).
EVENTS=$TMP/services.err
e2e_own_install "$EVENTS"

# ---------------------------------------------------------------- the agent service stand-in
if e2e_agent_service "$TMP"; then
  ok "the HTTPS stand-in listens on 127.0.0.1:$AGENT_PORT; the prefix trusts its test CA"
else
  not_ok "$E2E_WHY"
  [ -n "$AGENT_PORT" ] || finish
fi

# ---------------------------------------------------------------- install
ENDPOINT=e2e-monitor-endpoint-0001
cp "$EXE" "$ROOT_UNIX/bin/KestrelhausManager-e2e.exe"
cat >"$ROOT_UNIX/conf/manager.json" <<EOF
{
  "EndpointID": "$ENDPOINT",
  "DCRegID": "e2e-monitor-dcreg-0001",
  "AgentServiceURL": "https://localhost:$AGENT_PORT/agent/v1"
}
EOF
echo healthy >"$MODE_FILE"

posts() { local n; n=$(grep -c '"method": "POST"' "$AGENT_RECORD" 2>/dev/null); echo "${n:-0}"; }
# The manager's entries that matter here, as it wrote them (an entry whose
# message spans lines keeps its continuation lines); the last $1 of them.
show_log() {
  e2e_log | awk -v pat="$LOG_PATTERN" '
    /^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] / { keep = ($0 ~ pat) }
    keep' | tail -n "${1:-200}" | sed 's/^/    log: /'
}
LOG_PATTERN='Monitoring|stopped State|Another action|Agent is healthy|Timestamp not updated|recommended Restart|Could not read (Agent|file)|restarted|Failed to (stop|start|Start|send|write)|restart attempted|Received a failure|threshold|Panic|Resetting'

if e2e_register "$ROOT\\bin\\KestrelhausManager-e2e.exe" && [ "$(e2e_starts)" = 1 ]; then
  ok "the stand-in agent core runs as the service Kestrelhaus"
else
  not_ok "registering and starting Kestrelhaus: $E2E_WHY, starts: $(e2e_starts)"
  finish
fi

# ---------------------------------------------------------------- 1. a stopped agent is started again
run sc start KestrelhausManager
T0=$SECONDS
if e2e_wait_state KestrelhausManager RUNNING 20 && e2e_wait_for_log "Monitoring Health of Service :: Kestrelhaus " 20 1; then
  say "manager running"
  ok "the manager runs and monitors Kestrelhaus"
else
  not_ok "manager start: state $OUT"
  show_log
  finish
fi
if e2e_wait_for_log "Could not read file restart_attempts.json. Writing" 10 1 && [ "$(e2e_ledger_count)" = 0 ]; then
  WINDOW=$(e2e_ledger_window)
  ok "no ledger at the first start: restart_attempts.json is created with 0 restarts (window $WINDOW)"
else
  not_ok "ledger at start: $(e2e_ledger | tr -s "\n " " ")"
  WINDOW=""
fi

e2e_mode exit
t=$SECONDS
stopped_or_started() { e2e_state_is Kestrelhaus STOPPED || [ "$(e2e_starts)" -ge 2 ]; }
e2e_wait 10 "Kestrelhaus to stop or start again" stopped_or_started
grep -qx 'STATE STOPPED' <<<"$OUT" && say "Kestrelhaus reported SERVICE_STOPPED"
if e2e_wait_for_log "Service Kestrelhaus was in stopped State, Started Successfully" 15 1 && e2e_wait_state Kestrelhaus RUNNING 5 &&
   [ "$(e2e_starts)" = 2 ] && [ "$(e2e_log_count "Service Kestrelhaus is in stopped State, Starting it Again ")" -ge 1 ]; then
  ok "a stopped agent core is started again by the service monitor ($((SECONDS - t)) s after it stopped; starts: 2)"
else
  not_ok "stopped agent: starts $(e2e_starts), state $OUT"
fi

# ---------------------------------------------------------------- 2. a healthy verdict
if e2e_wait_for_log "Read agent_health.json. Agent is healthy. NoAction recommended" 40 1; then
  say "first verdict $((SECONDS - T0)) s after the manager's start"
  if [ "$(e2e_starts)" = 2 ] && [ "$(e2e_log_count "Successfully restarted")" = 0 ]; then
    ok "the first verdict on a healthy agent: NoAction, no restart"
  else
    not_ok "healthy verdict but starts $(e2e_starts)"
  fi
else
  not_ok "no healthy verdict within 40 s of the manager's start"
fi

# ---------------------------------------------------------------- 3. hang, then an asked-for restart
# restart_no N VERDICT K WHAT STARTS: waits for the Nth "Successfully
# restarted" and checks that the log has K verdicts with the text VERDICT,
# that the agent was stopped through the SCM and started once more (STARTS
# starts before), and that the ledger holds N in the same window.
restarted() { [ "$(e2e_starts)" = "$1" ] && [ "$(e2e_ledger_count)" = "$2" ]; }
restart_no() {
  local n=$1 verdict=$2 k=$3 what=$4 before=$5
  if e2e_wait_for_log "Successfully restarted Kestrelhaus service" 40 "$n" && [ "$(e2e_log_count "$verdict")" -ge "$k" ]; then
    # The ledger is written, and the stand-in's start noted, after the log line.
    e2e_wait 5 "start $((before + 1)) of the stand-in and a ledger of $n" restarted $((before + 1)) "$n"
    local got_starts got_count got_window
    got_starts=$(e2e_starts) got_count=$(e2e_ledger_count) got_window=$(e2e_ledger_window)
    say "restart $n done"
    if [ "$got_starts" = $((before + 1)) ] && [ "$got_count" = "$n" ] && [ "$got_window" = "$WINDOW" ] &&
       tail -n 3 "$STARTS" | grep -qx stop; then
      ok "$what: stopped through the SCM and started again; the ledger holds $n restart(s) in the same window"
    else
      not_ok "$what: starts $got_starts (want $((before + 1))), ledger $got_count/$got_window (want $n/$WINDOW)"
    fi
  else
    not_ok "$what: no restart $n after $k \"$verdict\" verdict(s)"
    show_log 10
  fi
}

e2e_mode hang
restart_no 1 "Timestamp not updated since 2" 1 "a hung agent core (timestamp 20 minutes old) is restarted" 2
e2e_mode restart
restart_no 2 "AgentCore recommended Restart action" 1 "an agent core that asks for a restart is restarted" 3
check "an agent core that stops when asked is restarted as ever: no process ended" test "$(e2e_log_count "Ended process")" = 0

# ---------------------------------------------------------------- 4. the manager restarts
run sc stop KestrelhausManager
if e2e_wait_state KestrelhausManager STOPPED 20; then
  say "manager stopped; the ledger it leaves:"
  e2e_ledger | sed 's/^/    restart_attempts.json: /'
  echo
else
  not_ok "sc stop KestrelhausManager: $OUT"
fi
e2e_mode torn
before_reads=$(e2e_log_count "Could not read file restart_attempts.json")
run sc start KestrelhausManager
T1=$SECONDS
if e2e_wait_state KestrelhausManager RUNNING 20 && e2e_wait_for_log "Monitoring Health of Service :: Kestrelhaus " 20 2; then
  # What must not come: a ledger read as unreadable and written anew. A
  # second more for it to show.
  sleep 1
  if [ "$(e2e_log_count "Could not read file restart_attempts.json")" = "$before_reads" ] && [ "$(e2e_ledger_count)" = 2 ] &&
     [ "$(e2e_ledger_window)" = "$WINDOW" ]; then
    ok "after a restart of the manager the ledger is read back: 2 restarts, the same window"
  else
    not_ok "ledger after the manager's restart: $(e2e_ledger | tr -s "\n " " ")"
  fi
else
  not_ok "manager restart: state $OUT"
fi

# ---------------------------------------------------------------- 5. restarts 3, 4 (report), 5
restart_no 3 "Could not read Agent Health file. Error : " 1 "an unreadable (torn) health file makes a restart" 4
e2e_mode hang
restart_no 4 "Timestamp not updated since 2" 2 "a hung agent core is restarted a fourth time" 5
posted() { [ "$(posts)" -ge 1 ]; }
e2e_wait 10 "the report after the fourth restart" posted
restart_no 5 "Timestamp not updated since 2" 3 "the fifth restart of the window" 6

python3 - "$AGENT_RECORD" "$ENDPOINT" <<'EOF' >"$TMP/report.txt"
import json, re, sys
from datetime import datetime, timezone
record, endpoint = sys.argv[1], sys.argv[2]
entries = [json.loads(l) for l in open(record, encoding="utf-8") if l.strip()]
for e in entries:
    print("request %s %s %s" % (e["method"], e["path"], e["body"]))
posts = [e for e in entries if e["method"] == "POST"]
want_path = "/agent/v1/%s/agentStartupFailure" % endpoint
shape = re.compile(r'^\{"agentFailTsUTC":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)",'
                   r'"agentFailRemark":"Succeeded_To_Restart Kestrelhaus : Agent_Hung_Error: \d+\.\d{6}",'
                   r'"failureSource":"Monitor_Health"\}$')
if len(posts) != 1:
    print("verdict %d POST requests, want exactly 1" % len(posts)); sys.exit()
p = posts[0]
if p["path"] != want_path:
    print("verdict path %s, want %s" % (p["path"], want_path)); sys.exit()
m = shape.match(p["body"])
if not m:
    print("verdict body does not have the report's shape"); sys.exit()
ts = datetime.strptime(m.group(1)[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc).timestamp()
if abs(ts - p["time"]) > 60:
    print("verdict agentFailTsUTC is %.0f s away from the request's arrival" % (ts - p["time"])); sys.exit()
print("verdict ok")
EOF
sed -n 's/^request /    agent service received: /p' "$TMP/report.txt"
if grep -qx 'verdict ok' "$TMP/report.txt"; then
  ok "after the fourth restart: exactly one POST $(grep -o '/agent/v1/[^ ]*' "$TMP/report.txt" | head -n 1) with {agentFailTsUTC (now, UTC), agentFailRemark \"Succeeded_To_Restart Kestrelhaus : Agent_Hung_Error: ...\", failureSource \"Monitor_Health\"}"
else
  not_ok "the report: $(sed -n 's/^verdict //p' "$TMP/report.txt")"
  e2e_log | grep -E 'restart attempted|Communication_Error' | sed 's/^/    log: /'
fi

# ---------------------------------------------------------------- 6. budget spent
if e2e_wait_for_log "Daily restart threshold of 5 breached. Restart recommended. Reason : Agent_Hung_Error: " 40 1; then
  # What must not come after the threshold line: a restart, a report. Half a
  # second more for one to show.
  sleep 0.5
  if [ "$(e2e_starts)" = 7 ] && [ "$(e2e_ledger_count)" = 5 ] && [ "$(e2e_ledger_window)" = "$WINDOW" ] &&
     [ "$(e2e_log_count "Successfully restarted Kestrelhaus service")" = 5 ] && [ "$(posts)" = 1 ]; then
    ok "the sixth verdict: budget of 5 spent across the manager's restart, no restart, still one report"
  else
    not_ok "after the sixth verdict: starts $(e2e_starts), ledger $(e2e_ledger_count), restarts $(e2e_log_count "Successfully restarted"), posts $(posts)"
  fi
else
  not_ok "no threshold line after the fifth restart"
fi
say "the ledger at the end:"
e2e_ledger | sed 's/^/    restart_attempts.json: /'
echo

# Verdict times from the log, to show the pace of the e2e build.
e2e_log | grep -E 'Agent is healthy|Timestamp not updated|recommended Restart action|Could not read Agent Health' |
  cut -d' ' -f1,2 | python3 -c '
import sys
from datetime import datetime
ts = [datetime.strptime(l.strip(), "%Y/%m/%d %H:%M:%S.%f") for l in sys.stdin if l.strip()]
gaps = ["%.1f" % (b - a).total_seconds() for a, b in zip(ts, ts[1:])]
print("    seconds between verdicts: " + " ".join(gaps) + " (17 in the e2e build; the longer gap spans the restart of the manager)")
'
# ---------------------------------------------------------------- 7. the Event Log
# One more verdict with the budget spent: its line again, no second entry.
if e2e_wait_for_log "Daily restart threshold of 5 breached. " 40 2; then
  ok "the seventh verdict logs the threshold line again"
else
  not_ok "no second threshold line"
fi
entries=$(e2e_event_entries "$EVENTS" | grep -E '^KestrelhausManager\|12[0-9]\|')
echo "$entries" | sed 's/^/    event: /'
started=$(grep -cxF "KestrelhausManager|120|4|Service Kestrelhaus was in stopped State, Started Successfully" <<<"$entries")
restarts=$(grep -cxF "KestrelhausManager|120|4|Successfully restarted Kestrelhaus service" <<<"$entries")
if [ "$started" = 1 ] && [ "$restarts" = 5 ]; then
  ok "Event Log: the start of the stopped agent and the 5 restarts, Information entries 120"
else
  not_ok "Event Log: $started start(s) and $restarts restart(s) as Information entries 120, want 1 and 5"
fi
spent=$(grep -E '^KestrelhausManager\|122\|' <<<"$entries")
if [ "$(grep -c . <<<"$spent")" = 1 ] &&
   grep -qE '^KestrelhausManager\|122\|2\|Daily restart threshold of 5 breached\. Restart recommended\. Reason : Agent_Hung_Error: ' <<<"$spent" &&
   [ "$(e2e_log_count "${spent#KestrelhausManager|122|2|}")" -ge 1 ]; then
  ok "Event Log: the spent budget, one Warning entry 122 with the threshold line's message"
else
  not_ok "Event Log: spent budget entries: ${spent:-none}"
fi
answered="Agent service answered https://localhost:$AGENT_PORT/agent/v1/$ENDPOINT/agentStartupFailure with HTTP 200"
if [ "$(e2e_log_count "INFO   $answered")" = 1 ]; then
  ok "the log has the agent service's answer to the report: $answered"
else
  not_ok "no line \"$answered\""
fi

show_log
[ "$failed" -eq 0 ] || { echo "    the log ends:"; e2e_log | tail -n 30 | sed 's/^/    | /'; echo "    starts log:"; sed 's/^/    | /' "$STARTS"; }
say "done"
finish
