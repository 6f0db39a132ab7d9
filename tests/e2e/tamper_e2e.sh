#!/usr/bin/env bash
# The tamper protection of KestrelhausManager.exe under Wine's SCM: the stop
# event of the running service, the administrative verbs, and the report of
# a stop to the HTTPS stand-in of the agent service (tests/peers/
# agent_service.py, loopback, its certificate from a test CA that the prefix
# trusts). The stand-in agent core (tests/e2e/e2e_agent_core.cpp, "healthy")
# runs as the service Kestrelhaus, so the monitors have nothing to do.
#
# In order:
#   1. the manager, started with `sc start`, settles its recovery options
#      (Wine implements no failure actions: the line the product logs for
#      that is checked) and then creates the stop event and waits on it;
#   2. "disableservice": Wine's sc.exe fakes "sdset" but has no "config", so
#      the verb logs its failure twice, reports nothing, says so in one line
#      on stderr and exits 1, and the service runs on (the success path is
#      covered by the unit tests with fakes);
#   3. "stopservice" as the (administrator) user of the prefix: the event is
#      signalled, the service stops itself through `sc stop` (STOPPED in
#      `sc query`), and the agent service receives exactly one POST
#      .../<EndpointID>/agentTamperProtection whose body names the action
#      "Stop" and the acting account: DOMAIN\name, its SID and its full name
#      (Wine records none: the empty text). The stop-event task's last line,
#      "KestrelhausManager service stopped!", is written only when sc.exe
#      returns before the stopped process ends; whether it came is shown,
#      not checked;
#   4. "stopservice" while the service is stopped: the event does not exist,
#      the two error lines, nothing sent, exit status 1 and a line on stderr;
#   5. a squatted stop event: a local process (tests/e2e/e2e_squat_event.cpp)
#      takes "Global\StopKestrelhausManager" first with a NULL DACL and keeps
#      signalling it; the service (now the end-to-end build, a minute per
#      second) reports it, never waits on it, keeps running; "stopservice"
#      then refuses the squatter's event (exit status 1, a line on stderr,
#      nothing reported) and the service runs on; once the squatter is gone
#      the service takes the name, so that "stopservice" stops it again;
#      then the same with a mutex holding the name (Windows and Wine refuse
#      to create an event under it);
#   6. faults that nothing catches, in the end-to-end build's hidden "fault"
#      verb: an access violation, a division by zero and std::terminate each
#      leave one Fatal line (naming the project's version and the exe's build
#      identity, the RSDS signature `objdump -p` reads) and a minidump beside
#      the log, written by a second process, and the process ends non-zero;
#      scripts/symbolize resolves the access violation's trace with the debug
#      information of that build and refuses the .debug file of another one
#      (the product's); the product has no fault verb (a usage error);
#   7. the command line: no verb, an unknown verb or option exit 2 with the
#      usage on stderr, "/?" and "--help" exit 0 with it on stdout; and
#      "stopservice" with no paths at all, typed as an administrator would,
#      logs beside the exe, takes the configuration file on the service's
#      registered command line and so sends its Stop report to the agent
#      service.
# Runs in a copy of the run's prefix with a wineserver of its own; deletes
# the services and removes everything at the end. About 45 s.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP, KM_SOURCE_DIR. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_need_wine
EXE=$KM_BUILD_WIN32/src/main/KestrelhausManager.exe
EXE_E2E=$KM_BUILD_WIN32/src/main/KestrelhausManager-e2e.exe
AGENT=$KM_BUILD_WIN32/tests/e2e/e2e_agent_core.exe
SQUAT=$KM_BUILD_WIN32/tests/e2e/e2e_squat_event.exe
e2e_need_built "$EXE" "$EXE_E2E" "$AGENT" "$SQUAT" "$E2E_CONTROL" "$E2E_ADD_CA"
e2e_need_tools python3 openssl
e2e_begin
e2e_own_install
SQUAT_PID=""
e2e_on_exit '[ -n "$SQUAT_PID" ] && kill -TERM "$SQUAT_PID" 2>/dev/null'

# ---------------------------------------------------------------- the agent service stand-in
if e2e_agent_service "$TMP"; then
  ok "the HTTPS stand-in listens on 127.0.0.1:$AGENT_PORT; the prefix trusts its test CA"
else
  not_ok "$E2E_WHY"
  [ -n "$AGENT_PORT" ] || finish
