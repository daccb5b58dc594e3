// The module models and their factory, the module proxy's registration,
// communication state and firmware check, and the headend's master
// registration and per-module global rows, on databases the sqlite3
// command-line tool makes and reads.
#include <chrono>
#include <tuple>
#include <set>

#include <gtest/gtest.h>

#include "headend/cabecera.h"
#include "model/entradaMemIptvOtt.h"
#include "model/entradaMemQAM.h"
#include "model/entradaMemQPSK.h"
#include "model/salidaMemIPout.h"
#include "model/salidaMemRFemit.h"
#include "registry/modulo.h"
#include <platform/reloj.h>
#include "support.h"

namespace {

// MAC is the module under test in most cases, and OTRA is a second module whose rows must come
// through each operation untouched.
const std::string MAC = "00:11:22:33:44:55";
const std::string OTRA = "66:77:88:99:aa:bb";

// --- models and factory ---------------------------------------------------

TEST(ModelosModulo, CadaPlugInCreaSuModeloConSusRespuestas) {
    ctltest::BasesGlobales bases;
    struct Caso {
        uint16_t codigo;
        const char* nombre;
        // Index i holds the expected answer for slot i + 3, in the same order as the accessors
        // collected in r below. For example, index 3 is getNumCAMs and index 8 is tieneSalidasIP.
        int respuestas[11];  // slots 3..13
    };
    // Example from the XTQ-330 row: IPTV/OTT supported (1), 2 CAMs, 6 RF channels, 8 IPTV/OTT
    // inputs and IP outputs (1). The XTQ-210 row instead answers 0 CAMs, 4 RF channels, no
    // IPTV/OTT inputs and no IP outputs.
    const Caso casos[] = {
        {1, "XTQ-210", {1, 1, 0, 0, 4, 0, 0, 1, 0, 0, 0}},
        {3, "XTQ-230", {1, 1, 1, 2, 4, 4, 0, 1, 1, 0, 0}},
        {4, "XTQ-330", {1, 1, 1, 2, 6, 8, 0, 1, 1, 0, 0}},
        {9, "XTQ-310", {1, 1, 1, 0, 6, 0, 0, 1, 1, 0, 0}},
        {7, "WQY-230", {1, 1, 1, 2, 4, 4, 0, 1, 1, 0, 0}},
    };
    // The mask and the capture are set before the manager is built, so the plug-in creation
    // messages counted after the loop are caught.
    ctltest::Mascara mascara(vornal::MASCARA_INFO);
    ctltest::LogCapture log;
    vornal::tModulosPlugInManager manager;
    // registrarPlugIns returns 1 and fills the map keyed by model code with exactly the five codes
    // listed in casos.
    EXPECT_EQ(1, manager.registrarPlugIns());
    ASSERT_EQ(5u, manager.plugIns.size());
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        auto it = manager.plugIns.find(c.codigo);
        ASSERT_NE(manager.plugIns.end(), it);
        EXPECT_EQ(c.nombre, it->second->nombre);
        // The arguments are base, MAC, host and interface, in the same order as the model
        // constructors used in the tests below.
        std::shared_ptr<vornal::tModulo> m = it->second->create(1, MAC, "zvnslot2", "zvn2");
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(c.codigo, m->modelo);
        const int r[] = {m->capacidad3(), m->capacidad4(), m->soportaEntradasIptvOtt(), m->getNumCAMs(),
                         m->getNumCanalesRF(), m->getNumEntradasIptvOtt(), m->capacidad9(), m->capacidad10(),
                         m->tieneSalidasIP(), m->capacidad12(), m->capacidad13()};
        for (int i = 0; i < 11; ++i) EXPECT_EQ(c.respuestas[i], r[i]) << "slot " << i + 3;
        // The module's synchronization object points back at the module and at its client, so a
        // created module is wired up without further calls.
        EXPECT_EQ(m.get(), m->sincronizacion.modulo);
        EXPECT_EQ(m->cliente.get(), m->sincronizacion.cliente);
    }
    // Each message is expected once. The first comes from registration and the second from the
    // single create call for code 9.
    EXPECT_EQ(1, log.cuenta("tModuloPlugIn Created XTQ-310", LOG_DEBUG));
    EXPECT_EQ(1, log.cuenta("tXTQ310 created", LOG_DEBUG));

    // A second registration keeps the first plug-ins; 99 has none.
    std::set<vornal::tModuloPlugIn*> primeros;
    for (const auto& [codigo, p] : manager.plugIns) primeros.insert(p.get());
    manager.registrarPlugIns();
    ASSERT_EQ(5u, manager.plugIns.size());
    for (const auto& [codigo, p] : manager.plugIns) EXPECT_EQ(1u, primeros.count(p.get()));
    // Code 99 has no plug-in, which is also the model that the master registration test below
    // expects to be refused.
    EXPECT_EQ(manager.plugIns.end(), manager.plugIns.find(99));
}

TEST(ModelosModulo, PruebaDeVersionSemantica) {
    // The accepted form is three dot-separated numbers with an optional +build suffix. Two parts,
    // a leading '+' or an empty string are all rejected.
    const std::pair<const char*, bool> casos[] = {
        {"1.2.3", true}, {"10.0.7+build5", true}, {"1.2", false}, {"+1.2.3", false}, {"", false},
    };
    for (const auto& [texto, valida] : casos) EXPECT_EQ(valida, vornal::tCabecera::esVersionSemantica(texto)) << texto;
}

// --- construction and the module's VersionesModulos rows -------------------

