#!/usr/bin/python3
"""A module's management service as the updater meets it, scripted by a file.

    module_fake.py ADDRESS PORT BEHAVIOUR LOG

Serves ModuleAgentTaskSrv on ADDRESS:PORT (framed transport, binary
protocol), every connection on a thread of its own, and prints "ready" once
it listens.  Every call appends its method name to LOG when it arrives.
BEHAVIOUR is a JSON file read again at every call:

    {"id": {"model": ..., "serialNumber": ..., "hwVersion": ..., "swVersion": ...},
     "boot": 1, "init": 0,
     "calls": {"updateRunBackup": "false", ...},
     "delay": {"updateRunBackup": 2.5, ...}}

An answer is "true" (the default), "false", "fsck" (FsckNeeded), "error"
(an exception the service does not declare) or "hang" (no answer at all);
a delay in seconds comes before it.
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from module import ModuleAgentTaskSrv  # noqa: E402
from module import ttypes  # noqa: E402

address, port, behaviour_path, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
log_lock = threading.Lock()


def behaviour():
    try:
        with open(behaviour_path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def log(name):
    with log_lock, open(log_path, "a") as f:
        f.write(name + "\n")


def answer(name):
    log(name)
    b = behaviour()
    time.sleep(float(b.get("delay", {}).get(name, 0)))
    what = b.get("calls", {}).get(name, "true")
    if what == "hang":
        while True:
            time.sleep(3600)
    if what == "fsck":
        raise ttypes.FsckNeeded()
    if what == "error":
        raise ValueError("scripted failure")
    return what == "true"


class Handler:
    def updateGetStatus(self):
        answer("updateGetStatus")
        b = behaviour()
        return ttypes.ModuleUpdateStatus(
            moduleId=ttypes.ModuleId(lifetimeHours=0, **{k: "" for k in ("model", "serialNumber", "hwVersion",
                                                                           "swVersion")} | b.get("id", {})),
            updateInfo=ttypes.ModuleUpdateInfo(initUpdateState=b.get("init", 0),
                                               initUpdateBootState=b.get("boot", 1), updateState=0))

    def __getattr__(self, name):
        if name.startswith("update"):
            return lambda: answer(name)
        raise AttributeError(name)


processor = ModuleAgentTaskSrv.Processor(Handler())


def serve(client):
    transport = TTransport.TFramedTransport(client)
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    try:
        while True:
            processor.process(protocol, protocol)
    except (TTransport.TTransportException, EOFError, ConnectionError):
        pass
    finally:
        transport.close()


server = TSocket.TServerSocket(host=address, port=port)
server.listen()
os.write(1, b"ready\n")
while True:
    threading.Thread(target=serve, args=(server.accept(),), daemon=True).start()
