// Taking over a module's outputs, inputs and interfaces, and bringing back
// what the module changes by itself, against a ConfDB the Python slave peer
// serves; both sides written and read with the sqlite3 tool.
#include <csignal>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "headend/cabecera.h"
#include "registry/modulo.h"
#include "slave_peer_process.h"
#include "support.h"

namespace {

using json = nlohmann::json;
using zvknet_test::SlavePeerProcess;

const std::string MAC = "00:11:22:33:44:55";
const std::string OTRA = "66:77:88:99:aa:bb";

// A module's ConfDB: two inputs with a satellite and a terrestrial tuner each
// (the second also a cable tuner), an IP input, RF, MPTS, SPTS and untyped
// outputs with their child rows, and three interfaces.
const char* const MODULO_SQL =
    "INSERT INTO configModulo (ConfigModoEntrada, ConfigModoSalida) VALUES (3, 1);"
    "INSERT INTO Entradas (idEntrada, tipoEntrada, TSID, ONID, Activo, DescifrarSITASK, ClaveDescifrarSITASK) VALUES "
    " (1, 0, 100, 1, 1, 0, 'k''1'), (2, 1, 200, 2, NULL, 1, NULL), (3, 3, 300, 3, 1, 0, NULL);"
    "INSERT INTO Nim (idNim, Frequency, SymbolRate, Polaridad, STANDBY, fk_idLNBlist, fk_idEntrada, StreamID) VALUES "
    " (11, 11700, 27500, 1, 0, 5, 1, 7), (12, 12100, 22000, 0, 0, 5, 2, 8), (13, 99, 99, 0, 0, 5, 2, 9);"
    "INSERT INTO NimCOFDM (idNimCOFDM, Frequency, Bandwidth, trackingStatusEn, TSID_Tracking, ONID_Tracking, fk_idEntrada) "
    " VALUES (21, 474000, 8, 1, 100, 1, 1), (22, 482000, 7, 0, NULL, NULL, 2);"
    "INSERT INTO NimQAM (idNimQAM, Frequency, SymbolRate, Constelacion, fk_idEntrada) VALUES (31, 306000, 6900, 4, 2);"
    "INSERT INTO IptvOtt (idIptvOtt, Protocol, IpAddress, IpPort, Url, fk_idEntrada) VALUES "
    " (41, 1, '239.1.1.1', 1234, NULL, 3);"
    "INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, ONID_Out, tipoSalida, PAT_version, CAT_version, Activo) "
    " VALUES (5, 10, 77, 1, 3, 4, 1), (6, 10, 77, 2, 0, 0, 1), (7, 12, 77, 3, 1, 1, 1), (8, NULL, 77, NULL, 0, 0, 1);"
    "INSERT INTO RFEmit (idRFEmit, ModoSalidaRF, Frecuencia, Ancho_Banda, Modo_Salida_Modulacion, fk_idSalidasLogicas) "
    " VALUES (51, 2, 474000, 8, 1, 5), (52, 2, 999, 8, 1, 5);"
    "INSERT INTO IPOut (idIPOut, fk_idSalidasLogicas, Protocol, QoS, BitRate, IP_address_dest, IP_port_dest, Activo) "
    " VALUES (61, 6, 1, 0, 38000, '239.0.0.6', 5006, 1), (62, 7, 1, 0, 8000, '239.0.0.7', 5007, 1);"
    "INSERT INTO networkConfiguration (Interfaz, DefaultInterfaz, ConfigureNET, UseDHCPIP, IP, SIMNumber) VALUES "
    " ('eth0_cpu', 0, 0, 0, '10.0.0.2', NULL), ('eth1', 0, 0, 0, '10.0.1.2', NULL), "
    " ('eth0_fpga', 0, 0, 0, '10.0.2.2', 'sim');"
    "INSERT INTO Versiones (Nombre, Version) VALUES ('Entradas', 1), ('TablasSalida', 1), ('TablasSalidaActivo', 1);";

// One module behind a peer, owned by a headend whose network ONID is 999.
struct Modulo {
    std::string conf;
    SlavePeerProcess peer;
    vornal::tXTQ230 m;
    vornal::sincronizacionDatos& s = m.sincronizacion;