TEST(ModuloProxy, NuevoModuloConSusValoresYSusFilasDeVersiones) {
    ctltest::BasesGlobales bases;
    // Both databases get two stale rows for MAC, one of them a name no longer used, and one row
    // for OTRA. Construction must rebuild only MAC's rows.
    const std::string previas = "INSERT INTO VersionesModulos (Nombre, Version, MAC) VALUES ('EntradasGlobal', 7, '" +
                                MAC + "'), ('Viejo', 3, '" + MAC + "'), ('EntradasGlobal', 9, '" + OTRA + "');";
    bases.cli(previas);
    bases.cliTemp(previas);
    // The slot comes from the number in the host name plus one, so "zvnslot2" gives slot 3 while
    // base stays as passed.
    vornal::tXTQ230 m(2, MAC, "zvnslot2", "zvn2");
    EXPECT_EQ(3, m.slot);
    EXPECT_EQ(2, m.base);
    // Interface zvn2 makes the module non-local. The "lo" interface at the end of this test makes
    // it local.
    EXPECT_FALSE(m.esModuloLocal());
    // Communication state starts at -1. The state test below shows that moving to -1 writes
    // nothing.
    EXPECT_EQ(-1, m.estadoComunicacion);
    EXPECT_TRUE(m.flagGenerarSDT && m.flagEnviarSDT && m.flagGenerarNIT && m.flagEnviarNIT && m.flagEnviarTOT &&
                m.flagGenerarSAP && m.flagEnviarSAP && m.checkFPGASOC);
    EXPECT_EQ(1, m.estadoBD);
    EXPECT_EQ(1, m.getTipoCabecera());
    // A fresh module holds 29 configuration versions and 2 SI versions, with no runtime versions.
    // detectarCambios reports a change (1) for it.
    EXPECT_EQ(29u, m.sincronizacion.versionesConfDB.size());
    EXPECT_EQ(2u, m.sincronizacion.versionesSIDB.size());
    EXPECT_TRUE(m.sincronizacion.versionesTempDB.empty());
    EXPECT_EQ(1, m.sincronizacion.detectarCambios());

    // MAC's persistent rows are exactly fourteen, each at version 0, in insertion order. The old
    // version 7 row and the 'Viejo' row are gone.
    EXPECT_EQ("RedesModulos,0\nEntradasGlobal,0\nNimGlobal,0\nNimCOFDMGlobal,0\nNimQAMGlobal,0\nIptvOttGlobal,0\n"
              "ServiciosSalidaGlobal,0\nPIDsSalidaGlobal,0\nrfemit_global,0\nIPOutGlobal,0\nSalidasLogicasGlobal,0\n"
              "RemappingPIDsGlobal,0\nRemappingServiciosGlobal,0\nnetworkConfigurationGlobal,0\n",
              bases.cli("SELECT Nombre, Version FROM VersionesModulos WHERE MAC = '" + MAC + "' ORDER BY idVersion;"));
    // MAC's runtime VersionesModulos rows are deleted and not rewritten.
    EXPECT_EQ("", bases.cliTemp("SELECT Nombre FROM VersionesModulos WHERE MAC = '" + MAC + "';"));
    // OTRA's single row survives in each database, so the rebuild selects by MAC.
    EXPECT_EQ("1\n", bases.cli("SELECT count(*) FROM VersionesModulos WHERE MAC = '" + OTRA + "';"));
    EXPECT_EQ("1\n", bases.cliTemp("SELECT count(*) FROM VersionesModulos WHERE MAC = '" + OTRA + "';"));

    vornal::tWQY230 local(1, OTRA, "zvnslot1", "lo");
    EXPECT_TRUE(local.esModuloLocal());
}

// --- communication state and firmware ---------------------------------------

// The module's ModulosCabecera row in the runtime database, and a count of
// the updates it receives.
class EstadoModulo : public ::testing::Test {
protected:
    // Both MACs start with errorBackplane 5. The trigger adds one row to escrituras for every
    // UPDATE on ModulosCabecera, which lets the tests count writes rather than only read final
    // values.
    void SetUp() override {
        bases.cliTemp("INSERT INTO ModulosCabecera (MAC, errorBackplane) VALUES ('" + MAC + "', 5), ('" + OTRA +
                      "', 5); CREATE TABLE escrituras (n INTEGER); CREATE TRIGGER cuenta AFTER UPDATE ON "
                      "ModulosCabecera BEGIN INSERT INTO escrituras VALUES (1); END;");
    }
    // Returns the sqlite3 output, so a value comes back with its newline, such as "0\n".
    std::string errorBackplane(const std::string& mac = MAC) {
        return bases.cliTemp("SELECT errorBackplane FROM ModulosCabecera WHERE MAC = '" + mac + "';");
    }
    int escrituras() { return std::stoi(bases.cliTemp("SELECT count(*) FROM escrituras;")); }

    ctltest::BasesGlobales bases;
};

// Only changes of state should reach the database, and errorBackplane should be written as 0 for
// state 1 and as 1 for state 0.
TEST_F(EstadoModulo, SoloLasTransicionesSeEscriben) {
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    struct Paso {
        int estado;
        int escrituras;
        const char* errorBackplane;
    };
    // Trace: -1→1 writes once (errorBackplane 0); two repeats of 1 write nothing; 1→0 writes
    // (total 2, errorBackplane 1); a repeated 0 writes nothing; 0→1 writes (total 3, back to 0);
    // 1→-1 writes nothing and leaves 0.
    const Paso pasos[] = {{1, 1, "0\n"}, {1, 1, "0\n"}, {1, 1, "0\n"}, {0, 2, "1\n"},
                          {0, 2, "1\n"}, {1, 3, "0\n"}, {-1, 3, "0\n"}};
    for (const Paso& p : pasos) {
        m.actualizarEstadoComunicacion(p.estado);
        EXPECT_EQ(p.estado, m.estadoComunicacion);
        EXPECT_EQ(p.escrituras, escrituras()) << "state " << p.estado;
        EXPECT_EQ(p.errorBackplane, errorBackplane());
    }
    EXPECT_EQ(0, m.estadoBD);
    // The update selects by MAC, so OTRA's row keeps its initial 5.
    EXPECT_EQ("5\n", errorBackplane(OTRA));

    // While the firmware is incompatible every live state is written as an error.
    m.fwIncompatible = true;
    // With the flag set, both calls write even though the state does not change: the count goes
    // from 3 to 5 and errorBackplane becomes 1, although the state is 1.
    m.actualizarEstadoComunicacion(1);
    m.actualizarEstadoComunicacion(1);
    EXPECT_EQ(5, escrituras());
    EXPECT_EQ("1\n", errorBackplane());
    EXPECT_EQ(1, m.estadoBD);
}

