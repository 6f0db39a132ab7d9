#!/usr/bin/env python3
"""A small scripted HTTP proxy on loopback for the live HTTP tests.

    scripted_proxy.py --record FILE --port-file FILE [--control DIR]

Listens on 127.0.0.1 at a port chosen free at start and writes it as JSON
({"port": N}) to the port file.

A CONNECT is answered with the status that the control file DIR/proxy.json
names ({"connect_status": 407}; 305, 401, 403, 504 alike), or, without one
(or with 0), tunnelled to its target. A request in absolute form
("GET http://host:port/path") is answered with {"plain_status": N} or
forwarded. Only loopback targets (localhost, 127.0.0.0/8, ::1) are reached;
others get 502.

The control file may carry a "generation" (any text): when it changes, the
proxy closes every tunnel opened before and records
    {"kind": "generation", "generation": "..."}
so that a client's kept connections cannot carry the next test past a new
script (live_peers.cpp waits for that record).

Everything seen is recorded as JSON lines in the record file:
    {"kind": "connect", "target": "localhost:443", "headers": [[name, value]...],
     "proxy_authorization": "Basic ..." or null, "answer": 200,
     "upstream_port": N}              the local port of the tunnel's connection
                                      to its target (a request that arrives
                                      from that port came through the tunnel)
    {"kind": "tunnelled", "request_line": "...", "headers": [...],
     "proxy_authorization": ...}     the first request inside a tunnel, when
                                      it is plain HTTP (not TLS)
    {"kind": "plain", "request_line": "...", "headers": [...],
     "proxy_authorization": ..., "answer": N}
    {"kind": "tls_without_tunnel"}   a TLS handshake where a request was due
                                      (after a refused CONNECT); the
                                      connection is closed
"""

import argparse
import json
import os
import select
import socket
import sys
import threading
import time

RECORD_LOCK = threading.Lock()
REASONS = {
    200: "OK", 305: "Use Proxy", 401: "Unauthorized", 403: "Forbidden",
    407: "Proxy Authentication Required", 502: "Bad Gateway", 504: "Gateway Timeout",
}


class Settings:
    record = None
    control = None


