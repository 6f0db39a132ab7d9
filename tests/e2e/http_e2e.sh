#!/usr/bin/env bash
# The HTTP transports (libcurl on the host, WinHTTP under Wine) and their
# users against loopback peers: http_live_tests (tests/live/) with the peers
# of tests/peers/.
#
#   1. Starts the peers (tests/peers/start_peers.sh: a test CA, the HTTPS
#      stand-in of the agent service, an untrusted one, the scripted proxy,
#      tinyproxy with and without Basic authentication) in $KM_E2E_TMP/peers,
#      and exports their KM_PEER_* variables (see tests/live/README.md).
#   2. Host: build/host/tests/live/http_live_tests with SSL_CERT_FILE naming
#      the test CA (the host transport, like Go on Linux, takes its trust
#      store from there); then the host-asan build's, when there is one.
#      The user's proxy settings are the environment here, so
#      KM_PEER_SYSTEM_PROXY=1.
#   3. Wine (KM_WINE=1): trusts the test CA in the prefix (e2e_add_root_ca),
#      sets the prefix's Internet settings to "direct" and runs
#      http_live_tests.exe with the peers' paths in Windows form,
#      KM_PEER_CONNECT_CREDENTIALS=0 (Wine sends no proxy credentials on a
#      CONNECT) and KM_PEER_TUNNEL_REFUSAL=error (a CONNECT that the proxy
#      refuses is error 12157 there, not a response). Then the user's-settings
#      test once for each of three settings that name the scripted proxy for
#      localhost and leave 127.0.0.1 out: a static proxy with a bypass list,
#      a PAC file (served by the stand-in), and a PAC file that cannot be
#      fetched with the static proxy behind it. The settings are removed
#      afterwards.
#   4. Stops the peers (also on interruption) and prints
#          E2E: N passed, M failed
#      from GoogleTest's counts (a run without a summary adds the finished
#      tests and one failure).
#
# Environment (from scripts/test): KM_SOURCE_DIR, KM_BUILD_HOST,
# KM_BUILD_HOST_ASAN, KM_BUILD_WIN32, KM_WINE, WINEPREFIX (a wineserver
# running), KM_E2E_TMP.

set -uo pipefail
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROOT=$E2E_SRC
RUN_TIMEOUT=${KM_HTTP_E2E_RUN_TIMEOUT:-400}
e2e_begin
PEERS=$TMP/peers
e2e_on_exit '"$ROOT/tests/peers/stop_peers.sh" "$PEERS" 2>/dev/null'
e2e_on_exit '[ "${ie_settings_set:-0}" = 1 ] && run reg delete "$IE_KEY" /v DefaultConnectionSettings /f'

# Adds the counts of one GoogleTest run (log $2, exit status $3).
count() {
  local name=$1 log=$2 rc=$3 text p f
  text=$(tr -d '\r' <"$log")
  if grep -Eq '^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran' <<<"$text"; then
    p=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?.*/\1/p' <<<"$text" | tail -n 1)
    f=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below.*/\1/p' <<<"$text" | tail -n 1)
    p=${p:-0} f=${f:-0}
    if [ "$rc" != 0 ] && [ "$f" = 0 ]; then f=1; fi
  else
    p=$(grep -c '^\[       OK \]' <<<"$text")
    f=$(( $(grep -c '^\[  FAILED  \].*([0-9]* ms)' <<<"$text") + 1 ))
  fi
  passed=$((passed + p))
  failed=$((failed + f))
  echo "$name: $p passed, $f failed (exit status $rc)"
  grep -E '^\[  (FAILED|SKIPPED) \] [A-Za-z]' <<<"$text" | sort -u
  if [ "$f" != 0 ]; then
    # The output of each failed test.
    awk '/^\[ RUN      \]/ { buf = ""; inrun = 1 }
         inrun { buf = buf $0 "\n" }
         /^\[       OK \]/ { inrun = 0 }
         /^\[  FAILED  \].*\([0-9]+ ms\)/ { if (inrun) printf "%s", buf; inrun = 0 }' <<<"$text" | head -n 150
  fi
}

if ! "$ROOT/tests/peers/start_peers.sh" "$PEERS" >"$TMP/start_peers.log" 2>&1; then
  cat "$TMP/start_peers.log"
  echo "http_e2e: the peers did not start"
  failed=$((failed + 1))
  finish
fi
set -a
# shellcheck disable=SC1091
. "$PEERS/peers.env"
set +a
echo "peers:"
sed 's/^/  /; s/\(KM_PEER_PROXY_AUTH_PASS=\).*/\1***/' "$PEERS/peers.env"

