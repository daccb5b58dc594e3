#!/usr/bin/python3
"""The PSI/SI input task seen with python3-thrift: its control service, and the tables it pushed as modulesim's
remultiplexer-input journal holds them.

    sitask_peer.py restart PORT [STANDARD]   sitaskRestart on 127.0.0.1:PORT
    sitask_peer.py stop PORT                 sitaskStop
    sitask_peer.py key PORT KEY              setSitaskDecryptionKey
    sitask_peer.py journal FILE              one summary line per table call of the journal
    sitask_peer.py ask PORT                  the calls of the JSON list on standard input, [["getbNIT", 64, 1],
                                             ...], one answer line each: raw sections as a JSON list of hex
                                             strings, a table as the hex of its binary encoding, the network,
                                             mux and bouquet lists as JSON lists of their fields, numbers as
                                             they are, an exception as "error: TEXT"

Summary lines: "INPUT PAT tsid=T version=V programs=N:PID,...", "INPUT PMT program=N version=V pcr=P
descriptors=D,... es=TYPE:PID[D,...];...", "INPUT CAT version=V descriptors=D,...", each descriptor D as
"TAG:0B 00 ..."; the other calls as they stand.
"""
import json
import os
import sys

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.protocol import TBinaryProtocol, TJSONProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from sitask import sitaskControlInterface  # noqa: E402
from dvb_tables import ttypes  # noqa: E402


def control(port):
    sock = TSocket.TSocket("127.0.0.1", int(port))
    sock.setTimeout(2000)
    transport = TTransport.TFramedTransport(sock)
    transport.open()
    return transport, sitaskControlInterface.Client(TBinaryProtocol.TBinaryProtocol(transport))


def decode(kind, text):
    table = kind()
    table.read(TJSONProtocol.TJSONProtocol(TTransport.TMemoryBuffer(text.encode())))
    return table


def tags(descriptors):
    return ",".join("%d:%s" % (d.tag, " ".join("%02X" % b for b in bytes(d.data))) for d in descriptors or [])


def summary(line):
    words = line.split(" ", 2)
    if len(words) < 3 or not words[1].startswith("new"):
        return line
    source, method, text = words
    if method == "newPAT":
        pat = decode(ttypes.PAT, text)
        programs = ",".join("%d:%d" % (p.number, p.pid) for p in pat.programs or [])
        return "%s PAT tsid=%d version=%d programs=%s" % (source, pat.tsid, pat.version, programs)
    if method == "newPMT":
        pmt = decode(ttypes.PMT, text)
        es = ";".join("%d:%d[%s]" % (e.type, e.pid, tags(e.descriptors)) for e in pmt.es or [])
        return "%s PMT program=%d version=%d pcr=%d descriptors=%s es=%s" % (
            source, pmt.programNumber, pmt.version, pmt.pcrPid, tags(pmt.descriptors), es)
    if method == "newCAT":
        cat = decode(ttypes.CAT, text)
        return "%s CAT version=%d descriptors=%s" % (source, cat.version, tags(cat.descriptors))
    return "%s %s" % (source, method)


def encoded(value):
    buffer = TTransport.TMemoryBuffer()
    value.write(TBinaryProtocol.TBinaryProtocol(buffer))
    return buffer.getvalue().hex()


def answer(value):
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, list):
        items = []
        for item in value:
            if isinstance(item, (bytes, str)):
                items.append((item if isinstance(item, bytes) else item.encode("latin-1")).hex())
            else:
                items.append([getattr(item, spec[2]) for spec in item.thrift_spec[1:]])
        return json.dumps(items)
    return encoded(value)


def ask(client, calls):
    for call in calls:
        try:
            print(answer(getattr(client, call[0])(*call[1:])))
        except Exception as e:  # noqa: BLE001 - the answer line names it
            print("error: %s" % e)


def main():
    command = sys.argv[1]
    if command == "journal":
        with open(sys.argv[2]) as journal:
            for line in journal:
                print(summary(line.rstrip("\n")))
        return
    transport, client = control(sys.argv[2])
    if command == "restart":
        client.sitaskRestart(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    elif command == "stop":
        client.sitaskStop()
    elif command == "key":
        client.setSitaskDecryptionKey(sys.argv[3])
    elif command == "ask":
        ask(client, json.load(sys.stdin))
    transport.close()


main()