fi

# ---------------------------------------------------------------- install
EXE_WIN="$ROOT\\bin\\KestrelhausManager.exe"
CONF_WIN="$ROOT\\conf\\manager.json"
ENDPOINT=e2e-tamper-endpoint-0001
cp "$EXE" "$EXE_E2E" "$SQUAT" "$ROOT_UNIX/bin/"
cat >"$ROOT_UNIX/conf/manager.json" <<EOF
{
  "EndpointID": "$ENDPOINT",
  "DCRegID": "e2e-tamper-dcreg-0001",
  "AgentServiceURL": "https://localhost:$AGENT_PORT/agent/v1"
}
EOF
echo healthy >"$MODE_FILE"

# The logs in the install directory's log folder, by name.
log_of() { e2e_text "$ROOT_UNIX/log/$1"; }
SERVICE_LOG=KestrelhausManager.log
# count NAME TEXT: lines of the log NAME holding TEXT.
count() { e2e_count "$ROOT_UNIX/log/$1" "$2"; }
# wait_log NAME TEXT SECONDS
wait_log() { e2e_wait_log "$ROOT_UNIX/log/$1" "$2" "$3"; }
posts() { python3 - "$AGENT_RECORD" <<'PY'
import json, sys
print(sum(1 for line in open(sys.argv[1]) if line.strip() and json.loads(line)["method"] == "POST"))
PY
}
# A verb run from the console: its own log file, the service's configuration.
verb() {
  local t=$SECONDS
  run "$EXE_WIN" "$1" "$ROOT\\log\\$2" "$CONF_WIN"
  say "$1: exit status $RC after $((SECONDS - t)) s"
}
show() { log_of "$1" | sed 's/^/    log: /' | tail -n "${2:-40}"; }
# The error lines of a verb's log, leaving out the proxy resolution's report
# that this prefix has no legacy agent INI file (not a matter of this test).
errors_of() { grep -F " ERROR  " <<<"$1" | grep -vF " ERROR  Config_Error Failed to read QUIBMobile.ini." ; }

if e2e_register "$EXE_WIN" "$CONF_WIN"; then
  ok "registered KestrelhausManager; the stand-in agent core runs as Kestrelhaus"
else
  not_ok "registering: $E2E_WHY"
  finish
fi

# ---------------------------------------------------------------- 1. recovery options, stop event
run sc start KestrelhausManager
if e2e_wait_state KestrelhausManager RUNNING 20 &&
   wait_log "$SERVICE_LOG" "Waiting for named event Global\\StopKestrelhausManager to be signaled." 20; then
  say "the service waits on its stop event"
  ok "the service creates Global\\StopKestrelhausManager and waits on it"
else
  not_ok "no wait on the stop event: state $(e2e_state_of KestrelhausManager)"
  show "$SERVICE_LOG"
  finish
fi
log=$(log_of "$SERVICE_LOG")
grep -F -e "Setting Recovery" -e "Recovery Actions" -e "named event" <<<"$log" | sed 's/^/    log: /'
first_recovery=$(grep -nF "Setting Recovery for KestrelhausManager Service" <<<"$log" | head -n 1 | cut -d: -f1)
first_event=$(grep -nF "Creating named event Global\\StopKestrelhausManager with infinite wait." <<<"$log" | head -n 1 | cut -d: -f1)
if [ -n "$first_recovery" ] && [ -n "$first_event" ] && [ "$first_recovery" -lt "$first_event" ]; then
  ok "the recovery options are settled before the stop event is created"
else
  not_ok "order of recovery ($first_recovery) and stop event ($first_event)"
fi
# Wine answers QueryServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS) with error
# 124: the product logs it and goes on to the stop event.
if grep -qE ' utility .* ERROR  ErrFailedToSetServiceRecovery Failed to get existing Recovery Actions\. Error: .+' <<<"$log" &&
   ! grep -qF "Changing Recovery Options.." <<<"$log"; then
  ok "Wine has no failure actions: the product logs \"Failed to get existing Recovery Actions\" and carries on"
else
  not_ok "the recovery line Wine should give is missing"
fi