TEST_F(EstadoModulo, ParesDeFirmware) {
    struct Caso {
        const char* modulo;
        const char* controlador;
        const char* interfaz;
        bool incompatibleAntes;
        bool distinta, incompatible, iptv, red;
        // The expected value is 1 only for rows that end incompatible from a compatible start. A
        // row already incompatible with equal versions keeps 5, meaning no write.
        const char* errorBackplane;  // after the check, from state -1
    };
    // By these rows, a lower major version or any unparsable version on either side is
    // incompatible. A 3.1 module allows neither sync, 3.4 allows IPTV only, and 3.5 or 4.x allow
    // both. A build suffix does not change the result. An already incompatible module is cleared
    // once versions merely differ. A module on "lo" is never marked different.
    const Caso casos[] = {
        {"3.1.0", "3.4.2", "zvn2", false, true, false, false, false, "5\n"},
        {"3.4.0", "3.4.2", "zvn2", false, true, false, true, false, "5\n"},
        {"3.4.0+b7", "3.4.2", "zvn2", false, true, false, true, false, "5\n"},
        {"3.5.0", "3.4.2", "zvn2", false, true, false, true, true, "5\n"},
        {"4.0.0", "4.1.0", "zvn2", false, true, false, true, true, "5\n"},
        {"3.4.0", "3.4.2", "zvn2", true, true, false, true, false, "5\n"},
        {"2.9.9", "3.0.0", "zvn2", false, true, true, true, true, "1\n"},
        {"3.1", "3.4.2", "zvn2", false, true, true, true, true, "1\n"},
        {"3.x.0", "3.4.2", "zvn2", false, true, true, true, true, "1\n"},
        {"3.4.0", "3.4.x", "zvn2", false, true, true, true, true, "1\n"},
        {"3.4.2", "3.4.2", "zvn2", true, false, true, true, true, "5\n"},
        {"3.4.2", "3.4.2", "zvn2", false, false, false, true, true, "5\n"},
        {"1.0.0", "3.4.2", "lo", false, false, false, true, true, "5\n"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::string(c.modulo) + " / " + c.controlador + " / " + c.interfaz);
        // The column is reset before each case so that a 1 afterwards can only come from this
        // check.
        bases.cliTemp("UPDATE ModulosCabecera SET errorBackplane = 5;");
        vornal::tXTQ230 m(1, MAC, "zvnslot2", c.interfaz);
        m.fwVersion = c.modulo;
        m.fwIncompatible = c.incompatibleAntes;
        // Both sync permissions are cleared first, so any true expected afterwards must have been
        // set by comprobarVersionFW.
        m.syncIptvPermitida = m.syncRedPermitida = false;
        m.comprobarVersionFW(c.controlador);
        EXPECT_EQ(c.distinta, m.fwDistinta);
        EXPECT_EQ(c.incompatible, m.fwIncompatible);
        EXPECT_EQ(c.iptv, m.syncIptvPermitida);
        EXPECT_EQ(c.red, m.syncRedPermitida);
        EXPECT_EQ(c.errorBackplane, errorBackplane());
    }
}

// --- MACHost registration and the registration test -----------------------

TEST(RegistroModulo, ComprobarRegistroSegunLasFilasGlobales) {
    // comprobarRegistro returns 1 while a required global row is missing, 0 once all are present
    // and -1 when the query fails.
    ctltest::BasesGlobales bases;
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    EXPECT_EQ(1, m.comprobarRegistro());
    bases.cli("INSERT INTO EntradasGlobal (MAC) VALUES ('" + MAC + "'); INSERT INTO SalidasLogicasGlobal (MAC) VALUES ('" +
              MAC + "');");
    // EntradasGlobal and SalidasLogicasGlobal rows are present, but an IptvOttGlobal row is still
    // required while IPTV sync is permitted.
    EXPECT_EQ(1, m.comprobarRegistro());  // no IPTV/OTT row
    m.syncIptvPermitida = false;
    EXPECT_EQ(1, m.comprobarRegistro());  // no network row
    m.syncRedPermitida = false;
    // With both sync permissions off, the two rows already inserted suffice.
    EXPECT_EQ(0, m.comprobarRegistro());
    m.syncRedPermitida = true;
    bases.cli("INSERT INTO networkConfigurationGlobal (MAC) VALUES ('" + MAC + "');");
    EXPECT_EQ(0, m.comprobarRegistro());

    // The XTQ-210 reports no IPTV/OTT inputs and passes without any IptvOttGlobal row.
    vornal::tXTQ210 sinIptv(1, OTRA, "zvnslot3", "zvn3");
    bases.cli("INSERT INTO EntradasGlobal (MAC) VALUES ('" + OTRA + "'); INSERT INTO SalidasLogicasGlobal (MAC) VALUES ('" +
              OTRA + "'); INSERT INTO networkConfigurationGlobal (MAC) VALUES ('" + OTRA + "');");
    EXPECT_EQ(0, sinIptv.comprobarRegistro());

    // Dropping a table it reads makes the query fail, which gives -1 and one logged error.
    bases.cli("DROP TABLE SalidasLogicasGlobal;");
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    EXPECT_EQ(-1, m.comprobarRegistro());
    EXPECT_EQ(1, log.cuenta("Error accesing database (4). Code error : 1 in file", LOG_ERR));
}

