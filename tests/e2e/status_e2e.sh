#!/usr/bin/env bash
# The operators' verb "status" of KestrelhausManager.exe (the product build)
# under Wine's SCM, against the stand-in agent core (tests/e2e/e2e_agent_core.cpp,
# the service "Kestrelhaus"). The manager service is registered with a
# configuration file of a name of its own (so the verb must take it from the
# registered command line), first not started: the verb needs no running
# service, and a running manager would act on the stand-in.
#
# In order, each with the exit status, the text and the --json object:
#   1. a healthy agent core, the manager service stopped: exit 1; the
#      version, both services' states, the manager's start type (Manual),
#      registered log file and no process id, the install directory, the
#      registered configuration file, the endpoint ID and agent service URL
#      (its user information masked), the health file's age, the ledger's
#      budget, the configured proxy route; no credential shown;
#   2. a hung agent core (timestamp frozen 20 minutes back): exit 1, "Hung";
#   3. a stopped agent core: exit 1, "Stopped";
#   4. nothing was written: no log file, the ledger unchanged;
#   5. the manager service set to a delayed automatic start (as Wine keeps
#      it: Start 2 and DelayedAutostart 1 in its key), started, the agent
#      core healthy again: exit 0, "Running" with its process id,
#      "Automatic (Delayed Start)".
# Runs in a copy of the run's prefix with a wineserver of its own.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP, KM_SOURCE_DIR. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_need_wine
EXE=$KM_BUILD_WIN32/src/main/KestrelhausManager.exe
AGENT=$KM_BUILD_WIN32/tests/e2e/e2e_agent_core.exe
e2e_need_built "$EXE" "$AGENT" "$E2E_CONTROL"
e2e_begin
e2e_own_install

cp "$EXE" "$ROOT_UNIX/bin/"
cat >"$ROOT_UNIX/conf/site.json" <<'EOF'
{
  "EndpointID": "e2e-status-endpoint",
  "AgentServiceURL": "https://e2e-url-user:e2e-url-secret@localhost:9/agent/v1",
  "ProxySetting": {"IP": "127.0.0.1", "Port": 3128, "UserName": "e2e-user", "Password": "e2e-secret-pw", "Protocol": "http"}
}
EOF
WINDOW=$(date -u -d '-2 hours' +%Y-%m-%dT%H:%M:%SZ)
WINDOW_END=$(date -u -d "$WINDOW + 24 hours" +%Y-%m-%dT%H:%M:%SZ)
printf '{\n "timestampUTC": "%s",\n "numberOfRestarts": 2\n}' "$WINDOW" >"$LEDGER"
LEDGER_BEFORE=$(md5sum <"$LEDGER")
# The version the build gave the executable.
VERSION=$(sed -nE 's/^#define KM_VERSION_TEXT "(.*)"$/\1/p' "$KM_BUILD_WIN32/base/version.h")
echo healthy >"$MODE_FILE"

# json FIELD.PATH: a value of the last --json output ("" when absent).
json() {
  python3 -c 'import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."): v = v.get(k) if isinstance(v, dict) else None
print(json.dumps(v) if not isinstance(v, str) else v)' "$TMP/status.json" "$1" 2>/dev/null
}
status() {  # status [--json]: runs the verb from the install's bin folder
  run "$ROOT\\bin\\KestrelhausManager.exe" status "$@"
  [ "${1:-}" = --json ] && printf '%s' "$OUT" >"$TMP/status.json"
}

if e2e_register "$ROOT\\bin\\KestrelhausManager.exe" "$ROOT\\conf\\site.json"; then
  ok "the stand-in agent core runs; the manager service is registered, not started"
else
  not_ok "registering: $E2E_WHY"
  finish
fi
# The stand-in writes its first health record within a second.
e2e_wait_file "$ROOT_UNIX/log/agent_health.json" 10

# ---------------------------------------------------------------- 1. healthy, manager stopped
status
TEXT=$OUT
TRC=$RC
sed 's/^/    status: /' <<<"$TEXT"
status --json
JRC=$RC
if [ "$TRC" = 1 ] && [ "$JRC" = 1 ] && grep -qx 'Agent core service:          Kestrelhaus, Running' <<<"$TEXT" &&
   grep -qx 'Manager service:             KestrelhausManager, Stopped' <<<"$TEXT" &&
   grep -qx 'Agent core:                  running and healthy' <<<"$TEXT"; then
  ok "healthy agent core, manager service stopped: exit 1, both services' states in the text"
else
  not_ok "healthy, manager stopped: exit $TRC/$JRC; text:"$'\n'"$TEXT"
fi
if [ -n "$VERSION" ] && [ "$(json version)" = "$VERSION" ] && grep -qx "Version:                     $VERSION" <<<"$TEXT" &&
   [ "$(json manager.processId)" = null ] && [ "$(json manager.startType)" = Manual ] &&
   [ "$(json manager.logFile)" = "$ROOT\log\KestrelhausManager.log" ] &&
   [ "$(json endpointID)" = e2e-status-endpoint ] &&
   [ "$(json agentServiceURL)" = 'https://********@localhost:9/agent/v1' ] &&
   grep -qx 'Agent service URL:           https://\*\*\*\*\*\*\*\*@localhost:9/agent/v1' <<<"$TEXT"; then
  ok "the version ($VERSION), the manager's start type, log file and no process, the endpoint and the URL masked"
else
  not_ok "version $VERSION / manager / endpoint fields: $(cat "$TMP/status.json")"
