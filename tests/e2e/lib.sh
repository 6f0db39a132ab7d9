# What the end-to-end scenarios (tests/e2e/*.sh) and scripts/demo share.
# Sourced, not run:
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"              (a scenario)
#   . "$ROOT_DIR/tests/e2e/lib.sh"                         (scripts/demo)
#
# Sourcing only defines functions and the variables below. A scenario then
# checks what it needs (e2e_need_wine, e2e_need_built, e2e_need_tools), calls
# e2e_begin (its scratch folder and the clean-up at exit) and counts its
# cases with ok / not_ok / check (e2e_agent_scenario is that start for a
# scenario that runs the manager beside the stand-in agent core); finish prints the line scripts/test counts,
#     E2E: N passed, M failed
# and exits 0 when nothing failed.
#
# Without scripts/test's environment (scripts/demo from a fresh checkout) the
# source root is the one this file is in, the win32 build its build/win32
# (or KM_BUILD_WIN32), and the scratch folder a new one, removed at exit.

E2E_NAME=$(basename "$0" .sh)
E2E_SRC=${KM_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
E2E_WIN32=${KM_BUILD_WIN32:-$E2E_SRC/build/win32}
E2E_CONTROL=$E2E_WIN32/tests/e2e/e2e_control.exe
E2E_ADD_CA=$E2E_WIN32/tests/live/e2e_add_root_ca.exe
E2E_RUN_TIMEOUT=120   # seconds a Windows program of `run` may take
E2E_START=$SECONDS
E2E_SERVICES=()       # stopped and deleted at exit, in this order
E2E_PIDS=()           # ended (TERM) at exit
E2E_AT_EXIT=()        # commands run at exit, after those two
E2E_OWN_PREFIX=""     # the prefix this script made: its wineserver ends, it is removed at exit
E2E_OWN_TMP=""        # the scratch folder when this script made it
passed=0
failed=0
OUT=""
RC=0

# ---------------------------------------------------------------- counting
ok() { passed=$((passed + 1)); echo "ok - $*"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $*"; }
# check WHAT COMMAND...: one case, passed when COMMAND succeeds.
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; fi; }
finish() { echo "E2E: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }
# A progress line with the seconds since the script started.
say() { echo "# [$(printf '%3d' $((SECONDS - E2E_START)))s] $*"; }

# ---------------------------------------------------------------- what a scenario needs
e2e_have_wine() { [ "${KM_WINE:-0}" = 1 ] && [ -n "${KM_BUILD_WIN32:-}" ]; }
# Without the win32 build and a Wine prefix: says why and ends with no cases.
e2e_need_wine() {
  e2e_have_wine && return 0
  echo "$E2E_NAME: needs the win32 build and a Wine prefix (KM_WINE=${KM_WINE:-0}): not run"
  finish
}
e2e_need_built() {
  local f
  for f in "$@"; do
    [ -f "$f" ] || { not_ok "$f is not built"; finish; }
  done
}
e2e_need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { not_ok "$tool is not installed"; finish; }
  done
}

# ---------------------------------------------------------------- scratch folder, clean-up
# Sets TMP (scripts/test's KM_E2E_TMP, or a new folder removed at exit) and
# makes the clean-up run at exit and on interruption.
e2e_begin() {
  if [ -n "${KM_E2E_TMP:-}" ]; then
    TMP=$KM_E2E_TMP
    mkdir -p "$TMP"
  else
    TMP=$(mktemp -d "${TMPDIR:-/tmp}/km-$E2E_NAME.XXXXXX") || exit 1
    E2E_OWN_TMP=$TMP
  fi
  trap e2e_cleanup EXIT
  trap 'exit 143' INT TERM HUP
}

e2e_on_exit() { E2E_AT_EXIT+=("$*"); }

e2e_cleanup() {
  trap - EXIT
  local s pid c
  for s in "${E2E_SERVICES[@]}"; do e2e_remove_service "$s" >/dev/null; done
  for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for c in "${E2E_AT_EXIT[@]}"; do eval "$c"; done
  if [ -n "$E2E_OWN_PREFIX" ]; then
    wineserver -k </dev/null >/dev/null 2>&1   # this prefix's server only
    timeout 30 wineserver -w </dev/null >/dev/null 2>&1
    rm -rf "$E2E_OWN_PREFIX"
  fi
  [ -n "$E2E_OWN_TMP" ] && rm -rf "$E2E_OWN_TMP"
  return 0
}

# ---------------------------------------------------------------- polling
# e2e_wait SECONDS WHAT COMMAND...: runs COMMAND until it succeeds (status 0)
# or SECONDS have passed (status 1, and a line that says what it waited for).
e2e_wait() {
  local seconds=$1 what=$2 end=$((SECONDS + $1))
  shift 2
  until "$@"; do
    if [ $SECONDS -ge $end ]; then
      echo "# waited ${seconds} s for $what: not seen"
      return 1
    fi
    sleep 0.2
  done
}

# The text of FILE without \r (nothing when it is missing).
e2e_text() { tr -d '\r' 2>/dev/null <"$1"; }
# e2e_count FILE TEXT: how many lines of FILE hold TEXT.
e2e_count() { e2e_text "$1" | grep -cF -- "$2"; }
e2e_has() { [ "$(e2e_count "$1" "$2")" -ge "${3:-1}" ]; }
# e2e_wait_log FILE TEXT SECONDS [N]: until FILE has N (1) lines holding TEXT.
e2e_wait_log() { e2e_wait "$3" "${4:-1} line(s) \"$2\" in $(basename "$1")" e2e_has "$1" "$2" "${4:-1}"; }
# e2e_wait_file FILE SECONDS: until FILE exists and is not empty.
e2e_wait_file() { e2e_wait "$2" "$(basename "$1")" test -s "$1"; }

# ---------------------------------------------------------------- Windows programs
# run PROGRAM ARGS...: a Windows program under Wine; its output, without \r,
# in $OUT (its stderr in $TMP/err), its status in $RC. The output goes
# through files: a process of the prefix may hold a pipe open.
run() {
  timeout "$E2E_RUN_TIMEOUT" wine "$@" </dev/null >"$TMP/out" 2>"$TMP/err"
  RC=$?
  OUT=$(tr -d '\r' <"$TMP/out")
}

# The Windows form of a Unix path (Wine's drive Z: is the root).
e2e_winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

# e2e_unix_pids PROGRAM: the Linux process IDs of this prefix's processes
# that run the Windows program PROGRAM (its full Windows path). Wine runs
# each Windows process as a Linux process whose command line is the Windows
# one (unquoted) and whose environment names its prefix, so a process of
# another prefix (another scenario, another user's run) is never named.
e2e_unix_pids() {
  local p cmd
  for p in /proc/[0-9]*; do
    cmd=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    [[ $cmd == "$1 "* ]] || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "${p#/proc/}"
  done
}

# ---------------------------------------------------------------- services
# e2e_state NAME: the SCM's view of service NAME in $OUT: "STATE <state>" and
# "EXIT <win32 code> <the service's own code>", or "ERROR 1060 ..." when the
# SCM does not know it.
e2e_state() { run "$E2E_CONTROL" state "$1"; }
e2e_state_is() { e2e_state "$1"; grep -qx "STATE $2" <<<"$OUT"; }
# The state's name alone (or the error line), for a message.
e2e_state_of() { e2e_state "$1"; grep -m1 -e '^STATE ' -e '^ERROR ' <<<"$OUT" | sed 's/^STATE //'; }
e2e_service_gone() { e2e_state "$1"; grep -q '^ERROR 1060 ' <<<"$OUT"; }
# e2e_wait_state NAME STATE SECONDS; $OUT holds the last state seen.
e2e_wait_state() { e2e_wait "$3" "$1 to be $2" e2e_state_is "$1" "$2"; }

# Stops service NAME and deletes it, and waits until the SCM no longer knows
# it. Nothing when there is no such service.
e2e_remove_service() {
  e2e_service_gone "$1" && return 0
  if ! grep -qx 'STATE STOPPED' <<<"$OUT"; then
    run sc stop "$1"
    e2e_wait 30 "$1 to stop" e2e_state_is "$1" STOPPED
  fi
  run sc delete "$1"
  e2e_wait 30 "$1 to be deleted" e2e_service_gone "$1"
}

# ---------------------------------------------------------------- prefixes
# e2e_new_prefix DIR: a new Wine prefix in DIR (win32, no display, no
# Mono/Gecko) with a wineserver kept up, its services running; this
# script's own (removed at exit).
e2e_new_prefix() {
  export WINEPREFIX=$1 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  E2E_OWN_PREFIX=$1
  mkdir -p "$1"
  timeout 180 wineboot -i </dev/null >"$TMP/wineboot.log" 2>&1
  timeout 60 wineserver -w </dev/null >/dev/null 2>&1
  [ -f "$1/system.reg" ] || { tail -n 20 "$TMP/wineboot.log"; return 1; }
  # A persistent wineserver keeps services alive between wine commands.
  wineserver -p </dev/null >/dev/null 2>&1
}

# e2e_own_prefix: this scenario's prefix in $TMP/prefix, a copy of the run's
# (about half a second; a new one takes 7-13 s) with a wineserver of its own,
# so that the CA it trusts and the services it registers go with it. Its
# first Wine process is still to come (see service_e2e.sh).
e2e_own_prefix() {
  local own=$TMP/prefix t=$SECONDS
  if [ -d "${WINEPREFIX:-}/drive_c" ] && mkdir -p "$own" && cp -a "$WINEPREFIX/." "$own/"; then
    export WINEPREFIX=$own
    E2E_OWN_PREFIX=$own
    wineserver -p </dev/null >/dev/null 2>&1
    say "prefix copied in $((SECONDS - t)) s"
  else
    rm -rf "$own"
    e2e_new_prefix "$own" || return 1
    say "prefix made in $((SECONDS - t)) s"
  fi
}

# ---------------------------------------------------------------- the install
# e2e_install_dir: an empty install directory in the prefix, laid out as the
# installer lays it out, and neither of the two services (what an earlier
# scenario may have left in the prefix this one was copied from). Sets
# ROOT_UNIX and the files of its log folder: LOG_UNIX (the manager's log),
# LEDGER (the restart ledger), STARTS (the stand-in agent core's starts and
# stops), MODE_FILE (what the stand-in is told to do).
ROOT='C:\Program Files\Kestrelhaus'
e2e_install_dir() {
  e2e_remove_service KestrelhausManager >/dev/null
  e2e_remove_service Kestrelhaus >/dev/null
  ROOT_UNIX="$WINEPREFIX/drive_c/Program Files/Kestrelhaus"
  LOG_UNIX=$ROOT_UNIX/log/KestrelhausManager.log
  LEDGER=$ROOT_UNIX/log/restart_attempts.json
  STARTS=$ROOT_UNIX/log/agent_starts.log
  MODE_FILE=$ROOT_UNIX/log/standin_mode.txt
  rm -rf "$ROOT_UNIX"
  mkdir -p "$ROOT_UNIX/bin" "$ROOT_UNIX/log" "$ROOT_UNIX/conf"
}

# e2e_own_install [EVENTS]: this scenario's own prefix (e2e_own_prefix) with
# an empty install directory (e2e_install_dir); at exit the two services are
# removed and the logs of the install's log folder kept in $TMP for a look
# after a failure. Without a prefix the scenario ends there, as failed. With
# EVENTS, the prefix's first Wine process runs with WINEDEBUG=+eventlog and
# its stderr goes to the file EVENTS, where every service's Event Log entries
# show (e2e_event_entries reads them).
e2e_own_install() {
  e2e_own_prefix || { not_ok "no Wine prefix for the scenario"; finish; }
  if [ -n "${1:-}" ]; then
    WINEDEBUG=+eventlog timeout 120 wine cmd /c exit </dev/null >/dev/null 2>"$1"
  fi
  E2E_SERVICES=(KestrelhausManager Kestrelhaus)
  e2e_on_exit 'cp "$ROOT_UNIX"/log/*.log "$TMP/" 2>/dev/null'
  e2e_install_dir
}

# e2e_agent_scenario [EVENTS_NAME]: the start of a scenario that runs the
# end-to-end build as a service beside the stand-in agent core: needs Wine
# and the built programs (EXE, AGENT and the control program), begins, and
# makes its own install (e2e_own_install). With EVENTS_NAME, the Event Log
# entries go to the file EVENTS=$TMP/EVENTS_NAME.
e2e_agent_scenario() {
  e2e_need_wine
  EXE=$KM_BUILD_WIN32/src/main/KestrelhausManager-e2e.exe
  AGENT=$KM_BUILD_WIN32/tests/e2e/e2e_agent_core.exe
  e2e_need_built "$EXE" "$AGENT" "$E2E_CONTROL"
  e2e_begin
  if [ -n "${1:-}" ]; then
    EVENTS=$TMP/$1
    e2e_own_install "$EVENTS"
  else
    e2e_own_install
  fi
}

# e2e_install_manager NAME MODE: the end-to-end build as
# bin\KestrelhausManager-e2e.exe with a configuration of its own (EndpointID
# e2e-NAME-endpoint-0001, DCRegID e2e-NAME-dcreg-0001, the agent service at a
# closed loopback port: no report reaches anyone), and the stand-in agent
# core told MODE. e2e_mode MODE tells it something else later.
e2e_install_manager() {
  cp "$E2E_WIN32/src/main/KestrelhausManager-e2e.exe" "$ROOT_UNIX/bin/KestrelhausManager-e2e.exe"
  cat >"$ROOT_UNIX/conf/manager.json" <<EOF
{
  "EndpointID": "e2e-$1-endpoint-0001",
  "DCRegID": "e2e-$1-dcreg-0001",
  "AgentServiceURL": "https://localhost:9/agent/v1"
}
EOF
  echo "$2" >"$MODE_FILE"
}
e2e_mode() { echo "$1" >"$MODE_FILE"; say "stand-in mode: $1"; }

# e2e_start_manager N: sc start KestrelhausManager; status 0 once it runs and
# its log has N lines "Monitoring Health of Service :: Kestrelhaus " (a
# health monitor started N times). e2e_stop_manager: sc stop, and a failed
# case unless it is STOPPED within 20 s.
e2e_start_manager() {
  run sc start KestrelhausManager
  e2e_wait_state KestrelhausManager RUNNING 20 && e2e_wait_for_log "Monitoring Health of Service :: Kestrelhaus " 20 "$1"
}
e2e_stop_manager() {
  run sc stop KestrelhausManager
  e2e_wait_state KestrelhausManager STOPPED 20 || not_ok "sc stop KestrelhausManager: $OUT"
}

# e2e_register IMAGE [CONF]: the stand-in agent core (tests/e2e/
# e2e_agent_core.cpp) in bin\ as the service Kestrelhaus, told what to do by
# MODE_FILE, and started; the manager IMAGE (its Windows path) as the service
# KestrelhausManager with the log LOG_UNIX and the configuration CONF
# (conf\manager.json), not started. Status 0 when both are registered and
# Kestrelhaus runs; 1 otherwise, with what went wrong in E2E_WHY.
E2E_WHY=""
e2e_register() {
  local c1 c2
  cp "$E2E_WIN32/tests/e2e/e2e_agent_core.exe" "$ROOT_UNIX/bin/"
  run sc create Kestrelhaus binPath= "\"$ROOT\\bin\\e2e_agent_core.exe\" \"$ROOT\\log\\standin_mode.txt\""
  c1=$RC
  run sc create KestrelhausManager binPath= "\"$1\" Kestrelhaus \"$ROOT\\log\\KestrelhausManager.log\" \"${2:-$ROOT\\conf\\manager.json}\""
  c2=$RC
  run sc start Kestrelhaus
  if [ "$c1" = 0 ] && [ "$c2" = 0 ] && e2e_wait_state Kestrelhaus RUNNING 15 >/dev/null; then return 0; fi
  E2E_WHY="create $c1/$c2, state: $OUT"
  return 1
}

# What the manager and the stand-in leave in the log folder.
e2e_log() { e2e_text "$LOG_UNIX"; }
e2e_log_count() { e2e_count "$LOG_UNIX" "$1"; }
# e2e_wait_for_log TEXT SECONDS [N]: until the manager's log has N (1) lines holding TEXT.
e2e_wait_for_log() { e2e_wait_log "$LOG_UNIX" "$1" "$2" "${3:-1}"; }
e2e_starts() { local n; n=$(grep -c '^start ' "$STARTS" 2>/dev/null); echo "${n:-0}"; }
e2e_ledger() { e2e_text "$LEDGER"; }
e2e_ledger_count() { e2e_ledger | sed -nE 's/^ "numberOfRestarts": (-?[0-9]+)$/\1/p'; }
e2e_ledger_window() { e2e_ledger | sed -nE 's/^ "timestampUTC": "(.*)",$/\1/p'; }

# ---------------------------------------------------------------- the Event Log
# e2e_event_entries FILE: the Event Log entries in FILE, the stderr of a Wine
# process with WINEDEBUG=+eventlog (for a service: of the prefix's first
# process), one "SOURCE|ID|TYPE|TEXT" a line; TYPE is ReportEventW's number
# (4 information, 2 warning, 1 error). Wine keeps no Event Log: it prints
# RegisterEventSourceW's source and ReportEventW's type and ID as fixme lines
# and the text as a trace (information), warn or err line, all from the
# thread that writes the entry, in order.
e2e_event_entries() {
  tr -d '\r' <"$1" | sed -nE \
    -e 's/^([0-9a-f]+):fixme:advapi:RegisterEventSourceW \(\(null\),L"(.*)"\): stub$/\1 S \2/p' \
    -e 's/^([0-9a-f]+):fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]+),0x[0-9a-f]+,0x([0-9a-f]+),.*$/\1 E \2 \3/p' \
    -e 's/^([0-9a-f]+):(trace|warn|err):eventlog:ReportEventW L"(.*)"$/\1 T \3/p' |
  {
    declare -A source type id
    while read -r tid kind rest; do
      case $kind in
        S) source[$tid]=$rest ;;
        E) type[$tid]=$((16#${rest% *})); id[$tid]=$((16#${rest#* })) ;;
        T) echo "${source[$tid]:-?}|${id[$tid]:-?}|${type[$tid]:-?}|$rest" ;;
      esac
    done
  }
}