// --- global rows of a module ------------------------------------------------

// Rows of three MACs in every global table, one of them holding a quote.
class DatosGlobales : public ::testing::Test {
protected:
    // CITA is the stored value of the third MAC that SetUp inserts with doubled quotes. The quotes
    // in it must not widen any WHERE clause.
    static constexpr const char* CITA = "x' OR '1'='1";
    void SetUp() override {
        cabecera = std::make_unique<vornal::tCabecera>();
        for (const char* tabla : TABLAS_CONFIG)
            bases.cli(std::string("INSERT INTO ") + tabla + " (MAC) VALUES ('" + MAC + "'), ('" + OTRA + "'), ('x'' OR ''1''=''1');");
        for (const char* tabla : {"ServiciosEntradaGlobal", "VersionesModulos"})
            bases.cliTemp(std::string("INSERT INTO ") + tabla + " (MAC) VALUES ('" + MAC + "'), ('" + OTRA +
                          "'), ('x'' OR ''1''=''1');");
    }
    // "table:count" of the rows of mac in every global table of both databases.
    std::string cuentas(const std::string& mac) {
        // One SELECT per table, with mac passed through sqlQuote, prints "Table:n" lines. Runtime
        // tables are prefixed "temp." and follow the persistent ones.
        std::string sql;
        for (const char* tabla : TABLAS_CONFIG)
            sql += std::string("SELECT '") + tabla + ":' || count(*) FROM " + tabla + " WHERE MAC = " +
                   vornaldb::sqlQuote(mac) + ";";
        std::string temp;
        for (const char* tabla : {"ServiciosEntradaGlobal", "VersionesModulos"})
            temp += std::string("SELECT 'temp.") + tabla + ":' || count(*) FROM " + tabla + " WHERE MAC = " +
                    vornaldb::sqlQuote(mac) + ";";
        return bases.cli(sql) + bases.cliTemp(temp);
    }
    // Builds the output cuentas gives when every table holds n rows for the MAC, in the same table
    // order.
    static std::string todas(int n) {
        std::string s;
        for (const char* tabla : TABLAS_CONFIG) s += std::string(tabla) + ":" + std::to_string(n) + "\n";
        return s + "temp.ServiciosEntradaGlobal:" + std::to_string(n) + "\ntemp.VersionesModulos:" + std::to_string(n) + "\n";
    }

    // This list sets both the tables filled in SetUp and the order of lines in cuentas and todas.
    static constexpr const char* TABLAS_CONFIG[] = {
        "VersionesModulos", "ServiciosSalidaGlobal", "PIDsSalidaGlobal", "EntradasGlobal", "NimGlobal",
        "NimCOFDMGlobal", "NimQAMGlobal", "IptvOttGlobal", "SalidasLogicasGlobal", "RFEmitGlobal", "IPOutGlobal",
        "RemappingPIDsGlobal", "RemappingServiciosGlobal", "MACHost", "networkConfigurationGlobal",
    };
    ctltest::BasesGlobales bases;
    std::unique_ptr<vornal::tCabecera> cabecera;
};

TEST_F(DatosGlobales, EliminarModuloBorraSoloSusFilas) {
    // The module is made on a copy, so its own VersionesModulos rows are back
    // to one per table afterwards: delete them first to count plainly.
    for (const std::string& mac : {MAC, std::string(CITA)}) {
        SCOPED_TRACE(mac);
        auto m = std::make_shared<vornal::tXTQ230>(1, mac, "zvnslot2", "zvn2");
        // The module is attached to the headend so that deletion can update the headend's network
        // flags.
        m->cabecera = cabecera.get();
        cabecera->network.flagGenerarNIT = cabecera->network.flagGenerarSDT = 0;
        // eliminarModulo returns 1, removes the module's rows from every table in both databases
        // and sets the NIT and SDT generation flags back to 1. The CITA round shows a quoted MAC
        // deletes only its own rows.
        EXPECT_EQ(1, m->eliminarModulo(true));
        EXPECT_EQ(todas(0), cuentas(mac));
        EXPECT_EQ(1, cabecera->network.flagGenerarNIT);
        EXPECT_EQ(1, cabecera->network.flagGenerarSDT);
    }
    // OTRA still has one row everywhere after both deletions.
    EXPECT_EQ(todas(1), cuentas(OTRA));
}

TEST_F(DatosGlobales, BorradoQueFallaSeIntentaSeisVeces) {
    std::vector<std::chrono::milliseconds> esperas;
    // The second argument receives each wait instead of sleeping, so the retry delays are recorded
    // without slowing the test.
    vornal::setReloj({}, [&](std::chrono::milliseconds d) { esperas.push_back(d); });
    // With this runtime table gone, the delete statement for it fails on every attempt.
    bases.cliTemp("DROP TABLE ServiciosEntradaGlobal;");
    {
        vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
        m.cabecera = cabecera.get();
        ctltest::Mascara mascara(vornal::MASCARA_INFO);
        ctltest::LogCapture log;
        // The expectations below require five error lines, the last numbered 5, then one warning
        // and the removal message.
        m.borrarModulo();
        EXPECT_EQ(5, log.cuenta("Error deleting the Module: " + MAC + " . Attemp ", LOG_ERR));
        EXPECT_EQ(1, log.cuenta("Attemp 5"));
        EXPECT_EQ(1, log.cuenta("WARNING: Impossible to delete some data from the database", LOG_WARNING));
        EXPECT_EQ(1, log.cuenta("Módulo eliminado: " + MAC, LOG_DEBUG));
    }
    // The inner block ends first, restoring the log mask and capture before the clock hook is
    // cleared with empty callbacks.
    vornal::setReloj({}, {});
    // One 200 ms wait is expected after each of the five logged failures.
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(200)), esperas);
    // The other statements were still sent every time.
    EXPECT_EQ("0\n", bases.cli("SELECT count(*) FROM EntradasGlobal WHERE MAC = '" + MAC + "';"));
}

