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
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_need_wine
VERSION=$(sed -nE 's/^project\(KestrelhausManager VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$E2E_SRC/CMakeLists.txt")
MSI=$KM_BUILD_WIN32/KestrelhausManager-$VERSION.msi
EXE=$KM_BUILD_WIN32/src/main/KestrelhausManager.exe
[ -n "$VERSION" ] || { not_ok "no version in $E2E_SRC/CMakeLists.txt"; finish; }
e2e_need_built "$MSI" "$EXE" "$E2E_CONTROL"
e2e_need_tools wixl
e2e_begin
E2E_RUN_TIMEOUT=180

# ---------------------------------------------------------------- a fresh prefix
t=$SECONDS
e2e_new_prefix "$TMP/prefix" || { not_ok "wineboot could not make a prefix"; finish; }
# The prefix's services are up before the first msiexec.
timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
say "fresh prefix in $((SECONDS - t)) s"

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

DRIVE=$WINEPREFIX/drive_c
ROOT_UNIX="$DRIVE/Program Files/Kestrelhaus"
SVC_KEY='HKLM\SYSTEM\CurrentControlSet\Services\KestrelhausManager'
EVT_KEY='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
mkdir -p "$DRIVE/km-msi"
cp "$MSI" "$DRIVE/km-msi/"
# Loopback only: nothing listens on these ports.
URL1="https://localhost:9/agent/v1?site=e2e&x=1"
URL2="https://localhost:7/agent/v1"

# ---------------------------------------------------------------- install
msiexec /i "C:\\km-msi\\KestrelhausManager-$VERSION.msi" /qn "AGENTSERVICEURL=$URL1" ENDPOINTID=e2e-endpoint-0042
check "msiexec /i KestrelhausManager-$VERSION.msi /qn exits 0 (got $RC)" [ "$RC" = 0 ]
check "the exe is in bin\\" [ -f "$ROOT_UNIX/bin/KestrelhausManager.exe" ]
run "$E2E_CONTROL" version "$ROOT\\bin\\KestrelhausManager.exe"
check "its version information is the project's version $VERSION.0" grep -qx "FileVersion $VERSION.0" <<<"$OUT"

check "the service reaches RUNNING" e2e_wait_state KestrelhausManager RUNNING 60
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
e2e_wait_log "$LOG" 'Using Configuration' 20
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
e2e_wait_state KestrelhausManager STOPPED 30 >/dev/null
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
  -o "KestrelhausManager-$NEXT.msi" "$E2E_SRC/packaging/msi/KestrelhausManager.wxs") >"$TMP/wixl.log" 2>&1
check "wixl builds KestrelhausManager-$NEXT.msi" [ -f "$TMP/next/KestrelhausManager-$NEXT.msi" ]
cp "$TMP/next/KestrelhausManager-$NEXT.msi" "$DRIVE/km-msi/"
msiexec /i "C:\\km-msi\\KestrelhausManager-$NEXT.msi" /qn "AGENTSERVICEURL=$URL1" ENDPOINTID=not-this-one
check "the upgrade to $NEXT exits 0 (got $RC)" [ "$RC" = 0 ]
check "the upgrade's exe replaced the old one" cmp -s "$TMP/next/KestrelhausManager.exe" "$ROOT_UNIX/bin/KestrelhausManager.exe"
check "the service runs again after the upgrade" e2e_wait_state KestrelhausManager RUNNING 60
reg_query "$UNINSTALL_KEY" /s
versions=$(grep -E '^ +DisplayVersion ' <<<"$OUT" | awk '{print $3}' | tr '\n' ' ')
check "one product registered, version $NEXT (got: $versions)" [ "$versions" = "$NEXT " ]
e2e_wait_log "$LOG" 'Monitoring Health of Service' 20 2
# What must not come: a failed load of the configuration, a rewritten
# ledger. A second more for one to show.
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
