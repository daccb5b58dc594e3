// The four input kinds as the tests load them: their two rows, written with
// the sqlite3 command-line tool, and a dump of what an input holds.
#ifndef CONTROLADOR_TESTS_ENTRADAS_FIXTURE_H
#define CONTROLADOR_TESTS_ENTRADAS_FIXTURE_H

#include <functional>
#include <memory>
#include <string>

#include "model/entradaMemCOFDM.h"
#include "model/entradaMemIptvOtt.h"
#include "model/entradaMemQAM.h"
#include "model/entradaMemQPSK.h"

namespace ctltest {

// One input kind as the tests use it: a name, its own table, a way to build an empty input of that
// kind and the SQL for its two rows.
struct Clase {
    const char* nombre;
    // Name of the table that holds the kind's second row, keyed id + 10.
    const char* tabla;  // the kind's own table
    // Each call returns a new, empty input of the kind's concrete class, owned by the caller.
    std::function<std::unique_ptr<vornal::tEntradaMem>()> crear;
    // SQL that inserts the input's EntradasGlobal row (key id) and the row of
    // its own table (key id + 10).
    std::function<std::string(int id)> filas;
};

// mac and resumen are pasted into the SQL as they are, so callers pass a quoted literal such as
// "'AA'" or the word "NULL".
inline std::string filaEntradasGlobal(int id, const char* mac, int tipo, int tsid, int onid, int activo,
                                      const char* resumen, int fkEntrada, int estado) {
    // The decryption columns are always written as 0 and NULL. For id 5 the row starts "VALUES (5,
    // ".
    return "INSERT INTO EntradasGlobal (idEntradasGlobal, MAC, tipoEntrada, TSID, ONID, Activo, ResumenNIT, "
           "fk_idEntrada, DescifrarSITASK, ClaveDescifrarSITASK, Estado) VALUES (" +
           std::to_string(id) + ", " + mac + ", " + std::to_string(tipo) + ", " + std::to_string(tsid) + ", " +
           std::to_string(onid) + ", " + std::to_string(activo) + ", " + resumen + ", " +
           std::to_string(fkEntrada) + ", 0, NULL, " + std::to_string(estado) + ");";
}

// The function-local static is built on the first call, and every later call returns the same
// object.
inline const Clase& satelite() {
    static const Clase c{"QPSK", "NimGlobal", [] { return std::make_unique<vornal::tEntradaMemQPSK>(); },
                         [](int id) {
                             // Both INSERTs are joined into one string for the sqlite3 tool to run
                             // in order. For id 1 they write EntradasGlobal row 1 and NimGlobal
                             // row 11, and the NimGlobal row repeats 1 near its end.
                             return filaEntradasGlobal(id, "'00:1A:2B:3C:4D:5E'", 0, 1, 2, 1, "NULL", 1, 0) +
                                    "INSERT INTO NimGlobal VALUES (" + std::to_string(id + 10) +
                                    ", '00:1A:2B:3C:4D:5E', 11778, 27500, 1, 0, 9750, 3, 1, 1, 2, " +
                                    std::to_string(id) + ", 1, 1, 262141, -1, 0);";
                         }};
    return c;
}

inline const Clase& cable() {
    // The cable kind writes MAC as NULL and Activo as 0, unlike the other kinds.
    static const Clase c{"QAM", "NimQAMGlobal", [] { return std::make_unique<vornal::tEntradaMemQAM>(); },
                         [](int id) {
                             // NimQAMGlobal row id + 10 repeats id in its sixth value.
                             return filaEntradasGlobal(id, "NULL", 2, 10, 20, 0, "'0001401234'", 2, 1) +
                                    "INSERT INTO NimQAMGlobal VALUES (" + std::to_string(id + 10) +
                                    ", NULL, 346, 6900, 4, 1, " + std::to_string(id) + ", 2, 0);";
                         }};
    return c;
}

inline const Clase& terrestre() {
    static const Clase c{"COFDM", "NimCOFDMGlobal", [] { return std::make_unique<vornal::tEntradaMemCOFDM>(); },
                         [](int id) {
                             // Here id is the tenth value of the NimCOFDMGlobal row.
                             return filaEntradasGlobal(id, "'AA'", 1, 30, 40, 1, "NULL", 3, 0) +
                                    "INSERT INTO NimCOFDMGlobal VALUES (" + std::to_string(id + 10) +
                                    ", 'AA', 474, 1, 2, -1, 1, 30, 40, 0, 1, " + std::to_string(id) +
                                    ", 3, 0);";
                         }};
    return c;
}

inline const Clase& iptv() {
    static const Clase c{"IptvOtt", "IptvOttGlobal", [] { return std::make_unique<vornal::tEntradaMemIptvOtt>(); },
                         [](int id) {
                             // The IptvOttGlobal row gives id right after the MAC, ahead of the
                             // address and port.
                             return filaEntradasGlobal(id, "'BB'", 3, 50, 60, 1, "NULL", 257, 0) +
                                    "INSERT INTO IptvOttGlobal VALUES (" + std::to_string(id + 10) + ", 'BB', " +
                                    std::to_string(id) + ", 1, 2, '239.1.1.1', 1234, NULL, 1, 1);";
                         }};
    return c;
}

// Members of a kind that no getter reads.
inline std::string propios(vornal::tEntradaMem& e) {
    // dynamic_cast gives null for any kind other than QAM, so those kinds add nothing to the dump.
    auto* qam = dynamic_cast<vornal::tEntradaMemQAM*>(&e);
    if (qam == nullptr) return "";
    // The text starts with " | ", which sets these members apart from the getter part of volcado.
    return " | idNimQAMGlobal=" + std::to_string(qam->idNimQAMGlobal) + " idNimQAM=" + std::to_string(qam->idNimQAM) +
           " Constelacion=" + std::to_string(qam->Constelacion);
}

// The common members and every getter of an input, as one text.
inline std::string volcado(vornal::tEntradaMem& e) {
    // Every number goes through long, and each pair ends in a space. For example, n("TSID", 10)
    // gives "TSID=10 ".
    auto n = [](const char* nombre, long v) { return std::string(nombre) + "=" + std::to_string(v) + " "; };
    // Every getter is called on every kind, so a test can compare whole dumps across kinds. "| "
    // separates the fields read directly from the values returned by getters.
    return "MAC=" + e.MAC + " " + n("idEntrada", e.idEntrada) + n("idEntradasGlobal", e.idEntradasGlobal) +
           n("TSID", e.TSID) + n("ONID", e.ONID) + n("activo", e.activo) + n("estado", e.estado) +
           "resumenNIT=" + e.resumenNIT + " " + n("tipoEntrada", e.tipoEntrada) + n("standby", e.standby) + "| " +
           n("IdNimGlobal", e.getIdNimGlobal()) + n("IdNim", e.getIdNim()) +
           n("IdNimCOFDMGlobal", e.getIdNimCOFDMGlobal()) + n("IdNimCOFDM", e.getIdNimCOFDM()) +
           n("Frequency", e.getFrequency()) + n("SymbolRate", e.getSymbolRate()) +
           n("Bandwidth", e.getBandwidth()) + n("Hierarchy", e.getHierarchy()) + n("Fe", e.getFe()) +
           n("DiSEqC", e.getDiSEqC()) + n("ModoPLS", e.getModoPLS()) + n("ScramblingID", e.getScramblingID()) +
           n("StreamID", e.getStreamID()) + n("PLP_ID", e.getPLP_ID()) +
           n("IdIptvOttGlobal", e.getIdIptvOttGlobal()) + n("IdIptvOtt", e.getIdIptvOtt()) +
           n("Protocol", e.getProtocol()) + "IpAddress=" + e.getIpAddress() + " " + n("IpPort", e.getIpPort()) +
           "Url=" + e.getUrl() + propios(e);
}

}  // namespace ctltest

#endif
