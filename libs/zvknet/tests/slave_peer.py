#!/usr/bin/python3
"""A stand-in for a module's slave agent, for tests of XML-RPC clients.

Serves the slave agent's methods over XML-RPC (HTTP POST to /RPC2) with the
reply arrays the agent gives, on real SQLite files for ConfDB, TempDB and
SIDB.  Everything a test needs to steer or observe lives in a control
directory:

  port            written once the peer listens: the TCP port (useful with
                  --port 0)
  received.jsonl  one JSON object per request received, in order:
                  {"path", "user_agent", "method", "params"} where params is
                  a list of typed values (below); requests that could not be
                  parsed have "method": null and "body"
  script.json     optional, read on every request: {method: action}, where
                  action is an object with any of
                    "delay_ms": wait before answering
                    "reply":    list of typed values sent instead of the
                                method's own reply
                    "fault":    [code, text] sent as an XML-RPC fault
                    "raw":      text sent as the whole response body
                    "when":     list of typed values: the action applies
                                only to calls whose first parameters are
                                these; other calls get the method's own
                                reply
                  A method named in the script is answered even when the
                  peer does not serve it ("sample.add", say).
  sequence.jsonl  optional: when present, every request is also appended
                  to it as {"control": DIR, "method"}; a test that links
                  the file of several peers to one file reads the order in
                  which the peers were called
  identity.json   optional: host, mac, model, serial, hw, fw of the module
  markers/        an empty file per table changed through ExecQuery on ConfDB
  si_input/       <input>_<table id>.bin: sections answered by RdFicheroTablasSI
  resumen/        <input>_<summary id>.bin: bytes answered by RdFicheroResumen
  si_output/      <type>_<output>.bin: data received by wrFicheroTablasSI
  sap.cfg         data received by configureSAP

Typed values are JSON lists: ["i4", 5], ["i8", 5], ["boolean", true],
["double", 1.5], ["string", "x"], ["base64", "<base64 text>"], ["nil"],
["array", [typed, ...]], ["struct", {name: typed}].

Usage: slave_peer.py --control DIR [--host 127.0.0.1] [--port 8087]
                     [--confdb FILE] [--tempdb FILE] [--sidb FILE]
"""

import argparse
import base64
import json
import os
import socket
import sqlite3
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import ThreadingHTTPServer
from xmlrpc.server import SimpleXMLRPCRequestHandler
from xml.sax.saxutils import escape

NO_TABLE = "NO_TABLE"
DB_NAMES = ("ConfDB", "TempDB", "SIDB")

# ---------------------------------------------------------------- typed values


def _tag(el):
    """Element name without namespace or "ex:" prefix."""
    name = el.tag
    if "}" in name:
        name = name.split("}", 1)[1]
    if ":" in name:
        name = name.split(":", 1)[1]
    return name


def parse_value(value_el):
    children = list(value_el)
    if not children:
        return ["string", value_el.text or ""]
    el = children[0]
    kind = _tag(el)
    text = el.text or ""
    if kind in ("i4", "int"):
        return ["i4", int(text.strip())]
    if kind == "i8":
        return ["i8", int(text.strip())]
    if kind == "boolean":
        return ["boolean", text.strip() == "1"]
    if kind == "double":
        return ["double", float(text.strip())]
    if kind == "string":
        return ["string", text]
    if kind == "base64":
        return ["base64", "".join(text.split())]
    if kind == "nil":
        return ["nil"]
    if kind == "dateTime.iso8601":
        return ["dateTime.iso8601", text.strip()]
    if kind == "array":
        data = el.find("data")
        items = [] if data is None else [parse_value(v) for v in data if _tag(v) == "value"]
        return ["array", items]
    if kind == "struct":
        members = {}
        for m in el:
            name = m.find("name")
            val = m.find("value")
            members[name.text if name is not None else ""] = parse_value(val)
        return ["struct", members]
    return [kind, text]


def value_xml(v):
    kind = v[0]
    if kind == "i4":
        return "<value><i4>%d</i4></value>" % int(v[1])
    if kind == "i8":
        return "<value><i8>%d</i8></value>" % int(v[1])
    if kind == "boolean":
        return "<value><boolean>%d</boolean></value>" % (1 if v[1] else 0)
    if kind == "double":
        return "<value><double>%r</double></value>" % float(v[1])
    if kind == "string":
        return "<value><string>%s</string></value>" % escape(v[1])
    if kind == "base64":
        return "<value><base64>%s</base64></value>" % v[1]
    if kind == "nil":
        return "<value><nil/></value>"
    if kind == "array":
        return "<value><array><data>%s</data></array></value>" % "".join(
            value_xml(x) for x in v[1])
    if kind == "struct":
        return "<value><struct>%s</struct></value>" % "".join(
            "<member><name>%s</name>%s</member>" % (escape(k), value_xml(x))
            for k, x in v[1].items())
    raise ValueError("unknown value type %r" % (kind,))


