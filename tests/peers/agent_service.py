#!/usr/bin/env python3
"""A loopback stand-in of the agent service for the live HTTP tests.

    agent_service.py --cert PEM --key KEY --record FILE --port-file FILE
                     [--control DIR] [--no-plain]

Listens on 127.0.0.1 at ports chosen free at start: HTTPS with the given
certificate and, unless --no-plain, plain HTTP. Writes the ports as JSON
({"https": N, "plain": N}) to the port file once both listen.

Every request is recorded as one JSON line in the record file (method, path,
headers, body, listener, client port) before it is answered.

What it answers is scripted by the path, segment by segment from the start;
the first segment that is not a script ends the script, and the request is
then answered as the last script said (200 "ok" when nothing did):
    /status/<code>      answer with that status
    /slow/<seconds>     wait that long before answering
    /drop               close the connection without an answer
    /reset              reset the connection (RST) without an answer
    /redirect/<n>       302 to the same path with <n-1> (0: go on with the rest)
    /redirect307/<n>    the same with 307 (the body is sent again)
    /echo               answer with the request's body
    /pac                answer with the PAC script DIR/proxy.pac
or by the control file DIR/agent.json, read at every request:
    {"paths": {"/prefix": {"status": 503, "delay": 1.5, "drop": "close"|"reset",
                           "body": "text"}}}
where the longest matching path prefix applies before the path's own script.
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RECORD_LOCK = threading.Lock()
SEQUENCE = [0]


class Settings:
    record = None
    control = None


def read_control():
    if not Settings.control:
        return {}
    path = os.path.join(Settings.control, "agent.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def read_pac():
    if not Settings.control:
        return b""
    try:
        with open(os.path.join(Settings.control, "proxy.pac"), "rb") as f:
            return f.read()
    except OSError:
        return b""


def record(entry):
    with RECORD_LOCK:
        SEQUENCE[0] += 1
        entry["seq"] = SEQUENCE[0]
        entry["time"] = time.time()
        with open(Settings.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()


class Script:
    def __init__(self):
        self.status = 200
        self.delay = 0.0
        self.drop = None
        self.body = None
        self.location = None
        self.echo = False
        self.pac = False


def apply_rule(script, rule):
    if "status" in rule:
        script.status = int(rule["status"])
    if "delay" in rule:
        script.delay += float(rule["delay"])
    if "drop" in rule:
        script.drop = rule["drop"]
    if "body" in rule:
        script.body = str(rule["body"])


def script_for(path, control):
    script = Script()
    paths = control.get("paths") or {}
    best = None
    for prefix in paths:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    if best is not None:
        apply_rule(script, paths[best])

    bare = path.split("?", 1)[0]
    segments = bare.split("/")[1:]
    i = 0
    while i < len(segments):
        seg = segments[i]
        arg = segments[i + 1] if i + 1 < len(segments) else None
        if seg == "status" and arg and arg.isdigit():
            script.status = int(arg)
            i += 2
        elif seg == "slow" and arg is not None:
            try:
                script.delay += float(arg)
            except ValueError:
                break
            i += 2
        elif seg in ("drop", "reset"):
            script.drop = "close" if seg == "drop" else "reset"
            i += 1
        elif seg in ("redirect", "redirect307") and arg and arg.isdigit():
            n = int(arg)
            if n > 0:
                rest = "/".join(segments[:i] + [seg, str(n - 1)] + segments[i + 2:])
                script.status = 307 if seg == "redirect307" else 302
                script.location = "/" + rest
                break
            i += 2
        elif seg == "echo":
            script.echo = True
            i += 1
        elif seg == "pac":
            script.pac = True
            i += 1
        else:
            break
    return script


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AgentStandIn/1"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        sys.stderr.write("agent_service %s: %s\n" % (self.server.listener, format % args))

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, OSError):
            self.close_connection = True

    def finish(self):
        try:
            super().finish()
        except (ConnectionError, ssl.SSLError, OSError, ValueError):
            pass

    def do_any(self):
        # A request target in absolute form ("POST https://host:port/path",
        # as Wine sends it inside a tunnel) is scripted by its path.
        target = self.path
        if target.startswith(("http://", "https://")):
            rest = target.split("://", 1)[1]
            self.path = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self.read_chunked()
        record({
            "listener": self.server.listener,
            "client_port": self.client_address[1],
            "method": self.command,
            "path": self.path,
            "target": target,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "body_length": len(body),
        })

        control = read_control()
        script = script_for(self.path, control)
        if script.delay > 0:
            time.sleep(script.delay)
        if script.drop == "close":
            self.drop_connection(reset=False)
            return
        if script.drop == "reset":
            self.drop_connection(reset=True)
            return

        content_type = "text/plain; charset=utf-8"
        if script.pac:
            payload = read_pac()
            content_type = "application/x-ns-proxy-autoconfig"
        elif script.echo:
            payload = body
        elif script.body is not None:
            payload = script.body.encode("utf-8")
        else:
            payload = ("status %d" % script.status).encode("ascii")
        self.send_response(script.status)
        if script.location:
            self.send_header("Location", script.location)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()

    def read_chunked(self):
        data = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return data
            data += self.rfile.read(size)
            self.rfile.readline()

    def drop_connection(self, reset):
        self.close_connection = True
        conn = self.connection
        try:
            if reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif isinstance(conn, ssl.SSLSocket):
                conn.settimeout(1.0)
                try:
                    conn = conn.unwrap()
                except (ssl.SSLError, OSError):
                    pass
                conn.shutdown(socket.SHUT_RDWR)
            else:
                conn.shutdown(socket.SHUT_RDWR)
            conn.close()
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = do_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, listener, context):
        self.listener = listener
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread.
        if self.context is not None:
            try:
                request.settimeout(30)
                request = self.context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        sys.stderr.write("agent_service %s: connection error from %s: %s\n"
                         % (self.listener, client_address, sys.exc_info()[1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--control")
    parser.add_argument("--no-plain", action="store_true")
    args = parser.parse_args()
    Settings.record = args.record
    Settings.control = args.control
    open(args.record, "a").close()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    servers = [Server("https", context)]
    if not args.no_plain:
        servers.append(Server("plain", None))
    ports = {s.listener: s.server_address[1] for s in servers}
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(ports, f)
    os.replace(tmp, args.port_file)
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
