// Output services and their PIDs carried by the synchronisation pass to a
// module ConfDB served by the Python slave peer, and the module's PMT data
// back; both sides written and read with the sqlite3 tool.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "headend/cabecera.h"
#include "modulo_peer_fixture.h"

namespace {

const char* const MAC = "00:11:22:33:44:60";

// The module with two outputs and nothing placed on them yet.
const char* const CONF_MODULO =
    "INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, tipoSalida, Activo, Estado, EstadoPendienteWR) VALUES "
    "(1, 100, 1, 1, 5, 0), (2, 200, 2, 1, 5, 0);";

// Services and PIDs as the wizard places them: selected, marked, no PMT PID
// yet.  Service 3 is not selected; 4 sits on the other output.
const char* const COLOCADOS =
    "INSERT INTO ServiciosSalidaGlobal (idSSG, MAC, OSID, SID, NombreSalida, fk_idEntrada, fk_idSalidasLogicas, "
    "Seleccionado, DuplicadoClonado, PMT_pid, PMT_version, EstadoBorrado, EstadoServicio) VALUES "
    "(1, '00:11:22:33:44:60', 101, 1001, 'uno', 1, 1, 1, 0, 0, 3, 0, 1),"
    "(2, '00:11:22:33:44:60', 102, 1002, 'dos', 1, 1, 1, 0, 0, 3, 0, 1),"
    "(3, '00:11:22:33:44:60', 103, 1003, 'tres', 1, 1, 0, 0, 0, 3, 0, 1),"
    "(4, '00:11:22:33:44:60', 104, 1004, 'cuatro', 1, 2, 1, 0, 0, 3, 0, 1),"
    "(9, '00:11:22:33:44:99', 109, 1009, 'ajeno', 1, 1, 1, 0, 0, 3, 0, 1);"
    "INSERT INTO PIDsSalidaGlobal (idPSG, MAC, fk_idSSG, fk_idEntrada, fk_idSalidasLogicas, OrdenBlock, Tipo, "
    "StreamId, AudioCode, PID, EstadoPID, EstadoBorrado) VALUES "
    "(11, '00:11:22:33:44:60', 1, 1, 1, 0, 2, 224, NULL, 256, 1, 0),"
    "(12, '00:11:22:33:44:60', 1, 1, 1, 1, 4, 192, 'spa', 257, 1, 0),"
    "(21, '00:11:22:33:44:60', 2, 1, 1, 0, 2, 224, NULL, 300, 1, 0),"
    "(31, '00:11:22:33:44:60', 77, 1, 1, 0, 2, 224, NULL, 400, 1, 0);";

struct Cabecera : ctltest::ModuloPeer {
    Cabecera() : ModuloPeer(MAC) {
        modulo(CONF_MODULO);
        cli("INSERT INTO SalidasLogicasGlobal (MAC, TSID_Out, tipoSalida, Activo, fk_idSalidasLogicas, Estado) VALUES "
            "('00:11:22:33:44:60', 100, 1, 1, 1, 0), ('00:11:22:33:44:60', 200, 2, 1, 2, 0);");
        cli(COLOCADOS);
    }
};

const char* const SERVICIOS_MODULO =
    "SELECT fk_idSSG, SID, OSID, fk_idSalidasLogicas, PMT_pid, PMT_version, EstadoServicio, EstadoPendienteWR, "
    "EstadoBorrado FROM ServiciosSalida ORDER BY fk_idSSG;";
const char* const PIDS_MODULO =
    "SELECT p.fk_idPSG, s.fk_idSSG, p.fk_idServicio = 0, p.TipoStream, p.StreamId, p.AudioCode, p.PID, "
    "p.EstadoPendienteWR, p.EstadoBorrado FROM PIDsSalida p LEFT JOIN ServiciosSalida s ON s.idServicio = "
    "p.fk_idServicio ORDER BY p.fk_idPSG;";

TEST(ServiciosSalida, ColocadosLleganConSusPIDsYSeQuitanAlBorrarlos) {
    Cabecera c;
    ASSERT_EQ(1, c.recorrer());

    // Two services of output 1 get distinct PMT PIDs, written back; the
    // unselected one never reaches the module; another module's row is left.
    EXPECT_EQ("1,1001,101,1,49,3,0,1,0\n2,1002,102,1,50,3,0,1,0\n4,1004,104,2,49,3,0,1,0\n",
              c.modulo(SERVICIOS_MODULO));
    EXPECT_EQ("1,49,0\n2,50,0\n3,0,0\n4,49,0\n9,0,1\n",
              c.cli("SELECT idSSG, PMT_pid, EstadoServicio FROM ServiciosSalidaGlobal ORDER BY idSSG;"));
    // Each PID names the module's own row of its service; a PID whose
    // service the module lacks is linked to 0.
    EXPECT_EQ("11,1,0,2,224,,256,1,0\n12,1,0,4,192,spa,257,1,0\n21,2,0,2,224,,300,1,0\n31,,1,2,224,,400,1,0\n",
              c.modulo(PIDS_MODULO));
    EXPECT_EQ("0\n", c.cli("SELECT count(*) FROM PIDsSalidaGlobal WHERE EstadoPID <> 0;"));

    // Service 2 removed with its global row, PID 12 removed, PID 11 edited.
    c.cli("UPDATE ServiciosSalidaGlobal SET EstadoBorrado = 2, EstadoServicio = 1 WHERE idSSG = 2;"
          "UPDATE PIDsSalidaGlobal SET EstadoBorrado = 1, EstadoPID = 1 WHERE idPSG = 12;"
          "UPDATE PIDsSalidaGlobal SET PID = 260, EstadoPID = 1 WHERE idPSG = 11;");
    c.subirVersionModulo("ServiciosSalidaGlobal");
    c.subirVersionModulo("PIDsSalidaGlobal");
    const int antes = std::stoi(c.modulo("SELECT count(*) FROM ServiciosSalida;"));
    ASSERT_EQ(1, c.recorrer());
    EXPECT_EQ("1,0\n2,1\n4,0\n", c.modulo("SELECT fk_idSSG, EstadoBorrado FROM ServiciosSalida ORDER BY fk_idSSG;"));
    EXPECT_EQ(antes, std::stoi(c.modulo("SELECT count(*) FROM ServiciosSalida;")));
    EXPECT_EQ("1,3,4,9\n", c.cli("SELECT group_concat(idSSG) FROM (SELECT idSSG FROM ServiciosSalidaGlobal ORDER BY "
                                 "idSSG);"));
    EXPECT_EQ("11,260,0\n12,257,1\n21,300,0\n31,400,0\n",
              c.modulo("SELECT fk_idPSG, PID, EstadoBorrado FROM PIDsSalida ORDER BY fk_idPSG;"));
    EXPECT_EQ("11,21,31\n", c.cli("SELECT group_concat(idPSG) FROM (SELECT idPSG FROM PIDsSalidaGlobal ORDER BY "
                                  "idPSG);"));

    // The module records its PMT data: the global rows follow.
    c.modulo("UPDATE ServiciosSalida SET PMT_pid = 70, PMT_version = 8 WHERE fk_idSSG = 1;");
    c.subirVersionEnModulo("PMTdata");
    ASSERT_EQ(1, c.recorrer());
    EXPECT_EQ("70,8\n", c.cli("SELECT PMT_pid, PMT_version FROM ServiciosSalidaGlobal WHERE idSSG = 1;"));
    EXPECT_EQ("49,3\n", c.cli("SELECT PMT_pid, PMT_version FROM ServiciosSalidaGlobal WHERE idSSG = 4;"));
}

// A removed service hands its place to a copy of the same input service.
TEST(ServiciosSalida, UnaCopiaTomaElRelevoDelServicioQuitado) {
    struct Caso {
        const char* copias;  // DuplicadoClonado of the copies 5, 6, 7
        const char* despues;
    };
    const Caso casos[] = {{"2,1,2", "2,0,2"}, {"2,2,2", "0,1,1"}, {"0,0,0", "0,0,0"}};
    for (const Caso& k : casos) {
        SCOPED_TRACE(k.copias);
        Cabecera c;
        ASSERT_EQ(1, c.recorrer());
        int n = 5;
        std::string marcas = k.copias;
        for (size_t i = 0; i < marcas.size(); i += 2, ++n)
            c.cli("INSERT INTO ServiciosSalidaGlobal (idSSG, MAC, OSID, SID, fk_idEntrada, fk_idSalidasLogicas, "
                  "Seleccionado, DuplicadoClonado, PMT_pid, EstadoBorrado, EstadoServicio) VALUES (" +
                  std::to_string(n) + ", '" + MAC + "', 101, " + std::to_string(2000 + n) + ", 1, 2, 1, " +
                  marcas.substr(i, 1) + ", 60, 0, 0);");
        c.cli("UPDATE ServiciosSalidaGlobal SET EstadoBorrado = 1, EstadoServicio = 1 WHERE idSSG = 1;");
        c.subirVersionModulo("ServiciosSalidaGlobal");
        ASSERT_EQ(1, c.recorrer());
        EXPECT_EQ(std::string(k.despues) + "\n",
                  c.cli("SELECT group_concat(DuplicadoClonado) FROM (SELECT DuplicadoClonado FROM "
                        "ServiciosSalidaGlobal WHERE idSSG BETWEEN 5 AND 7 ORDER BY idSSG);"));
        // EstadoBorrado 1 keeps the global row, returned to 0.
        EXPECT_EQ("0,0\n", c.cli("SELECT EstadoBorrado, EstadoServicio FROM ServiciosSalidaGlobal WHERE idSSG = 1;"));
        EXPECT_EQ("1\n", c.modulo("SELECT EstadoBorrado FROM ServiciosSalida WHERE fk_idSSG = 1;"));
    }
}

// A module refusing the second insert ends the pass with both sides as they
// were: no PMT PID kept, marks still up; once it accepts, one row per
// service.
TEST(ServiciosSalida, UnFalloDelModuloNoDejaNadaAMedias) {
    Cabecera c;
    c.modulo("CREATE TRIGGER no_mas BEFORE INSERT ON ServiciosSalida WHEN (SELECT count(*) FROM ServiciosSalida) >= 1 "
             "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(0, c.recorrer());
    EXPECT_EQ("0\n", c.modulo("SELECT count(*) FROM ServiciosSalida;"));
    EXPECT_EQ("1,0,0,1\n2,0,0,1\n",
              c.cli("SELECT idSSG, PMT_pid, 0, EstadoServicio FROM ServiciosSalidaGlobal WHERE idSSG <= 2 ORDER BY "
                    "idSSG;"));
    c.modulo("DROP TRIGGER no_mas;");
    EXPECT_EQ(1, c.recorrer());
    EXPECT_EQ("1,1\n2,1\n4,1\n", c.modulo("SELECT fk_idSSG, count(*) FROM ServiciosSalida GROUP BY fk_idSSG;"));
    EXPECT_EQ("49,50\n", c.cli("SELECT (SELECT PMT_pid FROM ServiciosSalidaGlobal WHERE idSSG = 1), (SELECT PMT_pid "
                               "FROM ServiciosSalidaGlobal WHERE idSSG = 2);"));
}

// The agent stops (as a hung module does) as the push starts its fourth
// call (the commit of its batch of services): the push ends on the time-out
// with the controller's side rolled back.  Once the agent answers again the
// transaction it still holds is rolled back before the next push begins, so
// every service is written once.
TEST(ServiciosSalida, UnAgenteParadoAMitadNoDejaNadaPerdidoNiDoble) {
    Cabecera c;
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES | vornal::MASCARA_INFO);
    unsigned long base = 0;
    bool enPush = false, parado = false;
    vornal::setLogCapture([&](int, const std::string& linea) {
        if (linea.find("******* Servicios Salida   <<<---") != std::string::npos) {
            enPush = true;
            base = vornal::XmlrpcClient::llamadas;
        } else if (enPush && !parado && vornal::XmlrpcClient::llamadas - base == 4) {
            // Begin, the read of the module's services and the batch of
            // statements have been answered.
            parado = kill(c.peer.pid(), SIGSTOP) == 0;
        }
    });
    const int primera = c.recorrer();
    vornal::setLogCapture({});
    ASSERT_TRUE(parado);
    kill(c.peer.pid(), SIGCONT);
    EXPECT_EQ(0, primera);
    EXPECT_EQ("1,0,1\n2,0,1\n4,0,1\n",
              c.cli("SELECT idSSG, PMT_pid, EstadoServicio FROM ServiciosSalidaGlobal WHERE idSSG IN (1, 2, 4) ORDER "
                    "BY idSSG;"));

    // The timed-out link is rebuilt before its next use: the next pass rolls
    // the module's transaction back and writes every service once.
    ASSERT_EQ(1, c.recorrer());
    EXPECT_EQ("1,1\n2,1\n4,1\n", c.modulo("SELECT fk_idSSG, count(*) FROM ServiciosSalida GROUP BY fk_idSSG;"));
    EXPECT_EQ("1,49,0\n2,50,0\n4,49,0\n",
              c.cli("SELECT idSSG, PMT_pid, EstadoServicio FROM ServiciosSalidaGlobal WHERE idSSG IN (1, 2, 4) ORDER "
                    "BY idSSG;"));
}

// The services and PIDs travel in one batch of calls, guessed from a read of
// the module's rows.  A module read otherwise than it is (its rows not seen,
// or a read refused for its size) gets the step again call by call: every
// row still once, nothing left half done.
TEST(ServiciosSalida, UnModuloLeidoDeOtroModoRecibeLasFilasUnaAUna) {
    struct Caso {
        const char* nombre;
        const char* lectura;  // the read of the module's links that is answered otherwise
        nlohmann::json respuesta;
        const char* tabla;    // the module table then written call by call
    };
    const nlohmann::json nada = nlohmann::json::array({nlohmann::json::array({"i4", 0}),
                                                       nlohmann::json::array({"array", nlohmann::json::array()})});
    const nlohmann::json rechazada = nlohmann::json::array({nlohmann::json::array({"i4", 10001}),
                                                            nlohmann::json::array({"array", nlohmann::json::array()})});
    const Caso casos[] = {
        {"services not seen", "SELECT fk_idSSG FROM ServiciosSalida", nada, "ServiciosSalida"},
        {"PIDs not seen", "SELECT fk_idPSG FROM PIDsSalida", nada, "PIDsSalida"},
        {"services refused", "SELECT fk_idSSG FROM ServiciosSalida", rechazada, "ServiciosSalida"},
        {"PIDs refused", "SELECT fk_idPSG FROM PIDsSalida", rechazada, "PIDsSalida"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nombre);
        Cabecera c;
        ASSERT_EQ(1, c.recorrer());
        const std::string servicios = c.modulo(SERVICIOS_MODULO);
        const std::string pids = c.modulo(PIDS_MODULO);

        // Every row sent again, as after a restart of the controller.
        c.cli("UPDATE ServiciosSalidaGlobal SET EstadoServicio = 1; UPDATE PIDsSalidaGlobal SET EstadoPID = 1;");
        c.s.versionesConfDB.at("ServiciosSalidaGlobal")->sincronizada = -2;
        c.s.versionesConfDB.at("PIDsSalidaGlobal")->sincronizada = -2;
        c.peer.script({{"GetTable",
                        {{"when", nlohmann::json::array({nlohmann::json::array({"string", "ConfDB"}),
                                                         nlohmann::json::array({"string", caso.lectura})})},
                         {"reply", caso.respuesta}}}});
        c.peer.clearReceived();
        ASSERT_EQ(1, c.recorrer());

        EXPECT_EQ(servicios, c.modulo(SERVICIOS_MODULO));
        EXPECT_EQ(pids, c.modulo(PIDS_MODULO));
        EXPECT_EQ("0\n", c.cli("SELECT count(*) FROM ServiciosSalidaGlobal WHERE MAC = '00:11:22:33:44:60' AND "
                               "EstadoServicio <> 0;"));
        EXPECT_EQ("0\n", c.cli("SELECT count(*) FROM PIDsSalidaGlobal WHERE EstadoPID <> 0;"));
        // That table's rows went call by call; the other step's in a batch.
        int unaAUna = 0, enLote = 0;
        for (const auto& r : c.peer.received()) {
            if (r["method"] != "ExecQuery" || r["params"].size() < 2) continue;
            if (r["params"][1][1] == caso.tabla) ++(r.contains("batch") ? enLote : unaAUna);
        }
        EXPECT_GT(unaAUna, 0);
        const bool vista = caso.respuesta == nada;
        EXPECT_EQ(vista, enLote > 0) << "a batch is tried only on rows that could be read";
    }
}

// The PMT PIDs of one pass follow what the pass itself wrote: a service
// taken off the module but left in the table keeps its PMT PID, which is in
// use again once its row is back to 0, so a later new service of the same
// output passes over it; a removed row with its global row deleted frees
// nothing that was in use.
TEST(ServiciosSalida, LosPIDsDePMTDeUnaPasadaVenLoQueLaPasadaEscribio) {
    ctltest::ModuloPeer c(MAC);
    c.modulo(CONF_MODULO);
    c.cli("INSERT INTO SalidasLogicasGlobal (MAC, TSID_Out, tipoSalida, Activo, fk_idSalidasLogicas, Estado) VALUES "
          "('00:11:22:33:44:60', 100, 1, 1, 1, 0), ('00:11:22:33:44:60', 200, 2, 1, 2, 0);"
          "INSERT INTO ServiciosSalidaGlobal (idSSG, MAC, OSID, SID, NombreSalida, fk_idEntrada, fk_idSalidasLogicas, "
          "Seleccionado, DuplicadoClonado, PMT_pid, PMT_version, EstadoBorrado, EstadoServicio) VALUES "
          "(1, '00:11:22:33:44:60', 101, 1001, 'nuevo', 1, 1, 1, 0, 0, 3, 0, 1),"
          "(2, '00:11:22:33:44:60', 102, 1002, 'quitado', 1, 1, 1, 0, 50, 3, 1, 1),"
          "(3, '00:11:22:33:44:60', 103, 1003, 'borrado', 1, 1, 1, 0, 52, 3, 2, 1),"
          "(4, '00:11:22:33:44:60', 104, 1004, 'nuevo', 1, 1, 1, 0, 0, 3, 0, 1),"
          "(5, '00:11:22:33:44:60', 105, 1005, 'nuevo', 1, 1, 1, 0, 0, 3, 0, 1),"
          "(6, '00:11:22:33:44:60', 106, 1006, 'otra salida', 1, 2, 1, 0, 0, 3, 0, 1);");
    ASSERT_EQ(1, c.recorrer());
    EXPECT_EQ("1,49\n2,50\n4,51\n5,52\n6,49\n",
              c.cli("SELECT idSSG, PMT_pid FROM ServiciosSalidaGlobal ORDER BY idSSG;"));
    EXPECT_EQ("1,49\n4,51\n5,52\n6,49\n", c.modulo("SELECT fk_idSSG, PMT_pid FROM ServiciosSalida ORDER BY fk_idSSG;"));
}

// A fixed PMT PID of the headend goes to every service that has none; a PMT
// PID already given is kept.
TEST(ServiciosSalida, ElPIDDePMTFijoDeLaCabeceraSeUsaSiLoHay) {
    vornal::tCabecera cabecera;
    cabecera.network.Fixed_PMT_PID = 1000;
    Cabecera c;
    c.m.cabecera = &cabecera;
    c.cli("UPDATE ServiciosSalidaGlobal SET PMT_pid = 77 WHERE idSSG = 4;");
    ASSERT_EQ(1, c.recorrer());
    EXPECT_EQ("1,1000\n2,1000\n4,77\n", c.modulo("SELECT fk_idSSG, PMT_pid FROM ServiciosSalida ORDER BY fk_idSSG;"));
    EXPECT_EQ("1,1000\n2,1000\n3,0\n4,77\n",
              c.cli("SELECT idSSG, PMT_pid FROM ServiciosSalidaGlobal WHERE MAC = '00:11:22:33:44:60' ORDER BY "
                    "idSSG;"));
}

// The agent's answer to a read of more than 10,000 rows (its own database
// refuses it).
nlohmann::json lecturaRechazada() {
    nlohmann::json respuesta = nlohmann::json::array();
    respuesta.push_back(nlohmann::json::array({"i4", 10001}));
    respuesta.push_back(nlohmann::json::array({"array", nlohmann::json::array()}));
    return {{"GetTable", {{"reply", respuesta}}}};
}

// A read refused for its size, on the controller (its own limit) or on the
// module, is a fault: no step that replaces a whole table deletes on it.
TEST(ServiciosSalida, UnaLecturaRechazadaPorSuTamanoNoBorraNada) {
    struct Caso {
        const char* nombre;
        bool enModulo;  // the module's read refused, else the controller's
        int (vornal::sincronizacionDatos::*paso)();
        char base;           // where destino lies: 'm'odule, 'c'onfiguration, 't'emporary
        const char* destino;  // what must stay as it was
    };
    const Caso casos[] = {
        {"remapping to the module", false, &vornal::sincronizacionDatos::actualizaRemapping, 'm',
         "SELECT * FROM RemappingPIDs;"},
        {"remapping back", true, &vornal::sincronizacionDatos::actualizaRemappingPIDsGlobal, 'c',
         "SELECT count(*) FROM RemappingPIDsGlobal;"},
        {"input services", true, &vornal::sincronizacionDatos::actualizaServiciosEntradaGlobal, 't',
         "SELECT * FROM ServiciosEntradaGlobal;"},
        {"scan results", true, &vornal::sincronizacionDatos::actualizaInputScanGlobal, 'c',
         "SELECT * FROM InputScanGlobal;"},
    };
    for (const Caso& k : casos) {
        SCOPED_TRACE(k.nombre);
        Cabecera c;
        auto destino = [&] {
            return k.base == 'm' ? c.modulo(k.destino) : k.base == 't' ? c.cliTemp(k.destino) : c.cli(k.destino);
        };
        c.modulo("INSERT INTO RemappingPIDs (input_pid, output_pid) VALUES (1, 2);");
        c.cli("INSERT INTO RemappingPIDsGlobal (MAC, input_pid, output_pid) VALUES ('00:11:22:33:44:60', 1, 2);"
              "INSERT INTO InputScanGlobal (fk_idEntrada, Channel) VALUES (1, 'c21');");
        c.cliTemp("INSERT INTO ServiciosEntradaGlobal (MAC, OSID, fk_idEntrada) VALUES ('00:11:22:33:44:60', 1, 1);");
        if (!k.enModulo)
            c.cli("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) INSERT INTO "
                  "RemappingPIDsGlobal (MAC, input_pid, output_pid) SELECT '00:11:22:33:44:60', i, i FROM n;");
        ASSERT_EQ(1, c.s.leerVersiones());
        const std::string antes = destino();
        ASSERT_NE("", antes);
        if (k.enModulo) c.peer.script(lecturaRechazada());
        EXPECT_EQ(0, (c.s.*k.paso)());
        c.peer.script(nlohmann::json::object());
        EXPECT_EQ(antes, destino());
    }
}

// The bitrate step alone refreshes Bandera and Bitrate of the services
// already mirrored and adds none; with the service step it answers changed
// when either changed something, nothing-to-do when neither had work, and
// abort without reading the bitrates when the services could not be read.
TEST(ServiciosSalida, LosBitratesSoloRefrescanLosServiciosYaReflejados) {
    Cabecera c;
    c.siModulo("INSERT INTO ServiciosEntrada (OSID, Tipo, Nombre, Bitrate, Bandera, fk_idEntrada) VALUES "
               "(101, 1, 'uno', 5000, 0, 1);");
    c.cliTemp("INSERT INTO ServiciosEntradaGlobal (MAC, OSID, Nombre, fk_idEntrada, Bitrate, Bandera) VALUES "
              "('00:11:22:33:44:99', 101, 'ajeno', 1, 1, 0);");
    ASSERT_EQ(1, c.recorrer());
    const char* const ENTRADA =
        "SELECT MAC, OSID, Nombre, Bitrate, Bandera FROM ServiciosEntradaGlobal ORDER BY MAC, OSID;";

    c.siModulo("UPDATE ServiciosEntrada SET Bitrate = 9000, Bandera = 1, Nombre = 'otro'; INSERT INTO "
               "ServiciosEntrada (OSID, Nombre, Bitrate, fk_idEntrada) VALUES (102, 'nuevo', 100, 1);");
    c.subirVersionEnModulo("BitrateBandera", true);
    ASSERT_EQ(1, c.s.leerVersiones());
    EXPECT_EQ(1, c.s.actualizaServiciosEntradaYBitratesGlobal());
    EXPECT_EQ("00:11:22:33:44:60,101,uno,9000,1\n00:11:22:33:44:99,101,ajeno,1,0\n", c.cliTemp(ENTRADA));
    EXPECT_EQ(2, c.s.actualizaServiciosEntradaYBitratesGlobal());

    c.subirVersionEnModulo("ServiciosEntrada", true);
    c.subirVersionEnModulo("BitrateBandera", true);
    ASSERT_EQ(1, c.s.leerVersiones());
    c.peer.clearReceived();
    c.peer.script(lecturaRechazada());
    EXPECT_EQ(0, c.s.actualizaServiciosEntradaYBitratesGlobal());
    int lecturas = 0;
    for (const auto& r : c.peer.received()) lecturas += r["method"] == "GetTable";
    EXPECT_EQ(1, lecturas);
    EXPECT_EQ("00:11:22:33:44:60,101,uno,9000,1\n00:11:22:33:44:99,101,ajeno,1,0\n", c.cliTemp(ENTRADA));
}

// Scan results copied whole, the last module's replacing the previous
// ones; a refused insert leaves the previous ones.
TEST(EscaneoEntradas, LosDelUltimoModuloReemplazanLosAnteriores) {
    Cabecera c;
    ASSERT_EQ(1, c.s.leerVersiones());
    const char* const GLOBAL = "SELECT fk_idEntrada, Channel, Frequency, TSID FROM InputScanGlobal ORDER BY idISG;";
    c.modulo("INSERT INTO InputScan (fk_idEntrada, InputType, Channel, Frequency, TSID) VALUES "
             "(1, 1, 'c21', 474000, 10), (1, 1, 'c22', 482000, 11), (2, 2, NULL, 490000, NULL);");
    EXPECT_EQ(1, c.s.actualizaInputScanGlobal());
    const std::string primero = c.cli(GLOBAL);
    EXPECT_EQ("1,c21,474000,10\n1,c22,482000,11\n2,,490000,\n", primero);

    // The second module: only its rows stay.
    c.modulo("DELETE FROM InputScan; INSERT INTO InputScan (fk_idEntrada, Channel, Frequency, TSID) VALUES "
             "(3, 'c40', 626000, 20);");
    EXPECT_EQ(1, c.s.actualizaInputScanGlobal());
    const std::string segundo = c.cli(GLOBAL);
    EXPECT_EQ("3,c40,626000,20\n", segundo);

    // A third insert refused: the previous rows stay.
    c.modulo("DELETE FROM InputScan; INSERT INTO InputScan (fk_idEntrada, Channel) VALUES (5, 'a'), (5, 'b'), "
             "(5, 'c');");
    c.cli("CREATE TRIGGER tercera BEFORE INSERT ON InputScanGlobal WHEN (SELECT count(*) FROM InputScanGlobal) >= 2 "
          "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(0, c.s.actualizaInputScanGlobal());
    EXPECT_EQ(segundo, c.cli(GLOBAL));
}

}  // namespace
