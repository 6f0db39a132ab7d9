#!/usr/bin/env bash
# The platform's SCM interface and service runner against Wine's SCM.
#
# Registers the stand-in service (tests/e2e/e2e_standin_service.cpp, which
# runs through platform::RunAsService) under two names with `sc create`,
# then:
#   - e2e_scm_adapter.exe drives platform::GetServiceControlManager() against
#     it: Stopped, Start -> Running, Start again -> 1056, Stop -> Stopped,
#     Stop again -> 1062, unknown service -> 1060, failure actions, and the
#     dispatcher outside the SCM -> 1063 (one case per check);
#   - `sc start` with start arguments: they reach ServiceMain;
#   - Interrogate (e2e_control.exe; Wine's sc has none) reaches the handler
#     with the current state and leaves the service running;
#   - `sc stop`: the exit code the handler returned is what the SCM shows,
#     service-specific (1066 + code) or plain.
# Deletes the services and its files at the end, whatever happened.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX (with a
# wineserver kept up), KM_E2E_TMP. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_need_wine
BIN=$KM_BUILD_WIN32/tests/e2e
e2e_need_built "$BIN/e2e_standin_service.exe" "$E2E_CONTROL" "$BIN/e2e_scm_adapter.exe"
e2e_begin
DIR_UNIX="$WINEPREFIX/drive_c/km-e2e-scm"
DIR='C:\km-e2e-scm'
E2E_SERVICES=(KmE2eStandin KmE2eSecond)
e2e_on_exit 'rm -rf "$DIR_UNIX"'

journal1() { e2e_text "$DIR_UNIX/journal1.txt"; }

# ---- registration (after removing what an interrupted earlier run left)
for s in "${E2E_SERVICES[@]}"; do e2e_remove_service "$s" >/dev/null; done
rm -rf "$DIR_UNIX"
mkdir -p "$DIR_UNIX"
cp "$BIN"/e2e_standin_service.exe "$BIN"/e2e_scm_adapter.exe "$DIR_UNIX/"
run sc create KmE2eStandin binPath= "$DIR\\e2e_standin_service.exe KmE2eStandin $DIR\\journal1.txt specific 42"
create1=$RC
run sc create KmE2eSecond binPath= "$DIR\\e2e_standin_service.exe KmE2eSecond $DIR\\journal2.txt exit 5"
create2=$RC
e2e_state KmE2eStandin
if [ "$create1" = 0 ] && [ "$create2" = 0 ] && grep -qx 'STATE STOPPED' <<<"$OUT"; then
  ok "sc create registers the stand-in (state STOPPED)"
else
  not_ok "sc create: exit $create1/$create2, state: $OUT"
  finish
fi

# ---- the platform's SCM interface
t=$SECONDS
run "$DIR\\e2e_scm_adapter.exe" KmE2eStandin
while IFS= read -r line; do
  case $line in
    "ok - "*) ok "adapter: ${line#ok - }" ;;
    "not ok - "*) not_ok "adapter: ${line#not ok - }" ;;
    *) echo "    $line" ;;
  esac
done <<<"$OUT"
if [ "$RC" != 0 ] && ! grep -q '^not ok - ' <<<"$OUT"; then
  not_ok "e2e_scm_adapter.exe ended with status $RC"
fi
echo "    (adapter checks took $((SECONDS - t)) s)"

# ---- start arguments, Interrogate, exit codes
: >"$DIR_UNIX/journal1.txt"
run sc start KmE2eStandin alpha "b c" "grüß"
if [ "$RC" = 0 ] && e2e_wait_state KmE2eStandin RUNNING 15; then
  ok "sc start brings the stand-in to RUNNING"
else
  not_ok "sc start: exit $RC, state: $OUT"
fi
journal=$(journal1)
if grep -qxF 'args [KmE2eStandin] [alpha] [b c] [grüß]' <<<"$journal"; then
  ok "ServiceMain gets the service name and the start arguments, in UTF-8"
else
  not_ok "start arguments: journal: $journal"
fi

run "$E2E_CONTROL" interrogate KmE2eStandin
interrogate=$OUT
interrogated() { journal1 | grep -qx 'control 4 current 4'; }
e2e_wait 5 "Interrogate in the journal" interrogated
journal=$(journal1)
e2e_state KmE2eStandin
if [ "$interrogate" = "INTERROGATE OK" ] && grep -qx 'control 4 current 4' <<<"$journal" \
   && grep -qx 'STATE RUNNING' <<<"$OUT"; then
  ok "Interrogate reaches the handler with the current state (RUNNING) and leaves it RUNNING"
else
  not_ok "Interrogate: $interrogate; journal: $journal; state: $OUT"
fi

run sc stop KmE2eStandin
if e2e_wait_state KmE2eStandin STOPPED 15 && grep -qx 'EXIT 1066 42' <<<"$OUT"; then
  ok "sc stop: STOPPED with the service-specific exit code (1066, 42)"
else
  not_ok "sc stop: state: $OUT"
fi
journal=$(journal1)
if grep -qx 'control 1 current 4' <<<"$journal"; then
  ok "Stop reaches the handler as control 1"
else
  not_ok "Stop in the journal: $journal"
fi

run sc start KmE2eSecond
e2e_wait_state KmE2eSecond RUNNING 15
run sc stop KmE2eSecond
if e2e_wait_state KmE2eSecond STOPPED 15 && grep -qx 'EXIT 5 0' <<<"$OUT"; then
  ok "a second name: STOPPED with the plain exit code (5, 0)"
else
  not_ok "second service: state: $OUT"
fi

# ---- removal
for s in "${E2E_SERVICES[@]}"; do
  run sc delete "$s"
  [ "$RC" = 0 ] || not_ok "sc delete $s: exit $RC"
done
e2e_state KmE2eStandin
if grep -q '^ERROR 1060 ' <<<"$OUT"; then
  ok "sc delete removes the service (open fails with 1060)"
else
  not_ok "after sc delete: $OUT"
fi

finish