    Modulo(const std::string& confDb, const std::string& control, const std::string& mac, vornal::tCabecera& c)
        : conf(confDb), peer(control, confDb), m(1, mac, "zvnslot2", "zvn2") {
        m.cabecera = &c;
        m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peer.port(), "lo", "controlador", "1.0");
        EXPECT_EQ(0, m.cliente->init());
        s.cliente = m.cliente.get();
        m.estadoComunicacion = 1;
        m.modoSincronizacion = 1;
    }
    // One synchronisation pass of the module.
    int pasada() {
        bool a = false, b = false, c = false, d = false;
        return m.sincronizarEsclavoControlador(a, b, c, d);
    }
};

struct Importacion : ctltest::BasesGlobales {
    vornal::tCabecera cabecera;
    std::string confA = crear("/moduloA/ConfDB.sqlite");
    Modulo a{confA, raiz().file("/peerA"), MAC, cabecera};

    Importacion() {
        cabecera.network.ONID_Out = 999;
        cliEn(confA, MODULO_SQL);
    }
    std::string modulo(const std::string& sql) const { return cliEn(confA, sql); }
    std::string recuento() const {
        return cli("SELECT (SELECT count(*) FROM SalidasLogicasGlobal), (SELECT count(*) FROM RFEmitGlobal), "
                   "(SELECT count(*) FROM IPOutGlobal), (SELECT count(*) FROM EntradasGlobal), "
                   "(SELECT count(*) FROM NimGlobal), (SELECT count(*) FROM NimCOFDMGlobal), "
                   "(SELECT count(*) FROM NimQAMGlobal), (SELECT count(*) FROM IptvOttGlobal), "
                   "(SELECT count(*) FROM networkConfigurationGlobal);");
    }
    std::string volcado() const { return cli(".dump"); }
    vornal::sincronizacionDatos& s() { return a.s; }
};

