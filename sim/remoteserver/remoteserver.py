#!/usr/bin/python3
"""Stand-in of the remote-management server: an HTTPS server that requires a
client certificate of its CA and basic authentication, records every request
and answers each resource from a script.

Control directory (--control), as the push-agent stand-in's:
  port            the port it listens on, written once it listens
  received.jsonl  one JSON object per request that passed the TLS handshake,
                  in arrival order: {"method", "path", "body", "type":
                  Content-Type or "", "headers": {name: value}, "subject":
                  the client certificate's subject ("CN=..., O=..."),
                  "authorized": whether the basic credentials were right},
                  written before any scripted delay
  script.json     read on every request: an object keyed by resource, the
                  last segment of the request path without its query
                  ("status", "commandResult", "fw.bin"...). A value is one
                  reply or a list of replies taken in turn, the last one
                  repeated. A reply is {"code": int, "body": text, "delay":
                  seconds, "stream": bytes, "location": URL, "file": path},
                  every member optional (200, empty body). "location" adds
                  that Location header; "file" serves the file's bytes (a
                  path relative to the control directory, or absolute) in
                  place of the body. Resources without a script answer 200
                  with an empty body.
A request without the right credentials is answered 401 whatever the script
says.
"""
import argparse
import base64
import http.server
import os
import shutil
import signal
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pushagent"))
from pushagent import Agent  # noqa: E402  (the push-agent stand-in's recorder and script)

# How long a client may take over one request before the connection goes.
MESSAGE_DEADLINE = 30
# Largest request body read.
BODY_LIMIT = 16 * 1024 * 1024


def subject_text(cert):
    parts = []
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            short = {"commonName": "CN", "organizationName": "O", "countryName": "C"}.get(key, key)
            parts.append("%s=%s" % (short, value))
    return ", ".join(parts)


def make_handler(agent, credentials):
    expected = "Basic " + base64.b64encode(credentials.encode("utf-8")).decode("ascii")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = MESSAGE_DEADLINE

        def handle(self):
            # Headers and body leave as separate writes: without this each
            # reply waits for the client's delayed acknowledgement.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                return  # no or an untrusted client certificate
            super().handle()

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length > BODY_LIMIT:
                self.send_error(413)
                return
            body = self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""
            authorized = self.headers.get("Authorization") == expected
            agent.record(self.command, self.path, body, self.headers.get("Content-Type") or "",
                         headers=dict(self.headers.items()),
                         subject=subject_text(self.connection.getpeercert()),
                         authorized=authorized)
            resource = self.path.split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]
            entry = agent.entry(resource)
            if not authorized:
                self.answer(401, b"Unauthorized", {"WWW-Authenticate": 'Basic realm="remote"'})
                return
            delay = float(entry.get("delay", 0))
            if delay > 0:
                time.sleep(delay)
            extra = {}
            if "location" in entry:
                extra["Location"] = entry["location"]
            code = int(entry.get("code", 200))
            if "file" in entry:
                self.answer_file(code, os.path.join(agent.control, entry["file"]), extra)
                return
            body = entry.get("body", "")
            self.answer(code, body.encode("utf-8"), extra, int(entry.get("stream", 0)))

        def answer(self, code, data, extra, stream=0):
            try:
                self.send_response(code)
                self.send_header("Content-Type", "application/xml")
                for name, value in extra.items():
                    self.send_header(name, value)
                if stream > 0:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                else:
                    self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                while stream > 0:
                    chunk = min(stream, 65536)
                    self.wfile.write(b"x" * chunk)
                    stream -= chunk
            except OSError:
                self.close_connection = True  # the client gave up

        def answer_file(self, code, path, extra):
            try:
                with open(path, "rb") as f:
                    size = os.fstat(f.fileno()).st_size
                    self.send_response(code)
                    self.send_header("Content-Type", "application/octet-stream")
                    for name, value in extra.items():
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(size))
                    self.end_headers()
                    shutil.copyfileobj(f, self.wfile, 1 << 20)
            except OSError:
                self.close_connection = True

        do_GET = do_PUT = do_POST = do_DELETE = handle_any

        def log_message(self, fmt, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control", required=True, help="control directory")
    parser.add_argument("--cert", required=True, help="the server's certificate (PEM)")
    parser.add_argument("--key", required=True, help="the server's key (PEM)")
    parser.add_argument("--client-ca", required=True, help="CA that client certificates must chain to")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0: an ephemeral port")
    args = parser.parse_args()
    os.makedirs(args.control, exist_ok=True)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(cafile=args.client_ca)
    context.verify_mode = ssl.CERT_REQUIRED

    agent = Agent(args.control)
    server = http.server.ThreadingHTTPServer((args.address, args.port),
                                             make_handler(agent, args.user + ":" + args.password))
    server.daemon_threads = True
    # The handshake runs in the request's own thread, under its deadline.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    port_file = os.path.join(args.control, "port")
    with open(port_file + ".tmp", "w") as out:
        out.write("%d\n" % server.server_address[1])
    os.replace(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
