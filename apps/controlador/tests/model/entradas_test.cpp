// Inputs of the four kinds loaded from config_global.sqlite as the sqlite3
// command-line tool wrote it: what each holds, which column changes raise
// flagSDT, the satellite write-back and the failed loads.
#include <gtest/gtest.h>

#include "entradas_fixture.h"
#include "support.h"

using namespace ctltest;

namespace {

// A mask with every bit set; the tests clear one bit from it to prove a line depends on that bit
// alone.
const uint32_t TODO = 0xFFFFFFFF;

}  // namespace

// Each case builds a fresh database, creates its input under two masks, loads global id 3 twice
// and, except for satellite, tries a TSID/ONID write-back.
TEST(Entradas, EachKindLoadsFromItsTwoRows) {
    struct Caso {
        // clase gives the kind's name, its rows for a given global id, its own table and a
        // factory; creacion is the debug line the input logs when created.
        const Clase& clase;
        const char* creacion;
        // The dump after a load: the EntradasGlobal part, then after | the fields every kind
        // carries, then for cable the QAM fields.
        std::string esperado;
    } casos[] = {
        {satelite(), "Creamos entrada QPSK en memoria",
         "MAC=00:1A:2B:3C:4D:5E idEntrada=1 idEntradasGlobal=3 TSID=1 ONID=2 activo=1 estado=0 resumenNIT=NULL "
         "tipoEntrada=0 standby=1 | IdNimGlobal=13 IdNim=1 IdNimCOFDMGlobal=0 IdNimCOFDM=0 Frequency=11778 "
         "SymbolRate=27500 Bandwidth=0 Hierarchy=0 Fe=3 DiSEqC=2 ModoPLS=1 ScramblingID=262141 StreamID=-1 "
         "PLP_ID=0 IdIptvOttGlobal=0 IdIptvOtt=0 Protocol=0 IpAddress= IpPort=0 Url="},
        {cable(), "Creamos entrada QAM en memoria",
         "MAC=NULL idEntrada=2 idEntradasGlobal=3 TSID=10 ONID=20 activo=0 estado=1 resumenNIT=0001401234 "
         "tipoEntrada=2 standby=0 | IdNimGlobal=0 IdNim=0 IdNimCOFDMGlobal=0 IdNimCOFDM=0 Frequency=346 "
         "SymbolRate=6900 Bandwidth=0 Hierarchy=0 Fe=0 DiSEqC=0 ModoPLS=0 ScramblingID=0 StreamID=0 "
         "PLP_ID=0 IdIptvOttGlobal=0 IdIptvOtt=0 Protocol=0 IpAddress= IpPort=0 Url= | idNimQAMGlobal=13 "
         "idNimQAM=2 Constelacion=4"},
        {terrestre(), "Creamos entrada COFDM en memoria",
         "MAC=AA idEntrada=3 idEntradasGlobal=3 TSID=30 ONID=40 activo=1 estado=0 resumenNIT=NULL "
         "tipoEntrada=1 standby=0 | IdNimGlobal=0 IdNim=0 IdNimCOFDMGlobal=13 IdNimCOFDM=3 Frequency=474 "
         "SymbolRate=0 Bandwidth=1 Hierarchy=2 Fe=0 DiSEqC=0 ModoPLS=0 ScramblingID=0 StreamID=0 "
         "PLP_ID=-1 IdIptvOttGlobal=0 IdIptvOtt=0 Protocol=0 IpAddress= IpPort=0 Url="},
        {iptv(), "Creamos entrada IpTvOtt en memoria",
         "MAC=BB idEntrada=257 idEntradasGlobal=3 TSID=50 ONID=60 activo=1 estado=0 resumenNIT=NULL "
         "tipoEntrada=3 standby=0 | IdNimGlobal=0 IdNim=0 IdNimCOFDMGlobal=0 IdNimCOFDM=0 Frequency=0 "
         "SymbolRate=0 Bandwidth=0 Hierarchy=0 Fe=0 DiSEqC=0 ModoPLS=0 ScramblingID=0 StreamID=0 "
         "PLP_ID=0 IdIptvOttGlobal=13 IdIptvOtt=1 Protocol=2 IpAddress=239.1.1.1 IpPort=1234 Url=NULL"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.clase.nombre);
        // A new ConfigGlobal per case, so no case sees rows or changes left by another.
        ConfigGlobal bd;
        // filas(3) writes the EntradasGlobal row with idEntradasGlobal 3 and the kind's own row
        // pointing at it.
        bd.cli(c.clase.filas(3));
        LogCapture log;
        std::unique_ptr<vornal::tEntradaMem> e;
        {
            // Every bit but MASCARA_INFO: creating the input writes no creation line, so that line
            // hangs on the info bit alone.
            Mascara m(TODO & ~vornal::MASCARA_INFO);
            e = c.clase.crear();
            EXPECT_EQ(0, log.cuenta(c.creacion));
        }
        // With only the info bit the line appears once, and at debug priority although it is gated
        // by the info bit.
        Mascara m(vornal::MASCARA_INFO);
        e = c.clase.crear();
        EXPECT_EQ(1, log.cuenta(c.creacion, LOG_DEBUG)) << log.todo();
        EXPECT_FALSE(e->flagSDT);

        // cargarEntrada returns 1 when both rows were read; the id passed is the idEntradasGlobal
        // value.
        ASSERT_EQ(1, e->cargarEntrada(3));
        EXPECT_EQ(c.esperado, volcado(*e));
        EXPECT_TRUE(e->flagSDT) << "a first load always moves a compared value";
        // What the load does not touch keeps its initial value.
        EXPECT_EQ(-1, e->versionSDT);
        EXPECT_EQ(-1, e->versionNIT);
        EXPECT_FALSE(e->flagNIT);
        EXPECT_TRUE(e->tablasResumen.empty());

        // The same rows again: nothing moved.
        e->flagSDT = false;
        ASSERT_EQ(1, e->cargarEntrada(3));
        EXPECT_FALSE(e->flagSDT);
        EXPECT_EQ(c.esperado, volcado(*e));

        // The satellite's write-back is checked in SatelliteWritesItsNewTSIDAndONID; for the other
        // kinds actualizarEntradaBD returns 0 and changes neither memory nor flagSDT.
        if (&c.clase != &satelite()) {
            EXPECT_EQ(0, e->actualizarEntradaBD(5, 7));
            EXPECT_EQ(c.esperado, volcado(*e));
            EXPECT_FALSE(e->flagSDT);
        }
    }
}

