#!/usr/bin/python3
"""Stand-in of the local push agent: an HTTP server that records every request
and answers each resource from a script.

Control directory (--control):
  port            the port it listens on, written once it listens
  received.jsonl  one JSON object per request, in arrival order:
                  {"method": ..., "path": ..., "body": ..., "type": Content-Type
                  or ""}, written as soon
                  as the request has been read (before any scripted delay)
  script.json     read on every request: an object keyed by resource, the
                  last segment of the request path ("overview",
                  "configurationChanged", "channelMapping", ...). A value is
                  one reply or a list of replies taken in turn, the last one
                  repeated. A reply is {"code": int, "body": text or JSON
                  value, "delay": seconds, "stream": bytes}, every member
                  optional (200, empty body, no delay). With "stream" the
                  reply has no length: the body, then that many more bytes
                  until the client stops reading. Resources without a script answer 200 with
                  an empty body. Replacing the file restarts the turns.
"""
import argparse
import http.server
import json
import os
import signal
import sys
import threading
import time


class Agent:
    def __init__(self, control):
        self.control = control
        self.lock = threading.Lock()
        self.script_text = None
        self.turns = {}

    def record(self, method, path, body, ctype, **more):
        entry = {"method": method, "path": path, "body": body, "type": ctype}
        entry.update(more)
        line = json.dumps(entry)
        with self.lock:
            with open(os.path.join(self.control, "received.jsonl"), "a") as out:
                out.write(line + "\n")

    def entry(self, resource):
        """The scripted reply object of resource, its turn taken."""
        path = os.path.join(self.control, "script.json")
        with self.lock:
            try:
                with open(path) as f:
                    text = f.read()
            except FileNotFoundError:
                text = "{}"
            if text != self.script_text:
                self.script_text = text
                self.turns = {}
            try:
                script = json.loads(text) if text.strip() else {}
            except ValueError:
                sys.stderr.write("pushagent: script.json is not JSON\n")
                script = {}
            entry = script.get(resource, {}) if isinstance(script, dict) else {}
            if isinstance(entry, list):
                if not entry:
                    entry = {}
                else:
                    turn = self.turns.get(resource, 0)
                    self.turns[resource] = turn + 1
                    entry = entry[min(turn, len(entry) - 1)]
            if not isinstance(entry, dict):
                sys.stderr.write("pushagent: the reply of %s is not an object\n" % resource)
                entry = {}
        return entry

    def reply(self, resource):
        entry = self.entry(resource)
        code = int(entry.get("code", 200))
        body = entry.get("body", "")
        if not isinstance(body, str):
            body = json.dumps(body)
        return code, body, float(entry.get("delay", 0)), int(entry.get("stream", 0))


def make_handler(agent):
    class Handler(http.server.BaseHTTPRequestHandler):
        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""
            agent.record(self.command, self.path, body, self.headers.get("Content-Type") or "")
            resource = self.path.split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]
            code, text, delay, stream = agent.reply(resource)
            if delay > 0:
                time.sleep(delay)
            data = text.encode("utf-8")
            try:
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                if stream > 0:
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
                pass  # the client gave up waiting

        do_GET = do_PUT = do_POST = do_DELETE = handle_any

        def log_message(self, fmt, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control", required=True, help="control directory")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=15002, help="0: an ephemeral port")
    args = parser.parse_args()
    os.makedirs(args.control, exist_ok=True)
    agent = Agent(args.control)
    server = http.server.ThreadingHTTPServer((args.address, args.port), make_handler(agent))
    server.daemon_threads = True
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
