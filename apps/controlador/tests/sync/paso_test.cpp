// The table steps' frame: version test and marking, full or pending rows,
// and transactions on the module (a ConfDB the Python slave peer serves),
// the controller's configuration database or both, through refused begins,
// faults, silent modules and failed commits.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "registry/modulo.h"
#include "slave_peer_process.h"
#include "support.h"
#include "sync/sync_paso.h"

namespace {

using json = nlohmann::json;
using zvknet_test::SlavePeerProcess;

const std::string MAC = "00:11:22:33:44:55";

json fallo(int codigo) { return {{"ExecQuery", {{"fault", json::array({codigo, "no"})}}}}; }

struct Marco : ctltest::BasesGlobales {
    std::string conf = crear("/modulo/ConfDB.sqlite");
    SlavePeerProcess peer{raiz().file("/peer"), conf};
    vornal::tXTQ230 m{1, MAC, "zvnslot2", "zvn2"};
    vornal::sincronizacionDatos& s = m.sincronizacion;
    ctltest::Mascara mascara{vornal::MASCARA_ERRORES | vornal::MASCARA_INFO};
    ctltest::LogCapture log;

    Marco() {
        m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peer.port(), "lo", "controlador", "1.0");
        EXPECT_EQ(0, m.cliente->init());
        s.cliente = m.cliente.get();
        s.versionesConfDB.at("ScramblingGlobal")->leida = 4;
        s.versionesConfDB.at("ScramblingKeysGlobal")->leida = 6;
    }
    // One row written on each side within the frame's transactions.
    void escribir(vornal::PasoSincronizacion& p) {
        int id = 0;
        p.modulo("ConfDB", 3, AQUI)->execQuery("INSERT INTO configuracionWeb (nombre, valor) VALUES ('m', '1')", id,
                                               "configuracionWeb", 5000);
        EXPECT_FALSE(m.cliente->fault);
        p.controlador(3, AQUI)->execQuery("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('c', '1')", id,
                                          "configuracionWebGlobal", 5000);
        EXPECT_FALSE(bdConfigGlobal->fault);
    }
    // Rows present on the module and on the controller.
    std::string filas() const {
        return cliEn(conf, "SELECT count(*) FROM configuracionWeb WHERE nombre = 'm';") + "," +
               cli("SELECT count(*) FROM configuracionWebGlobal WHERE nombre = 'c';");
    }
    std::string modulo(const std::string& sql) const { return cliEn(conf, sql); }
    // The statements the module got, in order.
    std::string sentencias() const {
        std::string out;
        for (const json& r : peer.received())
            if (r["method"] == "ExecQuery") {
                const std::string q = r["params"][2][1];
                out += q.substr(0, q.find(' ')) + " ";
            }
        return out;
    }
    void abrir(vornal::PasoSincronizacion& p) {
        ASSERT_NE(nullptr, p.modulo("ConfDB", 3, AQUI));
        ASSERT_TRUE(p.empezar(true, true, AQUI)) << log.todo();
    }
};

TEST(MarcoDePaso, VersionesYFiltro) {
    ctltest::BasesGlobales bases;
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    vornal::sincronizacionDatos& s = m.sincronizacion;
    s.versionesConfDB.at("ScramblingGlobal")->leida = 4;
    vornal::PasoSincronizacion p(s, s.versionesConfDB, {&vornal::VERSION_SCRAMBLING_GLOBAL, &vornal::VERSION_DISEQC});
    EXPECT_FALSE(p.sincronizado());
    EXPECT_TRUE(p.completo());
    EXPECT_EQ("WHERE 1", p.filtro("WHERE 1", "WHERE Estado = 1"));
    p.marcar();
    EXPECT_TRUE(p.sincronizado());
    EXPECT_EQ(4, p.version());
    EXPECT_EQ("WHERE Estado = 1", p.filtro("WHERE 1", "WHERE Estado = 1"));
    s.versionesConfDB.at("DISEqC")->leida = 1;
    EXPECT_FALSE(p.sincronizado()) << "one key of the step moved";
    s.invalidarVersion("ScramblingGlobal");
    EXPECT_TRUE(p.completo());
}

TEST(MarcoDePaso, AmbosLadosConfirmadosYLineas) {
    Marco a;
    {
        vornal::PasoSincronizacion p(a.s, a.s.versionesConfDB, {&vornal::VERSION_SCRAMBLING_GLOBAL});
        a.abrir(p);
        a.escribir(p);
        ASSERT_TRUE(p.confirmar(AQUI));
        p.marcar();
        vornal::PasoSincronizacion::banner("******* ScramblingGlobal --->>> Scrambling *******");
        vornal::PasoSincronizacion::cierre("------- ScramblingGlobal --->>> Scrambling -------, version : %d", p.version());
    }
    EXPECT_EQ("1\n,1\n", a.filas());
    EXPECT_EQ("BEGIN INSERT COMMIT ", a.sentencias());
    EXPECT_TRUE(a.s.versionesConfDB.isSincronizada("ScramblingGlobal"));
    EXPECT_EQ(1, a.log.cuenta("******* ScramblingGlobal --->>> Scrambling *******", LOG_INFO));
    EXPECT_EQ(1, a.log.cuenta("------- ScramblingGlobal --->>> Scrambling -------, version : 4", LOG_NOTICE));
}

