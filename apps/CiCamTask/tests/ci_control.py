#!/usr/bin/python3
"""Calls the CI task's control service the way the module's database manager
does, for the tests.

    ci_control.py PORT CALL [CALL...]

Each CALL is a JSON array: the method name, then its arguments.  A CAPMT is
written [nStreams, "hex bytes"]; a CAPMT list {"key": [nStreams, "hex"]}; an
MMIResponse [ScreenIndex, cancel, "text"].  Prints one JSON line per call
with its result (a CiCamTaskStatus as {"state", "camBitrate", "alarms"}, and
"vornalAPIData" when the CAM's vendor data is set).
Needs the generated Python bindings in HEADEND_PY_BINDINGS.
"""
import json
import os
import sys

sys.path.insert(0, os.environ.get("HEADEND_PY_BINDINGS", ""))

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from cm_ci import cm_CIControlSrv  # noqa: E402
from cm_ci.ttypes import CAPMT  # noqa: E402
from mmi.ttypes import MMIResponse  # noqa: E402


def capmt(value):
    return CAPMT(nStreams=value[0], CAPMTdata=bytes.fromhex(value[1]))


def result(value):
    if hasattr(value, "camStatus"):
        out = {"state": value.camStatus.state, "camBitrate": value.camBitrate, "alarms": sorted(value.alarms or [])}
        v = value.camStatus.vornalAPIData
        if v is not None:
            text = lambda b: (b or b"").decode("latin-1") if isinstance(b, bytes) else (b or "")
            hexed = lambda b: (b or b"").hex() if isinstance(b, bytes) else (b or "").encode("latin-1").hex()
            out["vornalAPIData"] = {
                "ssu_state": v.ssu_state, "subscriptionHoursRemaining": v.subscriptionHoursRemaining,
                "camSerialNumber": text(v.camSerialNumber), "smcSerialNumber": text(v.smcSerialNumber),
                "providerId": v.providerId, "camHwVersion": v.camHwVersion, "camFwVersion": v.camFwVersion,
                "oui": v.ndsSSUData.oui if v.ndsSSUData else None,
                "selector_data": hexed(v.ndsSSUData.selector_data) if v.ndsSSUData else None}
        return out
    return value


def main():
    port = int(sys.argv[1])
    socket = TSocket.TSocket("127.0.0.1", port)
    socket.setTimeout(10000)
    transport = TTransport.TFramedTransport(socket)
    client = cm_CIControlSrv.Client(TBinaryProtocol.TBinaryProtocol(transport))
    transport.open()
    for text in sys.argv[2:]:
        call = json.loads(text)
        name, args = call[0], call[1:]
        if name == "NewCAPMTList":
            args = [args[0], {int(k): capmt(v) for k, v in args[1].items()}]
        elif name in ("AddCAPMT", "UpdateCAPMT"):
            args = [args[0], capmt(args[1])]
        elif name == "mmiSendResponse":
            r = args[1]
            args = [args[0], MMIResponse(ScreenIndex=r[0], cancel=r[1], responseText=r[2])]
        print(json.dumps(result(getattr(client, name)(*args))), flush=True)
    transport.close()


if __name__ == "__main__":
    main()
