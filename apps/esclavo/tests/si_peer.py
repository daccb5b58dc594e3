#!/usr/bin/python3
"""The controller's and the module's other ends of the SI table methods, with
Python's XML-RPC client and python3-thrift.

    si_peer.py call URL      < calls.json   one JSON line per reply
    si_peer.py task PORT     < asks.json    one JSON line per answer
    si_peer.py summary ID HEX               the summary blob as a list
    si_peer.py record TYPE   < text         the record read back

call: calls.json is a list of [method, [params...]]; a parameter {"hex": h}
is sent as base64 of those bytes; base64 in a reply prints as {"hex": h}, a
fault as {"fault": code}.

task: asks.json is a list of ["nit", tid, nid], ["sdt", tid, tsid, onid],
["networks"] or ["muxes"] put to the PSI/SI task on 127.0.0.1:PORT; the
sections print as the hex of their concatenation, the lists as
[[tid, nid, version] ...] and [[tid, onid, tsid, version] ...].

summary: a networks (1) or transport streams (2) blob decoded into the same
list form as task prints.

record: the record text of TablasDVBSalida of the type (0 NIT, 1 SDT,
2 sdtOthers_file, 5 ltolist_file) read with TJSONProtocol, printed as the hex
of the same structure under the binary protocol.
"""
import json
import os
import sys
import xmlrpc.client

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.protocol import TBinaryProtocol, TJSONProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402


def plain(value):
    if isinstance(value, xmlrpc.client.Binary):
        return {"hex": value.data.hex()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def param(value):
    if isinstance(value, dict) and "hex" in value:
        return xmlrpc.client.Binary(bytes.fromhex(value["hex"]))
    return value


def call(url):
    proxy = xmlrpc.client.ServerProxy(url, allow_none=True)
    for method, params in json.load(sys.stdin):
        try:
            reply = plain(getattr(proxy, method)(*[param(p) for p in params]))
        except xmlrpc.client.Fault as fault:
            reply = {"fault": fault.faultCode}
        print(json.dumps(reply), flush=True)


def signed(value, bits):
    """The value as the task's signed field of that width takes it."""
    return value - (1 << bits) if value >= 1 << (bits - 1) else value


def task(port):
    from sitask import sitaskControlInterface

    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(2000)
    transport = TTransport.TFramedTransport(sock)
    client = sitaskControlInterface.Client(TBinaryProtocol.TBinaryProtocol(transport))
    transport.open()
    for ask in json.load(sys.stdin):
        if ask[0] == "nit":
            answer = b"".join(client.getbNIT(signed(ask[1], 8), signed(ask[2], 16))).hex()
        elif ask[0] == "sdt":
            answer = b"".join(client.getbSDT(signed(ask[1], 8), signed(ask[2], 16), signed(ask[3], 16))).hex()
        elif ask[0] == "networks":
            answer = [[n.tid, n.networkID, n.NITversion] for n in client.getDvbNetworks()]
        else:
            answer = [[m.tid, m.originalNetworkID, m.transporID, m.SDTversion] for m in client.getDvbMuxes()]
        print(json.dumps(answer), flush=True)
    transport.close()


def summary(kind, blob):
    size = 4 if kind == 1 else 6
    count = int.from_bytes(blob[0:2], "big")
    if len(blob) != 2 + count * size:
        raise SystemExit("summary of %d bytes for %d items" % (len(blob), count))
    items = []
    for at in range(2, len(blob), size):
        b = blob[at:at + size]
        if kind == 1:
            items.append([b[0], int.from_bytes(b[1:3], "big"), b[3]])
        else:
            items.append([b[0], int.from_bytes(b[1:3], "big"), int.from_bytes(b[3:5], "big"), b[5]])
    print(json.dumps(items))


def record(kind, text):
    from dvb_tables.ttypes import NIT, SDT
    from out_tables.ttypes import ltolist_file, sdtOthers_file

    root = {0: NIT, 1: SDT, 2: sdtOthers_file, 5: ltolist_file}[kind]()
    root.read(TJSONProtocol.TJSONProtocol(TTransport.TMemoryBuffer(text)))
    out = TTransport.TMemoryBuffer()
    root.write(TBinaryProtocol.TBinaryProtocol(out))
    print(out.getvalue().hex())


def main():
    mode = sys.argv[1]
    if mode == "call":
        call(sys.argv[2])
    elif mode == "task":
        task(int(sys.argv[2]))
    elif mode == "summary":
        summary(int(sys.argv[2]), bytes.fromhex(sys.argv[3]))
    else:
        record(int(sys.argv[2]), sys.stdin.buffer.read())


if __name__ == "__main__":
    main()
