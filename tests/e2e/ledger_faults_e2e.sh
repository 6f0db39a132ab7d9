#!/usr/bin/env bash
# The restart ledger of KestrelhausManager-e2e.exe under faults of the files
# and processes around it, under Wine's SCM, against the stand-in agent core
# (tests/e2e/e2e_agent_core.cpp, registered as the service "Kestrelhaus").
# The e2e build divides every sleep by 60: the first verdict comes 20 s after
# the manager's start, then one every 17 s.
#
# In order, one manager run each, checked in the manager's log, the
# stand-in's journal (agent_starts.log) and the bytes of the ledger:
#   1. a leftover temporary file of the ledger's writer,
#      restart_attempts.json.tmp-0123456789abcdef (what a crash between write
#      and rename leaves), is removed at the monitor's start with the line
#      "Removed 1 leftover temporary file(s) of restart_attempts.json"; the
#      ledger keeps its bytes, and a file of another name is kept;
#   2. a spent ledger (5 restarts, the window started an hour ago) held open
#      without sharing by another process (e2e_control.exe hold, share mode
#      0) for 30 s from before the manager's start, the stand-in asking for a
#      restart at every verdict: while it is held the verdict logs the Error
#      "Could not read restart attempts file <path>. Error : ... Keeping it as
#      it is; no restart until it can be read" and restarts nothing; once it
#      is free the next verdict reads it and gives the threshold line; the
#      ledger keeps its bytes throughout and the agent is never restarted;
#   3. the attempt is counted before it is made: the stand-in in
#      "ignorestop" asks for a restart and, on the manager's Stop, journals
#      "stop-ignored" and never answers (Wine's SCM gives the stop up after
#      10 s); the scenario then kills the manager's process from Linux, as a
#      crash would, and reads the ledger: one restart more than before, in the
#      same window.
# Phase 3 comes last: a killed service stays RUNNING in Wine's SCM (with a
# dead process) for 30 s or more, so the scenario ends the stand-in's process
# too and leaves both services to the end of its prefix, whose wineserver
# goes at exit, rather than stopping them through the SCM. Runs in a copy of
# the run's prefix with a wineserver of its own; removes everything at the
# end. About a minute.
#
# Environment (from scripts/test): KM_WINE, KM_BUILD_WIN32, WINEPREFIX,
# KM_E2E_TMP. Last line: "E2E: N passed, M failed".

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_agent_scenario

# ---------------------------------------------------------------- install
e2e_install_manager ledger-faults healthy
MANAGER_WIN="$ROOT\\bin\\KestrelhausManager-e2e.exe"
AGENT_WIN="$ROOT\\bin\\e2e_agent_core.exe"
LEDGER_WIN="$ROOT\\log\\restart_attempts.json"

# A ledger as the manager writes it: WINDOW_AGE (date's relative form) and COUNT.
write_ledger() {
  printf '{\n "timestampUTC": "%s",\n "numberOfRestarts": %d\n}' "$(date -u -d "$1" +%Y-%m-%dT%H:%M:%SZ)" "$2" >"$LEDGER"
  cp "$LEDGER" "$TMP/ledger.before"
}
ledger_kept() { cmp -s "$LEDGER" "$TMP/ledger.before"; }
restarts() { e2e_log_count "Successfully restarted Kestrelhaus service"; }
LOG_PATTERN='Monitoring|Removed|leftover|restart attempts|restart_attempts|Agent is healthy|recommended Restart|Could not read|restarted|Failed to (stop|start|Start|write)|threshold|Resetting'
# The manager's entries that matter here since log line $1 (an entry whose
# message spans lines keeps its continuation lines).
show_log() {
  e2e_log | tail -n +"$(( ${1:-0} + 1 ))" | awk -v pat="$LOG_PATTERN" '
    /^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] / { keep = ($0 ~ pat) }
    keep' | tail -n 40 | sed 's/^/    log: /'
}
log_lines() { e2e_log | wc -l; }

if e2e_register "$MANAGER_WIN"; then
  say "the stand-in agent core runs as the service Kestrelhaus"
else
  not_ok "registering and starting Kestrelhaus: $E2E_WHY"
  finish
fi