TEST_F(DatosGlobales, CambiarMACEnAmbasBasesOEnNinguna) {
    // The new MAC comes first and the old one second, and the call returns 1 on success. Every
    // table in both databases moves from MAC to "nueva", while OTRA is unchanged.
    EXPECT_EQ(1, cabecera->cambiarMACDatosGlobales("nueva", MAC));
    EXPECT_EQ(todas(0), cuentas(MAC));
    EXPECT_EQ(todas(1), cuentas("nueva"));
    EXPECT_EQ(todas(1), cuentas(OTRA));

    // A fault on the last table undoes the whole change in both databases.
    bases.cli("CREATE TRIGGER falla BEFORE UPDATE ON networkConfigurationGlobal BEGIN SELECT RAISE(ABORT, 'no'); END;");
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    // The call returns 0, and every table in both databases keeps "nueva", so the earlier updates
    // were undone too.
    EXPECT_EQ(0, cabecera->cambiarMACDatosGlobales(MAC, "nueva"));
    EXPECT_EQ(todas(1), cuentas("nueva"));
    EXPECT_EQ(todas(0), cuentas(MAC));
    EXPECT_EQ(1, log.cuenta("Error accesing database (4)", LOG_ERR));

    // A quote in the old MAC selects only its own rows.
    bases.cli("DROP TRIGGER falla;");
    // Only CITA's rows are renamed to "cita". The rows of "nueva" and OTRA still count one per
    // table.
    EXPECT_EQ(1, cabecera->cambiarMACDatosGlobales("cita", CITA));
    EXPECT_EQ(todas(1), cuentas("cita"));
    EXPECT_EQ(todas(1), cuentas("nueva"));
    EXPECT_EQ(todas(1), cuentas(OTRA));
}

TEST_F(DatosGlobales, BorrarTablasYDatosGlobales) {
    // With false, only OTRA's VersionesModulos rows in both databases and its runtime
    // ServiciosEntradaGlobal rows go. Every other configuration table keeps its row.
    EXPECT_EQ(1, cabecera->borrarDatosGlobales("WHERE MAC = '" + OTRA + "'", false));
    std::string esperado = todas(1);
    for (const char* t : {"VersionesModulos:1", "ServiciosEntradaGlobal:1"}) {
        const std::string viejo = t;
        // "VersionesModulos:1" becomes "VersionesModulos:0". The search also hits
        // "temp.VersionesModulos:1", so both lines are zeroed, as is
        // "temp.ServiciosEntradaGlobal:1".
        const std::string nuevo = viejo.substr(0, viejo.size() - 1) + "0";
        for (size_t p = esperado.find(viejo); p != std::string::npos; p = esperado.find(viejo, p + 1))
            esperado.replace(p, viejo.size(), nuevo);
    }
    EXPECT_EQ(esperado, cuentas(OTRA));

    // Among the tables queried, code 4 empties EntradasGlobal and VersionesModulos and leaves the
    // other six at three rows each.
    EXPECT_EQ(1, cabecera->borrarTablasGlobales(4));
    const std::string quedan = bases.cli(
        "SELECT (SELECT count(*) FROM NimGlobal), (SELECT count(*) FROM IptvOttGlobal), (SELECT count(*) FROM IPOutGlobal), "
        "(SELECT count(*) FROM RemappingServiciosGlobal), (SELECT count(*) FROM MACHost), "
        "(SELECT count(*) FROM networkConfigurationGlobal), (SELECT count(*) FROM EntradasGlobal), "
        "(SELECT count(*) FROM VersionesModulos);");
    EXPECT_EQ("3,3,3,3,3,3,0,0\n", quedan);
    // Code 3 empties IptvOttGlobal and the runtime ServiciosEntradaGlobal, while NimGlobal keeps
    // its three rows.
    EXPECT_EQ(1, cabecera->borrarTablasGlobales(3));
    EXPECT_EQ("3,0\n", bases.cli("SELECT (SELECT count(*) FROM NimGlobal), (SELECT count(*) FROM IptvOttGlobal);"));
    EXPECT_EQ("0\n", bases.cliTemp("SELECT count(*) FROM ServiciosEntradaGlobal;"));
}

TEST_F(DatosGlobales, DatosDeModulosNoRegistrados) {
    // No registration: nothing is deleted.
    EXPECT_EQ(1, cabecera->deleteOLDModuleData());
    EXPECT_EQ(todas(1), cuentas(OTRA));
    // MAC and CITA become registered modules with different estado values. OTRA's rows, whose MAC
    // has no RedesModulos row, are the only ones deleted, so estado does not decide which rows
    // stay.
    bases.cli("INSERT INTO RedesModulos (MAC, estado) VALUES ('" + MAC + "', 1), ('x'' OR ''1''=''1', 0);");
    EXPECT_EQ(1, cabecera->deleteOLDModuleData());
    EXPECT_EQ(todas(0), cuentas(OTRA));
    EXPECT_EQ(todas(1), cuentas(MAC));
    EXPECT_EQ(todas(1), cuentas(CITA));
}

// --- master registration ----------------------------------------------------