# ---------------------------------------------------------------- 2. disableservice under Wine
verb disableservice disable.log
dlog=$(log_of disable.log)
failed_type="ErrSettingServiceStartup Failed to set KestrelhausManager service startup type. Error: exit status 1"
drc=$RC
derr=$(tr -d '\r' <"$TMP/err")
sed 's/^/    stderr: /' <<<"$derr"
# The failure twice, and the dispatcher's line for a verb that failed.
if [ "$drc" = 1 ] && [ "$(grep -cF -- "$failed_type" <<<"$dlog")" = 2 ] && [ "$(errors_of "$dlog" | wc -l)" = 3 ] &&
   [ "$(count disable.log " ERROR  Application_Error Unable to process Request exit status 1")" = 1 ] &&
   [ "$derr" = "disableservice: the startup type could not be set to disabled: sc.exe failed (exit status 1)" ] &&
   [ "$(posts)" = 0 ] &&
   ! grep -qF "Startup Type set for" <<<"$dlog" && e2e_state_is KestrelhausManager RUNNING; then
  errors_of "$dlog" | sed 's/^/    log: /'
  ok "disableservice: Wine's sc has no \"config\": exit status 1 and one line on stderr, the failure logged twice, nothing reported, the service runs on"
else
  not_ok "disableservice: exit $drc, state $(e2e_state_of KestrelhausManager), posts $(posts)"
  show disable.log
fi

# ---------------------------------------------------------------- 3. stopservice
verb stopservice stop.log
slog=$(log_of stop.log)
grep -F -e "Stopping" -e "Agent Notification" -e "ERROR" <<<"$slog" | sed 's/^/    log: /'
if [ "$RC" = 0 ] && grep -qF "Stopping KestrelhausManager service!" <<<"$slog" &&
   grep -qF "Agent Notification : Sending AgentNotification message for endpoint $ENDPOINT" <<<"$slog" &&
   [ -z "$(errors_of "$slog")" ]; then
  ok "stopservice: the event is signalled and the report sent, no error"
else
  not_ok "stopservice: exit $RC"
  show stop.log
fi
t=$SECONDS
if e2e_wait_state KestrelhausManager STOPPED 30; then
  ok "the service stopped itself: STOPPED in sc query after $((SECONDS - t)) s"
else
  not_ok "the service did not stop: $(e2e_state_of KestrelhausManager)"
fi
log=$(log_of "$SERVICE_LOG")
grep -F -e "Event is signaled" -e "service stopped!" -e "Received Service Stopped" <<<"$log" | sed 's/^/    log: /'
signalled=$(grep -nF "Event is signaled stopping KestrelhausManager service" <<<"$log" | head -n 1 | cut -d: -f1)
stopped=$(grep -nF "Received Service Stopped of Shutdown command from service Manager" <<<"$log" | head -n 1 | cut -d: -f1)
# Nobody but the stop-event task sends a Stop here, so the SCM's Stop after
# the signal is its `sc stop`.
if [ -n "$signalled" ] && [ -n "$stopped" ] && [ "$signalled" -lt "$stopped" ] &&
   [ "$(count "$SERVICE_LOG" "Event is signaled")" = 1 ]; then
  ok "the service log: signalled once, then the SCM's Stop that its sc stop asked for"
else
  not_ok "the service log lacks the stop lines"
  show "$SERVICE_LOG" 20
fi
# The task logs "... service stopped!" when sc.exe has returned; the SCM's
# Stop may end the process first (it reports STOPPED and exits at once).
if grep -qF "KestrelhausManager service stopped!" <<<"$log"; then
  echo "# the stop-event task logged \"KestrelhausManager service stopped!\" before the process ended"
else
  echo "# the process ended before sc.exe returned to the stop-event task: no \"service stopped!\" line"
fi