// One column changed by the CLI between two loads: whether flagSDT rises,
// whether the input takes the new value, and (for values that never fit)
// whether it rises again at every later load.
TEST(Entradas, OneColumnChangedBetweenLoads) {
    // GUARDADA means the input keeps the column in memory, shown by the dump changing after the
    // reload; NO_GUARDADA columns leave the dump as it was.
    enum Copia { NO_GUARDADA, GUARDADA };
    struct Caso {
        const Clase& clase;
        const char* tabla;
        const char* columna;
        const char* valor;
        // sube: whether the second load raises flagSDT, that is, whether the load compares that
        // column.
        bool sube;
        Copia copia;
        bool siempre;  // rises again at the next load of the same rows
    } casos[] = {
        // Satellite: compared columns, in the order of the test.
        {satelite(), "NimGlobal", "Frequency", "11779", true, GUARDADA, false},
        {satelite(), "EntradasGlobal", "tipoEntrada", "4", true, GUARDADA, false},
        {satelite(), "NimGlobal", "SymbolRate", "27501", true, GUARDADA, false},
        {satelite(), "EntradasGlobal", "ONID", "3", true, GUARDADA, false},
        {satelite(), "EntradasGlobal", "TSID", "4", true, GUARDADA, false},
        {satelite(), "NimGlobal", "ModoPLS", "2", true, GUARDADA, false},
        {satelite(), "NimGlobal", "ScramblingID", "1", true, GUARDADA, false},
        {satelite(), "NimGlobal", "StreamID", "0", true, GUARDADA, false},
        // Satellite: kept but not compared, and not kept.
        {satelite(), "NimGlobal", "DiSEqC", "3", false, GUARDADA, false},
        {satelite(), "NimGlobal", "fe", "4", false, GUARDADA, false},
        {satelite(), "NimGlobal", "STANDBY", "0", false, GUARDADA, false},
        {satelite(), "NimGlobal", "fk_idNim", "2", false, GUARDADA, false},
        {satelite(), "EntradasGlobal", "Activo", "0", false, GUARDADA, false},
        {satelite(), "EntradasGlobal", "Estado", "2", false, GUARDADA, false},
        {satelite(), "EntradasGlobal", "fk_idEntrada", "2", false, GUARDADA, false},
        {satelite(), "EntradasGlobal", "MAC", "'00:1A:2B:3C:4D:5F'", false, GUARDADA, false},
        {satelite(), "EntradasGlobal", "ResumenNIT", "'00'", false, GUARDADA, false},
        {satelite(), "NimGlobal", "Polaridad", "1", false, NO_GUARDADA, false},
        {satelite(), "NimGlobal", "Estado", "1", false, NO_GUARDADA, false},
        {satelite(), "EntradasGlobal", "DescifrarSITASK", "1", false, NO_GUARDADA, false},
        // A value above 16 bits keeps its low bits and never equals its column.
        {satelite(), "NimGlobal", "Frequency", "70000", true, GUARDADA, true},
        // Cable.
        {cable(), "NimQAMGlobal", "Frequency", "347", true, GUARDADA, false},
        {cable(), "EntradasGlobal", "tipoEntrada", "0", true, GUARDADA, false},
        {cable(), "NimQAMGlobal", "SymbolRate", "6875", true, GUARDADA, false},
        {cable(), "NimQAMGlobal", "Constelacion", "2", true, GUARDADA, false},
        {cable(), "EntradasGlobal", "ONID", "21", true, GUARDADA, false},
        {cable(), "EntradasGlobal", "TSID", "11", true, GUARDADA, false},
        {cable(), "NimQAMGlobal", "fk_idNimQAM", "1", false, GUARDADA, false},
        {cable(), "NimQAMGlobal", "STANDBY", "0", false, NO_GUARDADA, false},
        {cable(), "EntradasGlobal", "Activo", "1", false, GUARDADA, false},
        // Terrestrial.
        {terrestre(), "NimCOFDMGlobal", "Frequency", "482", true, GUARDADA, false},
        {terrestre(), "EntradasGlobal", "tipoEntrada", "0", true, GUARDADA, false},
        {terrestre(), "NimCOFDMGlobal", "Bandwidth", "0", true, GUARDADA, false},
        {terrestre(), "NimCOFDMGlobal", "Hierarchy", "1", true, GUARDADA, false},
        {terrestre(), "NimCOFDMGlobal", "PLP_ID", "0", true, GUARDADA, false},
        {terrestre(), "EntradasGlobal", "ONID", "41", true, GUARDADA, false},
        {terrestre(), "EntradasGlobal", "TSID", "31", true, GUARDADA, false},
        {terrestre(), "NimCOFDMGlobal", "fk_idNimCOFDM", "4", false, GUARDADA, false},
        {terrestre(), "NimCOFDMGlobal", "trackingStatusEn", "0", false, NO_GUARDADA, false},
        {terrestre(), "EntradasGlobal", "Estado", "1", false, GUARDADA, false},
        // IPTV/OTT.
        {iptv(), "IptvOttGlobal", "Protocol", "1", true, GUARDADA, false},
        {iptv(), "EntradasGlobal", "tipoEntrada", "0", true, GUARDADA, false},
        {iptv(), "IptvOttGlobal", "IpAddress", "'239.1.1.2'", true, GUARDADA, false},
        {iptv(), "IptvOttGlobal", "IpAddress", "NULL", true, GUARDADA, false},
        {iptv(), "IptvOttGlobal", "IpPort", "1235", true, GUARDADA, false},
        {iptv(), "IptvOttGlobal", "Url", "'http://a/b'", true, GUARDADA, false},
        {iptv(), "EntradasGlobal", "ONID", "61", true, GUARDADA, false},
        {iptv(), "EntradasGlobal", "TSID", "51", true, GUARDADA, false},
        {iptv(), "IptvOttGlobal", "fk_idIptvOtt", "2", false, GUARDADA, false},
        {iptv(), "IptvOttGlobal", "STANDBY", "0", false, NO_GUARDADA, false},
        {iptv(), "IptvOttGlobal", "Estado", "0", false, NO_GUARDADA, false},
        {iptv(), "EntradasGlobal", "Activo", "0", false, GUARDADA, false},
        // The text NULL and an SQL NULL are the same address.
        {iptv(), "IptvOttGlobal", "Url", "'NULL'", false, NO_GUARDADA, false},
        {iptv(), "IptvOttGlobal", "IpPort", "70000", true, GUARDADA, true},
    };
    // Each case: load, clear the flag, change one column with the CLI, reload and check flag and
    // dump, then clear and reload once more to see whether the flag rises again.
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.clase.nombre) + " " + c.tabla + "." + c.columna + " = " + c.valor);
        ConfigGlobal bd;
        bd.cli(c.clase.filas(3));
        auto e = c.clase.crear();
        ASSERT_EQ(1, e->cargarEntrada(3));
        std::string antes = volcado(*e);
        e->flagSDT = false;

        // The value is pasted as an SQL literal, which is why text values in the table carry their
        // own quotes and NULL is written bare.
        bd.cli(std::string("UPDATE ") + c.tabla + " SET " + c.columna + " = " + c.valor + ";");
        ASSERT_EQ(1, e->cargarEntrada(3));
        EXPECT_EQ(c.sube, e->flagSDT);
        // A kept value changes the dump even when it is not compared, as with DiSEqC, so flag and
        // copy are checked apart.
        EXPECT_EQ(c.copia == GUARDADA, antes != volcado(*e)) << volcado(*e);

        e->flagSDT = false;
        ASSERT_EQ(1, e->cargarEntrada(3));
        // A third load rises again only when the stored value can never equal the column: 70000
        // does not fit in 16 bits, memory holds 70000 − 65536 = 4464, and every comparison of 4464
        // with 70000 differs.
        EXPECT_EQ(c.siempre, e->flagSDT);
    }
}