TEST(RegistroMaster, FilasDelMasterYDeLaBase) {
    ctltest::BasesGlobales bases;
    vornal::tCabecera cabecera;
    // With no RedesModulos rows there is no master.
    EXPECT_FALSE(cabecera.checkRegistroMaster());

    vornaldb::tModulosCabecera fila;
    for (auto [columna, valor] : {std::pair{&fila.MAC, MAC.c_str()}, {&fila.HostName, "master"}, {&fila.Base, "1"},
                                  {&fila.Interfaz, "lo"}, {&fila.LabelName, "etiqueta"}, {&fila.Modelo, "99"},
                                  {&fila.HWVersion, "hw1"}, {&fila.FWVersion, "3.4.2"}, {&fila.NumeroSerie, "S1"}})
        vornaldb::setText(*columna, valor);
    ctltest::LogCapture log;
    // Model 99 has no plug-in, so registration returns 0 and logs that the master was not
    // detected.
    EXPECT_EQ(0, cabecera.registrarModuloMaster(fila));
    EXPECT_EQ(1, log.cuenta("Modulo master NO detectado. Imposible registrarlo", LOG_ERR));
    vornaldb::setText(fila.Modelo, "3");
    EXPECT_EQ(1, cabecera.registrarModuloMaster(fila));
    // The stored row gets Host zvnslot1 and Master 1 although the input sets neither. The four
    // configuration columns are 0 and estado is 2.
    EXPECT_EQ("" + MAC + ",master,1,zvnslot1,lo,etiqueta,3,1,hw1,3.4.2,S1,0,0,0,0,2\n",
              bases.cli("SELECT MAC, HostName, Base, Host, Interfaz, LabelName, Modelo, Master, HWVersion, FWVersion, "
                        "NumeroSerie, ConfigModoEntrada, ConfigModoSalida, Atenuacion, ResetFactory, estado FROM RedesModulos;"));
    vornaldb::setText(fila.MAC, "otra");
    // A second registration with another MAC succeeds but leaves a single row in RedesModulos.
    EXPECT_EQ(1, cabecera.registrarModuloMaster(fila));
    EXPECT_EQ("1\n", bases.cli("SELECT count(*) FROM RedesModulos;"));
    EXPECT_TRUE(cabecera.checkRegistroMaster());

    bases.cli("INSERT INTO RedesModulos (MAC, Master) VALUES ('b', 1);");
    log.vaciar();
    // Two master rows still count as registered, but the duplicate is reported once as an error.
    EXPECT_TRUE(cabecera.checkRegistroMaster());
    EXPECT_EQ(1, log.cuenta("More than one master entry in RedesModulos!", LOG_ERR));

    EXPECT_EQ(1, cabecera.registrarBaseMaster(MAC));
    // A first call creates the RedesBases row with 5 slots for the given MAC.
    EXPECT_EQ("1,,8087," + MAC + ",5,0\n", bases.cli("SELECT * FROM RedesBases;"));
    bases.cli("UPDATE RedesBases SET numSlots = 10;");
    // A later call changes only the MAC and keeps the edited 10 slots, so the existing row is
    // updated, not replaced.
    EXPECT_EQ(1, cabecera.registrarBaseMaster("otra"));
    EXPECT_EQ("1,,8087,otra,10,0\n", bases.cli("SELECT * FROM RedesBases;"));

    bases.cli("INSERT INTO Versiones (nombre, Version) VALUES ('TOT', 4), ('SAPGlobal', 2), ('Otra', 9);");
    // Versions are read from the Versiones table. After marcarSincronizada, TOT keeps its version
    // 4 while SAPGlobal, read but not marked, is not synchronized.
    EXPECT_EQ(1, cabecera.leerVersionesCabecera());
    cabecera.versiones.marcarSincronizada("TOT");
    EXPECT_EQ(4, cabecera.versiones.getVersion("TOT"));
    EXPECT_FALSE(cabecera.versiones.isSincronizada("SAPGlobal"));
}

// --- operations on the module's outputs, inputs and services ---------------

vornal::tServicioMem servicio(uint16_t entrada, uint16_t salida, uint16_t sel, uint16_t dup, uint32_t peak,
                              uint16_t tsid = 0, uint16_t onid = 0, uint16_t osid = 0) {
    // Only the listed fields are set. The identifiers default to 0 for cases that never look
    // services up.
    vornal::tServicioMem s;
    s.NumEntrada = entrada;
    s.NumSalida = salida;
    s.Seleccionado = sel;
    s.Duplicado_Clonado = dup;
    s.peakBitRateSalida = peak;
    s.TSID = tsid;
    s.ONID = onid;
    s.OSID = osid;
    return s;
}