# The acting account as the prefix itself tells it: DOMAIN\name from the
# environment, the SID of the only user profile.
run cmd /c 'echo %USERDOMAIN%\%USERNAME%'
ACCOUNT=$OUT
run reg query 'HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList'
SID=$(sed -nE 's/^.*\\ProfileList\\(S-1-5-21-[0-9-]+)$/\1/p' <<<"$OUT" | head -n 1)
say "acting account: $ACCOUNT $SID"
check=$(python3 - "$AGENT_RECORD" "$ENDPOINT" "$ACCOUNT" "$SID" <<'PY'
import json, sys
record, endpoint, account, sid = sys.argv[1:5]
posts = [json.loads(l) for l in open(record) if l.strip()]
posts = [p for p in posts if p["method"] == "POST"]
problems = []
if len(posts) != 1:
    problems.append("%d POSTs" % len(posts))
else:
    p = posts[0]
    if p["path"] != "/agent/v1/%s/agentTamperProtection" % endpoint:
        problems.append("path " + p["path"])
    body = json.loads(p["body"])
    want = {"endpointID": endpoint, "legacyRegID": "e2e-tamper-dcreg-0001", "action": "AgentTamperProtection"}
    for k, v in want.items():
        if body.get(k) != v:
            problems.append("%s=%r" % (k, body.get(k)))
    if list(body) != ["endpointID", "legacyRegID", "invocationTimeUTC", "action", "actionPayload"]:
        problems.append("members " + ",".join(body))
    if not str(body.get("invocationTimeUTC", "")).endswith("Z"):
        problems.append("time " + str(body.get("invocationTimeUTC")))
    a = body.get("actionPayload", {})
    want = {"actionType": "Stop", "entity": "KestrelhausManager", "entityType": "Service"}
    for k, v in want.items():
        if a.get(k) != v:
            problems.append("%s=%r" % (k, a.get(k)))
    # Wine's NetUserGetInfo (level 10) answers with an empty full name.
    user = a.get("user", {})
    if user != {"username": account, "uid": sid, "name": ""}:
        problems.append("user %r" % user)
    print("body: " + json.dumps(body))
print("; ".join(problems) if problems else "OK")
PY
)
echo "$check" | sed 's/^/    /'
if [ -n "$SID" ] && [ "$(tail -n 1 <<<"$check")" = OK ]; then
  ok "the agent service received one Stop report by $ACCOUNT ($SID)"
else
  not_ok "the report: $(tail -n 1 <<<"$check")"
fi

# ---------------------------------------------------------------- 4. stopservice while stopped
verb stopservice stop-again.log
alog=$(log_of stop-again.log)
aerr=$(tr -d '\r' <"$TMP/err")
errors_of "$alog" | sed 's/^/    log: /'
sed 's/^/    stderr: /' <<<"$aerr"
if [ "$RC" = 1 ] &&
   grep -qE ' utility .* ERROR  ErrFailedToOpenNamedEvent Failed to open named event Global\\StopKestrelhausManager\. Error: .+' <<<"$alog" &&
   grep -qE ' main .* ERROR  ErrFailedToSetNamedEvent Failed to set named event, error is .+' <<<"$alog" &&
   [ "$(errors_of "$alog" | grep -vF " Application_Error " | wc -l)" = 2 ] && [ "$(posts)" = 1 ] &&
   [[ $aerr == "stopservice: the stop event Global\StopKestrelhausManager does not exist ("*"): the KestrelhausManager service is not running; nothing was signalled" ]]; then
  ok "stopservice while stopped: the two error lines, nothing sent, exit status 1 with the line on stderr"
else
  not_ok "stopservice while stopped: exit $RC, posts $(posts)"
  show stop-again.log
fi

# ---------------------------------------------------------------- 5. a squatted stop event
# From here the service is the end-to-end build: its minute between two tries
# for the event's name passes in a second.
EVENT='Global\StopKestrelhausManager'
SQUAT_LOG=KestrelhausManager-squat.log
run sc delete KestrelhausManager
c0=$RC
run sc create KestrelhausManager binPath= "\"$ROOT\\bin\\KestrelhausManager-e2e.exe\" Kestrelhaus \"$ROOT\\log\\$SQUAT_LOG\" \"$CONF_WIN\""
c1=$RC
rm -f "$ROOT_UNIX/log/squat.stop"
timeout 150 wine "$ROOT\bin\e2e_squat_event.exe" "$EVENT" "$ROOT\log\squat.stop" </dev/null >"$TMP/squat.out" 2>&1 &
SQUAT_PID=$!
e2e_wait_file "$TMP/squat.out" 10
squat_said=$(tr -d '\r' <"$TMP/squat.out")
say "squatter: $squat_said"
if [ "$c0" = 0 ] && [ "$c1" = 0 ] && [ "$squat_said" = "SQUATTING $EVENT" ]; then
  ok "a local process holds $EVENT with a NULL DACL before the manager starts"
else
  not_ok "the squatter: delete $c0, create $c1, \"$squat_said\""
