#!/usr/bin/python3
"""The cloud's firmware server, over HTTP or HTTPS.

    ota_server.py CONTROL FOLDER [CERT KEY]

Serves the files of FOLDER on 127.0.0.1 (a free port, written to
CONTROL/port once it listens), over TLS when CERT and KEY are given.
Beside the files:
    /huge          announces a body of 10^15 bytes, then sends a little
    /held/NAME     sends the first half of NAME, then the rest once the file
                   CONTROL/release exists
    /heldopen/NAME the same without a Content-Length (the body ends when
                   the connection closes)
    /stream/N      N bytes without a Content-Length
"""
import http.server
import os
import ssl
import sys
import time

control, folder = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def held(self, name, length):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        half = len(data) // 2
        self.send_response(200)
        if length:
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data[:half])
        self.wfile.flush()
        while not os.path.exists(os.path.join(control, "release")):
            time.sleep(0.05)
        self.wfile.write(data[half:])
        self.close_connection = True

    def do_GET(self):
        if self.path == "/huge":
            self.send_response(200)
            self.send_header("Content-Length", str(10 ** 15))
            self.end_headers()
            self.wfile.write(b"x" * 1024)
            self.close_connection = True
            return
        if self.path.startswith("/stream/"):
            left = int(self.path[len("/stream/"):])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                while left > 0:
                    n = min(left, 65536)
                    self.wfile.write(b"x" * n)
                    left -= n
            except OSError:
                pass  # the client gave up
            return
        for prefix, length in (("/held/", True), ("/heldopen/", False)):
            if self.path.startswith(prefix):
                self.held(self.path[len(prefix):], length)
                return
        path = os.path.join(folder, self.path.lstrip("/"))
        if "/" in self.path.lstrip("/") or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(control, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(control, "port.tmp"), os.path.join(control, "port"))
server.serve_forever()
