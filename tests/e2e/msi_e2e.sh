#!/usr/bin/env bash
# The MSI package under Wine, in a fresh prefix of its own:
#
#   - build/win32/KestrelhausManager-<version>.msi (the version of the
#     top-level CMakeLists.txt) installs with `msiexec /i ... /qn` and the
#     site's AGENTSERVICEURL and ENDPOINTID: the exe in
#     C:\Program Files\Kestrelhaus\bin with that version in its version
#     information; the service KestrelhausManager registered (display name,
#     LocalSystem, own process, automatic start delayed, the three arguments
#     with the log and configuration paths quoted) and RUNNING, its log in
#     log\; both Event Log sources with the exe as message file and
#     TypesSupported 7; conf\manager.json with the two values.
#   - A package of a higher version (same source, built here with wixl)
#     upgrades it: the exe is the new one, one product is registered, and an
#     operator's edited conf\manager.json and the restart ledger in log\ are
#     kept byte for byte, and the service reads that configuration, saved
#     as Windows editors save it (byte-order mark, CRLF).
#   - `msiexec /x` stops and removes the service, the exe and the event
#     sources, and leaves log\ and conf\ with their files.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, KM_SOURCE_DIR,
# KM_E2E_TMP. Last line: "E2E: N passed, M failed".