TEST(OperacionesModulo, BitratesYBusquedas) {
    ctltest::BasesGlobales bases;
    vornal::tCabecera cabecera;
    vornal::tXTQ330 m(1, MAC, "zvnslot2", "zvn2");
    m.cabecera = &cabecera;
    cabecera.network.ONID_Out = 8916;
    cabecera.network.Fixed_PMT_PID = 1;
    // These getters return the headend's network values, so the module must have cabecera set
    // first.
    EXPECT_EQ(8916, m.getONIDSalida());
    EXPECT_EQ(1, m.getFixedPMTPID());
    // With no outputs or services yet, the requested TSID 77 comes back as free.
    EXPECT_EQ(77, m.getTSIDSalidaLibre(MAC, 2, 77));

    m.servicios.push_back(servicio(1, 1, 1, 0, 1000, 10, 20, 100));
    m.servicios.push_back(servicio(1, 1, 1, 1, 5000, 10, 20, 101));   // duplicate: not counted
    m.servicios.push_back(servicio(2, 1, 0, 0, 7000, 11, 20, 102));   // not selected
    m.servicios.push_back(servicio(2, 2, 1, 0, 3000000000u, 11, 20, 103));
    m.servicios.push_back(servicio(2, 2, 1, 0, 2000000000u, 11, 20, 104));  // the sum wraps at 32 bits
    // Output 1 counts only the selected, non-duplicate service: 1000. The duplicated 5000 and the
    // unselected 7000 are left out.
    EXPECT_EQ(1000u, m.getBitRateActualSalida(1));
    // Output 2 sums 3,000,000,000 and 2,000,000,000 in 32 bits: 5,000,000,000 − 4,294,967,296 =
    // 705,032,704.
    EXPECT_EQ(static_cast<uint32_t>(5000000000ull), m.getBitRateActualSalida(2));
    EXPECT_EQ(0u, m.getBitRateActualSalida(9));

    auto rf = std::make_shared<vornal::tSalidaMemRFemit>();
    rf->idSalida = 1;
    rf->TSID = 5;
    rf->ONID = 6;
    auto ip = std::make_shared<vornal::tSalidaMemIPout>();
    ip->idSalida = 1;
    ip->TSID = 7;
    auto ip2 = std::make_shared<vornal::tSalidaMemIPout>();
    ip2->idSalida = 2;
    ip2->TSID = 8;
    ip2->ONID = 9;
    m.salidasRF.push_back(rf);
    m.salidasIP.push_back(ip);
    m.salidasIP.push_back(ip2);
    // Recalculated bitrates land on the RF output, giving output 1 its 1000.
    m.actualizarBitRateSalidas();
    EXPECT_EQ(1000u, rf->getBitRateActual());
    EXPECT_EQ(0u, ip->getBitRateActual());  // an IP output keeps no bitrate
    // The flag chooses adding or subtracting: 1000 + 500 = 1500, then 1500 − 700 = 800. An unknown
    // output 9 changes nothing.
    m.modificarBitRateSalida(1, true, 500);
    EXPECT_EQ(1500u, rf->getBitRateActual());
    m.modificarBitRateSalida(1, false, 700);
    EXPECT_EQ(800u, rf->getBitRateActual());
    m.modificarBitRateSalida(9, true, 700);
    EXPECT_EQ(800u, rf->getBitRateActual());

    uint16_t tsid = 1, onid = 1;
    // Output 1 exists as both RF and IP, and the RF values 5,6 win over the IP output's TSID 7.
    EXPECT_EQ(1, m.getTSIDONIDSalida(1, tsid, onid));
    EXPECT_EQ("5,6", std::to_string(tsid) + "," + std::to_string(onid));
    EXPECT_EQ(1, m.getTSIDONIDSalida(2, tsid, onid));
    EXPECT_EQ("8,9", std::to_string(tsid) + "," + std::to_string(onid));
    // When no output matches, the call returns 0 and sets both references to 0.
    EXPECT_EQ(0, m.getTSIDONIDSalida(3, tsid, onid));
    EXPECT_EQ("0,0", std::to_string(tsid) + "," + std::to_string(onid));

    // Only a selected service yields its output number. An unselected service or an unknown
    // service id gives 0.
    EXPECT_EQ(1, m.getNumSalidaServicio(10, 20, 100));
    EXPECT_EQ(0, m.getNumSalidaServicio(11, 20, 102));  // not selected
    EXPECT_EQ(0, m.getNumSalidaServicio(11, 20, 999));
    // Each input has two selected services. Input 1's count includes the duplicated service, and
    // input 2's leaves out the unselected one.
    EXPECT_EQ(2, m.getNumServiciosSeleccionadosEntrada(1));
    EXPECT_EQ(2, m.getNumServiciosSeleccionadosEntrada(2));

    for (auto [numero, tsidE, activo] : {std::tuple{1, 10, 1}, {2, 11, 0}, {3, 11, 1}, {4, 12, 1}}) {
        auto e = std::make_unique<vornal::tEntradaMemQPSK>();
        e->idEntrada = numero;
        e->TSID = tsidE;
        e->ONID = 20;
        e->activo = activo;
        m.entradas.push_back(std::move(e));
    }
    // Input 2 also carries TSID 11 but is inactive, so the active input 3 is returned.
    EXPECT_EQ(3, m.getNumEntradaPorTSIDONID(11, 20));
    EXPECT_EQ(0, m.getNumEntradaPorTSIDONID(11, 21));
    ASSERT_NE(nullptr, m.getEntradaSinServicios());
    // Inputs 1 and 2 appear as NumEntrada of services, so input 3 is the first with none, ahead of
    // input 4.
    EXPECT_EQ(3, m.getEntradaSinServicios()->idEntrada);
}

TEST(OperacionesModulo, ResintonizarSinLlamadaFallaTrasCincoIntentos) {
    ctltest::BasesGlobales bases;
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    auto cable = std::make_unique<vornal::tEntradaMemQAM>();
    cable->idEntrada = 1;
    cable->tipoEntrada = 2;
    cable->modoNIM = 2;
    m.entradas.push_back(std::move(cable));
    auto quieta = std::make_unique<vornal::tEntradaMemQPSK>();
    quieta->idEntrada = 2;
    quieta->modoNIM = 1;
    m.entradas.push_back(std::move(quieta));
    ctltest::Mascara mascara(vornal::MASCARA_INFO);
    ctltest::LogCapture log;
    // With these two inputs, retuning reports result 1 on each of five attempts and then returns
    // 0.
    EXPECT_EQ(0, m.resintonizarEntradas());
    EXPECT_EQ(5, log.cuenta("Resultado 1, intento ", LOG_INFO));
    EXPECT_EQ(1, log.cuenta("Resultado 1, intento 5"));

    vornal::tXTQ230 vacio(1, OTRA, "zvnslot3", "zvn3");
    // A module with no inputs returns 1.
    EXPECT_EQ(1, vacio.resintonizarEntradas());
}

