#!/usr/bin/env bash
# The MSI package under Wine, in a fresh prefix of its own:
#
#   - build/win32/KestrelhausManager-<version>.msi (the version of the
#     top-level CMakeLists.txt) and the exe in it carry Authenticode
#     signatures that verify against the build's test CA; its File table
#     gives the exe the version <version>.0.
#   - A first install without AGENTSERVICEURL and ENDPOINTID fails, says why
#     in log\KestrelhausManager.log, and leaves nothing installed: no exe,
#     no service, no Event Log source, no configuration.
#   - With the agent core's Event Log source Kestrelhaus registered first
#     (its own REG_EXPAND_SZ message file), it installs with
#     `msiexec /i ... /qn`, AGENTSERVICEURL ending in a backslash and
#     ENDPOINTID=ep-0042: the exe in C:\Program Files\Kestrelhaus\bin with
#     that version in its version information; the service
#     KestrelhausManager registered (display name, description, LocalSystem,
#     own process, automatic start delayed, the three arguments with the log
#     and configuration paths quoted) and RUNNING, its log in log\; the
#     source KestrelhausManager with the exe as message file and
#     TypesSupported 7, the source Kestrelhaus as the agent core left it;
#     conf\manager.json with the two values exactly; the install step, run
#     with the two paths alone, ran `sc sdset KestrelhausManager` with the
#     verbs' locked descriptor (the text of src/utility/utils_windows.h; Wine
#     stores no service DACL, so Wine's process trace of msiexec and the
#     step's log line show it) and left no handed-over values in the
#     registry.