def response_xml(values):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><params><param>"
            "%s</param></params></methodResponse>\r\n" % value_xml(["array", values]))


def fault_xml(code, text):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><fault>%s</fault>"
            "</methodResponse>\r\n" % value_xml(
                ["struct", {"faultCode": ["i4", code], "faultString": ["string", text]}]))


def i4(n):
    return ["i4", n]


def b64(data):
    return ["base64", base64.b64encode(data).decode("ascii")]


def s(text):
    return ["string", text]

# ---------------------------------------------------------------- the module


def sqlite_text(value):
    """A column value as sqlite3_get_table gives its text (None for NULL)."""
    if value is None:
        return None
    if isinstance(value, bytes):
        return value.split(b"\0", 1)[0]
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, float):
        if value != value:
            return None
        if value in (float("inf"), float("-inf")):
            return b"Inf" if value > 0 else b"-Inf"
        text = "%.15g" % value
        if "." not in text and "n" not in text:
            mant, _, exp = text.partition("e")
            text = mant + ".0" + ("e" + exp if exp else "")
        return text.encode()
    return str(value).encode()


class Module:
    def __init__(self, control, dbs):
        self.control = control
        self.lock = threading.Lock()
        self.conns = {}
        for name, path in dbs.items():
            if path:
                conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
                conn.text_factory = bytes
                conn.execute("PRAGMA busy_timeout = 5000")
                self.conns[name] = conn
        self.soc = 1
        self.next_scan = 0

    def path(self, *parts):
        return os.path.join(self.control, *parts)

    def identity(self):
        ident = {"host": socket.gethostname(), "mac": "00:1A:2B:3C:4D:5E", "model": 3,
                 "serial": "SN0001", "hw": "1.0", "fw": "2.0.0"}
        try:
            with open(self.path("identity.json")) as f:
                ident.update(json.load(f))
        except FileNotFoundError:
            pass
        return ident

    # Each handler takes the parameters' plain values and returns the reply.

    def GetTable(self, db, query):
        conn = self.conns.get(db)
        if conn is None:
            return [i4(0), ["array", []]]
        try:
            cur = conn.execute(query)
            rows = cur.fetchall()
        except sqlite3.Error as e:
            return [i4(_sqlite_code(e)), ["array", []]]
        if not rows or cur.description is None:
            return [i4(0), ["array", []]]
        names = [["base64", base64.b64encode(d[0].encode()).decode()]
                 for d in cur.description]
        out = [["array", names]]
        for row in rows:
            cells = []
            for v in row:
                t = sqlite_text(v)
                cells.append(["nil"] if t is None else b64(t))
            out.append(["array", cells])
        return [i4(0), ["array", out]]

    def ExecQuery(self, db, table, statement):
        conn = self.conns.get(db)
        code, rowid = 0, 0
        if conn is not None:
            try:
                # Like sqlite3_exec: every statement of the text, in order.
                buf = ""
                for ch in statement:
                    buf += ch
                    if ch == ";" and sqlite3.complete_statement(buf):
                        conn.execute(buf)
                        buf = ""
                if buf.strip():
                    conn.execute(buf)
            except sqlite3.Error as e:
                code = _sqlite_code(e)
            rowid = conn.execute("SELECT last_insert_rowid()").fetchone()[0]
        if db == "ConfDB" and table != NO_TABLE:
            os.makedirs(self.path("markers"), exist_ok=True)
            open(self.path("markers", table), "a").close()
        return [i4(code), i4(rowid)]

    def Changes(self, db):
        conn = self.conns.get(db)
        if conn is None:
            return [i4(0), i4(2)]
        return [i4(0), i4(conn.execute("SELECT changes()").fetchone()[0])]

    def ActualizaIdentificacion(self, _unused=0):
        ident = self.identity()
        label = ident["host"]
        conn = self.conns.get("ConfDB")
        if conn is not None:
            try:
                row = conn.execute("SELECT valor FROM configuracionWeb WHERE nombre LIKE "
                                   "'identificacion_equipo'").fetchone()
            except sqlite3.Error:
                return [i4(-90)]
            if row is None:
                return [i4(-90)]
            if row[0] is None:
                label = "NULL"
            elif row[0] != b"":
                label = row[0].decode("utf-8", "replace")
        return [i4(0), s(ident["host"]), s(label), s(ident["mac"]), i4(int(ident["model"])),
                s(ident["serial"]), s(ident["hw"]), s(ident["fw"])]

    def GetAlarmasEstadoControlador(self, _unused=0):
        return [i4(0), s(json.dumps({"alarms": [], "status": "ok"}))]

    def CheckSincronizado(self, _entrada=0):
        return [i4(0)]

    def ResetFactoryEsclavo(self, *_args):
        return [i4(0)]

    def UpdateNTP(self, *_args):
        return [i4(0)]

    def EjecutarScript(self, *_args):
        return [i4(0)]

    def RdHora(self, _entrada):
        return [i4(0), ["i8", int(time.time())]]

    def ActualizaRefrescoWeb(self, valor):
        conn = self.conns.get("TempDB")
        if conn is None:
            return [i4(1)]
        try:
            conn.execute("UPDATE Web SET Refrescar = %d, EstadoPendienteWR = 1 WHERE 1=1 "
                         % int(valor))
        except sqlite3.Error as e:
            return [i4(_sqlite_code(e))]
        return [i4(0)]

    def get_FPGA_SOC(self, *_args):
        return [i4(self.soc), i4(0)]

    def Change_FPGA_SOC(self, soc, *_args):
        self.soc = int(soc)
        return [i4(0)]

    def Generate_JSON_WEB(self, detail=0, *_args):
        return [i4(0), s(json.dumps({"detail": int(detail)}))]

    def SintonizarCanalSat(self, fi, sr, mant, entrada, pol, banda, pos, nmulti, wait):
        return [i4(0)]

    def SintonizarCanalTerr(self, freq, bw, mant, entrada, wait):
        return [i4(0)]

    def InitInputScan(self, entrada, tipo, banda):
        tag = self.next_scan
        self.next_scan = (self.next_scan + 1) % 256
        return [i4(tag)]

    def StatusInputScan(self, entrada, tag):
        return [i4(0)]

    def CancelInputScan(self, entrada):
        return [i4(0)]

    def getScanReport(self, entrada, tag):
        report = {"idScan": int(tag), "report": [
            {"frequency": 474000, "bandwidth": 8000, "level": -40, "cn": 30, "isDvb": True,
             "ssi": 80, "muxes": [{"id": 1, "sqi": 90, "tsid": 1, "onid": 8916,
                                   "services": [{"sid": 1, "name": "Uno"}]}]}]}
        return [i4(0), s(json.dumps(report))]

    def BorrarArchivo(self, path, *_args):
        try:
            os.unlink(path)
        except OSError:
            return [i4(1)]
        return [i4(0)]

    def RecibirArchivo(self, path, delete):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return [i4(1), b64(b"")]
        code = 0
        if int(delete) == 1:
            try:
                os.unlink(path)
            except OSError:
                code = 1
        return [i4(code), b64(data)]

    def wrFicheroTablasSI(self, tipo, salida, data, *_args):
        if tipo not in (0, 1, 2, 5):
            return [i4(-2001)]
        os.makedirs(self.path("si_output"), exist_ok=True)
        with open(self.path("si_output", "%d_%d.bin" % (tipo, salida)), "wb") as f:
            f.write(data)
        return [i4(0)]

    def RdFicheroTablasSI(self, source, id_tabla, ext1, ext2, ext3):
        if id_tabla in (64, 65):
            missing = -8002
        elif id_tabla in (66, 70):
            missing = -8004
        else:
            return [i4(-8050)]
        try:
            with open(self.path("si_input", "%d_%d.bin" % (source, id_tabla)), "rb") as f:
                return [i4(0), b64(f.read())]
        except OSError:
            return [i4(missing)]

    def RdFicheroResumen(self, source, id_resumen):
        if id_resumen not in (1, 2):
            return [i4(-9050)]
        try:
            with open(self.path("resumen", "%d_%d.bin" % (source, id_resumen)), "rb") as f:
                return [i4(0), b64(f.read())]
        except OSError:
            return [i4(0), b64(b"\0\0")]

    def configureSAP(self, mode, count, data, *_args):
        try:
            with open(self.path("sap.cfg"), "wb") as f:
                f.write(data)
        except OSError:
            return [i4(-7001)]
        return [i4(0)]