# ---------------------------------------------------------------- 1. a leftover temporary file
write_ledger '-1 hour' 2
LEFTOVER=$ROOT_UNIX/log/restart_attempts.json.tmp-0123456789abcdef
OTHER=$ROOT_UNIX/log/restart_attempts.json.tmp-notours
printf '{\n "timestampUTC": "20' >"$LEFTOVER"
echo 'not the manager'"'"'s' >"$OTHER"
say "ledger: 2 restarts, window an hour ago; beside it $(basename "$LEFTOVER") and $(basename "$OTHER")"
mark=$(log_lines)
if ! e2e_start_manager 1; then
  not_ok "manager start: state $OUT"
  show_log "$mark"
  finish
fi
if e2e_wait_for_log "Removed 1 leftover temporary file(s) of restart_attempts.json" 10 1 && [ ! -e "$LEFTOVER" ] &&
   [ -f "$OTHER" ] && ledger_kept; then
  ok "a leftover restart_attempts.json.tmp-0123456789abcdef is removed at the monitor's start (logged); the ledger keeps its bytes, a file of another name is kept"
else
  not_ok "a leftover temporary file: leftover $([ -e "$LEFTOVER" ] && echo kept || echo removed), other file $([ -f "$OTHER" ] && echo kept || echo removed), ledger $(ledger_kept && echo unchanged || echo "changed: $(e2e_ledger | tr -s '\n ' ' ')")"
  show_log "$mark"
fi
e2e_stop_manager
rm -f "$OTHER"

# ---------------------------------------------------------------- 2. a spent ledger held by another process
HOLD=30
write_ledger '-1 hour' 5
e2e_mode restart
restarts_before=$(restarts)
starts_before=$(e2e_starts)
mark=$(log_lines)
timeout $((HOLD + 30)) wine "$E2E_CONTROL" hold "$LEDGER_WIN" "$HOLD" </dev/null >"$TMP/hold.out" 2>"$TMP/hold.err" &
HOLDER=$!
E2E_PIDS+=("$HOLDER")
if ! e2e_wait_log "$TMP/hold.out" HELD 15 >/dev/null; then
  not_ok "e2e_control hold: $(e2e_text "$TMP/hold.out") $(e2e_text "$TMP/hold.err" | tail -n 3)"
fi
T_HELD=$SECONDS
say "ledger: 5 restarts, window an hour ago, held without sharing for $HOLD s"
if ! e2e_start_manager 2; then
  not_ok "manager start: state $OUT"
  show_log "$mark"
  finish
fi
held_line="ERROR  File_Error Could not read restart attempts file $LEDGER_WIN. Error : "
held_end=". Keeping it as it is; no restart until it can be read"
# The manager's log entries since line $mark, one a line: an entry's
# continuation lines (an error's trace) joined to it with " | ".
entries_since() {
  e2e_log | tail -n +"$((mark + 1))" | awk '
    /^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] / { if (e != "") print e; e = $0; next }
    { e = e " | " $0 }
    END { if (e != "") print e }'
}
held_lines() { entries_since | grep -F -- "$held_line" | grep -F -- "$held_end"; }
VERDICT_LINE="AgentCore recommended Restart action"
first_verdict() { entries_since | grep -qF "$VERDICT_LINE"; }
# Whether an Error entry of the held ledger lies within 2 s of the first
# verdict since $mark (the verdict that found the ledger held logged it).
held_at_verdict() {
  # Through the environment: awk -v would read the backslashes of the path as escapes.
  entries_since | HELD=$held_line HELD_END=$held_end VERDICT=$VERDICT_LINE awk '
    BEGIN { held = ENVIRON["HELD"]; end = ENVIRON["HELD_END"]; verdict = ENVIRON["VERDICT"] }
    function secs(t, a) { split(t, a, ":"); return a[1] * 3600 + a[2] * 60 + a[3] }
    index($0, held) && index($0, end) { h[++n] = secs($2) }
    index($0, verdict) && v == "" { v = secs($2) }
    END {
      if (v == "") exit 1
      for (i = 1; i <= n; i++) { d = h[i] - v; if (d < 0) d = -d; if (d > 43200) d = 86400 - d; if (d <= 2) exit 0 }
      exit 1
    }'
}
if e2e_wait $((HOLD - (SECONDS - T_HELD) - 2)) "the first verdict while the ledger is held" first_verdict; then
  # A restart follows its verdict within a second: one more for it to show.
  sleep 1
  say "first verdict $((SECONDS - T_HELD)) s after the hold began"
  entry=$(held_lines | tail -n 1 | sed 's/.* ERROR  //')
  if grep -q RELEASED "$TMP/hold.out"; then
    not_ok "a held ledger: the hold ended before the first verdict could be checked"
  elif held_at_verdict && [ "$(restarts)" = "$restarts_before" ] && [ "$(e2e_starts)" = "$starts_before" ] &&
       ledger_kept; then
    ok "a held ledger: the verdict asking for a restart logs \"${entry%% | *} ... ${entry##* | }\", restarts nothing, the ledger as it was"
  else
    not_ok "a held ledger at the first verdict: the Error line $(held_at_verdict && echo logged || echo "not logged with it"), restarts $(( $(restarts) - restarts_before )), starts $(( $(e2e_starts) - starts_before )), ledger $(ledger_kept && echo unchanged || echo changed)"
    show_log "$mark"
  fi