TEST(Entradas, WrappedValuesKeepTheirLowBits) {
    ConfigGlobal bd;
    bd.cli(satelite().filas(3) + iptv().filas(4) +
           "UPDATE NimGlobal SET Frequency = 70000, ScramblingID = 4294967297; "
           "UPDATE IptvOttGlobal SET IpPort = 70000, IpAddress = 'NULL';");
    vornal::tEntradaMemQPSK sat;
    ASSERT_EQ(1, sat.cargarEntrada(3));
    // 70000 − 65536 = 4464: the frequency keeps its low 16 bits.
    EXPECT_EQ(4464, sat.getFrequency());
    // 4294967297 is 2^32 + 1, so its low 32 bits give 1.
    EXPECT_EQ(1u, sat.getScramblingID());
    vornal::tEntradaMemIptvOtt ip;
    ASSERT_EQ(1, ip.cargarEntrada(4));
    // The port wraps the same way as the frequency.
    EXPECT_EQ(4464, ip.getIpPort());
    // The text NULL and an SQL NULL read alike.
    EXPECT_EQ("NULL", ip.getIpAddress());
    // Turning the text 'NULL' into an SQL NULL must not raise flagSDT.
    bd.cli("UPDATE IptvOttGlobal SET IpAddress = NULL;");
    ip.flagSDT = false;
    ip.IpPort = 0;  // so only the address could raise it
    // The column is set to 0 as well, so port in memory and port in the row agree.
    bd.cli("UPDATE IptvOttGlobal SET IpPort = 0;");
    ASSERT_EQ(1, ip.cargarEntrada(4));
    EXPECT_FALSE(ip.flagSDT);
}

