#!/usr/bin/env bash
# KestrelhausManager.exe as the service KestrelhausManager under Wine's SCM.
#
#   - The executable: 32-bit, importing system DLLs only; its resources: the
#     version information, the manifest (asInvoker, Windows 7 to 11), and the
#     message table that gives every Event Log entry (101 to 127) its text.
#   - Installed into C:\Program Files\Kestrelhaus\bin with a configuration
#     naming a proxy with a password, registered with `sc create` and started
#     with `sc start`: it reaches RUNNING, logs its start and its
#     configuration with the password masked, stays RUNNING after an
#     Interrogate, stops on `sc stop` and logs that.
#   - The Event Log entries of that run: 101 under "Kestrelhaus", 102 and 110
#     under "KestrelhausManager".
#   - Five rounds of `sc start` with `sc stop` at once: each reaches STOPPED
#     with exit code 0, with no fault in the log and no entry 103.
#   - Started from a console with the service verb: exit status 0 soon, with
#     entry 103 (the dispatcher's failure), an Error entry, under "Kestrelhaus".
#   - The service's first log line names the program and its version.
#
# Wine keeps no Event Log: an entry is a trace line on the stderr of the
# process that writes it, with WINEDEBUG=+eventlog. A service inherits both
# from services.exe, which inherits them from the first process of its
# wineserver. So this scenario runs in a prefix of its own, a copy of the
# run's prefix (about half a second; a fresh `wineboot -i` takes 7-13 s) with
# a wineserver of its own, whose first process sets both.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_need_wine
EXE=$KM_BUILD_WIN32/src/main/KestrelhausManager.exe
e2e_need_built "$EXE" "$E2E_CONTROL"
e2e_begin
SENTINEL='Sentinel-Pw-7c1e9d'

# ---------------------------------------------------------------- the file
OBJDUMP=$(command -v i686-w64-mingw32-objdump || true)
if [ -n "$OBJDUMP" ]; then
  if "$OBJDUMP" -f "$EXE" | grep -q 'file format pei-i386'; then
    ok "KestrelhausManager.exe is a 32-bit executable"
  else
    not_ok "not a 32-bit executable: $("$OBJDUMP" -f "$EXE" | grep 'file format')"
  fi
  # The product is linked statically: nothing beyond what Windows ships.
  system_dlls='kernel32|advapi32|bcrypt|msvcrt|shell32|user32|gdi32|ws2_32|winhttp|crypt32|secur32|netapi32|ole32|oleaut32|shlwapi|userenv|iphlpapi|dbghelp|ntdll|version|rpcrt4|wtsapi32|api-ms-win-.*'
  foreign=$("$OBJDUMP" -p "$EXE" | sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' | tr 'A-Z' 'a-z' |
    sed -E 's/\.dll$//' | grep -vxE "$system_dlls" | tr '\n' ' ')
  if [ -z "$foreign" ]; then
    ok "KestrelhausManager.exe imports system DLLs only"
  else
    not_ok "KestrelhausManager.exe imports DLLs that Windows does not ship: $foreign"
  fi
else
  echo "# i686-w64-mingw32-objdump not found: the image checks are left out"
fi

# ---------------------------------------------------------------- own prefix
e2e_own_prefix || { not_ok "no Wine prefix for the scenario"; finish; }
E2E_SERVICES=(KestrelhausManager)
# The first process: services.exe, and each service it starts, inherit its
# stderr and WINEDEBUG (fixme stays on: ReportEventW's fixme line names the
# event ID and RegisterEventSourceW's the source).
SERVICES_ERR=$TMP/services.err
WINEDEBUG=+eventlog timeout 120 wine cmd /c exit </dev/null >"$TMP/services.out" 2>"$SERVICES_ERR"

# ---------------------------------------------------------------- install
e2e_install_dir
EXE_WIN="$ROOT\\bin\\KestrelhausManager.exe"
LOG_WIN="$ROOT\\log\\KestrelhausManager.log"
CONF_WIN="$ROOT\\conf\\manager.json"
cp "$EXE" "$ROOT_UNIX/bin/"
# Loopback only: the agent service and the proxy are closed ports here.
cat >"$ROOT_UNIX/conf/manager.json" <<EOF
{
  "EndpointID": "e2e-endpoint-0001",
  "DCRegID": "e2e-dcreg-0001",
  "AgentServiceURL": "https://127.0.0.1:9/agent/v1",
  "ProxySetting": {
    "IP": "127.0.0.1",
    "Port": 3128,
    "UserName": "e2e-proxy-user",
    "Password": "$SENTINEL",
    "Protocol": "http"
  }
}
EOF