// One walk in mode 1: every module row linked to its global row, the TSIDs
// made unique, the network's ONID, the interfaces' defaults; a second take-
// over inserts nothing.
TEST(Importacion, UnaPasadaTomaElModuloYUnaSegundaNoInsertaNada) {
    Importacion t;
    ASSERT_TRUE(t.a.peer.running());
    t.cli("INSERT INTO RedesModulos (MAC, Interfaz, ConfigModoEntrada, estado) VALUES ('" + MAC + "', 'zvn2', 0, 0);");
    t.a.pasada();
    EXPECT_EQ(0, t.a.m.modoSincronizacion);

    EXPECT_EQ("3\n", t.cli("SELECT ConfigModoEntrada FROM RedesModulos;"));
    // Outputs: 6 shares 5's TSID and takes the next free one; ONID is the
    // network's; Estado 0.  The module's Activo came back in the same walk.
    EXPECT_EQ("00:11:22:33:44:55,10,999,1,3,4,1,5,0\n"
              "00:11:22:33:44:55,11,999,2,0,0,1,6,0\n"
              "00:11:22:33:44:55,12,999,3,1,1,1,7,0\n"
              "00:11:22:33:44:55,0,999,,0,0,1,8,0\n",
              t.cli("SELECT MAC, TSID_Out, ONID_Out, tipoSalida, PAT_version, CAT_version, Activo, fk_idSalidasLogicas, "
                    "Estado FROM SalidasLogicasGlobal ORDER BY fk_idSalidasLogicas;"));
    // The imported RF and IP rows wait for the module (Estado 1); the outputs
    // step of the same walk writes them to it and clears the mark.
    EXPECT_EQ("5,51,474000,1,0\n",
              t.cli("SELECT s.fk_idSalidasLogicas, r.fk_idRFEmit, r.Frecuencia, r.Modo_Salida_Modulacion, r.Estado "
                    "FROM RFEmitGlobal r JOIN SalidasLogicasGlobal s ON r.fk_idSalidasLogicasGlobal = "
                    "s.idSalidasLogicasGlobal;"));
    EXPECT_EQ("6,61,0,239.0.0.6,5006,0,0\n7,62,0,239.0.0.7,5007,0,0\n",
              t.cli("SELECT s.fk_idSalidasLogicas, i.fk_idIPOut, i.fk_idSAPGroupGlobal, i.IP_address_dest, "
                    "i.IP_port_dest, i.Activo, i.Estado FROM IPOutGlobal i JOIN SalidasLogicasGlobal s ON "
                    "i.fk_idSalidasLogicasGlobal = s.idSalidasLogicasGlobal ORDER BY 1;"));

    // Inputs and their tuner rows, linked both ways; standby from Activo.
    EXPECT_EQ("1,0,100,1,1,,k'1,0\n2,1,200,2,,,,0\n3,3,300,3,1,,,0\n",
              t.cli("SELECT fk_idEntrada, tipoEntrada, TSID, ONID, Activo, ResumenNIT, ClaveDescifrarSITASK, Estado "
                    "FROM EntradasGlobal ORDER BY fk_idEntrada;"));
    const std::string enlace = " JOIN EntradasGlobal e ON g.fk_idEntradasGlobal = e.idEntradasGlobal ORDER BY 1;";
    EXPECT_EQ("11,1,11700,0,0,7,0\n12,2,12100,1,0,8,0\n",
              t.cli("SELECT g.fk_idNim, e.fk_idEntrada, g.Frequency, g.STANDBY, g.fk_idLNBlistGlobal, g.StreamID, "
                    "g.Estado FROM NimGlobal g" + enlace));
    EXPECT_EQ("21,1,474000,0,100,1\n22,2,482000,1,,\n",
              t.cli("SELECT g.fk_idNimCOFDM, e.fk_idEntrada, g.Frequency, g.STANDBY, g.TSID_Tracking, "
                    "g.ONID_Tracking FROM NimCOFDMGlobal g" + enlace));
    EXPECT_EQ("31,2,306000,1\n", t.cli("SELECT g.fk_idNimQAM, e.fk_idEntrada, g.Frequency, g.STANDBY FROM "
                                       "NimQAMGlobal g" + enlace));
    EXPECT_EQ("41,3,239.1.1.1,0\n", t.cli("SELECT g.fk_idIptvOtt, e.fk_idEntrada, g.IpAddress, g.STANDBY FROM "
                                          "IptvOttGlobal g" + enlace));

    // Interfaces with the controller's defaults (slot 2 behind "zvn2").
    EXPECT_EQ("eth0_cpu,1,1,1,,,,0\neth0_fpga,0,0,1,192.168.1.202,,sim,0\neth1,0,0,1,,,,0\n",
              t.cli("SELECT Interfaz, DefaultInterfaz, ConfigureNET, UseDHCPIP, IP, Netmask, SIMNumber, Estado FROM "
                    "networkConfigurationGlobal WHERE MAC = '" + MAC + "' ORDER BY Interfaz;"));

    const std::string antes = t.recuento();
    EXPECT_EQ("4,1,2,3,2,2,1,1,3\n", antes);
    t.a.m.modoSincronizacion = 1;
    t.a.pasada();
    EXPECT_EQ(antes, t.recuento());
    EXPECT_EQ("10,11,12,0\n", t.cli("SELECT group_concat(TSID_Out) FROM (SELECT TSID_Out FROM SalidasLogicasGlobal "
                                     "ORDER BY fk_idSalidasLogicas);"));
}

