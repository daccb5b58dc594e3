#!/usr/bin/python3
"""The user-log service seen with python3-thrift (framed transport, binary
protocol, 127.0.0.1).

    eventlog_peer.py send PORT          events from standard input, a JSON list of
                                        [id, timestamp, {name: value}, slot]; one answer line
                                        each: the status number, "DBError: TEXT" or
                                        "AppError: TEXT"
    eventlog_peer.py setconfig PORT     recipients from standard input, a JSON list of
                                        [address, level]
    eventlog_peer.py getconfig PORT     the recipients as such a JSON list, or "NotReady"
    eventlog_peer.py timezone PORT TEXT the time zone TEXT ("-": standard input)
                                        setconfig and timezone print nothing when the call
                                        works; "AppError: TEXT" and status 2 when it fails
    eventlog_peer.py bench PORT COUNT distinct|same
                                        COUNT events on one connection; prints
                                        "events/s=R p50_us=A p99_us=B"
"""
import json
import os
import sys
import time

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.Thrift import TApplicationException  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from userlogs import UserLogConfigSrv, UserLogSendSrv  # noqa: E402
from userlogs.ttypes import (DBError, UserLogConfig, UserLogConfigNotReady,  # noqa: E402
                             UserLogEmailNotification, UserLogEvent, UserLogParameters)


def connect(service, port):
    sock = TSocket.TSocket("127.0.0.1", int(port))
    sock.setTimeout(30000)
    transport = TTransport.TFramedTransport(sock)
    transport.open()
    return transport, service.Client(TBinaryProtocol.TBinaryProtocol(transport))


def event(item):
    ident, timestamp, parameters, slot = item
    return UserLogEvent(ident, timestamp, UserLogParameters(parameters), slot)


def send(port):
    transport, client = connect(UserLogSendSrv, port)
    for item in json.load(sys.stdin):
        try:
            print(client.setUserLog(event(item)))
        except DBError as e:
            print("DBError: %s" % e.msg)
        except TApplicationException as e:
            print("AppError: %s" % e.message)
    transport.close()


def bench(port, count, kind):
    transport, client = connect(UserLogSendSrv, port)
    latencies = []
    start = time.perf_counter()
    for i in range(count):
        value = str(i) if kind == "distinct" else "same"
        e = event([2301, 1700000000 + i, {"moduleName": value, "moduleSlot": "3"}, "zvnslot2"])
        t0 = time.perf_counter()
        client.setUserLog(e)
        latencies.append(time.perf_counter() - t0)
    total = time.perf_counter() - start
    transport.close()
    latencies.sort()
    p50 = latencies[len(latencies) // 2] * 1e6
    p99 = latencies[min(len(latencies) - 1, (len(latencies) * 99) // 100)] * 1e6
    print("events/s=%.0f p50_us=%.0f p99_us=%.0f" % (count / total, p50, p99))


def main():
    command, port = sys.argv[1], sys.argv[2]
    if command == "send":
        send(port)
    elif command == "bench":
        bench(port, int(sys.argv[3]), sys.argv[4])
    else:
        transport, client = connect(UserLogConfigSrv, port)
        try:
            if command == "setconfig":
                entries = [UserLogEmailNotification(a, level) for a, level in json.load(sys.stdin)]
                client.setUserLogConfig(UserLogConfig(entries))
            elif command == "getconfig":
                try:
                    config = client.getUserLogConfig()
                    print(json.dumps([[e.emailAddress, e.level] for e in config.userLogEmailNotifications]))
                except UserLogConfigNotReady:
                    print("NotReady")
            elif command == "timezone":
                client.setTimeZone(sys.stdin.read() if sys.argv[3] == "-" else sys.argv[3])
        except TApplicationException as e:
            print("AppError: %s" % e.message)
            sys.exit(2)
        finally:
            transport.close()


if __name__ == "__main__":
    main()