# ---------------------------------------------------------------- resources
run "$E2E_CONTROL" version "$EXE_WIN"
if grep -qx 'ProductName KestrelhausManager' <<<"$OUT" && grep -qx 'OriginalFilename KestrelhausManager.exe' <<<"$OUT"; then
  ok "version information: ProductName KestrelhausManager"
else
  not_ok "version information: $OUT $(tr -d '\r' <"$TMP/err" | tail -3)"
fi
run "$E2E_CONTROL" manifest "$EXE_WIN"
manifest=$OUT
missing=""
for want in 'level="asInvoker"' 35138b9a-5d96-4fbd-8e2d-a2440225f93a 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 \
            1f676c76-80e1-4239-95bb-83d0f6d0da78 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
  grep -qF "$want" <<<"$manifest" || missing="$missing $want"
done
if [ "$RC" = 0 ] && [ -z "$missing" ]; then
  ok "manifest: asInvoker, Windows 7, 8, 8.1, 10/11"
else
  not_ok "manifest (exit $RC) lacks:$missing"
fi
for id in 101 102 103 110 120 121 122 123 124 125 126 127; do
  run "$E2E_CONTROL" message "$EXE_WIN" "$id" "entry $id text"
  if [ "$OUT" = "MESSAGE entry $id text" ]; then
    ok "message table: event ID $id gives its string"
  else
    not_ok "message table, event ID $id: $OUT"
  fi
done

# ---------------------------------------------------------------- the service
run sc create KestrelhausManager binPath= "\"$EXE_WIN\" Kestrelhaus \"$LOG_WIN\" \"$CONF_WIN\""
if [ "$RC" = 0 ]; then ok "sc create KestrelhausManager"; else not_ok "sc create: exit $RC: $OUT"; fi

t=$SECONDS
run sc start KestrelhausManager
if [ "$RC" = 0 ] && e2e_wait_state KestrelhausManager RUNNING 30; then
  ok "sc start: RUNNING after $((SECONDS - t)) s"
else
  not_ok "sc start: exit $RC, state: $OUT"
fi

if e2e_wait_for_log "Using Configuration : " 30; then
  ok "the log has the configuration line"
else
  not_ok "no \"Using Configuration : \" line in the log after 30 s"
fi
log=$(e2e_log)
VERSION=$(sed -nE 's/^#define KM_VERSION_TEXT "(.*)"$/\1/p' "$KM_BUILD_WIN32/base/version.h")
first=$(head -n 1 <<<"$log" | tr -d '\r')
if [ -n "$VERSION" ] && [[ "$first" == *" INFO   KestrelhausManager $VERSION starting" ]]; then
  ok "the service's first line names the program and its version $VERSION"
else
  not_ok "first line of the log (version ${VERSION:-unknown}): $first"
fi
if grep -qF "Starting Kestrelhaus service tracking" <<<"$log"; then
  ok "the log has \"Starting Kestrelhaus service tracking\""
else
  not_ok "no \"Starting Kestrelhaus service tracking\" in the log"
fi
config_line=$(grep -F "Using Configuration : " <<<"$log" | head -n 1)
missing=""
for want in 127.0.0.1 3128 e2e-proxy-user http '********'; do
  grep -qF -- "$want" <<<"$config_line" || missing="$missing $want"
done
if [ -n "$config_line" ] && [ -z "$missing" ]; then
  ok "the configuration line shows the proxy address, port, user, protocol and the mask"
else
  not_ok "configuration line lacks:$missing: $config_line"
fi

# The product waits in real time: its service monitor checks the agent first
# 181 s after the start. The end-to-end build (every sleep divided by 60)
# would have checked it, and found no "Kestrelhaus" service here, after 4 s.
while [ $((SECONDS - t)) -lt 7 ]; do sleep 0.5; done
if grep -qF "Monitoring Service :: Kestrelhaus " <<<"$(e2e_log)" &&
   ! grep -qF "Failed to find service Kestrelhaus Status" <<<"$(e2e_log)"; then
  ok "the product build sleeps at real speed (no agent check $((SECONDS - t)) s after the start)"
else
  not_ok "the product build checked the agent within $((SECONDS - t)) s: its sleeps are scaled"
fi

run "$E2E_CONTROL" interrogate KestrelhausManager
interrogate=$OUT
# What must not come: the service leaving RUNNING after the Interrogate. Half
# a second for it to show.
sleep 0.5
e2e_state KestrelhausManager
if [ "$interrogate" = "INTERROGATE OK" ] && grep -qx 'STATE RUNNING' <<<"$OUT"; then
  ok "Interrogate answered; the service stays RUNNING"
else
  not_ok "Interrogate: $interrogate; state: $OUT"
fi