TEST(OperacionesModulo, DatosDeRegistroYComparacion) {
    ctltest::BasesGlobales bases;
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    vornaldb::tRedesModulos fila;
    for (auto [columna, valor] : {std::pair<vornaldb::tSqlite2parent*, const char*>{&fila.Base, "2"}, {&fila.Host, "zvnslot4"}, {&fila.Interfaz, "zvn4"},
                                  {&fila.HostName, "h"}, {&fila.LabelName, "l"}, {&fila.HWVersion, "hw"},
                                  {&fila.FWVersion, "3.5.0"}, {&fila.NumeroSerie, "S"}, {&fila.ConfigModoEntrada, "3"}})
        vornaldb::setText(*columna, valor);
    // Host "zvnslot4" gives slot 5, and columns left NULL, such as ConfigModoSalida, read as 0.
    m.actualizarDatosModulo(fila);
    EXPECT_EQ(2, m.base);
    EXPECT_EQ("zvnslot4", m.host);
    EXPECT_EQ(5, m.slot);
    EXPECT_EQ("zvn4", m.interfaz);
    EXPECT_EQ("h,l,hw,3.5.0,S", m.hostName + "," + m.labelName + "," + m.hwVersion + "," + m.fwVersion + "," +
                                    m.numeroSerie);
    EXPECT_EQ(3, m.configModoEntrada);
    EXPECT_EQ(0, m.configModoSalida);  // NULL
    vornaldb::setText(fila.Host, nullptr);
    // A NULL host is stored as the text "NULL" and makes the slot -1.
    m.actualizarDatosModulo(fila);
    EXPECT_EQ("NULL", m.host);
    EXPECT_EQ(-1, m.slot);

    vornaldb::tModulosCabecera detectado;
    vornaldb::setText(detectado.Host, "");
    vornaldb::setText(detectado.Interfaz, "zvn4");
    vornaldb::setText(detectado.FWVersion, "3.6.0");
    // Differing detected values are copied into fila and the call returns true. FWVersion becomes
    // 3.6.0, and the empty Host leaves fila's NULL.
    EXPECT_TRUE(m.compararRedesModulos(detectado, fila));
    EXPECT_EQ("3.6.0", fila.FWVersion.toString());
    EXPECT_EQ("NULL", fila.Host.toString());
    // HWVersion NULL reads "NULL", which differs from "hw": copied.
    EXPECT_EQ("NULL", fila.HWVersion.toString());
    EXPECT_FALSE(m.compararRedesModulos(detectado, fila));  // all copied the first time
    vornaldb::tModulosCabecera igual;
    for (auto [columna, valor] : {std::pair{&igual.Host, ""}, {&igual.Interfaz, "zvn4"}, {&igual.FWVersion, "3.6.0"},
                                  {&igual.HWVersion, ""}, {&igual.NumeroSerie, ""}, {&igual.HostName, ""}})
        vornaldb::setText(*columna, valor);
    // Empty detected strings copy nothing, even against the stored "NULL", so no difference is
    // reported.
    EXPECT_FALSE(m.compararRedesModulos(igual, fila));
}

TEST(OperacionesModulo, ValorDeConfiguracionWeb) {
    ctltest::BasesGlobales bases;
    vornal::tCabecera cabecera;
    bases.cli("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('a', '1'), ('x'' OR ''1''=''1', '1');");
    // Only the row whose name equals the quoted string is updated. Row 'a' keeps 1.
    EXPECT_EQ(1, cabecera.setValorConfiguracionWebEntero("x' OR '1'='1", 42));
    EXPECT_EQ("a,1\nx' OR '1'='1,42\n", bases.cli("SELECT nombre, valor FROM configuracionWebGlobal ORDER BY nombre;"));
    // Negative integers, text unchanged, a name without a row: no row made,
    // and a warning naming it.
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    // Negative values are stored as given. A name with no row still returns 1 but creates nothing,
    // and only that missing name logs the warning.
    EXPECT_EQ(1, cabecera.setValorConfiguracionWebEntero("a", -5));
    EXPECT_EQ(1, cabecera.setValorConfiguracionWeb("nadie", "v"));
    EXPECT_EQ(1, log.cuenta("El ajuste nadie no existe en configuracionWebGlobal: valor no guardado", LOG_WARNING))
        << log.todo();
    EXPECT_EQ(1, log.cuenta("no existe en configuracionWebGlobal")) << "none for an existing setting";
    EXPECT_EQ("a,-5\nx' OR '1'='1,42\n", bases.cli("SELECT nombre, valor FROM configuracionWebGlobal ORDER BY nombre;"));
    bases.cli("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('b', '  +12abc'), ('c', '99999999999'),"
              " ('d', 'x'), ('n', NULL);");
    // Reading parses leading blanks, a sign and digits, then stops: "  +12abc" gives 12. An
    // overflow gives INT32_MAX, text without digits gives 0, and a missing row gives the default
    // 7.
    for (auto [nombre, esperado] : {std::pair{"a", -5}, {"b", 12}, {"c", INT32_MAX}, {"d", 0}, {"nadie", 7}})
        EXPECT_EQ(esperado, cabecera.getValorConfiguracionWebEntero(nombre, 7)) << nombre;
    std::string texto = "sin tocar";
    // A missing name returns false and leaves the output untouched. A NULL value returns true with
    // "NULL".
    EXPECT_FALSE(cabecera.getValorConfiguracionWebTexto("nadie", texto));
    EXPECT_EQ("sin tocar", texto);
    EXPECT_TRUE(cabecera.getValorConfiguracionWebTexto("n", texto));
    EXPECT_EQ("NULL", texto);
    EXPECT_TRUE(cabecera.getValorConfiguracionWebTexto("x' OR '1'='1", texto));
    EXPECT_EQ("42", texto);
    EXPECT_EQ(1, cabecera.crearDiSEqCPorDefecto());
    // With no RedesModulos rows, the master's input mode is 0 and its MAC is empty.
    EXPECT_EQ(0, cabecera.getModoEntradaMaster());
    EXPECT_EQ("", cabecera.getMACModuloMaster());
}

}  // namespace