set -uo pipefail

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - $*"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $*"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; fi; }
finish() { echo "E2E: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }

if [ "${KM_WINE:-0}" != 1 ] || [ -z "${KM_BUILD_WIN32:-}" ]; then
  echo "msi_e2e: needs the win32 build and Wine (KM_WINE=${KM_WINE:-0}): not run"
  finish
fi
SRC=${KM_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
VERSION=$(sed -nE 's/^project\(KestrelhausManager VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$SRC/CMakeLists.txt")
MSI=$KM_BUILD_WIN32/KestrelhausManager-$VERSION.msi
EXE=$KM_BUILD_WIN32/src/main/KestrelhausManager.exe
CONTROL=$KM_BUILD_WIN32/tests/e2e/e2e_control.exe
for f in "$MSI" "$EXE" "$CONTROL"; do
  if [ -z "$VERSION" ] || [ ! -f "$f" ]; then
    not_ok "${f} is not built (version '${VERSION}')"
    finish
  fi
done
command -v wixl >/dev/null || { not_ok "wixl is not installed"; finish; }

TMP=${KM_E2E_TMP:-$(mktemp -d)}

# ---------------------------------------------------------------- a fresh prefix
export WINEPREFIX=$TMP/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
  wineserver -k </dev/null >/dev/null 2>&1   # this prefix's server only
  timeout 30 wineserver -w </dev/null >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
t=$SECONDS
timeout 180 wineboot -i </dev/null >"$TMP/wineboot.log" 2>&1
timeout 60 wineserver -w </dev/null >/dev/null 2>&1
wineserver -p </dev/null >/dev/null 2>&1
# The prefix's services are up before the first msiexec.
timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
echo "# fresh prefix in $((SECONDS - t)) s"

OUT="" RC=0
run() {
  timeout 180 wine "$@" </dev/null >"$TMP/out" 2>"$TMP/err"
  RC=$?
  OUT=$(tr -d '\r' <"$TMP/out")
}
# msiexec, retried once when it could not start the installation: the first
# one in a new prefix has been seen to return 91 and install nothing.
msiexec() {
  run msiexec "$@"
  if [ "$RC" != 0 ]; then
    echo "# msiexec $1 returned $RC: once more"
    sleep 2
    run msiexec "$@"
  fi
}
reg_query() { run reg query "$@"; }
reg_value() {  # key name -> "TYPE DATA" or empty
  reg_query "$1" /v "$2"
  [ "$RC" = 0 ] || { echo ""; return; }
  sed -nE "s/^ +$2 +(REG_[A-Z_]+) +(.*)$/\1 \2/ip" <<<"$OUT" | head -n 1
}
state_of() { run sc query "$1"; sed -nE 's/^ *STATE *: [0-9]+ +([A-Z_]+).*/\1/p' <<<"$OUT"; }
wait_state() {
  local end=$((SECONDS + $3)) s
  while :; do
    s=$(state_of "$1")
    [ "$s" = "$2" ] && return 0
    [ $SECONDS -ge $end ] && { echo "# $1: '$s', not $2"; return 1; }
    sleep 0.5
  done
}

DRIVE=$WINEPREFIX/drive_c
ROOT_UNIX="$DRIVE/Program Files/Kestrelhaus"
ROOT='C:\Program Files\Kestrelhaus'
SVC_KEY='HKLM\SYSTEM\CurrentControlSet\Services\KestrelhausManager'
EVT_KEY='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
mkdir -p "$DRIVE/km-msi"
cp "$MSI" "$CONTROL" "$DRIVE/km-msi/"
CTL='C:\km-msi\e2e_control.exe'
# Loopback only: nothing listens on these ports.
URL1="https://localhost:9/agent/v1?site=e2e&x=1"
URL2="https://localhost:7/agent/v1"

# ---------------------------------------------------------------- install
msiexec /i "C:\\km-msi\\KestrelhausManager-$VERSION.msi" /qn "AGENTSERVICEURL=$URL1" ENDPOINTID=e2e-endpoint-0042
check "msiexec /i KestrelhausManager-$VERSION.msi /qn exits 0 (got $RC)" [ "$RC" = 0 ]
check "the exe is in bin\\" [ -f "$ROOT_UNIX/bin/KestrelhausManager.exe" ]
run "$CTL" version "$ROOT\\bin\\KestrelhausManager.exe"
check "its version information is the project's version $VERSION.0" grep -qx "FileVersion $VERSION.0" <<<"$OUT"

check "the service reaches RUNNING" wait_state KestrelhausManager RUNNING 60
image=$(reg_value "$SVC_KEY" ImagePath)
# Windows Installer quotes the exe's path; Wine's writes it as it is.
want_args="Kestrelhaus \"$ROOT\\log\\KestrelhausManager.log\" \"$ROOT\\conf\\manager.json\""
case $image in
  "REG_"*" \"$ROOT\\bin\\KestrelhausManager.exe\" $want_args" | "REG_"*" $ROOT\\bin\\KestrelhausManager.exe $want_args")
    ok "ImagePath: the exe with the three arguments" ;;
  *) not_ok "ImagePath: '$image'" ;;
esac
check "DisplayName Kestrelhaus Manager" [ "$(reg_value "$SVC_KEY" DisplayName)" = "REG_SZ Kestrelhaus Manager" ]
check "ObjectName LocalSystem" [ "$(reg_value "$SVC_KEY" ObjectName)" = "REG_SZ LocalSystem" ]
check "own process (Type 0x10)" [ "$(reg_value "$SVC_KEY" Type)" = "REG_DWORD 0x10" ]
check "automatic start (Start 2)" [ "$(reg_value "$SVC_KEY" Start)" = "REG_DWORD 0x2" ]
check "delayed (DelayedAutostart 1)" [ "$(reg_value "$SVC_KEY" DelayedAutostart)" = "REG_DWORD 0x1" ]
for src in KestrelhausManager Kestrelhaus; do
  emf=$(reg_value "$EVT_KEY\\$src" EventMessageFile)
  check "event source $src: EventMessageFile is the exe" \
    grep -qE "^REG_(EXPAND_)?SZ C:\\\\Program Files\\\\Kestrelhaus\\\\bin\\\\KestrelhausManager\\.exe$" <<<"$emf"
  check "event source $src: TypesSupported 7" [ "$(reg_value "$EVT_KEY\\$src" TypesSupported)" = "REG_DWORD 0x7" ]
done

LOG="$ROOT_UNIX/log/KestrelhausManager.log"
for _ in $(seq 40); do grep -q 'Using Configuration' "$LOG" 2>/dev/null && break; sleep 0.5; done
check "the service logs into log\\ with the installed configuration" \
  grep -qF "Using Configuration : {EndPointID:e2e-endpoint-0042 DCRegID: AgentServiceURL:$URL1 " "$LOG"
CONF="$ROOT_UNIX/conf/manager.json"
conf_values=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c.get("AgentServiceURL"), c.get("EndpointID"))' "$CONF" 2>&1)
check "conf\\manager.json holds the properties ($conf_values)" [ "$conf_values" = "$URL1 e2e-endpoint-0042" ]

