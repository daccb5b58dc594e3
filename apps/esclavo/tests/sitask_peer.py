#!/usr/bin/python3
"""Asks an input's PSI/SI task for its stream time with python3-thrift.

    sitask_peer.py PORT

Prints the answer of getMuxTime on 127.0.0.1:PORT (framed transport, binary
protocol).
"""
import os
import sys

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from sitask import sitaskControlInterface  # noqa: E402

sock = TSocket.TSocket("127.0.0.1", int(sys.argv[1]))
sock.setTimeout(2000)
transport = TTransport.TFramedTransport(sock)
client = sitaskControlInterface.Client(TBinaryProtocol.TBinaryProtocol(transport))
transport.open()
print(client.getMuxTime())
transport.close()
