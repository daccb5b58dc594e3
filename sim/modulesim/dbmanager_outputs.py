#!/usr/bin/python3
"""The module database manager's output role, beside modulesim: it follows
the table markers the slave agent leaves in /tmp/vornal/BBDDTablas/ and, as
the board's database manager does, turns the module's output rows into the
configuration of the output's processes:

  - the PSI multiplexer of RF output N (TableMuxTask, control service on
    127.0.0.1:9700+N-1): the output's transport stream id (SalidasLogicas),
    one PMT per output service (ServiciosSalida; a row marked 1 is removed,
    one marked 2 by a registration written again), taken from the PSI/SI
    input task of the service's input (sitask, 127.0.0.1:9200+input-1,
    gettPMT of the original service id) and renumbered to the output's
    service id, the NIT and SDT actual of the output and the headend's local
    time offsets that the controller handed the module (TablasDVBSalida,
    Thrift JSON records; the offsets give the output its TOT, and with an
    empty list until they come the output carries its TDT alone);
  - the RF output block (rfemit's configuration): the frequency of the
    output's RFEmit row, published with "modulesim ctl rfconfig N 1".

    dbmanager_outputs.py --output N --udp-port PORT [--once] [--period S]

Every application is logged on standard output as one line
("psimux ..." or "rfconfig ..."); a failed one is logged and tried again at
the next marker.  It runs until SIGTERM.  Paths are under $HEADEND_ROOT.
"""
import argparse
import os
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.environ["HEADEND_PY_BINDINGS"])

from thrift.protocol import TBinaryProtocol, TJSONProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from dvb_tables import ttypes as dt  # noqa: E402
from m_PSIMux import PSIMuxControlSrv, ttypes as psi  # noqa: E402
from out_tables import ttypes as ot  # noqa: E402
from sitask import sitaskControlInterface  # noqa: E402

ROOT = os.environ.get("HEADEND_ROOT", "").rstrip("/")
CONF_DB = ROOT + "/vornal/DB/config_local.sqlite"
MARKERS = ROOT + "/tmp/vornal/BBDDTablas"
PSIMUX_TABLES = ("SalidasLogicas", "ServiciosSalida", "PIDsSalida", "TablasDVBSalida")
RF_TABLES = ("RFEmit",)
TIMEOUT_MS = 2000


def log(text):
    print(text, flush=True)


def call(port, client_class, method, *args):
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(TIMEOUT_MS)
    transport = TTransport.TFramedTransport(sock)
    transport.open()
    try:
        return getattr(client_class.Client(TBinaryProtocol.TBinaryProtocol(transport)), method)(*args)
    finally:
        transport.close()


def record(kind, text):
    value = kind()
    value.read(TJSONProtocol.TJSONProtocol(TTransport.TMemoryBuffer(text.encode("utf-8"))))
    return value


def rows(query, *args):
    db = sqlite3.connect("file:%s?mode=ro" % CONF_DB, uri=True, timeout=5)
    try:
        return db.execute(query, args).fetchall()
    finally:
        db.close()


def psimux_config(output, udp_port):
    found = rows("SELECT TSID_Out FROM SalidasLogicas WHERE idSalidasLogicas = ? AND Activo = 1", output)
    if not found:
        return None, "no active output row"
    tsid = int(found[0][0] or 0)
    config = psi.PSIMuxConfig(enabled=True, tsid=tsid, outputPort=udp_port, pmts={}, pmtPids={},
                              scramblerConfigs={})
    # Mark 1 takes a service off the output.  Mark 2 with the pending mark is
    # what a registration leaves on every row: write it again, so the
    # service stays.
    services = rows("SELECT SID, OSID, fk_idEntrada, PMT_pid FROM ServiciosSalida WHERE fk_idSalidasLogicas = ? "
                    "AND (COALESCE(EstadoBorrado, 0) = 0 OR (EstadoBorrado = 2 AND EstadoPendienteWR = 1)) "
                    "ORDER BY idServicio", output)
    pmts = []
    for sid, osid, entrada, pmt_pid in services:
        pmt = call(9200 + int(entrada) - 1, sitaskControlInterface, "gettPMT", int(osid))
        if not pmt.es:
            return None, "no PMT of service %s on input %s yet" % (osid, entrada)
        pmt.programNumber = int(sid)
        pmts.append(pmt)
        if pmt_pid:
            config.pmtPids[int(sid)] = int(pmt_pid)
    config.pmts = {1: pmts}
    for kind, tipo, per_output in ((dt.NIT, 0, False), (dt.SDT, 1, True)):
        query = "SELECT datosTablaThrift FROM TablasDVBSalida WHERE tipoTabla = ?" + \
            (" AND fk_idSalidasLogicas = ?" if per_output else "")
        found = rows(query, *((tipo, output) if per_output else (tipo,)))
        if found and found[0][0]:
            table = record(kind, found[0][0])
            if kind is dt.NIT:
                config.nit = table
            else:
                config.sdtActual = table
    # The headend's local time offsets: one record for the module, not per
    # output.
    found = rows("SELECT datosTablaThrift FROM TablasDVBSalida WHERE tipoTabla = 5")
    config.ltolist = record(ot.ltolist_file, found[0][0]).ltolist if found and found[0][0] else []
    return config, "tsid %d, time offsets %d, services %s, NIT %s, SDT %s" % (
        tsid, len(config.ltolist), [p.programNumber for p in pmts], "yes" if config.nit else "no",
        "yes" if config.sdtActual else "no")


def apply_psimux(output, udp_port):
    try:
        config, what = psimux_config(output, udp_port)
        if config is None:
            log("psimux output %d not applied: %s" % (output, what))
            return False
        answer = call(9700 + output - 1, PSIMuxControlSrv, "setConfig", config)
        log("psimux output %d setConfig(%s) -> %s" % (output, what, answer))
        return answer == 0
    except Exception as e:  # noqa: BLE001  (a peer not up yet: tried again)
        log("psimux output %d not applied: %s" % (output, e))
        return False


def apply_rf(output):
    found = rows("SELECT Frecuencia FROM RFEmit WHERE fk_idSalidasLogicas = ?", output)
    if not found:
        log("rfconfig output %d: no RFEmit row" % output)
        return True
    frequency = int(found[0][0])
    result = subprocess.run([os.environ["MODULESIM"], "ctl", "rfconfig", str(output), "1",
                             "frequency=%d" % frequency], capture_output=True, text=True, timeout=60)
    log("rfconfig output %d frequency=%d -> %s" % (output, frequency, result.stdout.strip() or result.stderr.strip()))
    return result.returncode == 0


def take(tables):
    """Removes the markers of these tables; whether any was there."""
    taken = False
    for name in tables:
        try:
            os.remove(os.path.join(MARKERS, name))
            taken = True
        except FileNotFoundError:
            pass
    return taken


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=int, default=1)
    parser.add_argument("--udp-port", type=int, required=True)
    parser.add_argument("--period", type=float, default=0.5)
    parser.add_argument("--once", action="store_true")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # Whatever the rows hold at start is applied once.
    psimux_due = rf_due = True
    while True:
        psimux_due = take(PSIMUX_TABLES) or psimux_due
        rf_due = take(RF_TABLES) or rf_due
        if psimux_due:
            psimux_due = not apply_psimux(args.output, args.udp_port)
        if rf_due:
            rf_due = not apply_rf(args.output)
        if args.once:
            return 0 if not (psimux_due or rf_due) else 1
        time.sleep(args.period)


if __name__ == "__main__":
    sys.exit(main())