else
  not_ok "no verdict while the ledger was held ($((SECONDS - T_HELD)) s)"
  show_log "$mark"
fi
wait "$HOLDER"
say "holder: $(e2e_text "$TMP/hold.out" | tr '\n' ' ')"
if e2e_wait_for_log "Daily restart threshold of 5 breached. Restart recommended. Reason : Agent_Recommended_Action: Restart" 40 1; then
  say "threshold line $((SECONDS - T_HELD)) s after the hold began"
  # A restart would come right after its verdict: half a second more for one to show.
  sleep 0.5
  if [ "$(restarts)" = "$restarts_before" ] && [ "$(e2e_starts)" = "$starts_before" ] && ledger_kept &&
     [ "$(e2e_log | tail -n +"$((mark + 1))" | grep -c "Could not read file restart_attempts.json")" = 0 ]; then
    ok "once the spent ledger is free it is read: the threshold line, no restart, its bytes unchanged, no new window"
  else
    not_ok "after the hold: restarts $(( $(restarts) - restarts_before )), starts $(( $(e2e_starts) - starts_before )), ledger $(ledger_kept && echo unchanged || echo "changed: $(e2e_ledger | tr -s '\n ' ' ')")"
    show_log "$mark"
  fi
else
  not_ok "no threshold line after the hold: restarts $(( $(restarts) - restarts_before )), ledger $(ledger_kept && echo unchanged || echo "changed: $(e2e_ledger | tr -s '\n ' ' ')")"
  show_log "$mark"
fi
e2e_stop_manager

# ---------------------------------------------------------------- 3. killed while the agent ignores its stop
write_ledger '-1 hour' 2
WINDOW=$(e2e_ledger_window)
e2e_mode ignorestop
mark=$(log_lines)
if ! e2e_start_manager 3; then
  not_ok "manager start: state $OUT"
  show_log "$mark"
  finish
fi
stop_ignored() { e2e_has "$STARTS" stop-ignored; }
if e2e_wait 45 "\"stop-ignored\" in agent_starts.log" stop_ignored; then
  pids=$(e2e_unix_pids "$MANAGER_WIN")
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086 # one or more IDs
    kill -KILL $pids
    say "the stand-in ignores the stop; the manager's process (Linux $pids) killed"
    gone() { [ -z "$(e2e_unix_pids "$MANAGER_WIN")" ]; }
    e2e_wait 10 "the manager's process to end" gone
    if [ "$(e2e_ledger_count)" = 3 ] && [ "$(e2e_ledger_window)" = "$WINDOW" ] &&
       [ "$(e2e_log | tail -n +"$((mark + 1))" | grep -c "Successfully restarted")" = 0 ]; then
      ok "a manager killed while its stop of the agent is under way leaves the attempt counted: the ledger holds 3 (2 before) in the same window"
    else
      not_ok "a manager killed during the stop: ledger $(e2e_ledger | tr -s '\n ' ' ') (want 3 restarts in the window $WINDOW)"
      show_log "$mark"
    fi
  else
    not_ok "no Linux process runs $MANAGER_WIN in this prefix"
  fi
else
  not_ok "the manager did not stop the stand-in in ignorestop"
  show_log "$mark"
fi
# The stand-in's handler never returns: its process is ended too, and the
# two services (RUNNING with dead processes for a while) are left to the
# prefix's end at exit instead of waiting out sc stop.
# shellcheck disable=SC2046 # one or more IDs
kill -KILL $(e2e_unix_pids "$AGENT_WIN") 2>/dev/null
E2E_SERVICES=()
say "the ledger at the end:"
e2e_ledger | sed 's/^/    restart_attempts.json: /'
echo
say "done"
finish
