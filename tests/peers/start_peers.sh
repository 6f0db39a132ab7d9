#!/usr/bin/env bash
# Starts the loopback peers of the live HTTP tests and tells how to reach them.
#
#   tests/peers/start_peers.sh DIR      (stop them with tests/peers/stop_peers.sh DIR)
#
# In DIR it makes the test CA (make_test_ca.sh, in DIR/ca), starts
#   - agent_service.py with the CA's server certificate (HTTPS + plain HTTP),
#   - agent_service.py with the untrusted "rogue" certificate (HTTPS only),
#   - scripted_proxy.py,
#   - tinyproxy with Basic authentication (random password) and tinyproxy
#     without, both allowing CONNECT only to the stand-ins' ports,
# all on 127.0.0.1 at ports chosen free at start, and writes DIR/peers.env:
#   KM_PEER_AGENT_URL           https://localhost:PORT   the stand-in (test CA)
#   KM_PEER_AGENT_PLAIN_URL     http://localhost:PORT    the same stand-in, plain HTTP
#   KM_PEER_ROGUE_URL           https://localhost:PORT   a stand-in whose certificate nothing trusts
#   KM_PEER_CLOSED_URL          https://localhost:PORT   a loopback port where nothing listens
#   KM_PEER_PROXY_AUTH_URL      http://127.0.0.1:PORT    tinyproxy asking for Basic credentials
#   KM_PEER_PROXY_AUTH_USER     its user name
#   KM_PEER_PROXY_AUTH_PASS     its password
#   KM_PEER_PROXY_OPEN_URL      http://127.0.0.1:PORT    tinyproxy without credentials
#   KM_PEER_SCRIPTED_PROXY_URL  http://127.0.0.1:PORT    scripted_proxy.py
# (The proxies go by address and the servers by name: Wine's WinHTTP skips
# the CONNECT when proxy and server have the same host name, and cannot
# tunnel to an address.)
#   KM_PEER_RECORD_FILE         the stand-in's record (JSON lines, one per request)
#   KM_PEER_PROXY_RECORD_FILE   the scripted proxy's record (JSON lines)
#   KM_PEER_CONTROL             the control folder: agent.json (agent_service.py)
#                               and proxy.json (scripted_proxy.py), read per request
#   KM_PEER_CA_FILE             the test CA (PEM); DIR/ca/ca.der is the same in DER
# Paths are this system's; a Windows test gets them converted by its caller.
set -euo pipefail

dir=${1:?usage: start_peers.sh DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$dir/control"
: >"$dir/pids"

"$here/make_test_ca.sh" "$dir/ca"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits until FILE exists (a peer writes its ports there once it listens).
wait_file() {
  local i
  for i in $(seq 100); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "start_peers: $1 did not appear" >&2
  return 1
}

wait_port() {
  local i
  for i in $(seq 100); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()' "$1" \
      2>/dev/null && return 0
    sleep 0.1
  done
  echo "start_peers: nothing listens on port $1" >&2
  return 1
}

json_get() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }

start() {  # start NAME COMMAND...
  local name=$1; shift
  setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
  echo "$! $name" >>"$dir/pids"
}

start agent python3 "$here/agent_service.py" --cert "$dir/ca/server.pem" --key "$dir/ca/server.key" \
  --record "$dir/agent-record.jsonl" --port-file "$dir/agent.ports" --control "$dir/control"
start rogue python3 "$here/agent_service.py" --cert "$dir/ca/rogue.pem" --key "$dir/ca/rogue.key" \
  --record "$dir/rogue-record.jsonl" --port-file "$dir/rogue.ports" --no-plain
start scripted python3 "$here/scripted_proxy.py" --record "$dir/proxy-record.jsonl" \
  --port-file "$dir/scripted.ports" --control "$dir/control"
wait_file "$dir/agent.ports"
wait_file "$dir/rogue.ports"
wait_file "$dir/scripted.ports"
agent_port=$(json_get "$dir/agent.ports" https)
plain_port=$(json_get "$dir/agent.ports" plain)
rogue_port=$(json_get "$dir/rogue.ports" https)
scripted_port=$(json_get "$dir/scripted.ports" port)
closed_port=$(free_port)

user=kmproxy
pass=$(python3 -c 'import secrets; print(secrets.token_hex(8))')

tinyproxy_conf() {  # tinyproxy_conf NAME PORT [USER PASS]
  local name=$1 port=$2
  {
    echo "Port $port"
    echo "Listen 127.0.0.1"
    echo "Timeout 60"
    echo "LogFile \"$dir/tinyproxy-$name.log\""
    echo "LogLevel Connect"
    echo "MaxClients 50"
    echo "Allow 127.0.0.1"
    echo "DisableViaHeader Yes"
    echo "ConnectPort $agent_port"
    echo "ConnectPort $plain_port"
    echo "ConnectPort $rogue_port"
    if [ $# -ge 4 ]; then echo "BasicAuth $3 $4"; fi
  } >"$dir/tinyproxy-$name.conf"
}

auth_port=$(free_port)
open_port=$(free_port)
tinyproxy_conf auth "$auth_port" "$user" "$pass"
tinyproxy_conf open "$open_port"
start tinyproxy-auth tinyproxy -d -c "$dir/tinyproxy-auth.conf"
start tinyproxy-open tinyproxy -d -c "$dir/tinyproxy-open.conf"
wait_port "$auth_port"
wait_port "$open_port"

cat >"$dir/peers.env" <<ENV
KM_PEER_AGENT_URL=https://localhost:$agent_port
KM_PEER_AGENT_PLAIN_URL=http://localhost:$plain_port
KM_PEER_ROGUE_URL=https://localhost:$rogue_port
KM_PEER_CLOSED_URL=https://localhost:$closed_port
KM_PEER_PROXY_AUTH_URL=http://127.0.0.1:$auth_port
KM_PEER_PROXY_AUTH_USER=$user
KM_PEER_PROXY_AUTH_PASS=$pass
KM_PEER_PROXY_OPEN_URL=http://127.0.0.1:$open_port
KM_PEER_SCRIPTED_PROXY_URL=http://127.0.0.1:$scripted_port
KM_PEER_RECORD_FILE=$dir/agent-record.jsonl
KM_PEER_PROXY_RECORD_FILE=$dir/proxy-record.jsonl
KM_PEER_CONTROL=$dir/control
KM_PEER_CA_FILE=$dir/ca/ca.pem
ENV
