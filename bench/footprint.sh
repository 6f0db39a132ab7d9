#!/usr/bin/env bash
# The manager's footprint under Wine against a bare service built with the
# same toolchain and flags (bench/footprint/), in one throwaway prefix with
# the stand-in agent core (tests/e2e/e2e_agent_core) as the service
# Kestrelhaus. A benchmark, not a test: scripts/test does not run it.
#
#   bench/footprint.sh        builds the win32 preset's targets it needs first
#
# Rounds (FOOTPRINT_ROUNDS, default 9: the start and stop medians of 5
# rounds moved by more than a fifth between runs) interleave the two
# services, the order swapped each round. In a round each service is
# started (timed), left to settle FOOTPRINT_SETTLE seconds (default 30),
# measured from /proc, and stopped (timed):
#   private memory   RssAnon of the service's Wine process
#   resident memory  VmRSS of it
#   threads          Threads of it
#   start -> RUNNING, stop -> STOPPED
#                    footprint_probe.exe: StartServiceA / ControlService, then
#                    QueryServiceStatusEx every millisecond, in one Wine process
#   exe size         the shipped (stripped) exe of each
# Each prints manager, bare (min/median/max) and the ratio of the medians.
#
# Idle wake-ups: the end-to-end build (every sleep divided by 60) runs
# FOOTPRINT_IDLE seconds (default 120) after its monitors' first checks; every
# 20 ms the voluntary context switches of each of its threads are read from
# /proc/<pid>/task/*/status, and a thread that switched in an interval after
# one in which it did not counts one wake-up. Scheduled checks in the window:
# the service monitor's every 3 s and the health monitor's every 17 s (the
# product's 3 and 17 minutes).
#
# Ends with "footprint_private_memory_ratio: X" and "footprint_exe_extra_mib: Y".
set -uo pipefail
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then export LC_ALL=C.UTF-8; fi

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ROUNDS=${FOOTPRINT_ROUNDS:-9}
SETTLE=${FOOTPRINT_SETTLE:-30}
IDLE=${FOOTPRINT_IDLE:-120}
BUILD=$ROOT/build/win32
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3}

say() { echo "# $*" >&2; }
die() { echo "footprint: $*" >&2; exit 1; }

# ---------------------------------------------------------------- build
( cd "$ROOT" && { [ -f "$BUILD/build.ninja" ] || cmake --preset win32 >/dev/null; } &&
  cmake --build --preset win32 --target KestrelhausManager KestrelhausManager-e2e e2e_agent_core \
    footprint_bare_service footprint_probe >/dev/null ) || die "the win32 build failed"
MANAGER_EXE=$BUILD/src/main/KestrelhausManager.exe
E2E_EXE=$BUILD/src/main/KestrelhausManager-e2e.exe
AGENT_EXE=$BUILD/tests/e2e/e2e_agent_core.exe
BARE_EXE=$BUILD/bench/footprint/footprint_bare_service.exe
PROBE_EXE=$BUILD/bench/footprint/footprint_probe.exe

# ---------------------------------------------------------------- prefix
TMP=$(mktemp -d)
export WINEPREFIX=$TMP/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
  local s
  for s in KestrelhausManager KmBareService Kestrelhaus; do
    timeout 60 wine sc stop "$s" </dev/null >/dev/null 2>&1
  done
  wineserver -k </dev/null >/dev/null 2>&1   # this prefix's server only
  timeout 30 wineserver -w </dev/null >/dev/null 2>&1
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
timeout 180 wineboot -i </dev/null >/dev/null 2>&1 || die "wineboot failed"
timeout 60 wineserver -w </dev/null >/dev/null 2>&1
wineserver -p </dev/null >/dev/null 2>&1

OUT="" RC=0
run() {
  timeout 120 wine "$@" </dev/null >"$TMP/out" 2>"$TMP/err"
  RC=$?
  OUT=$(tr -d '\r' <"$TMP/out")
}

