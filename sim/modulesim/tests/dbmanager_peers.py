"""The two loopback peers the database manager's output role calls for RF
output 1 and input 1, for its tests:

    dbmanager_peers.py CONTROL

  - the PSI/SI input task of input 1 (sitask control service on
    127.0.0.1:9200): gettPMT(sid) answers a PMT of that program with one
    video stream;
  - the PSI multiplexer of output 1 (control service on 127.0.0.1:9700):
    every setConfig is appended to CONTROL/configs.jsonl as one line
    {"tsid": ..., "services": [program numbers in order]} and answered 0.

Framed transport, binary protocol.  Writes CONTROL/port once both listen;
runs until SIGTERM.
"""
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from dvb_tables import ttypes as dt  # noqa: E402
from m_PSIMux import PSIMuxControlSrv  # noqa: E402
from sitask import sitaskControlInterface  # noqa: E402

control = sys.argv[1]
record = os.path.join(control, "configs.jsonl")


class Sitask:
    def gettPMT(self, sid):
        return dt.PMT(programNumber=sid, version=0, currentNext=True, pcrPid=0x100, descriptors=[],
                      es=[dt.PMTES(type=2, pid=0x100, descriptors=[])])


class PSIMux:
    def setConfig(self, config):
        services = [p.programNumber for pmts in config.pmts.values() for p in pmts]
        with open(record, "a") as f:
            f.write(json.dumps({"tsid": config.tsid, "services": services}) + "\n")
        return 0


def listening(port):
    sock = TSocket.TServerSocket(host="127.0.0.1", port=port)
    sock.listen()
    return sock


def serve(sock, processor):
    """One connection at a time, each until its peer closes it."""
    while True:
        transport = TTransport.TFramedTransport(sock.accept())
        protocol = TBinaryProtocol.TBinaryProtocol(transport)
        try:
            while True:
                processor.process(protocol, protocol)
        except TTransport.TTransportException:
            pass
        transport.close()


signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
for port, processor in ((9200, sitaskControlInterface.Processor(Sitask())),
                        (9700, PSIMuxControlSrv.Processor(PSIMux()))):
    threading.Thread(target=serve, args=(listening(port), processor), daemon=True).start()
with open(os.path.join(control, "port.tmp"), "w") as f:
    f.write("9700\n")
os.rename(os.path.join(control, "port.tmp"), os.path.join(control, "port"))
signal.pause()