# ---------------------------------------------------------------- the agent service stand-in
# e2e_trust_ca FILE: the prefix trusts the certificate in FILE (PEM or DER)
# as a root (the local machine's "Root" store).
e2e_trust_ca() { run "$E2E_ADD_CA" "$(e2e_winpath "$1")"; [ "$RC" = 0 ]; }

# e2e_agent_service DIR: a new test CA in DIR/ca that the prefix trusts, and
# the HTTPS stand-in of the agent service (tests/peers/agent_service.py) on
# loopback with a server certificate from it, ended at exit. Sets AGENT_PORT
# and AGENT_RECORD (the requests it received, one JSON object a line); its
# log is DIR/agent_service.log. Status 1, with what went wrong in E2E_WHY,
# when it does not listen (AGENT_PORT empty) or the CA is not trusted.
AGENT_PORT=""
AGENT_RECORD=""
e2e_agent_service() {
  local dir=$1
  mkdir -p "$dir"
  if ! "$E2E_SRC/tests/peers/make_test_ca.sh" "$dir/ca" >"$dir/ca.log" 2>&1; then
    E2E_WHY="make_test_ca.sh: $(cat "$dir/ca.log")"
    return 1
  fi
  AGENT_RECORD=$dir/agent-record.jsonl
  : >"$AGENT_RECORD"
  setsid python3 "$E2E_SRC/tests/peers/agent_service.py" --cert "$dir/ca/server.pem" --key "$dir/ca/server.key" \
    --record "$AGENT_RECORD" --port-file "$dir/agent.ports" --no-plain </dev/null >"$dir/agent_service.log" 2>&1 &
  E2E_PIDS+=($!)
  e2e_wait_file "$dir/agent.ports" 10 >/dev/null
  AGENT_PORT=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["https"])' "$dir/agent.ports" 2>/dev/null)
  if [ -z "$AGENT_PORT" ]; then
    E2E_WHY="the HTTPS stand-in did not start: $(cat "$dir/agent_service.log")"
    return 1
  fi
  if ! e2e_trust_ca "$dir/ca/ca.der"; then
    E2E_WHY="e2e_add_root_ca: exit $RC: $OUT $(tr -d '\r' <"$TMP/err")"
    return 1
  fi
}