// A module whose outputs carry another module's TSIDs takes the next free
// ones; the search itself over a table of cases.
TEST(Importacion, TSIDUnicoEnLaCabecera) {
    Importacion t;
    t.a.s.actualizaSalidasGlobal();
    std::string confB = t.raiz().file("/moduloB/ConfDB.sqlite");
    vornal::test::runCommand("mkdir -p " + vornal::test::shellQuote(t.raiz().file("/moduloB")) + " && cp " +
                             vornal::test::shellQuote(t.confA) + " " + vornal::test::shellQuote(confB));
    Modulo b(confB, t.raiz().file("/peerB"), OTRA, t.cabecera);
    t.cabecera.network.ONID_Out = 1000;
    ASSERT_EQ(1, b.s.actualizaSalidasGlobal());
    // The IP outputs' Activo by the MPTS/SPTS rule.
    EXPECT_EQ("5,13,1000,1\n6,14,1000,0\n7,15,1000,100\n8,1,1000,1\n",
              t.cli("SELECT fk_idSalidasLogicas, TSID_Out, ONID_Out, Activo FROM SalidasLogicasGlobal WHERE MAC = '" + OTRA +
                    "' ORDER BY 1;"));

    struct Caso {
        const char* mac;
        uint16_t salida;
        uint16_t desde;
        uint16_t esperado;
    };
    t.cli("UPDATE SalidasLogicasGlobal SET TSID_Out = 65535 WHERE MAC = '" + OTRA + "' AND fk_idSalidasLogicas = 8;"
          "UPDATE SalidasLogicasGlobal SET TSID_Out = 0 WHERE MAC = '" + OTRA + "' AND fk_idSalidasLogicas = 7;");
    const Caso casos[] = {
        {"00:11:22:33:44:55", 5, 10, 10},  // its own output holds it: free for it
        {"00:11:22:33:44:55", 6, 10, 11},  // another output of the module holds it
        {"00:11:22:33:44:55", 9, 13, 15},
        {"x' OR '1'='1", 9, 20, 20},      // a MAC is a value, never SQL
        {"00:11:22:33:44:55", 9, 65535, 1},  // past 65535 the search goes on at 0
        {"66:77:88:99:aa:bb", 8, 65535, 65535},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::to_string(c.salida) + " from " + std::to_string(c.desde));
        EXPECT_EQ(c.esperado, t.cabecera.getTSIDSalidaLibre(c.mac, c.salida, c.desde));
    }

    // A table that cannot be read: eleven faulted checks, then the candidate.
    t.cli("ALTER TABLE SalidasLogicasGlobal RENAME TO Otra;");
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    EXPECT_EQ(2, t.cabecera.existeTSIDSalida(MAC, 5, 10));
    log.vaciar();
    EXPECT_EQ(42, t.cabecera.getTSIDSalidaLibre(MAC, 5, 42));
    EXPECT_EQ(11, log.cuenta("Error accesing database (4). Code error : 1 in file", LOG_ERR)) << log.todo();
    // The import does not store an unchecked TSID: it aborts, the mode stays.
    EXPECT_EQ(0, t.a.s.actualizaSalidasGlobal());
}

// What the module changed by itself, its versions raised: TSID/ONID and
// tracking, PAT/CAT versions, outputs out of use; a pending global change
// wins; a missing input or output asks for a take-over.
TEST(Importacion, CambiosDelModuloVuelvenALaCabecera) {
    Importacion t;
    t.a.pasada();
    ASSERT_EQ(0, t.a.m.modoSincronizacion);
    t.cliTemp("INSERT INTO ServiciosEntradaGlobal (MAC, OSID) VALUES ('" + MAC + "', 1), ('" + OTRA + "', 2);");
    t.modulo("UPDATE Entradas SET TSID = 101, ONID = NULL WHERE idEntrada = 1;"
             "UPDATE NimCOFDM SET Frequency = 490000, TSID_Tracking = 5, ONID_Tracking = 6 WHERE idNimCOFDM = 22;"
             "UPDATE SalidasLogicas SET PAT_version = 9, CAT_version = NULL WHERE idSalidasLogicas = 5;"
             "UPDATE SalidasLogicas SET Activo = 100 WHERE idSalidasLogicas IN (5, 6, 8);"
             "UPDATE SalidasLogicas SET Activo = 0 WHERE idSalidasLogicas = 7;"
             "UPDATE Versiones SET Version = 2;");
    t.cli("UPDATE SalidasLogicasGlobal SET Estado = 1 WHERE fk_idSalidasLogicas = 8; UPDATE IPOutGlobal SET Activo = 1;");
    t.a.m.checkFPGASOC = false;
    ASSERT_EQ(1, t.a.s.leerVersiones());

    EXPECT_EQ(1, t.a.s.actualizaTSIDONIDEntradasGlobal());
    EXPECT_EQ(1, t.a.s.actualizaVersionesSalidasLogicasGlobal());
    EXPECT_EQ(1, t.a.s.actualizaSalidasActivoGlobal());
    EXPECT_EQ(0, t.a.m.modoSincronizacion) << "every module row has its global row";
    EXPECT_TRUE(t.a.m.checkFPGASOC);

    EXPECT_EQ("1,101,\n2,200,2\n3,300,3\n", t.cli("SELECT fk_idEntrada, TSID, ONID FROM EntradasGlobal ORDER BY 1;"));
    EXPECT_EQ("21,474000,100,1\n22,490000,5,6\n",
              t.cli("SELECT fk_idNimCOFDM, Frequency, TSID_Tracking, ONID_Tracking FROM NimCOFDMGlobal ORDER BY 1;"));
    EXPECT_EQ("5,9,,100,0\n6,0,0,100,0\n7,1,1,0,0\n8,0,0,1,1\n",
              t.cli("SELECT fk_idSalidasLogicas, PAT_version, CAT_version, Activo, Estado FROM SalidasLogicasGlobal "
                    "ORDER BY 1;"));
    EXPECT_EQ("0\n", t.cli("SELECT Modo_Salida_Modulacion FROM RFEmitGlobal;"));
    EXPECT_EQ("61,0\n62,1\n", t.cli("SELECT fk_idIPOut, Activo FROM IPOutGlobal ORDER BY 1;"));
    EXPECT_EQ(OTRA + "\n", t.cliTemp("SELECT MAC FROM ServiciosEntradaGlobal;"));
    EXPECT_FALSE(t.a.s.versionesSIDB.isSincronizada("ServiciosEntrada"));
    for (auto paso : {&vornal::sincronizacionDatos::actualizaTSIDONIDEntradasGlobal,
                      &vornal::sincronizacionDatos::actualizaVersionesSalidasLogicasGlobal,
                      &vornal::sincronizacionDatos::actualizaSalidasActivoGlobal})
        EXPECT_EQ(2, (t.a.s.*paso)()) << "versions synchronised";

    // Back from 100: only the logical output's Activo moves.
    t.modulo("UPDATE SalidasLogicas SET Activo = 1 WHERE idSalidasLogicas = 5; UPDATE Versiones SET Version = 3;");
    ASSERT_EQ(1, t.a.s.leerVersiones());
    EXPECT_EQ(1, t.a.s.actualizaSalidasActivoGlobal());
    EXPECT_EQ("1\n", t.cli("SELECT Activo FROM SalidasLogicasGlobal WHERE fk_idSalidasLogicas = 5;"));
    EXPECT_EQ("0\n", t.cli("SELECT Modo_Salida_Modulacion FROM RFEmitGlobal;"));

    // A new module output: its versions ask for a take-over.
    t.modulo("INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, tipoSalida, Activo) VALUES (9, 50, 9, 1);");
    EXPECT_EQ(1, t.a.s.actualizaVersionesSalidasLogicasGlobal());
    EXPECT_EQ(1, t.a.m.modoSincronizacion);
}

