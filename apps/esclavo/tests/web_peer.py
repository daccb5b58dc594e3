#!/usr/bin/python3
"""The controller's web-status call and the database manager's status
notifications, played against a running slave agent.

    web_peer.py call FLAG
        One Generate_JSON_WEB(FLAG) with Python's xmlrpc.client; prints one
        JSON line {"code": ..., "form": true when the text is exactly what
        a json11-style writer gives for the parsed document, "text": ...}
        or {"fault": code, "text": ...}.
    web_peer.py push SERVICES
        One newRemuxerStatusForController on port 8001 (python3-thrift,
        framed transport, binary protocol): input 1 with SERVICES services of
        a video and an audio stream each, output 257 taking every service with
        only the audio stream listed.  Prints "pushed".
    web_peer.py config
        A new configuration for the stand-in remultiplexer (setRemuxerConfig
        on 9280), after which it reports its status again.  Prints the reply.
    web_peer.py storm CALLS PERIOD_MS
        Pushes statuses every PERIOD_MS on a thread while making CALLS
        Generate_JSON_WEB(1) calls; prints {"calls": n, "whole": documents
        that parsed with the 21 keys, "faults": n}.
"""
import json
import os
import sys
import threading
import time
import xmlrpc.client

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from controller import dbmanagerEsclavoNotify  # noqa: E402
from remuxercore import remuxerControlInterface  # noqa: E402
from remuxercore import ttypes as core_t  # noqa: E402
from remuxerinput import ttypes as input_t  # noqa: E402
from remuxeroutput import ttypes as output_t  # noqa: E402

URL = "http://127.0.0.1:8087/RPC2"


def json11(value):
    """The text json11 writes for a parsed value."""
    return json.dumps(value, sort_keys=True, separators=(", ", ": "), ensure_ascii=False)


def call(flag):
    proxy = xmlrpc.client.ServerProxy(URL, allow_none=True)
    try:
        reply = proxy.Generate_JSON_WEB(flag)
    except xmlrpc.client.Fault as fault:
        return {"fault": fault.faultCode, "text": fault.faultString}
    if len(reply) < 2:
        return {"code": reply[0]}
    text = reply[1]
    return {"code": reply[0], "form": json11(json.loads(text)) == text, "text": text}


def status(services, generation):
    inp = input_t.inputStatus(inputServices={}, EMMs={})
    out = output_t.outputStatus(outputServices={})
    for n in range(1, services + 1):
        sid = 10 + n
        video = input_t.inputStreamStatus(Streamtype=2, streamIdentifier=-1, languages=set(),
                                          subjectToCA=False, streamECMs={})
        audio = input_t.inputStreamStatus(Streamtype=3, streamIdentifier=n, languages={"spa", "eng"},
                                          subjectToCA=True, streamECMs={})
        inp.inputServices[sid] = input_t.inputServiceStatus(
            name="Service %d" % sid, provider="Peer", inputStreams={0x100 + 2 * n: video, 0x101 + 2 * n: audio},
            progECMs={})
        listed = output_t.outputStreamStatus(outputPID=0x200 + n + generation % 16, blockStatus=0,
                                             decryptStatus=1, encryptStatus=0)
        out.outputServices[300 + n] = output_t.outputServiceStatus(
            sid=300 + n, globalId=n, inputSID=sid, inputID=1, descramblingError=n % 2 == 1,
            outputStreams={0x101 + 2 * n: listed})
    return core_t.remuxerStatus(servicesReady=True, Inputs={1: inp}, Outputs={257: out})


def loopback(port, service):
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(2000)
    transport = TTransport.TFramedTransport(sock)
    client = service.Client(TBinaryProtocol.TBinaryProtocol(transport))
    transport.open()
    return transport, client


def push(services, generation=0):
    transport, client = loopback(8001, dbmanagerEsclavoNotify)
    try:
        client.newRemuxerStatusForController(status(services, generation))
    finally:
        transport.close()


def config():
    transport, client = loopback(9280, remuxerControlInterface)
    try:
        return client.setRemuxerConfig(core_t.remuxerConfig())
    finally:
        transport.close()


def storm(calls, period_ms):
    stop = threading.Event()

    def pusher():
        generation = 0
        while not stop.is_set():
            generation += 1
            try:
                push(1 + generation % 4, generation)
            except Exception:  # the agent busy: the next one goes
                pass
            time.sleep(period_ms / 1000.0)

    thread = threading.Thread(target=pusher)
    thread.start()
    whole = faults = 0
    try:
        for _ in range(calls):
            r = call(1)
            if "fault" in r:
                faults += 1
            elif r["code"] == 0 and len(json.loads(r["text"])) == 21:
                whole += 1
    finally:
        stop.set()
        thread.join()
    return {"calls": calls, "whole": whole, "faults": faults}


def main():
    mode = sys.argv[1]
    if mode == "call":
        print(json.dumps(call(int(sys.argv[2]))), flush=True)
    elif mode == "push":
        push(int(sys.argv[2]))
        print("pushed", flush=True)
    elif mode == "config":
        print(json.dumps(config()), flush=True)
    elif mode == "storm":
        print(json.dumps(storm(int(sys.argv[2]), int(sys.argv[3]))), flush=True)


if __name__ == "__main__":
    main()
