// Module search and registration over a simulated chassis: the master and
// slots running the slave agent over modulesim, registrations written as the
// web does with the sqlite3 tool, moves reported to the user-log peer.
#include <string>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>

#include "chasis.h"
#include "controlador_proceso.h"
#include "headend/cabecera.h"
#include "red_fixture.h"
#include "support.h"

namespace {

std::string macSlot(int k) { return "02:00:00:00:00:0" + std::to_string(k); }
std::string q(const std::string& s) { return "'" + s + "'"; }

class Busqueda : public ::testing::Test {
protected:
    ctltest::BasesGlobales bases;
    ctltest::Chasis chasis{bases.raiz().path()};
    ctltest::Mascara mascara{vornal::MASCARA_INFO | vornal::MASCARA_ERRORES};
    ctltest::LogCapture log;
    vornal::tCabecera cabecera;

    void SetUp() override {
        bases.cli("INSERT INTO RedesCabecera (NombreRed, EITpfschedule, CI_TV_Type, LG_comp_VSecure, Block_PIDs, "
                  "Decrypt_PIDs, CellID, TTL, estado) VALUES ('red', 1, 0, 0, 0, 0, 5, 16, 1);"
                  + ctltest::ajustesZonaHoraria());
        chasis.orden("master start");
        for (int k : {2, 3}) {
            chasis.orden("slot " + std::to_string(k) + " add");
            sembrar(k);
        }
        ::cambiosCabecera = 1;
    }
    void TearDown() override { ::cambiosCabecera = 1; }

    // The slot module's own settings, the inputs its status reports (two
    // satellite, one IP) and one RF output.
    void sembrar(int k) const {
        const std::string sql =
            "INSERT INTO configModulo (ConfigModoEntrada, ConfigModoSalida, Atenuacion) VALUES (0, 0, 0);"
            "INSERT INTO Entradas (idEntrada, tipoEntrada, TSID, ONID, Activo) VALUES (1, 0, 100, 1, 1), "
            "(2, 0, 200, 1, 1), (257, 3, 300, 1, 1);"
            "INSERT INTO Nim (idNim, Frequency, SymbolRate, Polaridad, STANDBY, fk_idLNBlist, fk_idEntrada) VALUES "
            "(11, 11700, 27500, 1, 0, 5, 1), (12, 12000, 27500, 1, 0, 5, 2);"
            "INSERT INTO IptvOtt (idIptvOtt, Protocol, IpAddress, IpPort, Url, fk_idEntrada) VALUES "
            "(41, 1, '239.1.1.1', 1234, NULL, 257);"
            "INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, ONID_Out, tipoSalida, Activo) VALUES (5, " +
            std::to_string(10 + k) + ", 77, 1, 1);"
            "INSERT INTO RFEmit (idRFEmit, ModoSalidaRF, Frecuencia, Ancho_Banda, Modo_Salida_Modulacion, "
            "fk_idSalidasLogicas) VALUES (51, 2, " + std::to_string(474000 + 8000 * k) + ", 8, 1, 5);";
        std::string out;
        EXPECT_EQ(0, vornal::test::runCommand("sqlite3 -cmd '.timeout 3000' " +
                                                  vornal::test::shellQuote(chasis.enSlot(k, vornal::DB_CONFIG_LOCAL)) +
                                                  " " + vornal::test::shellQuote(sql) + " 2>&1",
                                              &out))
            << out;
    }

