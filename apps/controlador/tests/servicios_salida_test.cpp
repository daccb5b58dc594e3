// Output services and their PIDs carried by the synchronisation pass to a
// module ConfDB served by the Python slave peer, and the module's PMT data
// back; both sides written and read with the sqlite3 tool.
#include <string>

#include <gtest/gtest.h>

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

// The services the module finds on its inputs mirrored for its MAC; a
// renamed input service renames its output services unless the name is
// forced.
TEST(ServiciosSalida, ServiciosDeEntradaSeReflejanYRenombranLasSalidas) {
    Cabecera c;
    c.cli("UPDATE ServiciosSalidaGlobal SET NombreEntrada = 'uno', Tipo = 1 WHERE idSSG = 1;"
          "UPDATE ServiciosSalidaGlobal SET NombreEntrada = 'cuatro', Tipo = 1, NombreForzado = 1 WHERE idSSG = 4;");
    ASSERT_EQ(1, c.recorrer());
    c.siModulo("INSERT INTO ServiciosEntrada (OSID, Tipo, Nombre, Bitrate, fk_idEntrada, EstadoServicio) VALUES "
               "(101, 1, 'uno', 5000, 1, 1), (104, 1, 'cuatro', 6000, 1, 1), (200, 2, 'nuevo', 7000, 1, 1);");
    c.cliTemp("INSERT INTO ServiciosEntradaGlobal (MAC, OSID, Tipo, Nombre, fk_idEntrada, Descifrar, EstadoServicio) "
              "VALUES ('00:11:22:33:44:60', 101, 1, 'viejo', 1, 1, 0), ('00:11:22:33:44:60', 300, 1, 'ido', 1, 0, 0), "
              "('00:11:22:33:44:99', 101, 1, 'ajeno', 1, 0, 0);");
    c.subirVersionEnModulo("ServiciosEntrada", true);
    ASSERT_EQ(1, c.recorrer());
    const char* const ENTRADA =
        "SELECT MAC, OSID, fk_idEntrada, Nombre, Bitrate, Descifrar IS NULL, EstadoServicio FROM "
        "ServiciosEntradaGlobal ORDER BY MAC, OSID;";
    EXPECT_EQ("00:11:22:33:44:60,101,1,uno,5000,0,0\n00:11:22:33:44:60,104,1,cuatro,6000,1,0\n"
              "00:11:22:33:44:60,200,1,nuevo,7000,1,0\n00:11:22:33:44:99,101,1,ajeno,,0,0\n",
              c.cliTemp(ENTRADA));
    EXPECT_EQ("0\n", c.siModulo("SELECT count(*) FROM ServiciosEntrada WHERE EstadoServicio <> 0;"));

    // Both renamed on the module: the forced name stays.
    c.siModulo("UPDATE ServiciosEntrada SET Nombre = Nombre || '+';");
    c.subirVersionEnModulo("ServiciosEntrada", true);
    c.m.flagGenerarSAP = false;
    ASSERT_EQ(1, c.recorrer());
    EXPECT_EQ("1,uno+,uno+,1\n2,,dos,0\n4,cuatro+,cuatro,1\n",
              c.cli("SELECT idSSG, NombreEntrada, NombreSalida, EstadoServicio FROM ServiciosSalidaGlobal WHERE idSSG "
                    "IN (1, 2, 4) ORDER BY idSSG;"));
    EXPECT_TRUE(c.m.flagGenerarSAP);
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