fi
squat_entry="ERROR  ErrFailedToCreateNamedEvent Named event $EVENT exists already and is not the manager's own ("
run sc start KestrelhausManager
if e2e_wait_state KestrelhausManager RUNNING 20 && wait_log "$SQUAT_LOG" "$squat_entry" 20 &&
   [ "$(count "$SQUAT_LOG" "no DACL: everyone has access). Not waiting on it; trying again every minute.")" = 1 ]; then
  log_of "$SQUAT_LOG" | grep -F "$squat_entry" | sed 's/^/    log: /'
  ok "the manager reports the squatted event, its NULL DACL included, in its log"
else
  not_ok "no report of the squatted event: state $(e2e_state_of KestrelhausManager)"
  show "$SQUAT_LOG"
fi
# The squatter signals every 200 ms; the manager tries again every (scaled)
# minute. Four seconds in which none of that may stop the manager.
sleep 4
if e2e_state_is KestrelhausManager RUNNING && [ "$(count "$SQUAT_LOG" "Event is signaled")" = 0 ] &&
   [ "$(count "$SQUAT_LOG" "Waiting for named event")" = 0 ] && [ "$(count "$SQUAT_LOG" "$squat_entry")" = 1 ]; then
  ok "the squatter's signals do not stop the manager, which does not wait on its event (reported once)"
else
  not_ok "the squatter's event: state $(e2e_state_of KestrelhausManager)"
  show "$SQUAT_LOG"
fi
# stopservice_refused LOG SERVICELOG WHAT: "stopservice" while another's
# object holds the name signals nothing and reports nothing, fails with exit
# status 1 and a line on stderr, and the manager runs on.
stopservice_refused() {
  local before vlog verr
  before=$(posts)
  verb stopservice "$1"
  vlog=$(log_of "$1")
  verr=$(tr -d '\r' <"$TMP/err")
  grep -F "stopservice: " <<<"$verr" | sed 's/^/    stderr: /'
  grep -F "ERROR  " <<<"$vlog" | grep -vF "Config_Error" | sed 's/^/    log: /'
  sleep 2
  if [ "$RC" = 1 ] && grep -qF "stopservice: named event $EVENT is not the manager's own (" <<<"$verr" &&
     grep -qF " utility " <<<"$(grep -F "ERROR  ErrFailedToSetNamedEvent Named event $EVENT is not the manager's own (" <<<"$vlog")" &&
     ! grep -qF "Stopping KestrelhausManager service!" <<<"$vlog" && [ "$(posts)" = "$before" ] &&
     e2e_state_is KestrelhausManager RUNNING && [ "$(count "$2" "Event is signaled")" = 0 ]; then
    ok "stopservice against $3: exit status 1, the refusal on stderr and in its log, no report, the manager runs on"
  else
    not_ok "stopservice against $3: exit $RC, posts $before -> $(posts), state $(e2e_state_of KestrelhausManager)"
    show "$1"
    sed 's/^/    stderr: /' <<<"$verr" | tail -n 5
  fi
}
stopservice_refused stop-squatted.log "$SQUAT_LOG" "the squatter's event"

touch "$ROOT_UNIX/log/squat.stop"
wait "$SQUAT_PID"
SQUAT_PID=""
t=$SECONDS
if wait_log "$SQUAT_LOG" "Named event $EVENT is the manager's own now." 20 &&
   wait_log "$SQUAT_LOG" "Waiting for named event $EVENT to be signaled." 5; then
  ok "once the squatter is gone, the manager takes the name (after $((SECONDS - t)) s)"
else
  not_ok "the manager did not take the freed name"
  show "$SQUAT_LOG"
fi
verb stopservice stop-squat.log
if [ "$RC" = 0 ] && [ -z "$(errors_of "$(log_of stop-squat.log)")" ] && e2e_wait_state KestrelhausManager STOPPED 30; then
  ok "stopservice stops the manager again through its own event"
else
  not_ok "stopservice after the squatter: exit $RC, state $(e2e_state_of KestrelhausManager)"
  show stop-squat.log
  show "$SQUAT_LOG" 20
fi