    // One search after a headend change; its result.
    bool buscar(bool cambio = true) {
        if (cambio) ::cambiosCabecera = 1;
        uint8_t cambios = 0;
        return cabecera.actualizaListaModulos(cambios);
    }
    // The slot's module registered as the web does, in that state.
    void registrar(int k, int estado) {
        const std::string mac = macSlot(k), host = "zvnslot" + std::to_string(k);
        const std::string modelo = bases.cliTemp("SELECT Modelo FROM ModulosCabecera WHERE MAC = " + q(mac) + ";");
        ASSERT_NE("", modelo) << "slot " << k << " not detected";
        bases.cli("INSERT INTO RedesModulos (MAC, HostName, Base, Host, Interfaz, LabelName, Modelo, Master, estado) "
                  "VALUES (" + q(mac) + ", " + q(host) + ", 1, " + q(host) + ", 'zvn" + std::to_string(k) +
                  "', 'Modulo', " + modelo.substr(0, modelo.size() - 1) + ", 0, " + std::to_string(estado) + ");");
    }
    std::string estado(const std::string& mac) const {
        return bases.cli("SELECT estado FROM RedesModulos WHERE MAC = " + q(mac) + ";");
    }
    std::string cuenta(const std::string& tabla, const std::string& mac) const {
        return bases.cli("SELECT count(*) FROM " + tabla + " WHERE MAC = " + q(mac) + ";");
    }
    vornal::tModulo* modulo(const std::string& mac) {
        auto it = cabecera.modulos.find(mac);
        return it == cabecera.modulos.end() ? nullptr : it->second.get();
    }
    // The module's own data taken into the global tables and loaded.
    void sincronizar(const std::string& mac) {
        bool a = false, b = false, c = false, d = false;
        ASSERT_NE(nullptr, modulo(mac));
        EXPECT_EQ(1, modulo(mac)->sincronizarEsclavoControlador(a, b, c, d)) << log.todo();
    }
};

TEST_F(Busqueda, MasterLuegoModuloNuevoSuMovimientoSuParadaYSuBaja) {
    // Nothing registered: the master is, and becomes the controller module.
    EXPECT_TRUE(buscar()) << log.todo();
    ASSERT_NE(nullptr, cabecera.moduloControlador);
    EXPECT_EQ(macSlot(1), cabecera.moduloControlador->mac);
    EXPECT_EQ("1\n", bases.cli("SELECT count(*) FROM RedesBases;"));
    EXPECT_EQ("1,1,zvnslot1\n", bases.cli("SELECT estado, Master, Host FROM RedesModulos;"));
    EXPECT_EQ(0, ::cambiosCabecera.load());

    // A slot's module registered from scratch: its own data comes next.
    registrar(2, 2);
    EXPECT_TRUE(buscar(false)) << log.todo();
    EXPECT_EQ("1\n", estado(macSlot(2)));
    EXPECT_EQ("1\n", cuenta("MACHost", macSlot(2)));
    ASSERT_NE(nullptr, modulo(macSlot(2)));
    EXPECT_EQ(1, modulo(macSlot(2))->modoSincronizacion);
    EXPECT_EQ(1, log.cuenta("AM Stage 3: Module " + macSlot(2) + "/3 registered OK", LOG_NOTICE));
    sincronizar(macSlot(2));
    EXPECT_NE("0\n", cuenta("EntradasGlobal", macSlot(2)));
    EXPECT_NE("0\n", cuenta("SalidasLogicasGlobal", macSlot(2)));
    EXPECT_FALSE(modulo(macSlot(2))->entradas.empty());
    EXPECT_EQ(0, modulo(macSlot(2))->modoSincronizacion);

    // Moved to a slot nobody registers: the registration follows, once.
    ctltest::ServidorUserLog userlog(bases.raiz().file("/eventos.json"), "0.0.0.0");
    ASSERT_TRUE(userlog.listo());
    chasis.orden("slot 2 move 5");
    EXPECT_TRUE(buscar()) << log.todo();
    EXPECT_EQ("zvnslot5\n", bases.cli("SELECT Host FROM RedesModulos WHERE MAC = " + q(macSlot(2)) + ";"));
    EXPECT_EQ("zvnslot5\n", bases.cli("SELECT Host FROM MACHost WHERE MAC = " + q(macSlot(2)) + ";"));
    const auto eventos = userlog.eventos();
    ASSERT_EQ(1u, eventos.size());
    EXPECT_EQ(601, eventos[0]["id"]);
    EXPECT_EQ("HEADEND", eventos[0]["slot"]);
    EXPECT_EQ((nlohmann::json{{"moduleName", "zvnslot5"}, {"oldModuleSlot", "3"}, {"newModuleSlot", "6"}}),
              eventos[0]["parameters"]);
    EXPECT_TRUE(buscar(false));
    EXPECT_EQ(1u, userlog.eventos().size()) << "reported once";

    // Stopped: the proxy stays, the link is down, the next search rebuilds.
    chasis.orden("slot 5 stop");
    EXPECT_TRUE(buscar()) << log.todo();
    ASSERT_NE(nullptr, modulo(macSlot(2)));
    EXPECT_EQ(1, modulo(macSlot(2))->estadoBD);
    EXPECT_EQ(2, ::cambiosCabecera.load());
    EXPECT_EQ("1\n", bases.cliTemp("SELECT estadoBackplane FROM TempRedesCabecera;"));
    EXPECT_EQ(1, log.cuenta("AM Stage 3: Module " + macSlot(2) + " not detected", LOG_WARNING));

    // Its registration deleted: the proxy goes, and the chassis description.
    bases.raiz().write(vornal::FILE_UPGRADETASK_BASE_INFO, "slots");
    bases.cli("DELETE FROM RedesModulos WHERE MAC = " + q(macSlot(2)) + ";");
    EXPECT_TRUE(buscar(false)) << log.todo();
    EXPECT_EQ(nullptr, modulo(macSlot(2)));
    EXPECT_FALSE(vornal::FileExists(vornal::FILE_UPGRADETASK_BASE_INFO));
    EXPECT_NE(nullptr, cabecera.moduloControlador);
}

TEST_F(Busqueda, MasterSinModeloConocidoNoAvanzaNunca) {
    ASSERT_TRUE(buscar());
    bases.cli("UPDATE RedesModulos SET Modelo = 77 WHERE Master = 1;");
    vornal::tCabecera otra;
    for (int i = 0; i < 2; ++i) {
        uint8_t cambios = 0;
        EXPECT_FALSE(otra.actualizaListaModulos(cambios));
        EXPECT_EQ(nullptr, otra.moduloControlador);
    }
    EXPECT_EQ(2, log.cuenta("AM Stage 3: Module " + macSlot(1) + "/2 has unknown type 77. Skipping it"));
}

// Module 2 into slot 3, registered to module 3: first it only sits there;
// once the web asks for the move, module 3's data becomes its own.
TEST_F(Busqueda, ModuloEnSlotRegistradoAOtro) {
    ASSERT_TRUE(buscar());
    registrar(2, 2);
    registrar(3, 2);
    ASSERT_TRUE(buscar(false));
    sincronizar(macSlot(2));
    sincronizar(macSlot(3));
    const std::string entradas3 = cuenta("EntradasGlobal", macSlot(3));
    ASSERT_NE("0\n", entradas3);

    chasis.orden("slot 3 remove");
    chasis.orden("slot 2 move 3");
    const std::string antes = bases.cli("SELECT * FROM RedesModulos ORDER BY idRedMod;");
    log.vaciar();
    EXPECT_TRUE(buscar()) << log.todo();
    EXPECT_EQ(1, log.cuenta("AM Stage 3: Module " + macSlot(2) + "/3 is replacing " + macSlot(3) + "/4")) << log.todo();
    EXPECT_TRUE(modulo(macSlot(2))->enOtroSlot);
    EXPECT_EQ(antes, bases.cli("SELECT * FROM RedesModulos ORDER BY idRedMod;"));

    // The web's move: the slot's registration becomes module 2's, in state 5.
    bases.cli("DELETE FROM RedesModulos WHERE MAC = " + q(macSlot(3)) + "; UPDATE RedesModulos SET Host = 'zvnslot3', "
              "Interfaz = 'zvn3', estado = 5 WHERE MAC = " + q(macSlot(2)) + ";");
    EXPECT_TRUE(buscar(false)) << log.todo();
    EXPECT_EQ("1\n", estado(macSlot(2)));
    EXPECT_EQ(entradas3, cuenta("EntradasGlobal", macSlot(2)));
    EXPECT_EQ("0\n", cuenta("EntradasGlobal", macSlot(3)));
    EXPECT_EQ("zvnslot3\n", bases.cli("SELECT Host FROM MACHost WHERE MAC = " + q(macSlot(2)) + ";"));
    ASSERT_NE(nullptr, modulo(macSlot(2)));
    EXPECT_FALSE(modulo(macSlot(2))->enOtroSlot);
    EXPECT_EQ(nullptr, modulo(macSlot(3)));
}

// An update (4) keeps the module's global rows, a registration from scratch
// (3) drops them; with a proxy the proxy is rebuilt, without one only the
// state moves before Stage 3 registers the module.
TEST_F(Busqueda, ActualizacionYRegistroDeCero) {
    ASSERT_TRUE(buscar());
    registrar(2, 2);
    registrar(3, 2);
    ASSERT_TRUE(buscar(false));
    sincronizar(macSlot(2));
    sincronizar(macSlot(3));
    const std::string entradas2 = cuenta("EntradasGlobal", macSlot(2));
    ASSERT_NE("0\n", entradas2);
    const auto pedir = [&] {
        bases.cli("UPDATE RedesModulos SET estado = 4 WHERE MAC = " + q(macSlot(2)) + "; UPDATE RedesModulos SET "
                  "estado = 3 WHERE MAC = " + q(macSlot(3)) + ";");
    };

    pedir();
    const vornal::tModulo* antes = modulo(macSlot(2));
    EXPECT_TRUE(buscar(false)) << log.todo();
    EXPECT_EQ(1, log.cuenta("AM Stage 2: " + macSlot(2) + "/3 Update. Cleared existing module object"));
    EXPECT_EQ(1, log.cuenta("AM Stage 2: " + macSlot(3) + "/4 Registration. Cleared existing module object"));
    ASSERT_NE(nullptr, modulo(macSlot(2)));
    ASSERT_NE(nullptr, modulo(macSlot(3)));
    EXPECT_NE(antes, modulo(macSlot(2))) << "rebuilt";
    for (int k : {2, 3}) EXPECT_EQ("1\n", estado(macSlot(k))) << k;
    EXPECT_EQ(entradas2, cuenta("EntradasGlobal", macSlot(2)));
    EXPECT_EQ("0\n", cuenta("EntradasGlobal", macSlot(3)));
    EXPECT_EQ(1, modulo(macSlot(3))->modoSincronizacion);
    sincronizar(macSlot(3));
    EXPECT_NE("0\n", cuenta("EntradasGlobal", macSlot(3)));

    // A controller just started: no proxies yet.
    pedir();
    vornal::tCabecera otra;
    uint8_t cambios = 0;
    EXPECT_TRUE(otra.actualizaListaModulos(cambios)) << log.todo();
    for (int k : {2, 3}) EXPECT_EQ("1\n", estado(macSlot(k))) << k;
    EXPECT_EQ(entradas2, cuenta("EntradasGlobal", macSlot(2)));
    ASSERT_NE(nullptr, otra.modulos[macSlot(3)]);
    EXPECT_EQ(1, otra.modulos[macSlot(3)]->modoSincronizacion) << "registered from scratch";
}

// A request on the controller's own row (the wizard asks an update of every
// module it places, the master included) is logged and left to stage 3: the
// pass goes on, the other modules are handled, and the row ends registered,
// so later passes are not stopped by it.
TEST_F(Busqueda, UnaPeticionSobreLaFilaDelControladorNoDetieneLaBusqueda) {
    ASSERT_TRUE(buscar());
    registrar(2, 2);
    ASSERT_TRUE(buscar(false));
    for (const auto& caso : {std::make_pair(4, "AM Stage 2: "), std::make_pair(5, "AM Stage 1: ")}) {
        SCOPED_TRACE(caso.first);
        const int antes = log.cuenta(std::string(caso.second) + macSlot(1) + "/2 - Controller cannot reach this stage!");
        bases.cli("UPDATE RedesModulos SET estado = " + std::to_string(caso.first) + " WHERE MAC = " + q(macSlot(1)) +
                  "; UPDATE RedesModulos SET estado = 4 WHERE MAC = " + q(macSlot(2)) + ";");
        EXPECT_TRUE(buscar(false)) << log.todo();
        EXPECT_EQ(antes + 1,
                  log.cuenta(std::string(caso.second) + macSlot(1) + "/2 - Controller cannot reach this stage!"));
        EXPECT_EQ("1\n", estado(macSlot(1)));
        EXPECT_EQ("1\n", estado(macSlot(2))) << "the other module's update went ahead";
        EXPECT_TRUE(buscar(false)) << log.todo();
        EXPECT_EQ(antes + 1,
                  log.cuenta(std::string(caso.second) + macSlot(1) + "/2 - Controller cannot reach this stage!"));
    }
    ASSERT_NE(nullptr, cabecera.moduloControlador);
    EXPECT_EQ(macSlot(1), cabecera.moduloControlador->mac);
}

}  // namespace