def read_control():
    if not Settings.control:
        return {}
    try:
        with open(os.path.join(Settings.control, "proxy.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(entry):
    with RECORD_LOCK:
        entry["time"] = time.time()
        with open(Settings.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def read_head(conn, buffered=b""):
    """Reads up to the end of a request head; returns (head, rest) or (None, data)."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, data
        data += chunk
        if len(data) > 1 << 20:
            return None, data
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def parse_head(head):
    lines = head.split("\r\n")
    headers = []
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers.append([name.strip(), value.strip()])
    return lines[0], headers


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def is_loopback(host):
    host = host.strip("[]").lower()
    return host in ("localhost", "::1") or host.startswith("127.")


def split_host_port(target, default_port):
    if target.startswith("["):
        host, _, rest = target[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = target.rpartition(":") if ":" in target else (target, "", "")
    return host, int(port) if port.isdigit() else default_port


def answer(conn, status, close=False):
    reason = REASONS.get(status, "Scripted")
    extra = 'Proxy-Authenticate: Basic realm="scripted"\r\n' if status == 407 else ""
    conn.sendall(("HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\n%s\r\n"
                  % (status, reason, extra, "Connection: close\r\n" if close else "")).encode("ascii"))


def relay(a, b):
    sockets = [a, b]
    try:
        while True:
            readable, _, _ = select.select(sockets, [], [], 120)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return


TUNNELS_LOCK = threading.Lock()
TUNNELS = []  # open tunnels: (client socket, upstream socket)


def watch_generation():
    seen = read_control().get("generation")
    while True:
        time.sleep(0.05)
        current = read_control().get("generation")
        if current == seen:
            continue
        seen = current
        with TUNNELS_LOCK:
            tunnels = list(TUNNELS)
            TUNNELS.clear()
        for pair in tunnels:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        record({"kind": "generation", "generation": current, "closed": len(tunnels)})


def tunnel(conn, target, rest, entry):
    host, port = split_host_port(target, 443)
    if not is_loopback(host):
        entry["answer"] = 502
        record(entry)
        answer(conn, 502, close=True)
        return
    try:
        upstream = socket.create_connection((host, port), timeout=10)
        upstream.settimeout(None)
    except OSError:
        entry["answer"] = 502
        record(entry)
        answer(conn, 502, close=True)
        return
    entry["upstream_port"] = upstream.getsockname()[1]
    record(entry)
    with TUNNELS_LOCK:
        TUNNELS.append((conn, upstream))
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    with upstream:
        first = rest or conn.recv(65536)
        if first and first[:1] != b"\x16":
            head, more = read_head(conn, first)
            if head is not None:
                line, headers = parse_head(head)
                record({"kind": "tunnelled", "target": target, "request_line": line, "headers": headers,
                        "proxy_authorization": header(headers, "Proxy-Authorization")})
                first = head.encode("latin-1") + b"\r\n\r\n" + more
            else:
                first = more
        if first:
            upstream.sendall(first)
        relay(conn, upstream)


def forward_plain(conn, line, headers, rest):
    method, url, version = (line.split(" ") + ["", "", ""])[:3]
    without_scheme = url.split("://", 1)[1] if "://" in url else url
    authority, _, path = without_scheme.partition("/")
    host, port = split_host_port(authority, 80)
    if not is_loopback(host):
        answer(conn, 502, close=True)
        return
    length = int(header(headers, "Content-Length") or 0)
    body = rest
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    kept = [h for h in headers if h[0].lower() not in ("proxy-authorization", "proxy-connection", "connection")]
    kept.append(["Connection", "close"])
    request = "%s /%s %s\r\n" % (method, path, version) + "".join("%s: %s\r\n" % (k, v) for k, v in kept) + "\r\n"
    try:
        with socket.create_connection((host, port), timeout=30) as upstream:
            upstream.sendall(request.encode("latin-1") + body)
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                conn.sendall(data)
    except OSError:
        answer(conn, 502, close=True)


def handle(conn):
    with conn:
        buffered = b""
        while True:
            # A TLS handshake after a refused CONNECT (Wine starts one
            # regardless) is no request: close, as a proxy would.
            first = buffered or conn.recv(65536)
            if not first:
                return
            if first[:1] == b"\x16":
                record({"kind": "tls_without_tunnel"})
                return
            head, rest = read_head(conn, first)
            if head is None:
                return
            line, headers = parse_head(head)
            parts = line.split(" ")
            control = read_control()
            auth = header(headers, "Proxy-Authorization")
            if parts[0].upper() == "CONNECT" and len(parts) >= 2:
                status = int(control.get("connect_status") or 0)
                entry = {"kind": "connect", "target": parts[1], "headers": headers,
                         "proxy_authorization": auth, "answer": status or 200}
                if status:
                    record(entry)
                    answer(conn, status)
                    buffered = rest
                    continue
                tunnel(conn, parts[1], rest, entry)
                return
            status = int(control.get("plain_status") or 0)
            record({"kind": "plain", "request_line": line, "headers": headers,
                    "proxy_authorization": auth, "answer": status or 0})
            if status:
                length = int(header(headers, "Content-Length") or 0)
                while len(rest) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    rest += chunk
                answer(conn, status)
                buffered = rest[length:]
                continue
            forward_plain(conn, line, headers, rest)
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--control")
    args = parser.parse_args()
    Settings.record = args.record
    Settings.control = args.control
    open(args.record, "a").close()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"port": listener.getsockname()[1]}, f)
    os.replace(tmp, args.port_file)
    threading.Thread(target=watch_generation, daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle_safely, args=(conn,), daemon=True).start()


def handle_safely(conn):
    try:
        handle(conn)
    except Exception as e:  # noqa: BLE001 - a peer must outlive any one connection
        sys.stderr.write("scripted_proxy: %s\n" % e)


if __name__ == "__main__":
    main()
