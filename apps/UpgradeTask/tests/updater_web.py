#!/usr/bin/python3
"""The web back end as the updater service meets it.

    updater_web.py status            the firmware status, as JSON
    updater_web.py steps             the upgrade's steps, a line each
    updater_web.py begin VERSION     beginUpgradeTo
    updater_web.py add PATH          addFirmwareFile
    updater_web.py ota               downloadOTA
    updater_web.py decode FILE       a state file read with the JSON protocol:
                                     "upgrading <bool> started <time>", then
                                     its steps as "steps" prints them

Calls go to UpdaterSrv on 127.0.0.1:9195 (framed transport, binary
protocol).  A call without a result prints "ok"; a declared exception
prints its class name.
"""
import json
import os
import sys

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.protocol import TBinaryProtocol, TJSONProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from updater_v2 import UpdaterSrv  # noqa: E402
from updater_v2 import ttypes  # noqa: E402


def plain(value):
    if hasattr(value, "thrift_spec"):
        return {k: plain(v) for k, v in vars(value).items()}
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in sorted(value.items())}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def step_lines(status):
    lines = []
    for s in status.upgradeStatus.steps or []:
        errors = ",".join("%d:%d" % (k, v) for k, v in sorted((s.errorIds or {}).items()))
        lines.append("%d %d {%s} %d %d %d" % (s.id, s.state, errors, s.estimatedSeconds,
                                              s.startedAtsecond, s.finishedAtSecond))
    return lines


def client():
    socket = TSocket.TSocket("127.0.0.1", 9195)
    socket.setTimeout(30000)
    transport = TTransport.TFramedTransport(socket)
    transport.open()
    return UpdaterSrv.Client(TBinaryProtocol.TBinaryProtocol(transport))


def main():
    command = sys.argv[1]
    if command == "decode":
        with open(sys.argv[2], "rb") as f:
            data = f.read()
        state = ttypes.UpdaterApiInternalState()
        state.read(TJSONProtocol.TJSONProtocol(TTransport.TMemoryBuffer(data)))
        print("upgrading %s started %d" % (state.firmwareStatus.upgrading, state.upgradeStartedAtTime))
        for line in step_lines(state.firmwareStatus):
            print(line)
        return
    c = client()
    try:
        if command == "status":
            print(json.dumps(plain(c.getFirmwareStatus()), sort_keys=True))
        elif command == "steps":
            status = c.getFirmwareStatus()
            print("upgrading %s elapsed %d" % (status.upgrading, status.upgradeStatus.secondsElapsedFromUpgradeStart))
            for line in step_lines(status):
                print(line)
        elif command == "begin":
            c.beginUpgradeTo(sys.argv[2])
            print("ok")
        elif command == "add":
            c.addFirmwareFile(sys.argv[2])
            print("ok")
        elif command == "ota":
            c.downloadOTA()
            print("ok")
    except (ttypes.InternalError, ttypes.NotAvailableVersion, ttypes.AlreadyUpgrading,
            ttypes.InvalidFirmwareFile) as e:
        print(type(e).__name__)


main()