#   - A package of a higher version (same source, built here with
#     packaging/msi/build-msi.sh) upgrades it without any property: the exe
#     is the new one, one product is registered, and an operator's edited
#     conf\manager.json and the restart ledger in log\ are kept byte for
#     byte, and the service reads that configuration, saved as Windows
#     editors save it (byte-order mark, CRLF).
#   - The service disabled (Start 4, as "disableservice" leaves it), a third
#     package upgrades it: the service stays disabled and is not started.
#   - `msiexec /x` stops and removes the service, the exe and the source
#     KestrelhausManager, leaves the source Kestrelhaus as it was, and leaves
#     log\ and conf\ with their files.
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
e2e_need_tools wixl msibuild msiinfo osslsigncode python3
CA=$KM_BUILD_WIN32/signing/test-ca.crt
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
# Loopback only: nothing listens on these ports. The trailing backslash once
# escaped the closing quote of a command line and shifted the next value.
URL1='https://localhost:9/agent/v1?site=e2e&x=1\'
ENDPOINT1=ep-0042
URL2="https://localhost:7/agent/v1"
HANDOFF_KEY='HKLM\SOFTWARE\Kestrelhaus\KestrelhausManager\Install'
# The one locked descriptor, as the verbs apply it.
LOCKED=$(python3 -c '
import re, sys
text = open(sys.argv[1]).read()
body = re.search(r"kLockedServiceDescriptor\s*=\s*((?:\s*\"[^\"]*\")+);", text).group(1)
print("".join(re.findall(r"\"([^\"]*)\"", body)))' "$E2E_SRC/src/utility/utils_windows.h")
check "the locked descriptor is read from src/utility/utils_windows.h ($LOCKED)" grep -q '^D:P(' <<<"$LOCKED"

# ---------------------------------------------------------------- signature, file version
check "the MSI's signature verifies against the build's test CA" \
  osslsigncode verify -CAfile "$CA" -in "$MSI"
file_version=$(msiinfo export "$MSI" File | awk -F'\t' '$1 == "KestrelhausManagerExe" {print $5}')
check "the File table gives the exe the version $VERSION.0 (got '$file_version')" [ "$file_version" = "$VERSION.0" ]

# ---------------------------------------------------------------- a first install without its site
LOG="$ROOT_UNIX/log/KestrelhausManager.log"
msiexec /i "C:\\km-msi\\KestrelhausManager-$VERSION.msi" /qn
check "a first install without AGENTSERVICEURL and ENDPOINTID fails (got $RC)" [ "$RC" != 0 ]
check "it says why in log\\KestrelhausManager.log" \
  grep -qF "a first install needs AGENTSERVICEURL and ENDPOINTID" "$LOG"
check "no exe is left" [ ! -e "$ROOT_UNIX/bin/KestrelhausManager.exe" ]
check "no configuration is left" [ ! -e "$ROOT_UNIX/conf/manager.json" ]
run sc query KestrelhausManager
check "no service is registered" [ "$RC" != 0 ]
for src in KestrelhausManager Kestrelhaus; do
  check "no event source $src is registered" [ -z "$(reg_value "$EVT_KEY\\$src" EventMessageFile)" ]
done
check "no handed-over values are left" [ -z "$(reg_value "$HANDOFF_KEY" EndpointID)" ]
rm -f "$LOG"

# The agent core's own source, registered before the manager's package.
AGENT_EMF='%SystemRoot%\System32\KestrelhausAgentMessages.dll'
run reg add "$EVT_KEY\\Kestrelhaus" /v EventMessageFile /t REG_EXPAND_SZ /d "$AGENT_EMF" /f
check "the agent core's source is registered first" \
  [ "$(reg_value "$EVT_KEY\\Kestrelhaus" EventMessageFile)" = "REG_EXPAND_SZ $AGENT_EMF" ]

# ---------------------------------------------------------------- install
# Wine's process trace shows the command lines that msiexec and the install
# step run (Wine stores no service DACL to look at afterwards).
WINEDEBUG=-all,trace+process msiexec /i "C:\\km-msi\\KestrelhausManager-$VERSION.msi" /qn "AGENTSERVICEURL=$URL1" "ENDPOINTID=$ENDPOINT1"
cp "$TMP/err" "$TMP/install-trace.log"
check "msiexec /i KestrelhausManager-$VERSION.msi /qn exits 0 (got $RC)" [ "$RC" = 0 ]
check "the install step is run with the two paths only" \
  grep -qF 'bin\\KestrelhausManager.exe\" installconfig \"C:\\Program Files\\Kestrelhaus\\log\\KestrelhausManager.log\" \"C:\\Program Files\\Kestrelhaus\\conf\\manager.json\""' "$TMP/install-trace.log"
check "the install step runs sc sdset KestrelhausManager with the locked descriptor" \
  grep -qF "sc.exe sdset KestrelhausManager $LOCKED\"" "$TMP/install-trace.log"
check "the exe is in bin\\" [ -f "$ROOT_UNIX/bin/KestrelhausManager.exe" ]
check "the installed exe's signature verifies against the build's test CA" \
  osslsigncode verify -CAfile "$CA" -in "$ROOT_UNIX/bin/KestrelhausManager.exe"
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
description=$(reg_value "$SVC_KEY" Description)
check "the service has a description ($description)" grep -qE '^REG_SZ .*Kestrelhaus agent core' <<<"$description"
check "ObjectName LocalSystem" [ "$(reg_value "$SVC_KEY" ObjectName)" = "REG_SZ LocalSystem" ]
check "own process (Type 0x10)" [ "$(reg_value "$SVC_KEY" Type)" = "REG_DWORD 0x10" ]
check "automatic start (Start 2)" [ "$(reg_value "$SVC_KEY" Start)" = "REG_DWORD 0x2" ]
check "delayed (DelayedAutostart 1)" [ "$(reg_value "$SVC_KEY" DelayedAutostart)" = "REG_DWORD 0x1" ]
emf=$(reg_value "$EVT_KEY\\KestrelhausManager" EventMessageFile)
check "event source KestrelhausManager: EventMessageFile is the exe" \
  grep -qE "^REG_(EXPAND_)?SZ C:\\\\Program Files\\\\Kestrelhaus\\\\bin\\\\KestrelhausManager\\.exe$" <<<"$emf"
check "event source KestrelhausManager: TypesSupported 7" \
  [ "$(reg_value "$EVT_KEY\\KestrelhausManager" TypesSupported)" = "REG_DWORD 0x7" ]
agent_emf=$(reg_value "$EVT_KEY\\Kestrelhaus" EventMessageFile)
check "event source Kestrelhaus is the agent core's as it was ($agent_emf)" [ "$agent_emf" = "REG_EXPAND_SZ $AGENT_EMF" ]
check "event source Kestrelhaus: no TypesSupported added" [ -z "$(reg_value "$EVT_KEY\\Kestrelhaus" TypesSupported)" ]

e2e_wait_log "$LOG" 'Using Configuration' 20
check "the service logs into log\\ with the installed configuration" \
  grep -qF "Using Configuration : {EndPointID:$ENDPOINT1 DCRegID: AgentServiceURL:$URL1 " "$LOG"
CONF="$ROOT_UNIX/conf/manager.json"
conf_values=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(c.get("AgentServiceURL") + "|" + c.get("EndpointID"))' "$CONF" 2>&1)
check "conf\\manager.json holds the properties exactly ($conf_values)" [ "$conf_values" = "$URL1|$ENDPOINT1" ]
check "the install step applied the locked descriptor" \
  grep -qF "Locked security descriptor applied to KestrelhausManager service: $LOCKED" "$LOG"
check "the install step left no handed-over values" [ -z "$(reg_value "$HANDOFF_KEY" AgentServiceURL)" ]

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
# A package of VERSION around the same exe with BYTES appended (ignored by
# the loader): each upgrade's exe can be told from the one before.
build_package() {  # VERSION BYTES
  mkdir -p "$TMP/$1"
  cp "$EXE" "$TMP/$1/KestrelhausManager.exe"
  printf "$2" >>"$TMP/$1/KestrelhausManager.exe"
  "$E2E_SRC/packaging/msi/build-msi.sh" "$1" "$TMP/$1/KestrelhausManager.exe" \
    "$TMP/$1/KestrelhausManager-$1.msi" >"$TMP/build-msi-$1.log" 2>&1
  check "build-msi.sh builds KestrelhausManager-$1.msi" [ -f "$TMP/$1/KestrelhausManager-$1.msi" ]
  cp "$TMP/$1/KestrelhausManager-$1.msi" "$DRIVE/km-msi/"
}
build_package "$NEXT" '\0'
# An upgrade needs no property: the configuration is in place.
msiexec /i "C:\\km-msi\\KestrelhausManager-$NEXT.msi" /qn
check "the upgrade to $NEXT exits 0 without properties (got $RC)" [ "$RC" = 0 ]
check "the upgrade's exe replaced the old one" cmp -s "$TMP/$NEXT/KestrelhausManager.exe" "$ROOT_UNIX/bin/KestrelhausManager.exe"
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
check "the upgrade locked the recreated service" \
  [ "$(grep -cF "Locked security descriptor applied to KestrelhausManager service: $LOCKED" "$LOG")" = 2 ]

# ---------------------------------------------------------------- an upgrade keeps a disabled service
THIRD="$major.$minor.$((patch + 2))"
build_package "$THIRD" '\0\0'
run sc stop KestrelhausManager
e2e_wait_state KestrelhausManager STOPPED 30 >/dev/null
# What "disableservice" leaves (Wine's sc.exe has no "config").
run reg add "$SVC_KEY" /v Start /t REG_DWORD /d 4 /f
msiexec /i "C:\\km-msi\\KestrelhausManager-$THIRD.msi" /qn
check "the upgrade to $THIRD exits 0 (got $RC)" [ "$RC" = 0 ]
check "the upgrade's exe replaced the old one" cmp -s "$TMP/$THIRD/KestrelhausManager.exe" "$ROOT_UNIX/bin/KestrelhausManager.exe"
check "the service stays disabled (Start 4)" [ "$(reg_value "$SVC_KEY" Start)" = "REG_DWORD 0x4" ]
run sc query KestrelhausManager
check "the disabled service is not started" grep -qE 'STATE +: 1 +STOPPED' <<<"$OUT"
check "the install step says it kept the startup type" \
  grep -qF "Startup Type kept for KestrelhausManager service: disabled" "$LOG"
NEXT=$THIRD

# ---------------------------------------------------------------- uninstall
msiexec /x "C:\\km-msi\\KestrelhausManager-$NEXT.msi" /qn
check "msiexec /x exits 0 (got $RC)" [ "$RC" = 0 ]
run sc query KestrelhausManager
check "the service is removed" [ "$RC" != 0 ]
reg_query "$SVC_KEY"
check "its registry key is removed" [ "$RC" != 0 ]
check "the exe is removed" [ ! -e "$ROOT_UNIX/bin/KestrelhausManager.exe" ]
reg_query "$EVT_KEY\\KestrelhausManager"
check "event source KestrelhausManager is removed" [ "$RC" != 0 ]
agent_emf=$(reg_value "$EVT_KEY\\Kestrelhaus" EventMessageFile)
check "event source Kestrelhaus stays as the agent core left it ($agent_emf)" [ "$agent_emf" = "REG_EXPAND_SZ $AGENT_EMF" ]

check "conf\\manager.json stays" cmp -s "$TMP/edited.json" "$CONF"
check "log\\ stays with the log" [ -s "$LOG" ]
check "log\\ stays with the ledger" cmp -s "$TMP/ledger.json" "$LEDGER"

finish
