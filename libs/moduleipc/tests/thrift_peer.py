"""Loopback Thrift peer for the client wrapper tests.

    thrift_peer.py SERVICE PORT LOG [missing]

Serves SERVICE on 127.0.0.1:PORT with the framed transport and the binary
protocol, one connection at a time.  Appends "connect" to LOG for every
accepted connection and "call NAME ARGS" for every call, then prints "ready"
once it listens.  With "missing" every two-way call is answered without a
result.  SERVICE "silent" accepts connections and never answers.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.server import TServer  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

service, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
missing = len(sys.argv) > 4 and sys.argv[4] == "missing"


def log(line):
    with open(log_path, "a") as f:
        f.write(line + "\n")


if service == "silent":
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    os.write(1, b"ready\n")
    held = []
    while True:
        conn, _ = srv.accept()
        log("connect")
        held.append(conn)


def answers():
    from controller import dbmanagerControlInterface
    from m_PSIMux import PSIMuxControlSrv
    from nimrf import nimrfControl
    from nimrf import ttypes as nimrf_t
    from remuxercam import remuxerCamInterface
    from remuxercam import ttypes as cam_t
    from remuxercore import remuxerControlInterface
    from remuxercore import ttypes as core_t
    from remuxerinput import RemuxerInput
    from remuxerinput import ttypes as input_t
    from cm_ci import cm_CIControlSrv
    from cm_ci import ttypes as ci_t
    from sitask import sitaskControlInterface
    from sitask import ttypes as sitask_t

    table = {
        "sitask": (sitaskControlInterface, {
            "getDvbNetworks": lambda: [sitask_t.dvbNetwork(tid=0x40, networkID=12, NITversion=3)],
            "getbSDT": lambda tid, tsid, onid: [bytes([tid & 0xFF, 1]), bytes([tid & 0xFF, 2]), b""],
            "getbNIT": lambda tid, nid: [],
            "getMuxTime": lambda: 1234567890123,
            "dumpSitask": lambda dumpName, muxName: len(dumpName) + len(muxName),
        }),
        "remuxercontrol": (remuxerControlInterface, {
            "setRemuxerConfig": lambda config: True,
            "getStatus": lambda: core_t.remuxerStatus(servicesReady=True, Inputs={}, Outputs={}),
        }),
        "remuxercam": (remuxerCamInterface, {
            "getStatus": lambda: cam_t.CamStatus(camChainStatusMap={}),
            "RequestCAMReset": lambda cID, userRequested: cID == 2 and userRequested,
            "mmiStartSession": lambda cID: cID * 100 + 7,
            "mmiEndSession": lambda cID, sessionHandle: -sessionHandle,
        }),
        "remuxerinput": (RemuxerInput, {
            "sitaskStarted": lambda: 42,
            "getStatus": lambda: input_t.inputStatus(inputServices={}),
            "requestSitaskDump": lambda dumpName, muxName: 5,
        }),
        "nimrf": (nimrfControl, {
            "getScanReport": lambda scanID: nimrf_t.scanReport(scanID=scanID, frequencies={}),
        }),
        "psimux": (PSIMuxControlSrv, {
            "setConfig": lambda config: 0,
            "NewEITpf": lambda eittable: -1,
            "areYouThere": lambda: True,
        }),
        "ci": (cm_CIControlSrv, {
            "getCAMStatus": lambda: ci_t.CiCamTaskStatus(camBitrate=58),
            "getCiHardware": lambda: 2,
            "RequestCAMReset": lambda userRequest: not userRequest,
            "mmiStartSession": lambda: 77,
        }),
        "dbcontrol": (dbmanagerControlInterface, {
            "getRemuxerStatus": lambda: core_t.remuxerStatus(servicesReady=True, Inputs={}, Outputs={}),
        }),
    }
    return table[service]


module, replies = answers()


class Handler:
    def __getattr__(self, name):
        def call(*args):
            log("call %s %s" % (name, " ".join(repr(a) for a in args)))
            if missing:
                return None
            reply = replies.get(name)
            if reply:
                return reply(*args)
            # The PSI mux task answers every call with a result code.
            return 0 if service == "psimux" else None
        return call


class CountingSocket(TSocket.TServerSocket):
    def accept(self):
        client = super().accept()
        log("connect")
        return client


transport = CountingSocket(host="127.0.0.1", port=port)
server = TServer.TSimpleServer(module.Processor(Handler()), transport,
                               TTransport.TFramedTransportFactory(),
                               TBinaryProtocol.TBinaryProtocolFactory())
transport.listen()
transport.listen = lambda: None
os.write(1, b"ready\n")
server.serve()
time.sleep(0)