# ---------------------------------------------------------------- upgrade
# The operator's edit (as a Windows editor saves it) and a ledger with three
# restarts an hour ago; both must come through unchanged.
printf '\xef\xbb\xbf{\r\n  "EndpointID": "edited-by-operator",\r\n  "AgentServiceURL": "%s"\r\n}\r\n' "$URL2" >"$TMP/edited.json"
cp "$TMP/edited.json" "$CONF"
LEDGER="$ROOT_UNIX/log/restart_attempts.json"
printf '{\n "timestampUTC": "%s",\n "numberOfRestarts": 3\n}' "$(date -u -d '-1 hour' +%Y-%m-%dT%H:%M:%SZ)" >"$TMP/ledger.json"
run sc stop KestrelhausManager
wait_state KestrelhausManager STOPPED 30 >/dev/null
cp "$TMP/ledger.json" "$LEDGER"

major=${VERSION%%.*} rest=${VERSION#*.}
minor=${rest%%.*} patch=${rest#*.}
NEXT="$major.$minor.$((patch + 1))"
# The same exe with one byte appended (ignored by the loader): the upgrade's
# exe can be told from the installed one.
mkdir -p "$TMP/next"
cp "$EXE" "$TMP/next/KestrelhausManager.exe"
printf '\0' >>"$TMP/next/KestrelhausManager.exe"
(cd "$TMP/next" && wixl -a x86 -D "Version=$NEXT" -D ExeSource=KestrelhausManager.exe \
  -o "KestrelhausManager-$NEXT.msi" "$SRC/packaging/msi/KestrelhausManager.wxs") >"$TMP/wixl.log" 2>&1
check "wixl builds KestrelhausManager-$NEXT.msi" [ -f "$TMP/next/KestrelhausManager-$NEXT.msi" ]
cp "$TMP/next/KestrelhausManager-$NEXT.msi" "$DRIVE/km-msi/"
msiexec /i "C:\\km-msi\\KestrelhausManager-$NEXT.msi" /qn "AGENTSERVICEURL=$URL1" ENDPOINTID=not-this-one
check "the upgrade to $NEXT exits 0 (got $RC)" [ "$RC" = 0 ]
check "the upgrade's exe replaced the old one" cmp -s "$TMP/next/KestrelhausManager.exe" "$ROOT_UNIX/bin/KestrelhausManager.exe"
check "the service runs again after the upgrade" wait_state KestrelhausManager RUNNING 60
reg_query "$UNINSTALL_KEY" /s
versions=$(grep -E '^ +DisplayVersion ' <<<"$OUT" | awk '{print $3}' | tr '\n' ' ')
check "one product registered, version $NEXT (got: $versions)" [ "$versions" = "$NEXT " ]
for _ in $(seq 40); do [ "$(grep -c 'Monitoring Health of Service' "$LOG")" -ge 2 ] && break; sleep 0.5; done
sleep 1
check "the edited conf\\manager.json is kept byte for byte" cmp -s "$TMP/edited.json" "$CONF"
# Saved as a Windows editor saves it (byte-order mark, CRLF): the service
# reads it; no load of it fails.
check "the service reads the edited configuration (BOM, CRLF)" \
  grep -qF "Using Configuration : {EndPointID:edited-by-operator DCRegID: AgentServiceURL:$URL2 " "$LOG"
check "no failed load of the configuration in the log" [ "$(grep -c 'Config Initialization failed' "$LOG")" = 0 ]
check "the restart ledger is kept" cmp -s "$TMP/ledger.json" "$LEDGER"

# ---------------------------------------------------------------- uninstall
msiexec /x "C:\\km-msi\\KestrelhausManager-$NEXT.msi" /qn
check "msiexec /x exits 0 (got $RC)" [ "$RC" = 0 ]
run sc query KestrelhausManager
check "the service is removed" [ "$RC" != 0 ]
reg_query "$SVC_KEY"
check "its registry key is removed" [ "$RC" != 0 ]
check "the exe is removed" [ ! -e "$ROOT_UNIX/bin/KestrelhausManager.exe" ]
for src in KestrelhausManager Kestrelhaus; do
  reg_query "$EVT_KEY\\$src"
  check "event source $src is removed" [ "$RC" != 0 ]
done
check "conf\\manager.json stays" cmp -s "$TMP/edited.json" "$CONF"
check "log\\ stays with the log" [ -s "$LOG" ]
check "log\\ stays with the ledger" cmp -s "$TMP/ledger.json" "$LEDGER"

finish