// A transaction the agent holds from a controller that died mid-step (what
// a restarted controller finds): its BEGIN is refused "within a
// transaction", so it rolls that one back and begins again; the dead
// controller's row never lands, the new one does.
TEST(MarcoDePaso, TransaccionAjenaSeDeshaceYSeEmpiezaDeNuevo) {
    Marco a;
    {
        vornal::XmlrpcClient muerto("127.0.0.1", a.peer.port(), "lo", "controlador", "1.0");
        ASSERT_EQ(0, muerto.init());
        muerto.dbName = "ConfDB";
        muerto.beginTransaction();
        int id = 0;
        muerto.execQuery("INSERT INTO configuracionWeb (nombre, valor) VALUES ('muerto', '1')", id,
                         "configuracionWeb", 5000);
        ASSERT_FALSE(muerto.fault);
    }
    {
        vornal::PasoSincronizacion p(a.s, a.s.versionesConfDB, {&vornal::VERSION_SCRAMBLING_GLOBAL});
        a.abrir(p);
        a.escribir(p);
        ASSERT_TRUE(p.confirmar(AQUI));
    }
    EXPECT_EQ("1\n,1\n", a.filas());
    EXPECT_EQ("0\n", a.modulo("SELECT count(*) FROM configuracionWeb WHERE nombre = 'muerto';"));
    EXPECT_EQ("BEGIN INSERT BEGIN ROLLBACK BEGIN INSERT COMMIT ", a.sentencias());
    EXPECT_EQ(1, a.log.cuenta("Transaccion abierta en ConfDB del modulo 127.0.0.1: se deshace y se empieza de nuevo",
                              LOG_WARNING))
        << a.log.todo();
}

TEST(MarcoDePaso, FalloLocalDeshaceAmbosLados) {
    Marco a;
    {
        vornal::PasoSincronizacion p(a.s, a.s.versionesConfDB, {&vornal::VERSION_SCRAMBLING_GLOBAL});
        a.abrir(p);
        a.escribir(p);
        int id = 0;
        bdConfigGlobal->execQuery("INSERT INTO NoHay VALUES (1)", id, "NoHay", 5000);
        EXPECT_TRUE(p.fallo(bdConfigGlobal.get(), 4, AQUI));
    }
    EXPECT_EQ("0\n,0\n", a.filas());
    EXPECT_EQ("BEGIN INSERT ROLLBACK ", a.sentencias());
    EXPECT_EQ(1, a.log.cuenta("Error accesing database (4). Code error : 1 in file", LOG_ERR)) << a.log.todo();
    EXPECT_FALSE(a.s.versionesConfDB.isSincronizada("ScramblingGlobal"));
}

// A module that stopped answering is not called again by the step; the
// next contact (leerVersiones) that reaches it rolls its side back first,
// once.
TEST(MarcoDePaso, ModuloMudoSinMasLlamadas) {
    Marco a;
    {
        vornal::PasoSincronizacion p(a.s, a.s.versionesConfDB, {&vornal::VERSION_SCRAMBLING_GLOBAL});
        a.abrir(p);
        a.escribir(p);
        a.peer.script(fallo(vornal::XmlrpcClient::FAULT_TIMEOUT));
        int id = 0;
        a.m.cliente->execQuery("UPDATE configuracionWeb SET valor = '2'", id, "configuracionWeb", 5000);
        EXPECT_EQ(vornal::PASO_ABORTA, p.abortar(a.m.cliente.get(), 0, AQUI));
    }
    EXPECT_EQ("BEGIN INSERT UPDATE ", a.sentencias());
    EXPECT_EQ("0\n", a.cli("SELECT count(*) FROM configuracionWebGlobal WHERE nombre = 'c';"));
    EXPECT_EQ(1, a.log.cuenta("Error accesing REMOTE module. Code error : -505 in file", LOG_ERR)) << a.log.todo();

    a.peer.script(json::object());
    // The timed-out call's connection is rebuilt before the next use.
    EXPECT_EQ(1, a.s.leerVersiones()) << a.log.todo();
    EXPECT_EQ(1, a.s.leerVersiones());
    EXPECT_EQ("BEGIN INSERT UPDATE ROLLBACK ", a.sentencias());
    EXPECT_EQ("0\n", a.modulo("SELECT count(*) FROM configuracionWeb WHERE nombre = 'm';"));
}

