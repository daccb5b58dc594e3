#!/usr/bin/python3
"""A hostile client of the slave agent, and beside it the controller.

    hostile_peer.py URL ATTACK

Runs one attack on the agent and, while it lasts, one call as the
controller makes it (GetTable on ConfDB with Python's xmlrpc.client and a
time-out).  Prints one JSON line: the attack's own outcome ("attack") and
whether the controller's call was answered ("answered", seconds taken).
"""
import http.client
import json
import os
import socket
import sys
import threading
import time
import xmlrpc.client

HOST, PORT = "127.0.0.1", 8087


def raw_call(body, read=True, timeout=30):
    """POSTs body to /RPC2; the reply body, or None when the agent closed."""
    c = socket.create_connection((HOST, PORT), timeout=timeout)
    c.sendall(b"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\n"
              b"Content-Length: %d\r\n\r\n" % len(body) + body)
    if not read:
        return c
    data = b""
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    c.close()
    return data.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in data else None


def fault_of(reply):
    try:
        xmlrpc.client.loads(reply)
    except xmlrpc.client.Fault as f:
        return f.faultCode
    return None


class Transport(xmlrpc.client.Transport):
    def __init__(self, timeout):
        super().__init__()
        self._timeout = timeout

    def make_connection(self, host):
        conn = super().make_connection(host)
        conn.timeout = self._timeout
        return conn


def call(method, *params, timeout=30):
    proxy = xmlrpc.client.ServerProxy("http://%s:%d/RPC2" % (HOST, PORT), allow_none=True,
                                      transport=Transport(timeout))
    return getattr(proxy, method)(*params)


def controller(timeout):
    proxy = xmlrpc.client.ServerProxy("http://%s:%d/RPC2" % (HOST, PORT),
                                      transport=Transport(timeout))
    start = time.monotonic()
    try:
        reply = proxy.GetTable("ConfDB", "SELECT count(*) FROM configuracionWeb")
        return reply[0] == 0, round(time.monotonic() - start, 2)
    except Exception as e:  # noqa
        return False, str(e)


CALL = b"<?xml version='1.0'?><methodCall><methodName>%s</methodName><params>%s</params></methodCall>"


def param(xml):
    return b"<param><value>" + xml + b"</value></param>"


def attack_i8():
    out = []
    for value in (b"9223372036854775808", b"-9223372036854775809", b"99999999999999999999999",
                  b"", b"1e3"):
        out.append(fault_of(raw_call(CALL % (b"Changes", param(b"<i8>" + value + b"</i8>")))))
    out.append(fault_of(raw_call(CALL % (b"Changes", param(b"<ex:i8>9223372036854775808</ex:i8>")))))
    return out


def attack_screen():
    """Forms the library's parser reads but no XML-RPC peer sends."""
    out = []
    over = b"<i8>1<!-- c -->99999999999999999999</i8>"
    for body in (CALL % (b"Changes", param(over)),
                 CALL % (b"Changes", param(b"<i8>1<?c d?>99999999999999999999</i8>")),
                 CALL % (b"Changes", param(b"<string><![CDATA[ConfDB]]></string>")),
                 CALL % (b"Changes", param(b"<string>Conf\0DB</string>")),
                 b"<?xml version='1.0' encoding='ISO-8859-1'?>" + (CALL % (b"Changes", param(b"<i4>1</i4>")))[21:],
                 (CALL % (b"Changes", param(over))).decode().encode("utf-16"),
                 (CALL % (b"Changes", param(over))).decode().encode("utf-16-be"),
                 (CALL % (b"Changes", param(over))).decode().encode("utf-32")):
        out.append(fault_of(raw_call(body)))
    return out


def attack_pragma():
    """Settings of the agent's shared connection, then one write."""
    out = []
    for sql in ("PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF",
                "PRAGMA query_only=1", "PRAGMA max_page_count=1"):
        out.append(call("ExecQuery", "ConfDB", "NO_TABLE", sql)[0])
        out.append(call("GetTable", "ConfDB", sql)[0])
    out.append(call("ExecQuery", "ConfDB", "NO_TABLE", "CREATE TABLE IF NOT EXISTS hostil(x)")[0])
    out.append(call("ExecQuery", "ConfDB", "hostil", "INSERT INTO hostil VALUES (1)")[0])
    out.append(call("GetTable", "ConfDB", "PRAGMA table_info(hostil)")[0])
    return out