// A module input the global tables lack: the TSID step asks for the take-
// over and the next pass imports it although no version moved.
TEST(Importacion, EntradaNuevaSeImportaEnLaPasadaSiguiente) {
    Importacion t;
    t.a.pasada();
    ASSERT_EQ(0, t.a.m.modoSincronizacion);
    t.modulo("INSERT INTO Entradas (idEntrada, tipoEntrada, TSID, ONID, Activo) VALUES (9, 1, 900, 9, 1);"
             "INSERT INTO NimCOFDM (idNimCOFDM, Frequency, fk_idEntrada) VALUES (29, 506000, 9);"
             "UPDATE Versiones SET Version = 2 WHERE Nombre = 'Entradas';");
    t.a.pasada();
    EXPECT_EQ(1, t.a.m.modoSincronizacion);
    EXPECT_EQ("0\n", t.cli("SELECT count(*) FROM EntradasGlobal WHERE fk_idEntrada = 9;"));
    t.a.pasada();
    EXPECT_EQ(0, t.a.m.modoSincronizacion);
    EXPECT_EQ("900,9,29,506000,0\n",
              t.cli("SELECT e.TSID, e.ONID, g.fk_idNimCOFDM, g.Frequency, g.STANDBY FROM EntradasGlobal e JOIN "
                    "NimCOFDMGlobal g ON g.fk_idEntradasGlobal = e.idEntradasGlobal WHERE e.fk_idEntrada = 9;"));
}