# ------------------------------------------------------------------ host
run_host() {  # run_host NAME BUILD_DIR
  local name=$1 exe=$2/tests/live/http_live_tests rc=0
  if [ ! -x "$exe" ]; then
    echo "$name: $exe is not built"
    failed=$((failed + 1))
    return
  fi
  SSL_CERT_FILE=$KM_PEER_CA_FILE KM_PEER_SYSTEM_PROXY=1 \
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    timeout -k 10 "$RUN_TIMEOUT" "$exe" --gtest_color=no </dev/null >"$TMP/$name.log" 2>&1 || rc=$?
  count "$name" "$TMP/$name.log" "$rc"
}

run_host host "${KM_BUILD_HOST:-$ROOT/build/host}"
if [ -n "${KM_BUILD_HOST_ASAN:-}" ]; then
  run_host host-asan "$KM_BUILD_HOST_ASAN"
fi

# ------------------------------------------------------------------ Wine
IE_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'

# The prefix's Internet settings in the form WinHttpGetIEProxyConfigForCurrentUser
# reads: flags (1 direct, 2 static proxy, 4 PAC, 8 auto-detect), proxy,
# bypass list, PAC URL.
set_ie_settings() {  # set_ie_settings FLAGS PROXY BYPASS PAC_URL
  local hex
  hex=$(python3 - "$@" <<'PY'
import struct, sys
flags, proxy, bypass, pac = int(sys.argv[1]), *[a.encode("ascii") for a in sys.argv[2:5]]
blob = struct.pack("<III", 0x46, 0, flags)
for part in (proxy, bypass, pac):
    blob += struct.pack("<I", len(part)) + part
blob += b"\0" * 32
print(blob.hex())
PY
)
  ie_settings_set=1
  run reg add "$IE_KEY" /v DefaultConnectionSettings /t REG_BINARY /d "$hex" /f
  [ "$RC" = 0 ]
}

run_wine() {  # run_wine NAME [GTEST ARGS...]
  local name=$1 rc=0; shift
  KM_PEER_RECORD_FILE=$(e2e_winpath "$KM_PEER_RECORD_FILE") \
  KM_PEER_PROXY_RECORD_FILE=$(e2e_winpath "$KM_PEER_PROXY_RECORD_FILE") \
  KM_PEER_CONTROL=$(e2e_winpath "$KM_PEER_CONTROL") \
  KM_PEER_CA_FILE=$(e2e_winpath "$KM_PEER_CA_FILE") \
  KM_PEER_CONNECT_CREDENTIALS=0 KM_PEER_TUNNEL_REFUSAL=error WINEDEBUG=-all \
    timeout -k 10 "$RUN_TIMEOUT" wine "$WIN_EXE" --gtest_color=no "$@" </dev/null >"$TMP/$name.log" 2>&1 || rc=$?
  count "$name" "$TMP/$name.log" "$rc"
}

if ! e2e_have_wine; then
  echo "http_e2e: no Wine prefix or win32 build (KM_WINE=${KM_WINE:-0}): the WinHTTP transport is not run"
  finish
fi
WIN_EXE=$KM_BUILD_WIN32/tests/live/http_live_tests.exe
e2e_need_built "$WIN_EXE" "$E2E_ADD_CA"

if ! e2e_trust_ca "$KM_PEER_CA_FILE"; then
  echo "$OUT"; tr -d '\r' <"$TMP/err"
  echo "http_e2e: the test CA could not be trusted in the prefix"
  failed=$((failed + 1))
  finish
fi

# Direct: no auto-detection either (it would look for a proxy on the network).
if ! set_ie_settings 1 "" "" ""; then
  echo "$OUT"
  failed=$((failed + 1))
  finish
fi
run_wine wine

scripted_hostport=${KM_PEER_SCRIPTED_PROXY_URL#http://}
cat >"$KM_PEER_CONTROL/proxy.pac" <<PAC
function FindProxyForURL(url, host) {
  if (host == "127.0.0.1") return "DIRECT";
  return "PROXY $scripted_hostport";
}
PAC
# Each PAC URL is new to Wine, which keeps a fetched script for a minute.
system_case() {  # system_case NAME FLAGS PROXY BYPASS PAC_URL
  local name=$1; shift
  if ! set_ie_settings "$@"; then
    echo "$OUT"
    failed=$((failed + 1))
    return
  fi
  KM_PEER_SYSTEM_PROXY=1 run_wine "wine-system-$name" --gtest_filter='TransportLive.SystemProxySettings'
}
system_case static 3 "$scripted_hostport" "127.0.0.1" ""
system_case pac 5 "" "" "$KM_PEER_AGENT_PLAIN_URL/pac/static-and-pac"
system_case pac-unreachable 7 "$scripted_hostport" "127.0.0.1" "$KM_PEER_AGENT_PLAIN_URL/status/404/pac"
rm -f "$KM_PEER_CONTROL/proxy.pac"

finish