TEST(Entradas, SatelliteWritesItsNewTSIDAndONID) {
    ConfigGlobal bd;
    // Rows for global ids 3 and 4, so the write can be shown to touch only row 3.
    bd.cli(satelite().filas(3) + satelite().filas(4));
    vornal::tEntradaMemQPSK e;
    ASSERT_EQ(1, e.cargarEntrada(3));
    e.flagSDT = false;

    LogCapture log;
    Mascara m(TODO);
    // Returns 1, raises flagSDT and stores the new pair in memory as well as in row 3.
    EXPECT_EQ(1, e.actualizarEntradaBD(5, 7));
    EXPECT_TRUE(e.flagSDT);
    EXPECT_EQ(5, e.TSID);
    EXPECT_EQ(7, e.ONID);
    // Row 4 still holds what its filas wrote, TSID 1 and ONID 2.
    EXPECT_EQ("3,5,7\n4,1,2\n", bd.cli("SELECT idEntradasGlobal, TSID, ONID FROM EntradasGlobal ORDER BY 1;"));
    // One statement that sets exactly the two columns of that row (logged
    // without its values: the table holds the input's descrambling key).
    EXPECT_EQ(1, log.cuenta("execQuery query : UPDATE EntradasGlobal SET TSID = '***',ONID = '***' "
                            "WHERE idEntradasGlobal = ***"))
        << log.todo();
    // No other UPDATE is logged, so the write is that single statement.
    EXPECT_EQ(1, log.cuenta("execQuery query : UPDATE")) << log.todo();

    // The table gone: 0 and the line under bit 0x1; memory changed anyway.
    bd.cli("DROP TABLE EntradasGlobal;");
    // First every bit but MASCARA_ERRORES, then that bit alone: the error line must appear only in
    // the second pass.
    for (uint32_t mascara : {TODO & ~vornal::MASCARA_ERRORES, vornal::MASCARA_ERRORES}) {
        log.vaciar();
        Mascara mm(mascara);
        e.flagSDT = false;
        // With EntradasGlobal dropped the write returns 0, yet memory takes 9 and 10 and the flag
        // rises: the memory change is not undone.
        EXPECT_EQ(0, e.actualizarEntradaBD(9, 10));
        EXPECT_TRUE(e.flagSDT);
        EXPECT_EQ(9, e.TSID);
        EXPECT_EQ(10, e.ONID);
        // Code 1 is sqlite's generic error, which a missing table gives.
        int lineas = log.cuenta("Error accesing database. Code error : 1 in file ", LOG_ERR);
        EXPECT_EQ(mascara == vornal::MASCARA_ERRORES ? 1 : 0, lineas) << log.todo();
        if (lineas == 1) {
            // The error line names the source file it comes from, followed by its line.
            EXPECT_EQ(1, log.cuenta("entradaMemQPSK.cpp, line "));
        }
    }
}

