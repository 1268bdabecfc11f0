#!/usr/bin/python3
"""Stand-in for the local agent-core service.

Listens on the unix socket <home>/var/run/vantel/vantel.sock and on 127.0.0.1 (an ephemeral
port), and names the TCP address as "location" in its status reply. Answers come from
<state>/replies.json when a rule matches (read again for every request), else from a small
model of the service: OAuth clients, tokens, key set, environment. Every request is appended
to <state>/requests.log as one JSON line. When listening, writes the port to <state>/port.

replies.json: {"rules": [{"method": "GET", "path": "/x", "status": 200, "body": "...",
  "headers": {"Name": "value"} or [["Name", "value"], ...], "times": 1, "delay": 0.5}]}  (path "*" matches any path;
  "times" limits how often a rule answers; "delay" holds the reply back; "stop": true ends the
  service at once, the request unanswered, as a service that is stopped)

Usage: agent_core_service.py <home> <state>
"""

import base64
import http.server
import itertools
import json
import os
import socketserver
import sys
import threading
import time
import urllib.parse

HOME, STATE = sys.argv[1], sys.argv[2]
SOCKET = os.path.join(HOME, "var/run/vantel/vantel.sock")
LOCK = threading.Lock()
CONNECTIONS = itertools.count(1)
COUNTERS = {}
CLIENTS = {}
ISSUED = itertools.count(1)
LOCATION = {"url": ""}
RULES_STAMP = {"mtime": None}


def record(entry):
    with LOCK:
        with open(os.path.join(STATE, "requests.log"), "a") as log:
            log.write(json.dumps(entry) + "\n")


def load_rules():
    path = os.path.join(STATE, "replies.json")
    try:
        # Each script is a new file (renamed into place): two written within one tick of the
        # file clock share a time but not an inode.
        status = os.stat(path)
        stamp = (status.st_ino, status.st_mtime_ns)
        with open(path) as f:
            rules = json.load(f).get("rules", [])
    except (OSError, ValueError):
        return []
    if stamp != RULES_STAMP["mtime"]:
        RULES_STAMP["mtime"] = stamp
        COUNTERS.clear()
    return rules


def scripted(method, path):
    with LOCK:
        for index, rule in enumerate(load_rules()):
            if rule.get("method", method) != method:
                continue
            if rule.get("path", "*") not in ("*", path):
                continue
            used = COUNTERS.get(index, 0)
            if "times" in rule and used >= rule["times"]:
                continue
            COUNTERS[index] = used + 1
            return rule
    return None


def verify_assertion(assertion):
    """Checks "pki.<b64 text>.<b64 signature>" against <state>/tmp/shared.pub."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    try:
        text, signature = assertion.split(".")
        with open(os.path.join(STATE, "tmp", "shared.pub"), "rb") as f:
            key = serialization.load_pem_public_key(f.read())
        key.verify(base64.b64decode(signature), base64.b64decode(text), padding.PKCS1v15(),
                   hashes.SHA256())
        return True
    except Exception:  # any failure is a refused assertion
        return False


def model(handler, method, path, body, via):
    headers = handler.headers
    if method == "GET" and path == "/api/agent/v1/status":
        return 200, {"location": LOCATION["url"], "upstream": {"online": True, "connected": True}}
    if method == "POST" and path == "/idp/clients":
        auth = headers.get("Authorization", "")
        if auth.startswith("Bearer pki."):
            if not verify_assertion(auth[len("Bearer pki."):]):
                return 401, {"domain": "ACCESS", "code": "BAD_ASSERTION"}
        with LOCK:
            n = len(CLIENTS) + 1
            CLIENTS["client-%d" % n] = "secret-%d" % n
            with open(os.path.join(STATE, "clients.json"), "w") as f:
                json.dump(CLIENTS, f)
        return 200, {"client_id": "client-%d" % n, "client_secret": "secret-%d" % n}
    if method == "POST" and path == "/idp/token":
        form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
        grant = form.get("grant_type", [""])[0]
        if grant == "client_credentials":
            cid = form.get("client_id", [""])[0]
            if CLIENTS.get(cid) != form.get("client_secret", [None])[0]:
                return 401, {"domain": "ACCESS", "code": "INVALID_CLIENT"}
            return 200, {"access_token": "access-token-%d" % next(ISSUED), "token_type": "bearer"}
        return 200, {"access_token": "global-token-%d" % next(ISSUED), "token_type": "bearer"}
    if method == "GET" and path == "/api/agent/v1/id":
        return 200, {"id": "agent-id-1"}
    if method == "GET" and path == "/idp/keys":
        try:
            with open(os.path.join(STATE, "keys.json")) as f:
                return 200, f.read()  # served as written, JSON or not
        except OSError:
            return 200, {"keys": []}
    if method == "GET" and path.startswith("/api/agent/v1/env"):
        return 200, {"tempDirectory": os.path.join(STATE, "tmp"),
                     "proxy": {"http": "", "https": "", "noProxy": ""}}
    return 404, {"domain": "AGENT_CORE", "code": "NOT_FOUND"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Each reply leaves in one write when the handler ends, without waiting for Nagle: headers
    # and body in two small writes would wait for the client's delayed acknowledgement.
    wbufsize = 1 << 16
    disable_nagle_algorithm = True
    via = "tcp"

    def setup(self):
        super().setup()
        self.connection_id = next(CONNECTIONS)

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        method, path = self.command, self.path
        record({"via": self.via, "connection": self.connection_id, "method": method,
                "path": path, "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"), "time": time.time()})
        rule = scripted(method, path)
        extra = {}
        if rule is not None and rule.get("stop"):
            record({"stopped": path, "time": time.time()})
            try:
                os.unlink(SOCKET)
            except OSError:
                pass
            os._exit(0)
        if rule is not None:
            time.sleep(rule.get("delay", 0))
            status = rule.get("status", 200)
            text = rule.get("body", "")
            extra = rule.get("headers", {})
            content_type = rule.get("content_type", "application/json")
        else:
            status, obj = model(self, method, path, body, self.via)
            text = obj if isinstance(obj, str) else json.dumps(obj)
            content_type = "application/json"
        data = text.encode()
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        # "headers" is an object, or a list of [name, value] pairs where a name may repeat.
        for name, value in (extra.items() if isinstance(extra, dict) else extra):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if method != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


class UnixHandler(Handler):
    via = "unix"
    disable_nagle_algorithm = False  # a TCP option

    def address_string(self):
        return "unix"


class TcpServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hung up early is part of the tests
    allow_reuse_address = True


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hung up early is part of the tests


def main():
    # The clients handed out survive a restart, as the service keeps them.
    try:
        with open(os.path.join(STATE, "clients.json")) as f:
            CLIENTS.update(json.load(f))
    except (OSError, ValueError):
        pass
    os.makedirs(os.path.dirname(SOCKET), exist_ok=True)
    if os.path.exists(SOCKET):
        os.unlink(SOCKET)
    tcp = TcpServer(("127.0.0.1", 0), Handler)
    LOCATION["url"] = "http://127.0.0.1:%d" % tcp.server_address[1]
    unix = UnixServer(SOCKET, UnixHandler)
    threading.Thread(target=unix.serve_forever, daemon=True).start()
    with open(os.path.join(STATE, "port.tmp"), "w") as f:
        f.write(str(tcp.server_address[1]))
    os.rename(os.path.join(STATE, "port.tmp"), os.path.join(STATE, "port"))
    tcp.serve_forever()


if __name__ == "__main__":
    main()