// An input taken over again (its global row gone, as after the wizard) gets
// a new row, and the tuner rows it already had follow it there, whatever
// input they named.
TEST(Importacion, SintonizadoresSiguenALaEntradaTomadaDeNuevo) {
    Importacion t;
    t.a.pasada();
    ASSERT_EQ(0, t.a.m.modoSincronizacion);
    t.cli("DELETE FROM EntradasGlobal WHERE fk_idEntrada IN (2, 3);"
          "UPDATE IptvOttGlobal SET fk_idEntradasGlobal = (SELECT idEntradasGlobal FROM EntradasGlobal WHERE "
          "fk_idEntrada = 1);"
          "UPDATE NimQAMGlobal SET fk_idEntradasGlobal = 99;");
    t.modulo("UPDATE Versiones SET Version = 2 WHERE Nombre = 'Entradas';");
    t.a.pasada();
    ASSERT_EQ(1, t.a.m.modoSincronizacion);
    t.a.pasada();
    EXPECT_EQ(0, t.a.m.modoSincronizacion);
    const std::string enlace = " JOIN EntradasGlobal e ON g.fk_idEntradasGlobal = e.idEntradasGlobal AND e.MAC = g.MAC;";
    EXPECT_EQ("41,3,3,239.1.1.1\n", t.cli("SELECT g.fk_idIptvOtt, e.fk_idEntrada, e.tipoEntrada, g.IpAddress FROM "
                                          "IptvOttGlobal g" + enlace));
    EXPECT_EQ("31,2,306000\n", t.cli("SELECT g.fk_idNimQAM, e.fk_idEntrada, g.Frequency FROM NimQAMGlobal g" + enlace));
    EXPECT_EQ("3\n", t.cli("SELECT count(*) FROM EntradasGlobal;"));
}

// The agent stops answering while the outputs are being taken over: nothing
// of the run stays in the configuration database and the mode stays 1; once
// it answers, the import completes.
TEST(Importacion, AgenteParadoEnMitadDeLaToma) {
    Importacion t;
    const std::string antes = t.volcado();
    {
        ctltest::LogCapture log;
        vornal::setLogCapture([&](int, const std::string& texto) {
            if (texto.find("STARTING TSID") != std::string::npos)
                t.a.peer.script({{"GetTable", {{"fault", json::array({-505, "time-out"})}}}});
        });
        ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
        EXPECT_EQ(0, t.a.pasada());
        vornal::setLogCapture({});
    }
    EXPECT_EQ(antes, t.volcado());
    EXPECT_EQ(1, t.a.m.modoSincronizacion);

    t.a.peer.script(json::object());
    t.a.m.cliente->resetConn();
    t.a.pasada();
    EXPECT_EQ(0, t.a.m.modoSincronizacion);
    EXPECT_EQ("4,1,2,3,2,2,1,1,3\n", t.recuento());
}

// Failures of the input import: no configModulo ends it quietly; a failed
// tuner read after earlier inputs discards the whole run, input mode too.
TEST(Importacion, EntradasFallidasNoDejanNada) {
    Importacion t;
    t.cli("INSERT INTO RedesModulos (MAC, ConfigModoEntrada) VALUES ('" + MAC + "', 0);");
    const std::string antes = t.volcado();
    t.modulo("DELETE FROM configModulo;");
    EXPECT_EQ(0, t.a.s.actualizaEntradasGlobal(true));
    EXPECT_EQ(antes, t.volcado());

    t.modulo("INSERT INTO configModulo (ConfigModoEntrada) VALUES (3); ALTER TABLE NimQAM RENAME TO Otra;");
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    EXPECT_EQ(0, t.a.s.actualizaEntradasGlobal(true));
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module. Code error", LOG_ERR)) << log.todo();
    EXPECT_EQ(antes, t.volcado());

    // Without the IP permission the streams are neither read nor imported.
    t.modulo("ALTER TABLE Otra RENAME TO NimQAM; DROP TABLE IptvOtt;");
    EXPECT_EQ(1, t.a.s.actualizaEntradasGlobal(false));
    EXPECT_EQ("0\n", t.cli("SELECT count(*) FROM IptvOttGlobal;"));
    EXPECT_EQ("3\n", t.cli("SELECT count(*) FROM EntradasGlobal;"));
}