# ---------------------------------------------------------------- install
INSTALL_UNIX="$WINEPREFIX/drive_c/Program Files/Kestrelhaus"
INSTALL='C:\Program Files\Kestrelhaus'
mkdir -p "$INSTALL_UNIX/bin" "$INSTALL_UNIX/log" "$INSTALL_UNIX/conf" "$WINEPREFIX/drive_c/km-bench"
cp "$MANAGER_EXE" "$E2E_EXE" "$AGENT_EXE" "$INSTALL_UNIX/bin/"
cp "$BARE_EXE" "$PROBE_EXE" "$WINEPREFIX/drive_c/km-bench/"
echo healthy >"$INSTALL_UNIX/log/standin_mode.txt"
# Loopback only: nothing listens on the agent service's port.
cat >"$INSTALL_UNIX/conf/manager.json" <<JSON
{
  "EndpointID": "footprint-endpoint-0001",
  "AgentServiceURL": "https://127.0.0.1:9/agent/v1"
}
JSON
PROBE='C:\km-bench\footprint_probe.exe'
manager_bin() { echo "\"$INSTALL\\bin\\$1\" Kestrelhaus \"$INSTALL\\log\\KestrelhausManager.log\" \"$INSTALL\\conf\\manager.json\""; }
run sc create Kestrelhaus binPath= "\"$INSTALL\\bin\\e2e_agent_core.exe\" \"$INSTALL\\log\\standin_mode.txt\""
[ "$RC" = 0 ] || die "sc create Kestrelhaus: $OUT"
run sc create KestrelhausManager binPath= "$(manager_bin KestrelhausManager.exe)"
[ "$RC" = 0 ] || die "sc create KestrelhausManager: $OUT"
run sc create KmBareService binPath= 'C:\km-bench\footprint_bare_service.exe'
[ "$RC" = 0 ] || die "sc create KmBareService: $OUT"
run "$PROBE" start Kestrelhaus
[ "$RC" = 0 ] || die "starting the stand-in agent core: $OUT"

# The Linux pid of this prefix's Wine process running the Windows exe $1.
pid_of() {
  local p
  for p in /proc/[0-9]*; do
    grep -qaiF -- "$1" "$p/cmdline" 2>/dev/null || continue
    grep -qzxF -- "WINEPREFIX=$WINEPREFIX" "$p/environ" 2>/dev/null || continue
    echo "${p#/proc/}"
    return 0
  done
  return 1
}
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# ---------------------------------------------------------------- rounds
RESULTS=$TMP/results
: >"$RESULTS"
measure() {  # service name, exe name, label
  run "$PROBE" start "$1"
  [ "$RC" = 0 ] || die "start $1: $OUT"
  echo "$3 start_ms ${OUT#START_MS }" >>"$RESULTS"
  sleep "$SETTLE"
  local pid
  pid=$(pid_of "$2") || die "no process of $2"
  echo "$3 private_kib $(status_kib "$pid" RssAnon)" >>"$RESULTS"
  echo "$3 resident_kib $(status_kib "$pid" VmRSS)" >>"$RESULTS"
  echo "$3 threads $(status_kib "$pid" Threads)" >>"$RESULTS"
  run "$PROBE" stop "$1"
  [ "$RC" = 0 ] || die "stop $1: $OUT"
  echo "$3 stop_ms ${OUT#STOP_MS }" >>"$RESULTS"
  sleep 1
}
for ((r = 1; r <= ROUNDS; r++)); do
  say "round $r of $ROUNDS"
  if ((r % 2)); then
    measure KestrelhausManager KestrelhausManager.exe manager
    measure KmBareService footprint_bare_service.exe bare
  else
    measure KmBareService footprint_bare_service.exe bare
    measure KestrelhausManager KestrelhausManager.exe manager
  fi
done
echo "manager exe_mib $(stat -c %s "$MANAGER_EXE" | awk '{ printf "%.3f", $1 / 1048576 }')" >>"$RESULTS"
echo "bare exe_mib $(stat -c %s "$BARE_EXE" | awk '{ printf "%.3f", $1 / 1048576 }')" >>"$RESULTS"