def attack_entities():
    lol = b"<?xml version='1.0'?><!DOCTYPE l [<!ENTITY a 'aaaaaaaaaa'>"
    for i in range(1, 10):
        lol += b"<!ENTITY %c '%s'>" % (ord("a") + i, (b"&%c;" % (ord("a") + i - 1)) * 10)
    lol += b"]><methodCall><methodName>Changes</methodName><params><param><value><string>&j;"
    lol += b"</string></value></param></params></methodCall>"
    return [fault_of(raw_call(lol))]


def attack_sql():
    out = []
    stolen = os.environ["STOLEN_DIR"]
    for sql in ("VACUUM INTO '%s/stolen.sqlite'" % stolen,
                "ATTACH DATABASE '%s/stolen2.sqlite' AS s" % stolen,
                "SELECT fts3_tokenizer('simple')", "SELECT fts3_tokenizer('x', x'4141414141414141')",
                "SELECT load_extension('%s/x')" % stolen):
        out.append(call("ExecQuery", "ConfDB", "NO_TABLE", sql)[0])
        out.append(call("GetTable", "TempDB", sql)[0])
    # Memory a query may ask for is bounded.
    out.append(call("GetTable", "ConfDB", "SELECT length(printf('%.*c', 200000000, 'x'))")[0])
    return out


def attack_slow():
    body = CALL % (b"Changes", param(b"<string>ConfDB</string>"))
    c = socket.create_connection((HOST, PORT))
    request = (b"POST /RPC2 HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
    sent = 0
    try:
        for b in request[:12]:
            c.sendall(bytes([b]))
            sent += 1
            time.sleep(1.5)
    except OSError:
        pass
    c.close()
    return sent < 12


def attack_no_read():
    conns = []
    big = b"SELECT hex(zeroblob(40000)) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200) SELECT x FROM c)"
    for _ in range(3):
        conns.append(raw_call(CALL % (b"GetTable", param(b"<string>ConfDB</string>") + param(b"<string>" + big + b"</string>")), read=False))
    # Replies unread on three connections: a fourth caller's Changes is
    # answered within a second (measured: milliseconds).
    took = []
    for _ in range(4):
        start = time.monotonic()
        call("Changes", "ConfDB")
        took.append(time.monotonic() - start)
    time.sleep(20)
    for c in conns:
        c.close()
    return max(took) < 1.0 or "Changes took %s s" % took


def attack_idle():
    conns = []
    for _ in range(500):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((HOST, PORT))
        except BlockingIOError:
            pass
        conns.append(s)
    time.sleep(6)
    for s in conns:
        s.close()
    return len(conns)


def attack_endless_query():
    start = time.monotonic()
    code = call("GetTable", "ConfDB",
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                timeout=60)[0]
    return [code, time.monotonic() - start < 40]


# Attack and the controller's time-out beside it: loose enough for a loaded
# test machine, shorter than the attacks that would hold a one-at-a-time
# server (the slow client lasts 18 s, the non-reader 20 s, 500 idle
# connections 2 s each).
ATTACKS = {
    "i8": (attack_i8, 15), "entities": (attack_entities, 15), "sql": (attack_sql, 30),
    "screen": (attack_screen, 15), "pragma": (attack_pragma, 15),
    "slow": (attack_slow, 15), "noread": (attack_no_read, 15), "idle": (attack_idle, 15),
    "endless": (attack_endless_query, 40),
}


def main():
    global HOST, PORT
    url, name = sys.argv[1], sys.argv[2]
    HOST, PORT = url.split("//")[1].split("/")[0].split(":")[0], int(url.split(":")[2].split("/")[0])
    attack, controller_timeout = ATTACKS[name]
    result = {}

    def run():
        try:
            result["attack"] = attack()
        except Exception as e:  # noqa
            result["attack"] = "error: %s" % e

    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.5)
    answered, took = controller(controller_timeout)
    t.join()
    after, _ = controller(controller_timeout)
    print(json.dumps({"attack": result["attack"], "answered": answered, "took": took,
                      "after": after}), flush=True)


if __name__ == "__main__":
    main()
