#!/usr/bin/python3
"""Python peer of the interface-definition tests.

Run with /usr/bin/python3 and PYTHONPATH (or HEADEND_PY_BINDINGS) pointing
at the generated Python bindings.  In every expression the generated
packages are reachable by their definition name and resolve to their
ttypes module (``module.ModuleId(...)``, ``dvb_tables.SDT(...)``);
``constants`` gives the constants modules
(``constants.module.CONTROLLER_MODULE_SLOT``).

Sub-commands (exit status 0 on success, 1 on a mismatch or failure):

  check --type PKG.TYPE --proto P --in FILE [--expect EXPR] [--out FILE]
        Read a value of PKG.TYPE from FILE with protocol P (binary, json,
        compact).  With --expect, compare it with the value of EXPR.  Print
        its repr on stdout.  With --out, write the value of EXPR (or the
        value read, when no --expect is given) to FILE with protocol P.

  write --type PKG.TYPE --proto P --expr EXPR --out FILE
        Write the value of EXPR to FILE.

  call --service PKG.SERVICE --port N --method M [--args EXPR]
        [--expect EXPR] [--host H]
        Call method M on a framed binary server with the arguments of the
        list EXPR.  Print "result: <repr>" or "exception: <class>:
        <type> <message>" (application exceptions) or "exception: <class>:
        <repr>" (declared exceptions).  With --expect, the result must
        equal EXPR.

  rawcall --port N --method M [--method M2 ...] [--host H]
        Send one call per --method, in order, each with empty arguments,
        on one connection, and print for each the reply's name, message
        type and sequence id, then "reply" or "exception <type> <message>"
        for an application exception.

  serve-empty-reply --port N [--host H] [--ready FILE] [--timeout S]
        Accept one connection (waiting at most S seconds, default 10), answer its first call with a reply whose
        result structure is empty, and exit.  --ready names a file created
        once the socket listens.
"""

import argparse
import importlib
import os
import sys

bindings = os.environ.get("HEADEND_PY_BINDINGS")
if bindings and bindings not in sys.path:
    sys.path.insert(0, bindings)

from thrift.protocol import TBinaryProtocol, TCompactProtocol, TJSONProtocol  # noqa: E402
from thrift.Thrift import TApplicationException, TMessageType, TType  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

PROTOCOLS = {
    "binary": TBinaryProtocol.TBinaryProtocol,
    "json": TJSONProtocol.TJSONProtocol,
    "compact": TCompactProtocol.TCompactProtocol,
}


class _Submodules(object):
    """Attribute access that imports PKG.<suffix> on demand."""

    def __init__(self, suffix):
        self._suffix = suffix

    def __getattr__(self, name):
        return importlib.import_module(name + "." + self._suffix)


class _Namespace(dict):
    """Names of an expression: generated packages resolve to their ttypes."""

    def __missing__(self, name):
        if name == "constants":
            return _Submodules("constants")
        try:
            return importlib.import_module(name + ".ttypes")
        except ImportError:
            raise NameError(name)


def evaluate(expr):
    return eval(expr, {"__builtins__": __builtins__}, _Namespace())


def resolve_type(dotted):
    pkg, _, name = dotted.rpartition(".")
    return getattr(importlib.import_module(pkg + ".ttypes"), name)


def resolve_service(dotted):
    pkg, _, name = dotted.rpartition(".")
    return importlib.import_module(pkg + "." + name)


def decode(cls, data, proto):
    obj = cls()
    obj.read(PROTOCOLS[proto](TTransport.TMemoryBuffer(data)))
    return obj


def encode(obj, proto):
    buf = TTransport.TMemoryBuffer()
    obj.write(PROTOCOLS[proto](buf))
    return buf.getvalue()


def cmd_check(a):
    cls = resolve_type(a.type)
    with open(a.infile, "rb") as f:
        got = decode(cls, f.read(), a.proto)
    print(repr(got))
    ok = True
    out_value = got
    if a.expect is not None:
        want = evaluate(a.expect)
        out_value = want
        if got != want:
            print("MISMATCH: expected " + repr(want), file=sys.stderr)
            ok = False
    if a.out:
        with open(a.out, "wb") as f:
            f.write(encode(out_value, a.proto))
    return 0 if ok else 1


