#!/usr/bin/env bash
# A stop never waits on the network, and the endpoint ID stays one segment of
# the path: KestrelhausManager-e2e.exe (every sleep divided by 60) under
# Wine's SCM beside the stand-in agent core (tests/e2e/e2e_agent_core.cpp),
# reporting to the HTTPS stand-in of the agent service
# (tests/peers/agent_service.py), whose base URL here begins with the
# stand-in's script "/slow/3600": it takes every request and answers none
# for an hour.
#
#   1. The stand-in agent core asks for a restart at every verdict ("restart"
#      mode); the fourth restart of the window makes the health monitor
#      report, about 3 + 4 x 17 s after the start.
#   2. The report reaches the stand-in with the endpoint ID
#      "ep/../../admin?x=1#f" as one percent-encoded segment right before
#      "/agentStartupFailure", and hangs there.
#   3. `sc stop` while it hangs: STOPPED, and the manager's process ends
#      within 5 s of it (the routes' time limits would keep it 3 minutes per
#      route); the log says the send was cancelled by the stop, no further
#      route reached the stand-in, and the exit code is 0.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_need_wine
EXE=$KM_BUILD_WIN32/src/main/KestrelhausManager-e2e.exe
AGENT=$KM_BUILD_WIN32/tests/e2e/e2e_agent_core.exe
e2e_need_built "$EXE" "$AGENT" "$E2E_CONTROL" "$E2E_ADD_CA"
e2e_need_tools python3 openssl
e2e_begin
e2e_own_install

if e2e_agent_service "$TMP"; then
  ok "the HTTPS stand-in listens on 127.0.0.1:$AGENT_PORT; the prefix trusts its test CA"
else
  not_ok "$E2E_WHY"
  [ -n "$AGENT_PORT" ] || finish
fi

ENDPOINT='ep/../../admin?x=1#f'
ENCODED='ep%2F..%2F..%2Fadmin%3Fx%3D1%23f'
cp "$EXE" "$ROOT_UNIX/bin/KestrelhausManager-e2e.exe"
cat >"$ROOT_UNIX/conf/manager.json" <<EOF
{
  "EndpointID": "$ENDPOINT",
  "DCRegID": "e2e-lifetime-dcreg-0001",
  "AgentServiceURL": "https://localhost:$AGENT_PORT/slow/3600/agent/v1"
}
EOF
echo restart >"$MODE_FILE"

posts() { local n; n=$(grep -c '"method": "POST"' "$AGENT_RECORD" 2>/dev/null); echo "${n:-0}"; }
posted() { [ "$(posts)" -ge 1 ]; }
# The manager's processes of this prefix (the Wine process of the service;
# other prefixes on the machine may run one of the same name).
manager_pids() {
  local dir
  for dir in /proc/[0-9]*; do
    tr '\0' '\n' <"$dir/cmdline" 2>/dev/null | grep -q 'KestrelhausManager-e2e\.exe' || continue
    tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "${dir#/proc/}"
  done
}
manager_gone() { [ -z "$(manager_pids)" ]; }
show_log() { e2e_log | tail -n "${1:-30}" | sed 's/^/    log: /'; }

if e2e_register "$ROOT\\bin\\KestrelhausManager-e2e.exe"; then
  ok "the stand-in agent core runs as the service Kestrelhaus"
else
  not_ok "registering and starting Kestrelhaus: $E2E_WHY"
  finish
fi

# ---------------------------------------------------------------- 1. four restarts, then the report
run sc start KestrelhausManager
if e2e_wait_state KestrelhausManager RUNNING 20; then
  say "manager running"
else
  not_ok "manager start: state $OUT"
  finish
fi
PIDS=$(manager_pids)
if [ -n "$PIDS" ]; then
  ok "the manager's process runs (pid $PIDS)"
else
  not_ok "no process of KestrelhausManager-e2e.exe with this prefix"
fi

if e2e_wait_for_log "Successfully restarted Kestrelhaus service" 150 4 &&
   e2e_wait 30 "the report at the stand-in" posted; then
  say "the fourth restart's report is at the stand-in, which does not answer"
  ok "the fourth restart's report reached the stand-in"
else
  not_ok "no report at the stand-in after the fourth restart (posts: $(posts))"
  show_log
  finish
fi

# ---------------------------------------------------------------- 2. the endpoint ID as one segment
path=$(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["method"] == "POST":
        print(r["path"]); break' "$AGENT_RECORD")
if [ "$path" = "/slow/3600/agent/v1/$ENCODED/agentStartupFailure" ]; then
  ok "the endpoint ID reaches the agent service as one segment: $path"
else
  not_ok "the report's path: $path"
fi

# ---------------------------------------------------------------- 3. a stop while the report hangs
run sc stop KestrelhausManager
stop_rc=$RC
if e2e_wait_state KestrelhausManager STOPPED 30; then
  t_stopped=$(date +%s.%N)
  exit_line=$(grep '^EXIT' <<<"$OUT")
  say "STOPPED ($exit_line)"
  if [ "$stop_rc" = 0 ] && [ "$exit_line" = "EXIT 0 0" ]; then
    ok "sc stop while the report hangs: STOPPED with exit code 0"
  else
    not_ok "sc stop: exit $stop_rc, $exit_line"
  fi
  e2e_wait 60 "the manager's process to end" manager_gone
  took=$(python3 -c "import sys, time; print(f'{time.time() - float(sys.argv[1]):.1f}')" "$t_stopped")
  if manager_gone && python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 5 else 1)" "$took"; then
    ok "the manager's process ended ${took} s after STOPPED"
  else
    not_ok "the manager's process still ran ${took} s after STOPPED: $(manager_pids)"
  fi
else
  not_ok "sc stop: exit $stop_rc, state: $OUT"
fi

if e2e_has "$LOG_UNIX" "was cancelled by the service's stop: no further route is tried" &&
   e2e_has "$LOG_UNIX" "context canceled"; then
  ok "the log says the send was cancelled by the stop"
else
  not_ok "no line on the cancelled send in the log"
fi
e2e_log | grep -aE "restart attempted|cancelled by the service's stop|Failed to send message|Received Service Stopped" |
  sed 's/^/    log: /'
if [ "$(posts)" = 1 ]; then
  ok "no further route was tried: the stand-in saw one report"
else
  not_ok "the stand-in saw $(posts) reports"
fi
[ "$failed" -eq 0 ] || show_log 40

finish