// An interface edited as the web does: only the module row of that name is
// written; an interface the module lacks keeps waiting; a refused write
// leaves both sides as they were.
TEST(Importacion, InterfazEditadaLlegaAlModulo) {
    Importacion t;
    t.a.pasada();
    t.modulo("UPDATE networkConfiguration SET EstadoPendienteWR = 0;");
    const std::string otras = t.modulo("SELECT * FROM networkConfiguration WHERE Interfaz != 'eth1' ORDER BY 1;");
    t.cli("UPDATE networkConfigurationGlobal SET IP = '10.9.9.9', UseDHCPIP = 0, Netmask = '255.0.0.0', Estado = 1 "
          "WHERE Interfaz = 'eth1';"
          "INSERT INTO networkConfigurationGlobal (MAC, Interfaz, Estado) VALUES ('" + MAC + "', 'wlan''0', 1);");
    t.s().versionesConfDB.at("networkConfigurationGlobal")->leida = 7;

    t.modulo("CREATE TRIGGER no BEFORE UPDATE ON networkConfiguration BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(0, t.s().actualizaNetworkConfiguration());
    EXPECT_EQ("1\n", t.cli("SELECT Estado FROM networkConfigurationGlobal WHERE Interfaz = 'eth1';"));
    EXPECT_FALSE(t.s().versionesConfDB.isSincronizada("networkConfigurationGlobal"));
    t.modulo("DROP TRIGGER no;");

    ctltest::Mascara mascara(vornal::MASCARA_INFO);
    ctltest::LogCapture log;
    EXPECT_EQ(1, t.s().actualizaNetworkConfiguration());
    EXPECT_EQ("eth1,0,0,0,10.9.9.9,255.0.0.0,,1\n",
              t.modulo("SELECT Interfaz, DefaultInterfaz, ConfigureNET, UseDHCPIP, IP, Netmask, SIMNumber, "
                       "EstadoPendienteWR FROM networkConfiguration WHERE Interfaz = 'eth1';"));
    EXPECT_EQ(otras, t.modulo("SELECT * FROM networkConfiguration WHERE Interfaz != 'eth1' ORDER BY 1;"));
    EXPECT_EQ("eth0_cpu,0\neth0_fpga,0\neth1,0\nwlan'0,1\n",
              t.cli("SELECT Interfaz, Estado FROM networkConfigurationGlobal ORDER BY 1;"));
    EXPECT_EQ(1, log.cuenta("has no interface wlan'0", LOG_WARNING)) << log.todo();
    EXPECT_EQ(1, log.cuenta("-------, version : 7, actualizaciones : 1, inserciones : 0", LOG_NOTICE)) << log.todo();
    EXPECT_TRUE(t.s().versionesConfDB.isSincronizada("networkConfigurationGlobal"));
}

// The defaults of a new interface by the way the controller reaches the
// module; a known interface of the module is left as it is.
TEST(Importacion, InterfacesNuevasSegunLaViaDelModulo) {
    struct Caso {
        const char* via;
        const char* filas;  // eth0_fpga's IP, eth1's ConfigureNET
        int avisos;
    };
    const Caso casos[] = {
        {"lo", "192.168.1.201,1\n", 0},
        {"zvn7", "192.168.1.207,0\n", 0},
        {"eth5", "192.168.1.199,0\n", 1},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.via);
        Importacion t;
        t.a.m.interfaz = c.via;
        t.cli("INSERT INTO networkConfigurationGlobal (MAC, Interfaz, IP, Estado) VALUES ('" + MAC +
              "', 'eth0_cpu', 'mio', 1), ('" + OTRA + "', 'eth1', 'otro', 0);");
        ctltest::Mascara mascara(vornal::MASCARA_INFO);
        ctltest::LogCapture log;
        EXPECT_EQ(1, t.s().actualizaNetworkConfigurationGlobal());
        EXPECT_EQ(c.filas, t.cli("SELECT (SELECT IP FROM networkConfigurationGlobal WHERE Interfaz = 'eth0_fpga'), "
                                 "(SELECT ConfigureNET FROM networkConfigurationGlobal WHERE MAC = '" + MAC +
                                 "' AND Interfaz = 'eth1');"));
        EXPECT_EQ("mio,1\n", t.cli("SELECT IP, Estado FROM networkConfigurationGlobal WHERE Interfaz = 'eth0_cpu';"));
        EXPECT_EQ("4\n", t.cli("SELECT count(*) FROM networkConfigurationGlobal;"));
        EXPECT_EQ(c.avisos, log.cuenta("address 192.168.1.199", LOG_WARNING));
        EXPECT_EQ(1, log.cuenta("networkConfigurationGlobal-------, inserciones : 2", LOG_NOTICE)) << log.todo();
    }
}

}  // namespace