def cmd_write(a):
    value = evaluate(a.expr)
    if not isinstance(value, resolve_type(a.type)):
        print("expression is not a " + a.type, file=sys.stderr)
        return 1
    with open(a.out, "wb") as f:
        f.write(encode(value, a.proto))
    return 0


def _open(host, port):
    sock = TSocket.TSocket(host, port)
    sock.setTimeout(5000)
    trans = TTransport.TFramedTransport(sock)
    trans.open()
    return trans, TBinaryProtocol.TBinaryProtocol(trans)


def cmd_call(a):
    svc = resolve_service(a.service)
    trans, proto = _open(a.host, a.port)
    client = svc.Client(proto)
    args = evaluate(a.args) if a.args else []
    try:
        result = getattr(client, a.method)(*args)
    except TApplicationException as e:
        print("exception: TApplicationException: %d %s" % (e.type, e.message))
        return 0
    except Exception as e:  # a declared exception of the service
        print("exception: %s: %r" % (type(e).__name__, e))
        return 0
    finally:
        trans.close()
    print("result: " + repr(result))
    if a.expect is not None:
        want = evaluate(a.expect)
        if result != want:
            print("MISMATCH: expected " + repr(want), file=sys.stderr)
            return 1
    return 0


def cmd_rawcall(a):
    trans, proto = _open(a.host, a.port)
    try:
        for seq, method in enumerate(a.method):
            proto.writeMessageBegin(method, TMessageType.CALL, seq)
            proto.writeStructBegin("args")
            proto.writeFieldStop()
            proto.writeStructEnd()
            proto.writeMessageEnd()
            trans.flush()
            name, mtype, rseq = proto.readMessageBegin()
            if mtype == TMessageType.EXCEPTION:
                x = TApplicationException()
                x.read(proto)
                proto.readMessageEnd()
                print("%s %d %d exception %d %s" % (name, mtype, rseq, x.type, x.message))
            else:
                proto.skip(TType.STRUCT)
                proto.readMessageEnd()
                print("%s %d %d reply" % (name, mtype, rseq))
    finally:
        trans.close()
    return 0


def cmd_serve_empty_reply(a):
    server = TSocket.TServerSocket(host=a.host, port=a.port)
    server.listen()
    server.handle.settimeout(a.timeout)
    if a.ready:
        open(a.ready, "w").close()
    client = server.accept()
    trans = TTransport.TFramedTransport(client)
    proto = TBinaryProtocol.TBinaryProtocol(trans)
    name, _, seq = proto.readMessageBegin()
    proto.skip(TType.STRUCT)
    proto.readMessageEnd()
    proto.writeMessageBegin(name, TMessageType.REPLY, seq)
    proto.writeStructBegin(name + "_result")
    proto.writeFieldStop()
    proto.writeStructEnd()
    proto.writeMessageEnd()
    trans.flush()
    trans.close()
    server.close()
    return 0


def main():
    p = argparse.ArgumentParser(description="Python peer of the IDL tests")
    sub = p.add_subparsers(dest="cmd", required=True)

    c = sub.add_parser("check")
    c.add_argument("--type", required=True)
    c.add_argument("--proto", choices=PROTOCOLS, default="binary")
    c.add_argument("--in", dest="infile", required=True)
    c.add_argument("--expect")
    c.add_argument("--out")

    w = sub.add_parser("write")
    w.add_argument("--type", required=True)
    w.add_argument("--proto", choices=PROTOCOLS, default="binary")
    w.add_argument("--expr", required=True)
    w.add_argument("--out", required=True)

    k = sub.add_parser("call")
    k.add_argument("--service", required=True)
    k.add_argument("--host", default="127.0.0.1")
    k.add_argument("--port", type=int, required=True)
    k.add_argument("--method", required=True)
    k.add_argument("--args")
    k.add_argument("--expect")

    r = sub.add_parser("rawcall")
    r.add_argument("--host", default="127.0.0.1")
    r.add_argument("--port", type=int, required=True)
    r.add_argument("--method", action="append", required=True)

    s = sub.add_parser("serve-empty-reply")
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--ready")
    s.add_argument("--timeout", type=float, default=10.0)

    a = p.parse_args()
    handler = {
        "check": cmd_check,
        "write": cmd_write,
        "call": cmd_call,
        "rawcall": cmd_rawcall,
        "serve-empty-reply": cmd_serve_empty_reply,
    }[a.cmd]
    return handler(a)


if __name__ == "__main__":
    sys.exit(main())
