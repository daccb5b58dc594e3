// A module proxy whose agent is the Python slave peer serving scratch
// ConfDB, TempDB and SIDB files, beside the controller's two databases, with
// the edits the web and the module make between passes.
#ifndef CONTROLADOR_TESTS_MODULO_PEER_FIXTURE_H
#define CONTROLADOR_TESTS_MODULO_PEER_FIXTURE_H

#include <memory>
#include <string>

#include "registry/modulo.h"
#include "slave_peer_process.h"
#include "support.h"

namespace ctltest {

struct ModuloPeer : BasesGlobales {
    std::string conf;
    std::string sidb;
    zvknet_test::SlavePeerProcess peer;
    vornal::tXTQ230 m;
    vornal::sincronizacionDatos& s;

    explicit ModuloPeer(const char* mac)
        : conf(crear("/modulo/ConfDB.sqlite")), sidb(crear("/modulo/SIDB.sqlite")),
          peer(raiz().file("/peer"), conf, crear("/modulo/TempDB.sqlite"), sidb), m(1, mac, "zvnslot2", "zvn2"),
          s(m.sincronizacion) {
        m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peer.port(), "lo", "controlador", "1.0");
        EXPECT_EQ(0, m.cliente->init());
        s.cliente = m.cliente.get();
        m.estadoComunicacion = 1;
    }
    std::string modulo(const std::string& sql) const { return cliEn(conf, sql); }
    std::string siModulo(const std::string& sql) const { return cliEn(sidb, sql); }
    // One pass of the module, as the controller loop runs it.
    int recorrer() {
        bool diseqc = false, lnb = false, scrambling = false, red = false;
        return m.sincronizarEsclavoControlador(diseqc, lnb, scrambling, red);
    }
    // The web's edit of a per-module table: its VersionesModulos row raised.
    void subirVersionModulo(const std::string& nombre) {
        cli("UPDATE VersionesModulos SET Version = Version + 1 WHERE MAC = '" + m.mac + "' AND Nombre = '" + nombre +
            "';");
    }
    // The module's edit of one of its tables: its Versiones row raised.
    void subirVersionEnModulo(const std::string& nombre, bool enSIDB = false) {
        cliEn(enSIDB ? sidb : conf, "INSERT INTO Versiones (Nombre, Version) SELECT '" + nombre +
                                        "', 0 WHERE NOT EXISTS (SELECT 1 FROM Versiones WHERE Nombre = '" + nombre +
                                        "'); UPDATE Versiones SET Version = Version + 1 WHERE Nombre = '" + nombre +
                                        "';");
    }
};

}  // namespace ctltest

#endif