# ---------------------------------------------------------------- idle wake-ups
say "idle wake-ups: the end-to-end build for $IDLE s"
run sc delete KestrelhausManager
run sc create KestrelhausManager binPath= "$(manager_bin KestrelhausManager-e2e.exe)"
[ "$RC" = 0 ] || die "sc create KestrelhausManager (end-to-end build): $OUT"
run "$PROBE" start KestrelhausManager
[ "$RC" = 0 ] || die "start the end-to-end build: $OUT"
sleep 5   # the monitors' start delay (3 s) and their first checks
pid=$(pid_of KestrelhausManager-e2e.exe) || die "no process of the end-to-end build"
WAKEUPS=$(perl -MTime::HiRes=sleep,time -e '
  my ($pid, $seconds) = @ARGV;
  my (%last, %busy, $wakeups);
  my $end = time + $seconds;
  while (time < $end) {
    for my $dir (glob "/proc/$pid/task/*") {
      open(my $f, "<", "$dir/status") or next;
      my ($n) = map { /^voluntary_ctxt_switches:\s+(\d+)/ ? $1 : () } <$f>;
      next unless defined $n;
      my $switched = exists $last{$dir} && $n > $last{$dir};
      ++$wakeups if $switched && !$busy{$dir};
      $busy{$dir} = $switched;
      $last{$dir} = $n;
    }
    sleep 0.02;
  }
  print $wakeups // 0;' "$pid" "$IDLE")
run "$PROBE" stop KestrelhausManager
CHECKS=$((IDLE / 3 + IDLE / 17))

# ---------------------------------------------------------------- report
perl -e '
  my ($file, $wakeups, $checks, $rounds) = @ARGV;
  my %v;
  open(my $f, "<", $file) or die;
  while (<$f>) { my ($who, $what, $value) = split; push @{ $v{$what}{$who} }, $value; }
  sub median { my @s = sort { $a <=> $b } @_; @s % 2 ? $s[$#s / 2] : ($s[@s / 2 - 1] + $s[@s / 2]) / 2 }
  sub mmm { my @s = sort { $a <=> $b } @_; sprintf("%s/%s/%s", map { fmt($_) } $s[0], median(@s), $s[-1]) }
  sub fmt { my $x = shift; $x == int($x) ? $x : sprintf("%.2f", $x) }
  my @rows = (["private memory (RssAnon), MiB", "private_kib", 1 / 1024],
              ["resident memory (VmRSS), MiB", "resident_kib", 1 / 1024],
              ["threads", "threads", 1],
              ["exe size (stripped), MiB", "exe_mib", 1],
              ["start -> RUNNING, ms", "start_ms", 1],
              ["stop -> STOPPED, ms", "stop_ms", 1]);
  printf "footprint under Wine, %d interleaved rounds (min/median/max)\n", $rounds;
  printf "%-32s %-22s %-22s %s\n", "figure", "manager", "bare", "ratio";
  for my $row (@rows) {
    my ($name, $key, $scale) = @$row;
    my @m = map { $_ * $scale } @{ $v{$key}{manager} };
    my @b = map { $_ * $scale } @{ $v{$key}{bare} };
    my $ratio = median(@b) ? sprintf("%.2f", median(@m) / median(@b)) : "-";
    printf "%-32s %-22s %-22s %s\n", $name, mmm(@m), mmm(@b), $ratio;
  }
  printf "%-32s %d wake-ups / %d checks = %.2f per check\n", "idle wake-ups (e2e build)", $wakeups, $checks,
         $checks ? $wakeups / $checks : 0;
  printf "footprint_private_memory_ratio: %.2f\n", median(@{ $v{private_kib}{manager} }) / median(@{ $v{private_kib}{bare} });
  printf "footprint_exe_extra_mib: %.3f\n", $v{exe_mib}{manager}[0] - $v{exe_mib}{bare}[0];
' "$RESULTS" "$WAKEUPS" "$CHECKS" "$ROUNDS"
