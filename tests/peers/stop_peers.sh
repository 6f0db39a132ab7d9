#!/usr/bin/env bash
# Stops the peers that tests/peers/start_peers.sh DIR started (by the process
# ids it wrote to DIR/pids).
dir=${1:?usage: stop_peers.sh DIR}
[ -f "$dir/pids" ] || exit 0
while read -r pid name; do
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
done <"$dir/pids"
sleep 0.2
while read -r pid name; do
  kill -KILL -- "-$pid" 2>/dev/null
done <"$dir/pids"
: >"$dir/pids"
