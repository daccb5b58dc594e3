#!/usr/bin/python3
"""The master's end of the management service, one call per run.

    mat_client.py HOST PORT METHOD [ARGUMENT] [--out FILE] [--bind ADDRESS]

Prints the result as JSON (a struct as an object of its fields); a binary
result is written to FILE and its length printed.  Exit 0 on a reply, 2 when
the call got no reply (refused, closed, timed out), 3 with "EXC <name>
<text>" for an exception in the reply.
"""
import argparse
import json
import os
import socket
import sys

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from thrift.Thrift import TApplicationException  # noqa: E402
from module import ModuleAgentTaskSrv  # noqa: E402


def plain(value):
    if hasattr(value, "thrift_spec"):
        return {k: plain(v) for k, v in vars(value).items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


class BoundSocket(TSocket.TSocket):
    """A client socket leaving from a given local address."""

    def __init__(self, host, port, bind):
        super().__init__(host, port)
        self._bind = bind

    def open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(self._timeout)
        s.bind((self._bind, 0))
        s.connect((self.host, self.port))
        self.handle = s


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("method")
    p.add_argument("argument", nargs="?")
    p.add_argument("--out")
    p.add_argument("--bind")
    p.add_argument("--timeout", type=float, default=120.0)
    a = p.parse_args()
    sock = BoundSocket(a.host, a.port, a.bind) if a.bind else TSocket.TSocket(a.host, a.port)
    sock.setTimeout(a.timeout * 1000)
    transport = TTransport.TFramedTransport(sock)
    client = ModuleAgentTaskSrv.Client(TBinaryProtocol.TBinaryProtocol(transport))
    try:
        transport.open()
        args = [int(a.argument)] if a.argument is not None else []
        result = getattr(client, a.method)(*args)
    except TApplicationException as e:
        print("EXC TApplicationException %d %s" % (e.type, e.message))
        return 3
    except (TTransport.TTransportException, OSError, EOFError) as e:
        print("NOREPLY %s" % e)
        return 2
    except Exception as e:  # a declared exception of the service
        print("EXC %s %s" % (type(e).__name__, e))
        return 3
    if isinstance(result, bytes):
        with open(a.out, "wb") as f:
            f.write(result)
        print(len(result))
    else:
        print(json.dumps(plain(result), sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