// A load that cannot complete returns 0 and leaves the input as the last
// good load made it; its one line is written only under its bit.  A fault
// rolls back the transaction the connection had open.
TEST(Entradas, FailedLoadsLeaveTheInputAsItWas) {
    // The four ways a load of global id 4 can fail: a missing row in either table, or either table
    // dropped.
    enum Fallo { SIN_FILA_GLOBAL, SIN_FILA_PROPIA, TABLA_GLOBAL_BORRADA, TABLA_PROPIA_BORRADA };
    struct Clases {
        const Clase& clase;
        const char* archivo;
        // sinFila: each kind's line when its own row is missing; the cable and terrestrial texts
        // share one wording.
        const char* sinFila;
    } clases[] = {
        {satelite(), "entradaMemQPSK.cpp", "Imposible cargar en memoria la entrada NIM con idEntradaGlobal 4"},
        {cable(), "entradaMemQAM.cpp", "Imposible cargar en memoria la salida NIM con idEntradaGlobal 4"},
        {terrestre(), "entradaMemCOFDM.cpp", "Imposible cargar en memoria la salida NIM con idEntradaGlobal 4"},
        {iptv(), "entradaMemIptvOtt.cpp", "Imposible cargar en memoria la entrada IPTVOTT idEntradaGlobal 4"},
    };
    // Four kinds times four failures gives sixteen cases, each on a fresh database.
    for (const auto& k : clases) {
        for (Fallo f : {SIN_FILA_GLOBAL, SIN_FILA_PROPIA, TABLA_GLOBAL_BORRADA, TABLA_PROPIA_BORRADA}) {
            SCOPED_TRACE(std::string(k.clase.nombre) + " case " + std::to_string(f));
            ConfigGlobal bd;
            // Input 3 loads; input 4 is the one that fails.
            bd.cli(k.clase.filas(3) + k.clase.filas(4));
            auto e = k.clase.crear();
            ASSERT_EQ(1, e->cargarEntrada(3));
            e->flagSDT = false;
            // The dump of the good load, which every failed load must leave untouched.
            const std::string antes = volcado(*e);

            std::string linea;
            // Missing rows are reported under the info bit; dropped tables are database faults
            // reported under MASCARA_ERRORES, with sqlite code 1.
            uint32_t bit = vornal::MASCARA_INFO;
            switch (f) {
            case SIN_FILA_GLOBAL:
                bd.cli("DELETE FROM EntradasGlobal WHERE idEntradasGlobal = 4;");
                linea = "Imposible cargar en memoria la entrada 4";
                break;
            case SIN_FILA_PROPIA:
                bd.cli(std::string("DELETE FROM ") + k.clase.tabla + " WHERE fk_idEntradasGlobal = 4;");
                linea = k.sinFila;
                break;
            case TABLA_GLOBAL_BORRADA:
                bd.cli("DROP TABLE EntradasGlobal;");
                linea = std::string("Error accesing database (3). Code error : 1 in file ");
                bit = vornal::MASCARA_ERRORES;
                break;
            case TABLA_PROPIA_BORRADA:
                bd.cli(std::string("DROP TABLE ") + k.clase.tabla + ";");
                linea = std::string("Error accesing database (3). Code error : 1 in file ");
                bit = vornal::MASCARA_ERRORES;
                break;
            }
            const bool fallo = bit == vornal::MASCARA_ERRORES;
            // Each failure runs twice, with every bit but its own and with its bit alone, so its
            // line appears only in the second run.
            for (uint32_t mascara : {TODO & ~bit, bit}) {
                LogCapture log;
                Mascara m(mascara);
                // For faults a transaction holding an insert into Versiones is opened first, so
                // the rollback can be seen afterwards.
                if (fallo) {
                    int clave = 0;
                    bd.bd().beginTransaction();
                    bd.bd().execQuery("INSERT INTO Versiones (Nombre, Version) VALUES ('pendiente', 1)", clave,
                                      "Versiones", 5000);
                    ASSERT_FALSE(bd.bd().fault);
                }
                // The load returns 0 in every case, with the dump and flagSDT as the good load
                // left them.
                EXPECT_EQ(0, e->cargarEntrada(4));
                EXPECT_EQ(antes, volcado(*e));
                EXPECT_FALSE(e->flagSDT);
                int lineas = log.cuenta(linea, LOG_ERR);
                EXPECT_EQ(mascara == bit ? 1 : 0, lineas) << log.todo();
                // A fault line also names the kind's source file.
                if (fallo && lineas == 1) {
                    EXPECT_EQ(1, log.cuenta(std::string(k.archivo) + ", line ")) << log.todo();
                }
                if (fallo) {
                    // Rolled back: committing now leaves nothing for the CLI.
                    EXPECT_FALSE(bd.bd().inTransaction);
                    bd.bd().Commit();
                    EXPECT_EQ("0\n", bd.cli("SELECT count(*) FROM Versiones;"));
                }
            }
        }
    }
}

// Runs with no ConfigGlobal alive, so the shared bdConfigGlobal pointer is null.
TEST(Entradas, WithoutTheConfigurationDatabaseNothingLoads) {
    ASSERT_EQ(nullptr, bdConfigGlobal);
    LogCapture log;
    Mascara m(TODO);
    vornal::tEntradaMemQPSK e;
    // Both the load and the write-back return 0 when the configuration database is not open, each
    // logging one line, hence the count of 2 below.
    EXPECT_EQ(0, e.cargarEntrada(3));
    EXPECT_EQ(0, e.actualizarEntradaBD(1, 2));
    EXPECT_EQ(2, log.cuenta("base de datos de configuracion no abierta", LOG_ERR)) << log.todo();
}