t=$SECONDS
run sc stop KestrelhausManager
if e2e_wait_state KestrelhausManager STOPPED 30; then
  ok "sc stop: STOPPED after $((SECONDS - t)) s ($(grep '^EXIT' <<<"$OUT"))"
else
  not_ok "sc stop: exit $RC, state: $OUT"
fi
if e2e_wait_for_log "Received Service Stopped of Shutdown command from service Manager" 5; then
  ok "the log has the stop line"
else
  not_ok "no \"Received Service Stopped of Shutdown command from service Manager\" in the log"
fi

# The lines this scenario looked for, as the service wrote them.
e2e_log | grep -E 'Starting Kestrelhaus service tracking|Using Configuration : |Received Service Stopped' |
  sed "s/$SENTINEL/<the password in clear>/g; s/^/    log: /"
[ "$failed" -eq 0 ] || { echo "    the log ends:"; e2e_log | tail -n 20 | sed 's/^/    | /'; }

# ---------------------------------------------------------------- Event Log
entries=$(e2e_event_entries "$SERVICES_ERR")
echo "$entries" | sed 's/^/    event: /'
for want in "Kestrelhaus|101|4|Initializing Kestrelhaus Manager Service" \
            "KestrelhausManager|102|4|Kestrelhaus Manager Service Started" \
            "KestrelhausManager|110|4|Kestrelhaus Manager Service Stopped"; do
  if grep -qxF "$want" <<<"$entries"; then
    ok "Event Log: ${want//|/ }"
  else
    not_ok "Event Log: no entry ${want//|/ }"
  fi
done

# ---------------------------------------------------------------- start, then stop at once
# The SCM's Stop while the main routine still loads the configuration: each
# round reaches STOPPED with exit code 0, and the log shows no fault.
for round in 1 2 3 4 5; do
  lines_before=$(e2e_log | wc -l)
  t=$SECONDS
  run sc start KestrelhausManager
  start_rc=$RC
  # A stop that finds the service still START_PENDING is refused (1061): ask again.
  for _ in $(seq 1 50); do
    run sc stop KestrelhausManager
    stop_rc=$RC
    [ "$stop_rc" = 0 ] && break
    sleep 0.1
  done
  if [ "$start_rc" = 0 ] && [ "$stop_rc" = 0 ] && e2e_wait_state KestrelhausManager STOPPED 30 && grep -qx 'EXIT 0 0' <<<"$OUT"; then
    faults=$(e2e_log | tail -n +$((lines_before + 1)) | grep -E 'Panic_Recovery|Recovered|Crashed')
    if [ -z "$faults" ]; then
      ok "round $round: started and stopped at once, STOPPED after $((SECONDS - t)) s, no fault"
    else
      not_ok "round $round: faults in the log: $faults"
    fi
  else
    not_ok "round $round: sc start exit $start_rc, sc stop exit $stop_rc, state: $OUT"
  fi
done
if e2e_event_entries "$SERVICES_ERR" | grep -q '|103|'; then
  not_ok "start-then-stop rounds: an Event Log entry 103"
else
  ok "start-then-stop rounds: no Event Log entry 103"
fi

# ---------------------------------------------------------------- console start
t=$SECONDS
WINEDEBUG=+eventlog timeout 120 wine "$EXE_WIN" Kestrelhaus "$LOG_WIN" "$CONF_WIN" </dev/null >"$TMP/console.out" 2>"$TMP/console.err"
rc=$?
took=$((SECONDS - t))
if [ "$rc" = 0 ] && [ "$took" -le 20 ]; then
  ok "started from a console with the service verb: exit status 0 after $took s"
else
  not_ok "console start: exit status $rc after $took s"
fi
console=$(e2e_event_entries "$TMP/console.err")
echo "$console" | sed 's/^/    event: /'
if grep -qxF "Kestrelhaus|101|4|Initializing Kestrelhaus Manager Service" <<<"$console" &&
   grep -qE '^Kestrelhaus\|103\|1\|Failed to Start Kestrelhaus Manager Service with Error :: .+' <<<"$console"; then
  ok "console start: Event Log 101, then 103 as an Error entry with the dispatcher's error, under \"Kestrelhaus\""
else
  not_ok "console start: entries: $console"
fi

# ---------------------------------------------------------------- secrets
leaks=""
e2e_log | grep -qF -- "$SENTINEL" && leaks="$leaks log"
for f in "$SERVICES_ERR" "$TMP/console.err" "$TMP/console.out"; do
  grep -qF -- "$SENTINEL" "$f" && leaks="$leaks $(basename "$f")"
done
if [ -z "$leaks" ]; then
  ok "the proxy password appears nowhere in clear"
else
  not_ok "the proxy password appears in clear in:$leaks"
fi

finish