# ---------------------------------------------------------------- 5b. a mutex holds the name
MUTEX_LOG=KestrelhausManager-mutex.log
run sc delete KestrelhausManager
c0=$RC
run sc create KestrelhausManager binPath= "\"$ROOT\\bin\\KestrelhausManager-e2e.exe\" Kestrelhaus \"$ROOT\\log\\$MUTEX_LOG\" \"$CONF_WIN\""
c1=$RC
rm -f "$ROOT_UNIX/log/squat.stop" "$TMP/squat.out"
timeout 150 wine "$ROOT\bin\e2e_squat_event.exe" mutex "$EVENT" "$ROOT\log\squat.stop" </dev/null >"$TMP/squat.out" 2>&1 &
SQUAT_PID=$!
e2e_wait_file "$TMP/squat.out" 10
squat_said=$(tr -d '\r' <"$TMP/squat.out")
say "mutex holder: $squat_said"
if [ "$c0" = 0 ] && [ "$c1" = 0 ] && [ "$squat_said" = "SQUATTING $EVENT" ]; then
  ok "a local process holds $EVENT as a mutex before the manager starts"
else
  not_ok "the mutex holder: delete $c0, create $c1, \"$squat_said\""
fi
mutex_entry="${squat_entry}the name belongs to an object that is not an event: "
run sc start KestrelhausManager
if e2e_wait_state KestrelhausManager RUNNING 20 && wait_log "$MUTEX_LOG" "$mutex_entry" 20; then
  log_of "$MUTEX_LOG" | grep -F "$squat_entry" | sed 's/^/    log: /'
  ok "the manager refuses the name held by a mutex with an Error naming the event"
else
  not_ok "no report of the mutex: state $(e2e_state_of KestrelhausManager)"
  show "$MUTEX_LOG"
fi
stopservice_refused stop-mutex.log "$MUTEX_LOG" "the mutex"
if [ "$(count "$MUTEX_LOG" "$squat_entry")" = 1 ] && [ "$(count "$MUTEX_LOG" "Waiting for named event")" = 0 ] &&
   [ "$(count "$MUTEX_LOG" "ErrFailedToCreateNamedEvent Failed to create named event")" = 0 ]; then
  ok "while the mutex holds the name: reported once, no wait, the routine goes on trying"
else
  not_ok "while the mutex holds the name"
  show "$MUTEX_LOG"
fi
touch "$ROOT_UNIX/log/squat.stop"
wait "$SQUAT_PID"
SQUAT_PID=""
t=$SECONDS
if wait_log "$MUTEX_LOG" "Named event $EVENT is the manager's own now." 20 &&
   wait_log "$MUTEX_LOG" "Waiting for named event $EVENT to be signaled." 5; then
  ok "once the mutex is gone, the manager takes its own event (after $((SECONDS - t)) s)"
else
  not_ok "the manager did not take the name the mutex left"
  show "$MUTEX_LOG"
fi
verb stopservice stop-after-mutex.log
if [ "$RC" = 0 ] && [ -z "$(errors_of "$(log_of stop-after-mutex.log)")" ] &&
   e2e_wait_state KestrelhausManager STOPPED 30; then
  ok "stopservice stops the manager through its own event after the mutex"
else
  not_ok "stopservice after the mutex: exit $RC, state $(e2e_state_of KestrelhausManager)"
  show stop-after-mutex.log
  show "$MUTEX_LOG" 20
fi

