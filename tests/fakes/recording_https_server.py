#!/usr/bin/python3
"""Stand-in for the cloud's HTTPS endpoints in tests: an HTTP/1.1 keep-alive server on one
loopback address that records every request and answers from a script the test writes.

  recording_https_server.py --bind ADDR [--port N] --port-file FILE --log FILE [--script FILE]
                            [--cert F --key F]

Without --cert it speaks plain HTTP; without --port it takes a free port. Once listening it writes its port to the port file.
The log gets one JSON line per accepted connection ({"event": "connect", "conn": n}) and per
request ({"event": "request", "conn", "method", "target", "path", "query", "headers": [[name,
value]...], "body": base64, "form": [...] for multipart bodies}).

The script (read again for every request) is a JSON object from path to reply: {"status",
"reason" (the status line's reason phrase, when not the standard one), "headers": [[name, value]...], "body" (text), "body_size" (that many "x" bytes), "endless"
(true: a body without a length that never ends, until the client goes), "stall" (seconds to
wait before answering)}, or a list of such replies given to the requests of that key
in turn (the last one repeats), for servers whose answers change, such as a token endpoint
polled until approval. A key ending in "*" matches paths with that prefix. Built in:
"/loop/<n>" redirects to "/loop/<n+1>" forever. Anything else gets 200 "ok". Request records
carry "time", the arrival in seconds since the epoch, so tests can measure waits between polls.
"""

import argparse
import base64
import email.parser
import email.policy
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

LOCK = threading.Lock()
CONNECTIONS = [0]
# Requests seen per script key, for replies given in turn; a new script starts them again.
TURNS = {}
LAST_SCRIPT = [None]


def log(args, record):
    with LOCK:
        with open(args.log, "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")


def load_script(args):
    if not args.script or not os.path.exists(args.script):
        return {}
    with open(args.script, encoding="utf-8") as f:
        text = f.read()
    with LOCK:
        if text != LAST_SCRIPT[0]:
            LAST_SCRIPT[0] = text
            TURNS.clear()
    return json.loads(text) if text.strip() else {}


def in_turn(key, reply):
    if not isinstance(reply, list):
        return reply
    with LOCK:
        turn = TURNS.get(key, 0)
        TURNS[key] = turn + 1
    return reply[min(turn, len(reply) - 1)] if reply else {}


def find_reply(script, path):
    if path in script:
        return in_turn(path, script[path])
    for key, reply in script.items():
        if key.endswith("*") and path.startswith(key[:-1]):
            return in_turn(key, reply)
    if path.startswith("/loop/"):
        try:
            n = int(path[len("/loop/"):])
        except ValueError:
            n = 0
        return {"status": 302, "headers": [["Location", "/loop/%d" % (n + 1)]], "body": ""}
    return {"status": 200, "headers": [["Content-Type", "text/plain"]], "body": "ok"}


def parse_form(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    form = []
    if not message.is_multipart():
        return form
    for part in message.iter_parts():
        form.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get_content_type(),
            "data": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
        })
    return form


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Each reply leaves in one write when the handler ends, without waiting for Nagle: headers
    # and body in two small writes would wait for the client's delayed acknowledgement.
    wbufsize = 1 << 16
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        with LOCK:
            CONNECTIONS[0] += 1
            self.conn_id = CONNECTIONS[0]
        log(self.server.args, {"event": "connect", "conn": self.conn_id})

    def log_message(self, *_):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        args = self.server.args
        body = self.read_body()
        parts = urllib.parse.urlsplit(self.path)
        record = {
            "event": "request", "conn": self.conn_id, "time": time.time(), "method": self.command,
            "target": self.path, "path": parts.path, "query": parts.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
        }
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            record["form"] = parse_form(content_type, body)
        log(args, record)

        reply = find_reply(load_script(args), parts.path)
        if reply.get("stall"):
            time.sleep(float(reply["stall"]))
        if reply.get("endless"):
            self.send_endless(reply)
            return
        if "body_size" in reply:
            payload = b"x" * int(reply["body_size"])
        else:
            payload = reply.get("body", "").encode()
        self.send_response_only(int(reply.get("status", 200)), reply.get("reason"))
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()

    def send_endless(self, reply):
        self.send_response_only(int(reply.get("status", 200)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = b"x" * 65536
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, args):
        self.args = args
        self.context = None
        if args.cert:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(args.cert, args.key)
        super().__init__((args.bind, args.port), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        if self.context is not None:
            # The handshake runs in the handler's thread, so one stalled client blocks nobody.
            sock = self.context.wrap_socket(sock, server_side=True,
                                            do_handshake_on_connect=False)
        return sock, address

    def finish_request(self, request, client_address):
        if self.context is not None:
            try:
                request.settimeout(30)
                request.do_handshake()
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.2")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(args)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