TEST(MarcoDePaso, InicioRechazado) {
    Marco a;
    a.peer.script(fallo(5));
    {
        vornal::PasoSincronizacion p(a.s, a.s.versionesConfDB, {&vornal::VERSION_SCRAMBLING_GLOBAL});
        ASSERT_NE(nullptr, p.modulo("ConfDB", 3, AQUI));
        EXPECT_FALSE(p.empezar(true, true, AQUI));
    }
    EXPECT_EQ(1, a.log.cuenta("Error accesing REMOTE module (3). Code error : 5 in file", LOG_ERR)) << a.log.todo();
    // The controller was never begun: a statement of its own stands alone.
    int id = 0;
    bdConfigGlobal->execQuery("INSERT INTO configuracionWebGlobal (nombre) VALUES ('c')", id, "x", 5000);
    bdConfigGlobal->Rollback();
    EXPECT_EQ("1\n", a.cli("SELECT count(*) FROM configuracionWebGlobal WHERE nombre = 'c';"));
}

TEST(MarcoDePaso, ConfirmacionFallida) {
    Marco a;
    // The module's commit refused: the controller's side is rolled back.
    {
        vornal::PasoSincronizacion p(a.s, a.s.versionesConfDB, {&vornal::VERSION_SCRAMBLING_GLOBAL});
        a.abrir(p);
        a.escribir(p);
        a.peer.script(fallo(5));
        EXPECT_FALSE(p.confirmar(AQUI));
    }
    a.peer.script(json::object());
    EXPECT_EQ("0\n", a.cli("SELECT count(*) FROM configuracionWebGlobal WHERE nombre = 'c';"));
    EXPECT_EQ(1, a.log.cuenta("Error accesing REMOTE module (3). Code error : 5 in file", LOG_ERR)) << a.log.todo();

    // The controller's commit refused (a reader holds its database): the
    // module keeps its rows, the step reports the failure so its keys stay
    // unmarked and the next pass writes again.
    // The refused module's transaction ends as its agent ends an idle one.
    a.m.cliente->resetConn();
    a.m.cliente->dbName = "ConfDB";
    a.m.cliente->Rollback();
    a.modulo("DELETE FROM configuracionWeb;");
    sqlite3* lector = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(a.raiz().file(vornal::DB_CONFIG_GLOBAL).c_str(), &lector));
    {
        vornal::PasoSincronizacion p(a.s, a.s.versionesConfDB, {&vornal::VERSION_SCRAMBLING_GLOBAL});
        a.abrir(p);
        a.escribir(p);
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(lector, "BEGIN; SELECT count(*) FROM configuracionWebGlobal;", nullptr,
                                          nullptr, nullptr));
        EXPECT_FALSE(p.confirmar(AQUI));
        sqlite3_exec(lector, "COMMIT;", nullptr, nullptr, nullptr);
    }
    sqlite3_close(lector);
    EXPECT_EQ("1\n,0\n", a.filas());
    EXPECT_EQ(1, a.log.cuenta("Error accesing database (3). Code error : 5 in file", LOG_ERR)) << a.log.todo();
}

TEST(MarcoDePaso, SinConfirmarSeDeshace) {
    Marco a;
    {
        vornal::PasoSincronizacion p(a.s, a.s.versionesConfDB, {&vornal::VERSION_SCRAMBLING_GLOBAL});
        a.abrir(p);
        a.escribir(p);
    }
    EXPECT_EQ("0\n,0\n", a.filas());
    EXPECT_EQ("BEGIN INSERT ROLLBACK ", a.sentencias());
}

TEST(MarcoDePaso, SinCliente) {
    ctltest::BasesGlobales bases;
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    m.sincronizacion.cliente = nullptr;
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    vornal::PasoSincronizacion p(m.sincronizacion, m.sincronizacion.versionesConfDB, {&vornal::VERSION_DISEQC});
    EXPECT_EQ(nullptr, p.modulo("ConfDB", 5, AQUI));
    EXPECT_FALSE(p.empezar(true, false, AQUI));
    EXPECT_EQ(2, log.cuenta("Code error : -500 in file", LOG_ERR)) << log.todo();
}

// A mode waiting to run is a change, also with every table synchronised.
TEST(MarcoDePaso, ModoPendienteEsUnCambio) {
    ctltest::BasesGlobales bases;
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    for (auto& [clave, v] : m.sincronizacion.versionesConfDB) v->sincronizada = v->leida;
    for (auto& [clave, v] : m.sincronizacion.versionesSIDB) v->sincronizada = v->leida;
    EXPECT_EQ(0, m.sincronizacion.detectarCambios());
    m.modoSincronizacion = 1;
    EXPECT_EQ(1, m.sincronizacion.detectarCambios());
}

}  // namespace