# ---------------------------------------------------------------- 6. faults that nothing catches
# Minidumps are written beside the log: "<log folder>\KestrelhausManager-<UTC time>.dmp".
dumps() { ls "$ROOT_UNIX/log/"KestrelhausManager-*.dmp 2>/dev/null; }
VERSION=$(sed -nE 's/^project\(KestrelhausManager VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$E2E_SRC/CMakeLists.txt").0
OBJDUMP=$(command -v i686-w64-mingw32-objdump || true)
BUILD=""
[ -n "$OBJDUMP" ] && BUILD=$("$OBJDUMP" -p "$ROOT_UNIX/bin/KestrelhausManager-e2e.exe" |
                               sed -nE 's/.*\(format RSDS signature ([0-9a-f]+) age.*/\1/p')
check "the end-to-end exe has a build identity (${BUILD:-none}; objdump: ${OBJDUMP:-not installed})" [ -n "$BUILD" ]
for fault in "access-violation|access violation (0xC0000005) at KestrelhausManager-e2e.exe+0x" \
            "divide-by-zero|integer divide by zero (0xC0000094) at KestrelhausManager-e2e.exe+0x" \
            "terminate|std::terminate called (terminate) at -"; do
  kind=${fault%%|*}
  want=" main "*" FATAL  Unhandled_Fault ${fault#*|}"*": the process ends. Version $VERSION, build ${BUILD:-?}. "
  before=$(dumps | wc -l)
  run "$ROOT\bin\KestrelhausManager-e2e.exe" fault "$ROOT\log\fault-$kind.log" "$kind"
  flog=$(log_of "fault-$kind.log")
  fatal=$(grep -F " FATAL  " <<<"$flog")
  newest=$(dumps | tail -n 1)
  magic=$(head -c 4 "$newest" 2>/dev/null)
  say "$kind: exit status $RC; $(dumps | wc -l) minidump(s); $(stat -c %s "$newest" 2>/dev/null) bytes in the newest"
  sed 's/^/    log: /' <<<"$fatal"
  # shellcheck disable=SC2053
  if [ "$RC" != 0 ] && [ "$(wc -l <<<"$fatal")" = 1 ] && [[ $fatal == *$want* ]] &&
     [[ $fatal == *"Minidump: $ROOT\log\KestrelhausManager-"*".dmp. Stack Trace :: "*"+0x"* ]] &&
     [ "$(dumps | wc -l)" = $((before + 1)) ] && [ "$magic" = MDMP ]; then
    ok "$kind: one Fatal line with code, address and stack, a minidump beside the log, exit status $RC"
  else
    not_ok "$kind: exit $RC, dumps $before -> $(dumps | wc -l) ($magic)"
    show "fault-$kind.log"
  fi
done
# The access violation's trace, resolved with the debug information of the
# build that wrote it (kept apart from the exe, as the product's .debug is),
# and refused with that of another build: the product's.
OBJCOPY=$(command -v i686-w64-mingw32-objcopy || true)
SYMBOLIZE=$E2E_SRC/scripts/symbolize
trace=$(grep -F " FATAL  " <<<"$(log_of fault-access-violation.log)")
mkdir -p "$TMP/debug-right" "$TMP/debug-other"
if [ -n "$OBJCOPY" ] &&
   "$OBJCOPY" --only-keep-debug "$EXE_E2E" "$TMP/debug-right/KestrelhausManager-e2e.debug" &&
   cp "$KM_BUILD_WIN32/src/main/KestrelhausManager.debug" "$TMP/debug-other/KestrelhausManager-e2e.debug"; then
  resolved=$("$SYMBOLIZE" --debug-dir "$TMP/debug-right" <<<"$trace" 2>"$TMP/symbolize.err")
  src=$?
  sed 's/^/    resolved: /' <<<"$resolved" | cut -c1-400
  if [ "$src" = 0 ] && [[ $resolved == *"at KestrelhausManager-e2e.exe+0x"*" ["*"src/main/main.cpp:"* ]]; then
    ok "scripts/symbolize resolves the fault's address with the .debug file of the build that wrote it"
  else
    not_ok "scripts/symbolize with the right .debug file: exit $src, $(cat "$TMP/symbolize.err")"
  fi
  refused=$("$SYMBOLIZE" --debug-dir "$TMP/debug-other" <<<"$trace" 2>"$TMP/symbolize.err")
  src=$?
  say "symbolize with another build's .debug: exit $src: $(cat "$TMP/symbolize.err")"
  if [ "$src" = 1 ] && [ -z "$refused" ] && grep -q "but the trace was written by build $BUILD: not resolved" "$TMP/symbolize.err"; then
    ok "scripts/symbolize refuses the .debug file of another build (exit 1, nothing resolved)"
  else
    not_ok "scripts/symbolize with another build's .debug: exit $src, output: ${refused:0:300}"
  fi
else
  not_ok "no .debug files to symbolize with (objcopy: ${OBJCOPY:-not installed})"
fi

run "$EXE_WIN" fault "$ROOT\log\fault-product.log" access-violation
if [ "$RC" = 2 ] && [ ! -e "$ROOT_UNIX/log/fault-product.log" ] && grep -q "^Usage: " "$TMP/err"; then
  ok "the product has no fault verb: a usage error (exit status 2), no log"
else
  not_ok "the product faulted on purpose: exit $RC"
fi
# The dump writer's mode is no verb: without handles of a faulting process
# of its own, the product refuses (exit 2) and does nothing else.
run "$EXE_WIN" --kestrelhaus-minidump-writer 4 8 C 0 0 C0000005 7530
if [ "$RC" = 2 ] && [ -z "$(ls "$ROOT_UNIX/bin/"*.log 2>/dev/null)" ]; then
  ok "the dump-writer mode, started by hand, refuses with exit status 2 and writes no log"
else
  not_ok "the dump-writer mode by hand: exit $RC"
fi

# ---------------------------------------------------------------- 7. the command line
run "$EXE_WIN" '/?'
help_rc=$RC help_out=$OUT help_err=$(tr -d '\r' <"$TMP/err")
sed 's/^/    stdout: /' <<<"$help_out" | head -n 12
if [ "$help_rc" = 0 ] && [ -z "$help_err" ] && [[ $help_out == "Usage: KestrelhausManager.exe <verb> "* ]] &&
   grep -qE '^  stopservice \[<log file> \[<config file>\]\] ' <<<"$help_out" &&
   grep -qE '^  status \[--json\] ' <<<"$help_out" && grep -qF "2 usage error" <<<"$help_out" &&
   ! grep -qF installconfig <<<"$help_out"; then
  ok "/?: exit status 0, the usage on stdout (the verbs, their arguments, status [--json], the exit codes)"
else
  not_ok "/?: exit $help_rc, stderr \"$help_err\""
fi
run "$EXE_WIN" --help
if [ "$RC" = 0 ] && [ "$OUT" = "$help_out" ]; then
  ok "--help: exit status 0 and the same usage on stdout"
else
  not_ok "--help: exit $RC"
fi
usage_errors=""
for form in "" Stopservice STATUS --version -x; do
  if [ -z "$form" ]; then run "$EXE_WIN"; else run "$EXE_WIN" "$form"; fi
  [ "$RC" = 2 ] && [ -z "$OUT" ] && [ "$(tr -d '\r' <"$TMP/err")" = "$help_out" ] || usage_errors+=" '${form}' (exit $RC)"
done
if [ -z "$usage_errors" ] && [ -z "$(ls "$ROOT_UNIX/bin/"*.log 2>/dev/null)" ]; then
  ok "no verb, Stopservice, STATUS, --version, -x: exit status 2, the usage on stderr, nothing on stdout, no log"
else
  not_ok "usage errors:$usage_errors"
fi

# stopservice as an administrator types it: no paths. The configuration file
# is the one the service is registered with, so the report reaches the agent
# service; the log is the default one beside the exe.
run sc start KestrelhausManager
if e2e_wait_state KestrelhausManager RUNNING 20 &&
   wait_log "$MUTEX_LOG" "Waiting for named event $EVENT to be signaled." 20; then
  before=$(posts)
  t=$SECONDS
  run "$EXE_WIN" stopservice
  src=$RC
  say "stopservice (no paths): exit status $src after $((SECONDS - t)) s"
  blog=$(e2e_text "$ROOT_UNIX/bin/KestrelhausManager.exe.log")
  grep -F -e "Stopping" -e "Agent Notification" -e "ERROR" <<<"$blog" | sed 's/^/    log: /'
  last=$(python3 - "$AGENT_RECORD" <<'PY'
import json, sys
posts = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
posts = [p for p in posts if p["method"] == "POST"]
p = posts[-1] if posts else {"path": "", "body": "{}"}
print(p["path"], json.loads(p["body"]).get("actionPayload", {}).get("actionType"))
PY
)
  say "last report: $last"
  if [ "$src" = 0 ] && [ -z "$(tr -d '\r' <"$TMP/err")" ] && [ "$(posts)" = $((before + 1)) ] &&
     [ "$last" = "/agent/v1/$ENDPOINT/agentTamperProtection Stop" ] &&
     grep -qF "Stopping KestrelhausManager service!" <<<"$blog" && e2e_wait_state KestrelhausManager STOPPED 30; then
    ok "stopservice with no paths: exit status 0, its report sent through the registered configuration, logged beside the exe"
  else
    not_ok "stopservice with no paths: exit $src, posts $before -> $(posts), last \"$last\", state $(e2e_state_of KestrelhausManager)"
    sed 's/^/    stderr: /' "$TMP/err" | tail -n 5
  fi
else
  not_ok "the service did not start again for the command-line cases: $(e2e_state_of KestrelhausManager)"
fi

# ---------------------------------------------------------------- delete
run sc stop Kestrelhaus
e2e_wait_state Kestrelhaus STOPPED 15
run sc delete KestrelhausManager
d1=$RC
run sc delete Kestrelhaus
d2=$RC
if [ "$d1" = 0 ] && [ "$d2" = 0 ]; then
  ok "both services deleted"
else
  not_ok "sc delete: $d1/$d2"
fi

finish
