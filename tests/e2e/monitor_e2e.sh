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
#      threshold line, the ledger still at 5 in the same window.
# Runs in a copy of the run's prefix with a wineserver of its own (the CA it
# trusts and the services it registers go with it); removes everything at the
# end. About 2.5 minutes.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP, KM_SOURCE_DIR. Last line: "E2E: N passed, M failed".

set -uo pipefail

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - $*"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $*"; }
finish() { echo "E2E: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }
say() { echo "# [$(printf '%3d' $((SECONDS - START)))s] $*"; }
START=$SECONDS

if [ "${KM_WINE:-0}" != 1 ] || [ -z "${KM_BUILD_WIN32:-}" ]; then
  echo "monitor_e2e: needs the win32 build and a Wine prefix (KM_WINE=${KM_WINE:-0}): not run"
  finish
fi
SRC=${KM_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
EXE=$KM_BUILD_WIN32/src/main/KestrelhausManager-e2e.exe
AGENT=$KM_BUILD_WIN32/tests/e2e/e2e_agent_core.exe
CONTROL=$KM_BUILD_WIN32/tests/e2e/e2e_control.exe
ADD_CA=$KM_BUILD_WIN32/tests/live/e2e_add_root_ca.exe
for f in "$EXE" "$AGENT" "$CONTROL" "$ADD_CA"; do
  if [ ! -f "$f" ]; then
    not_ok "$f is not built"
    finish
  fi
done
for tool in python3 openssl; do
  if ! command -v "$tool" >/dev/null; then
    not_ok "$tool is not installed"
    finish
  fi
done

TMP=${KM_E2E_TMP:-$(mktemp -d)}

OUT="" RC=0
run() {
  timeout 120 wine "$@" </dev/null >"$TMP/out" 2>"$TMP/err"
  RC=$?
  OUT=$(tr -d '\r' <"$TMP/out")
}

# ---------------------------------------------------------------- own prefix
SHARED_PREFIX=$WINEPREFIX
OWN=$TMP/prefix
mkdir -p "$OWN"
if [ -d "$SHARED_PREFIX/drive_c" ] && cp -a "$SHARED_PREFIX/." "$OWN/"; then
  say "prefix copied"
else
  rm -rf "$OWN" && mkdir -p "$OWN"
  WINEPREFIX=$OWN timeout 180 wineboot -i </dev/null >"$TMP/wineboot.log" 2>&1
  WINEPREFIX=$OWN timeout 60 wineserver -w </dev/null >/dev/null 2>&1
  say "prefix made"
fi
export WINEPREFIX=$OWN

AGENT_PID=""
cleanup() {
  local s
  for s in KestrelhausManager Kestrelhaus; do
    timeout 60 wine sc stop "$s" </dev/null >/dev/null 2>&1
    timeout 60 wine sc delete "$s" </dev/null >/dev/null 2>&1
  done
  [ -n "$AGENT_PID" ] && kill -TERM "$AGENT_PID" 2>/dev/null
  [ -n "${LOG_UNIX:-}" ] && cp "$LOG_UNIX" "$STARTS" "$TMP/" 2>/dev/null   # kept for a look after a failure
  wineserver -k </dev/null >/dev/null 2>&1   # this scenario's own server only
  timeout 30 wineserver -w </dev/null >/dev/null 2>&1
  rm -rf "$OWN"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
wineserver -p </dev/null >/dev/null 2>&1
# What an earlier scenario may have left in the prefix it was copied from.
for s in KestrelhausManager Kestrelhaus; do timeout 60 wine sc delete "$s" </dev/null >/dev/null 2>&1; done
rm -rf "$OWN/drive_c/Program Files/Kestrelhaus"

# ---------------------------------------------------------------- the agent service stand-in
"$SRC/tests/peers/make_test_ca.sh" "$TMP/ca" >"$TMP/ca.log" 2>&1 || { not_ok "make_test_ca.sh: $(cat "$TMP/ca.log")"; finish; }
RECORD=$TMP/agent-record.jsonl
setsid python3 "$SRC/tests/peers/agent_service.py" --cert "$TMP/ca/server.pem" --key "$TMP/ca/server.key" \
  --record "$RECORD" --port-file "$TMP/agent.ports" --no-plain </dev/null >"$TMP/agent_service.log" 2>&1 &
AGENT_PID=$!
for _ in $(seq 100); do [ -s "$TMP/agent.ports" ] && break; sleep 0.1; done
PORT=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["https"])' "$TMP/agent.ports" 2>/dev/null)
if [ -z "$PORT" ]; then not_ok "the HTTPS stand-in did not start: $(cat "$TMP/agent_service.log")"; finish; fi

mkdir -p "$OWN/drive_c/km-e2e-monitor"
cp "$CONTROL" "$ADD_CA" "$TMP/ca/ca.der" "$OWN/drive_c/km-e2e-monitor/"
CTL='C:\km-e2e-monitor\e2e_control.exe'
run 'C:\km-e2e-monitor\e2e_add_root_ca.exe' 'C:\km-e2e-monitor\ca.der'
if [ "$RC" = 0 ]; then
  ok "the HTTPS stand-in listens on 127.0.0.1:$PORT; the prefix trusts its test CA"
else
  not_ok "e2e_add_root_ca: exit $RC: $OUT $(tr -d '\r' <"$TMP/err")"
fi

# ---------------------------------------------------------------- install
ROOT_UNIX="$OWN/drive_c/Program Files/Kestrelhaus"
ROOT='C:\Program Files\Kestrelhaus'
LOG_UNIX="$ROOT_UNIX/log/KestrelhausManager.log"
LEDGER="$ROOT_UNIX/log/restart_attempts.json"
MODE_FILE="$ROOT_UNIX/log/standin_mode.txt"
STARTS="$ROOT_UNIX/log/agent_starts.log"
ENDPOINT=e2e-monitor-endpoint-0001
mkdir -p "$ROOT_UNIX/bin" "$ROOT_UNIX/log" "$ROOT_UNIX/conf"
cp "$EXE" "$ROOT_UNIX/bin/KestrelhausManager-e2e.exe"
cp "$AGENT" "$ROOT_UNIX/bin/"
cat >"$ROOT_UNIX/conf/manager.json" <<EOF
{
  "EndpointID": "$ENDPOINT",
  "DCRegID": "e2e-monitor-dcreg-0001",
  "AgentServiceURL": "https://localhost:$PORT/agent/v1"
}
EOF
echo healthy >"$MODE_FILE"

log_text() { tr -d '\r' <"$LOG_UNIX" 2>/dev/null; }
count_log() { log_text | grep -cF -- "$1"; }
starts() { local n; n=$(grep -c '^start ' "$STARTS" 2>/dev/null); echo "${n:-0}"; }
ledger() { tr -d '\r' <"$LEDGER" 2>/dev/null; }
ledger_count() { ledger | sed -nE 's/^ "numberOfRestarts": (-?[0-9]+)$/\1/p'; }
ledger_window() { ledger | sed -nE 's/^ "timestampUTC": "(.*)",$/\1/p'; }
posts() { local n; n=$(grep -c '"method": "POST"' "$RECORD" 2>/dev/null); echo "${n:-0}"; }
mode() { echo "$1" >"$MODE_FILE"; say "stand-in mode: $1"; }
# Waits until the log holds at least $2 lines with the text $1, for up to $3 s.
wait_count() {
  local end=$((SECONDS + $3))
  while [ "$(count_log "$1")" -lt "$2" ]; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}
state_is() { run "$CTL" state "$1"; grep -qx "STATE $2" <<<"$OUT"; }
wait_state() {
  local end=$((SECONDS + $3))
  until state_is "$1" "$2"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}
# The manager's entries that matter here, as it wrote them (an entry whose
# message spans lines keeps its continuation lines); the last $1 of them.
show_log() {
  log_text | awk -v pat="$LOG_PATTERN" '
    /^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] / { keep = ($0 ~ pat) }
    keep' | tail -n "${1:-200}" | sed 's/^/    log: /'
}
LOG_PATTERN='Monitoring|stopped State|Another action|Agent is healthy|Timestamp not updated|recommended Restart|Could not read (Agent|file)|restarted|Failed to (stop|start|Start|send|write)|restart attempted|Received a failure|threshold|Panic|Resetting'

run sc create Kestrelhaus binPath= "\"$ROOT\\bin\\e2e_agent_core.exe\" \"$ROOT\\log\\standin_mode.txt\""
c1=$RC
run sc create KestrelhausManager binPath= "\"$ROOT\\bin\\KestrelhausManager-e2e.exe\" Kestrelhaus \"$ROOT\\log\\KestrelhausManager.log\" \"$ROOT\\conf\\manager.json\""
c2=$RC
run sc start Kestrelhaus
if [ "$c1" = 0 ] && [ "$c2" = 0 ] && wait_state Kestrelhaus RUNNING 15 && [ "$(starts)" = 1 ]; then
  ok "the stand-in agent core runs as the service Kestrelhaus"
else
  not_ok "registering and starting Kestrelhaus: create $c1/$c2, state: $OUT, starts: $(starts)"
  finish
fi

# ---------------------------------------------------------------- 1. a stopped agent is started again
run sc start KestrelhausManager
T0=$SECONDS
if wait_state KestrelhausManager RUNNING 20 && wait_count "Monitoring Health of Service :: Kestrelhaus " 1 20; then
  say "manager running"
  ok "the manager runs and monitors Kestrelhaus"
else
  not_ok "manager start: state $OUT"
  show_log
  finish
fi
if wait_count "Could not read file restart_attempts.json. Writing" 1 10 && [ "$(ledger_count)" = 0 ]; then
  WINDOW=$(ledger_window)
  ok "no ledger at the first start: restart_attempts.json is created with 0 restarts (window $WINDOW)"
else
  not_ok "ledger at start: $(ledger | tr -s "\n " " ")"
  WINDOW=""
fi

mode exit
t=$SECONDS
end=$((SECONDS + 10))
until state_is Kestrelhaus STOPPED || [ "$(starts)" -ge 2 ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
grep -qx 'STATE STOPPED' <<<"$OUT" && say "Kestrelhaus reported SERVICE_STOPPED"
if wait_count "Service Kestrelhaus was in stopped State, Started Successfully" 1 15 && wait_state Kestrelhaus RUNNING 5 &&
   [ "$(starts)" = 2 ] && [ "$(count_log "Service Kestrelhaus is in stopped State, Starting it Again ")" -ge 1 ]; then
  ok "a stopped agent core is started again by the service monitor ($((SECONDS - t)) s after it stopped; starts: 2)"
else
  not_ok "stopped agent: starts $(starts), state $OUT"
fi

# ---------------------------------------------------------------- 2. a healthy verdict
if wait_count "Read agent_health.json. Agent is healthy. NoAction recommended" 1 40; then
  say "first verdict $((SECONDS - T0)) s after the manager's start"
  if [ "$(starts)" = 2 ] && [ "$(count_log "Successfully restarted")" = 0 ]; then
    ok "the first verdict on a healthy agent: NoAction, no restart"
  else
    not_ok "healthy verdict but starts $(starts)"
  fi
else
  not_ok "no healthy verdict within 40 s of the manager's start"
fi

# ---------------------------------------------------------------- 3. hang, then an asked-for restart
# restart_no N VERDICT K WHAT STARTS: waits for the Nth "Successfully
# restarted" and checks that the log has K verdicts with the text VERDICT,
# that the agent was stopped through the SCM and started once more (STARTS
# starts before), and that the ledger holds N in the same window.
restart_no() {
  local n=$1 verdict=$2 k=$3 what=$4 before=$5
  if wait_count "Successfully restarted Kestrelhaus service" "$n" 40 && [ "$(count_log "$verdict")" -ge "$k" ]; then
    sleep 0.5
    local got_starts got_count got_window
    got_starts=$(starts) got_count=$(ledger_count) got_window=$(ledger_window)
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

mode hang
restart_no 1 "Timestamp not updated since 2" 1 "a hung agent core (timestamp 20 minutes old) is restarted" 2
mode restart
restart_no 2 "AgentCore recommended Restart action" 1 "an agent core that asks for a restart is restarted" 3

# ---------------------------------------------------------------- 4. the manager restarts
run sc stop KestrelhausManager
if wait_state KestrelhausManager STOPPED 20; then
  say "manager stopped; the ledger it leaves:"
  ledger | sed 's/^/    restart_attempts.json: /'
  echo
else
  not_ok "sc stop KestrelhausManager: $OUT"
fi
mode torn
before_reads=$(count_log "Could not read file restart_attempts.json")
run sc start KestrelhausManager
T1=$SECONDS
if wait_state KestrelhausManager RUNNING 20 && wait_count "Monitoring Health of Service :: Kestrelhaus " 2 20; then
  sleep 1
  if [ "$(count_log "Could not read file restart_attempts.json")" = "$before_reads" ] && [ "$(ledger_count)" = 2 ] &&
     [ "$(ledger_window)" = "$WINDOW" ]; then
    ok "after a restart of the manager the ledger is read back: 2 restarts, the same window"
  else
    not_ok "ledger after the manager's restart: $(ledger | tr -s "\n " " ")"
  fi
else
  not_ok "manager restart: state $OUT"
fi

# ---------------------------------------------------------------- 5. restarts 3, 4 (report), 5
restart_no 3 "Could not read Agent Health file. Error : " 1 "an unreadable (torn) health file makes a restart" 4
mode hang
restart_no 4 "Timestamp not updated since 2" 2 "a hung agent core is restarted a fourth time" 5
for _ in $(seq 50); do [ "$(posts)" -ge 1 ] && break; sleep 0.2; done
restart_no 5 "Timestamp not updated since 2" 3 "the fifth restart of the window" 6

python3 - "$RECORD" "$ENDPOINT" <<'EOF' >"$TMP/report.txt"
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
  log_text | grep -E 'restart attempted|Communication_Error' | sed 's/^/    log: /'
fi

# ---------------------------------------------------------------- 6. budget spent
if wait_count "Daily restart threshold of 5 breached. Restart recommended. Reason : Agent_Hung_Error: " 1 40; then
  sleep 0.5
  if [ "$(starts)" = 7 ] && [ "$(ledger_count)" = 5 ] && [ "$(ledger_window)" = "$WINDOW" ] &&
     [ "$(count_log "Successfully restarted Kestrelhaus service")" = 5 ] && [ "$(posts)" = 1 ]; then
    ok "the sixth verdict: budget of 5 spent across the manager's restart, no restart, still one report"
  else
    not_ok "after the sixth verdict: starts $(starts), ledger $(ledger_count), restarts $(count_log "Successfully restarted"), posts $(posts)"
  fi
else
  not_ok "no threshold line after the fifth restart"
fi
say "the ledger at the end:"
ledger | sed 's/^/    restart_attempts.json: /'
echo

# Verdict times from the log, to show the pace of the e2e build.
log_text | grep -E 'Agent is healthy|Timestamp not updated|recommended Restart action|Could not read Agent Health' |
  cut -d' ' -f1,2 | python3 -c '
import sys
from datetime import datetime
ts = [datetime.strptime(l.strip(), "%Y/%m/%d %H:%M:%S.%f") for l in sys.stdin if l.strip()]
gaps = ["%.1f" % (b - a).total_seconds() for a, b in zip(ts, ts[1:])]
print("    seconds between verdicts: " + " ".join(gaps) + " (17 in the e2e build; the longer gap spans the restart of the manager)")
'
show_log
[ "$failed" -eq 0 ] || { echo "    the log ends:"; log_text | tail -n 30 | sed 's/^/    | /'; echo "    starts log:"; sed 's/^/    | /' "$STARTS"; }
say "done"
finish
