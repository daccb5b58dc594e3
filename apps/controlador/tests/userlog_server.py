#!/usr/bin/python3
"""A stand-in for the master's user-log service, for tests of what the
controller reports.

    userlog_server.py --events FILE [--host 127.0.0.1] [--port 11000]

Serves the user-log send service (framed transport, binary protocol) and
appends one JSON object per event received to FILE:

    {"id": 600, "name": "LOG_HEADEND_NIT_UPDATED", "timestamp": ...,
     "slot": "HEADEND", "parameters": {"versionNumber": "3"}}

and answers USER_LOG_STATUS_OK.  Prints "ready" on standard output once it
listens.  Needs the generated Python bindings in HEADEND_PY_BINDINGS.
"""
import argparse
import json
import os
import sys
import threading

sys.path.insert(0, os.environ.get("HEADEND_PY_BINDINGS", ""))

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.server import TServer  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from userlogs import UserLogSendSrv  # noqa: E402
from userlogs.ttypes import UserLogID, UserLogStatus  # noqa: E402


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def setUserLog(self, event):
        parameters = {}
        if event.userLogParameters is not None and event.userLogParameters.parameters:
            parameters = dict(event.userLogParameters.parameters)
        record = {
            "id": event.userLogID,
            "name": UserLogID._VALUES_TO_NAMES.get(event.userLogID, ""),
            "timestamp": event.timestamp,
            "slot": event.slot,
            "parameters": parameters,
        }
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(record, sort_keys=True) + "\n")
        return UserLogStatus.USER_LOG_STATUS_OK


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=11000)
    args = parser.parse_args()

    socket = TSocket.TServerSocket(host=args.host, port=args.port)
    server = TServer.TThreadedServer(
        UserLogSendSrv.Processor(Recorder(args.events)), socket,
        TTransport.TFramedTransportFactory(), TBinaryProtocol.TBinaryProtocolFactory(),
        daemon=True)
    socket.listen()
    socket.listen = lambda: None  # listening already; the server would listen again
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    server.serve()


if __name__ == "__main__":
    main()
