#!/usr/bin/python3
"""Stand-in for the cloud and the on-premises management server: HTTPS with the certificate and
key it is given, scripted replies, every request recorded.

Answers come from <state>/replies.json (read again for every request; the rule format of
agent_core_service.py, plus "interim": true to send "100 Continue" first); without a matching
rule the reply is 200 with the body "{}". Requests are appended to <state>/requests.log as JSON
lines. Writes the port to <state>/port once it listens.

Usage: https_server.py <cert.pem> <key.pem> <state> [port]
"""

import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

CERT, KEY, STATE = sys.argv[1], sys.argv[2], sys.argv[3]
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0
LOCK = threading.Lock()
COUNTERS = {}
STAMP = {"mtime": None}


def scripted(method, path):
    with LOCK:
        try:
            name = os.path.join(STATE, "replies.json")
            mtime = os.stat(name).st_mtime_ns
            with open(name) as f:
                rules = json.load(f).get("rules", [])
        except (OSError, ValueError):
            return None
        if mtime != STAMP["mtime"]:
            STAMP["mtime"] = mtime
            COUNTERS.clear()
        for index, rule in enumerate(rules):
            if rule.get("method", method) != method:
                continue
            want = rule.get("path", "*")
            if want != "*" and want != path and not (want.endswith("*") and path.startswith(want[:-1])):
                continue
            used = COUNTERS.get(index, 0)
            if "times" in rule and used >= rule["times"]:
                continue
            COUNTERS[index] = used + 1
            return rule
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Each reply leaves in one write when the handler ends, without waiting for Nagle: headers
    # and body in two small writes would wait for the client's delayed acknowledgement.
    wbufsize = 1 << 16
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        rule = scripted(self.command, self.path) or {}
        if rule.get("interim"):
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.flush()
        body = self.rfile.read(length) if length else b""
        with LOCK:
            with open(os.path.join(STATE, "requests.log"), "a") as log:
                log.write(json.dumps({"via": "tls", "connection": 0, "method": self.command,
                                      "path": self.path, "time": time.time(),
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body": body.decode("latin-1")}) + "\n")
        time.sleep(rule.get("delay", 0))
        data = rule.get("body", "{}").encode()
        self.send_response(rule.get("status", 200))
        self.send_header("Content-Type", rule.get("content_type", "application/json"))
        for name, value in rule.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hung up early is part of the tests
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", PORT), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(STATE, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(STATE, "port.tmp"), os.path.join(STATE, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