fi
fields="$(json healthy) $(json agent.state) $(json manager.state) $(json health.verdict) $(json ledger.restartsUsed) $(json ledger.restartsAllowed)"
if [ "$fields" = "true Running Stopped Healthy 2 5" ] &&
   [ "$(json installDirectory)" = "$ROOT" ] && [ "$(json configFile)" = "$ROOT\\conf\\site.json" ] &&
   [ "$(json ledger.windowEndsUTC)" = "$WINDOW_END" ] &&
   [ "$(json proxyRoute)" = '["configured proxy http://127.0.0.1:3128 (with credentials)", "direct", "the user'"'"'s Internet settings"]' ] &&
   python3 -c 'import json,sys; a=json.load(open(sys.argv[1]))["health"]["ageMinutes"]; sys.exit(0 if 0 <= a < 1 else 1)' "$TMP/status.json"; then
  ok "--json: install directory, the registered configuration, the health file's age, the ledger (2 of 5, window ends $WINDOW_END), the proxy route"
else
  not_ok "--json fields: $fields; $(cat "$TMP/status.json")"
fi
if grep -q -e 'e2e-secret-pw' -e 'e2e-url-secret' -e 'e2e-url-user' <<<"$TEXT$(cat "$TMP/status.json")"; then
  not_ok "a credential is shown"
else
  ok "no credential in either output"
fi

# ---------------------------------------------------------------- 2. hung
echo hang >"$MODE_FILE"
# The stand-in reads its mode twice a second and then writes the frozen record.
hung_seen() { status --json; [ "$(json health.verdict)" = Hung ]; }
e2e_wait 10 "the verb to see the hang" hung_seen
# The stand-in stamps with GetSystemTimeAsFileTime, the verb reads the precise
# clock: under Wine the first can run a few milliseconds ahead of the second,
# so the age may fall short of 20 minutes by as much (a second is allowed).
if [ "$RC" = 1 ] && [ "$(json health.verdict)" = Hung ] && [ "$(json healthy)" = false ] &&
   python3 -c 'import json,sys; a=json.load(open(sys.argv[1]))["health"]["ageMinutes"]; sys.exit(0 if a >= 20 - 1 / 60 else 1)' "$TMP/status.json"; then
  ok "hung agent core: exit 1, verdict Hung, the file 20 minutes old"
else
  not_ok "hung: exit $RC; $(cat "$TMP/status.json")"
fi

# ---------------------------------------------------------------- 3. stopped
echo healthy >"$MODE_FILE"
run sc stop Kestrelhaus
e2e_wait_state Kestrelhaus STOPPED 15
status
TEXT=$OUT
TRC=$RC
status --json
if [ "$TRC" = 1 ] && [ "$RC" = 1 ] && [ "$(json agent.state)" = Stopped ] &&
   grep -qx 'Agent core:                  NOT running and healthy' <<<"$TEXT"; then
  ok "stopped agent core: exit 1, state Stopped"
else
  not_ok "stopped: exit $TRC/$RC; $TEXT"
fi

# ---------------------------------------------------------------- 4. read-only
if [ ! -e "$ROOT_UNIX/log/KestrelhausManager.log" ] && [ "$(md5sum <"$LEDGER")" = "$LEDGER_BEFORE" ] &&
   [ -z "$(ls "$ROOT_UNIX/bin" | grep -v -e '^KestrelhausManager.exe$' -e '^e2e_agent_core.exe$')" ]; then
  ok "the verb wrote nothing: no log file, the ledger unchanged"
else
  not_ok "something was written: $(ls "$ROOT_UNIX/log" "$ROOT_UNIX/bin")"
fi

# ---------------------------------------------------------------- 5. manager running
# Wine's sc has no "config": the service is registered again with an
# automatic start, and the delay goes into its key, where Wine keeps it.
e2e_remove_service KestrelhausManager >/dev/null
run sc create KestrelhausManager binPath= "\"$ROOT\bin\KestrelhausManager.exe\" Kestrelhaus \"$ROOT\log\KestrelhausManager.log\" \"$ROOT\conf\site.json\"" start= auto
r1=$RC
run reg add 'HKLM\System\CurrentControlSet\Services\KestrelhausManager' /v DelayedAutostart /t REG_DWORD /d 1 /f
r2=$RC
run sc start Kestrelhaus
e2e_wait_state Kestrelhaus RUNNING 15 >/dev/null
run sc start KestrelhausManager
e2e_wait_state KestrelhausManager RUNNING 30 >/dev/null
running_seen() { status --json; [ "$RC" = 0 ]; }
e2e_wait 20 "status to exit 0" running_seen
JRC=$RC
status
TEXT=$OUT
PID=$(json manager.processId)
if [ "$r1/$r2" = 0/0 ] && [ "$RC" = 0 ] && [ "$JRC" = 0 ] && [ "$(json manager.state)" = Running ] &&
   [ "$(json healthy)" = true ] && [[ "$PID" =~ ^[1-9][0-9]*$ ]] &&
   [ "$(json manager.startType)" = 'Automatic (Delayed Start)' ] &&
   grep -qx "  process id:                $PID" <<<"$TEXT" &&
   grep -qx '  start type:                Automatic (Delayed Start)' <<<"$TEXT"; then
  ok "manager service running, agent core healthy: exit 0, process id $PID, delayed automatic start"
else
  not_ok "manager running: create/reg $r1/$r2, exit $RC/$JRC; $(cat "$TMP/status.json")"$'\n'"$TEXT"
fi
finish