def _sqlite_code(err):
    code = getattr(err, "sqlite_errorcode", None)
    return (code & 0xFF) if code else 1


def plain(v):
    """The Python value of a typed value, as the handlers take it."""
    kind = v[0]
    if kind == "base64":
        return base64.b64decode(v[1])
    if kind == "nil":
        return None
    if kind == "array":
        return [plain(x) for x in v[1]]
    if kind == "struct":
        return {k: plain(x) for k, x in v[1].items()}
    return v[1]

# ---------------------------------------------------------------- HTTP side


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/RPC2",)
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def log_request(self, *args):
        pass

    def do_POST(self):
        peer = self.server.peer
        length = int(self.headers.get("content-length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        record = {"path": self.path, "user_agent": self.headers.get("User-Agent", "")}
        method, params = None, []
        try:
            root = ET.fromstring(body)
            method = root.findtext("methodName")
            pe = root.find("params")
            if pe is not None:
                params = [parse_value(p.find("value")) for p in pe.findall("param")]
        except ET.ParseError:
            record["body"] = body.decode("utf-8", "replace")
        if not self.is_rpc_path_valid():
            record["method"] = method
            record["params"] = params
            peer.record(record)
            self.report_404()
            return

        if method == "system.multicall" and len(params) == 1 and params[0][0] == "array":
            text = self.multicall(peer, record, params[0][1])
        else:
            record["method"] = method
            record["params"] = params
            peer.record(record)
            kind, answer = self.answer(peer, method, params)
            if kind == "raw":
                text = answer
            elif kind == "fault":
                text = fault_xml(answer[0], answer[1])
            else:
                text = response_xml(answer)
        data = text.encode("utf-8")
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass

    def answer(self, peer, method, params):
        """("raw", text), ("fault", (code, text)) or ("reply", values)."""
        action = peer.script().get(method, {}) if method else {}
        if "when" in action and (params or [])[:len(action["when"])] != action["when"]:
            action = {}
        if action.get("delay_ms"):
            time.sleep(action["delay_ms"] / 1000.0)
        if "raw" in action:
            return "raw", action["raw"]
        if "fault" in action:
            return "fault", (int(action["fault"][0]), str(action["fault"][1]))
        if "reply" in action:
            return "reply", action["reply"]
        if method is None:
            return "fault", (-503, "could not parse the call")
        fn = getattr(Module, method, None) if not method.startswith("_") else None
        if fn is None or method in ("path", "identity"):
            return "fault", (-506, "Method '%s' not defined" % method)
        try:
            with peer.module.lock:
                reply = fn(peer.module, *[plain(p) for p in params])
            return "reply", reply
        except TypeError as e:
            return "fault", (-501, "wrong parameters: %s" % e)

    def multicall(self, peer, record, calls):
        """system.multicall as the agent's XML-RPC library serves it: each call
        run in order and recorded as if it came alone (with "batch": true),
        each answered by [result] or a fault struct.  A call scripted "raw"
        makes the whole response that text."""
        answers = []
        for call in calls:
            members = call[1] if call[0] == "struct" else {}
            name = members.get("methodName", ["string", None])[1]
            sub = members.get("params", ["array", []])
            sub = sub[1] if sub[0] == "array" else []
            entry = dict(record, method=name, params=sub, batch=True)
            peer.record(entry)
            kind, answer = self.answer(peer, name, sub)
            if kind == "raw":
                return answer
            if kind == "fault":
                answers.append(["struct", {"faultCode": ["i4", answer[0]],
                                           "faultString": ["string", answer[1]]}])
            else:
                answers.append(["array", [["array", answer]]])
        return response_xml(answers)


class Peer:
    def __init__(self, control, module):
        self.control = control
        self.module = module
        self.rec_lock = threading.Lock()

    def record(self, entry):
        with self.rec_lock:
            with open(os.path.join(self.control, "received.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")
            shared = os.path.join(self.control, "sequence.jsonl")
            if os.path.exists(shared):
                line = json.dumps({"control": self.control, "method": entry["method"]}) + "\n"
                # One write on an appending descriptor: lines of several
                # peers never interleave.
                fd = os.open(shared, os.O_WRONLY | os.O_APPEND)
                try:
                    os.write(fd, line.encode("utf-8"))
                finally:
                    os.close(fd)

    def script(self):
        try:
            with open(os.path.join(self.control, "script.json")) as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return {}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--control", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8087)
    ap.add_argument("--confdb")
    ap.add_argument("--tempdb")
    ap.add_argument("--sidb")
    args = ap.parse_args()

    os.makedirs(args.control, exist_ok=True)
    module = Module(args.control, {"ConfDB": args.confdb, "TempDB": args.tempdb,
                                   "SIDB": args.sidb})
    ThreadingHTTPServer.allow_reuse_address = True
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.peer = Peer(args.control, module)
    port_file = os.path.join(args.control, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
