// The headend's TOT step against the offsets script's stand-in and modules
// whose slave agents are Python peers: the script launched once while the
// offsets file is missing or unusable, estadoTOT as the sqlite3 CLI reads
// it, the descriptor file built and sent once to each communicating module,
// a raised TOT version; and the headend's country.
#include <gtest/gtest.h>

#include <headendcommon/si_tot.h>
#include <platform/boardtools.h>

#include "headend/programas.h"
#include "red_fixture.h"

using namespace ctltest;

namespace {

const int FICHERO_TOT = 5;

struct CabeceraTOT : CabeceraDePrueba {
    CabeceraTOT() {
        bases.cliTemp("INSERT INTO TempRedesCabecera (fk_idRed, estadoTOT) VALUES (2, NULL);");
        instalarPrograma(bases.raiz(), "totscript/set_genera_tot.sh", vornal::PROG_SET_GENERA_TOT);
    }
    ~CabeceraTOT() {
        retener(false);
        scriptTerminado();
    }
    // estadoTOT of each TempRedesCabecera row.
    std::string estadoTOT() const {
        return bases.cliTemp("SELECT group_concat(ifnull(estadoTOT, '-')) FROM TempRedesCabecera;");
    }
    int ejecuciones() const {
        std::ifstream in(bases.raiz().file("/tmp/set_genera_tot.runs"));
        int n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
    // Waits for the script launched last to end.
    bool scriptTerminado() {
        return vornal::test::waitFor([this] { return !vornal::childRunning(cab.scriptTOT); });
    }
    void retener(bool si) {
        if (si)
            bases.raiz().write("/tmp/set_genera_tot.hold", "");
        else
            std::remove(bases.raiz().file("/tmp/set_genera_tot.hold").c_str());
    }
    void subirVersionTOT() {
        bases.cli("INSERT INTO Versiones (Nombre, Version) SELECT 'TOT', 0 WHERE NOT EXISTS "
                  "(SELECT 1 FROM Versiones WHERE Nombre = 'TOT'); "
                  "UPDATE Versiones SET Version = Version + 1 WHERE Nombre = 'TOT';");
        cab.leerVersionesCabecera();
    }
    static std::string rutaTOT() { return vornal::PATH_SI_TABLE_FILES + vornal::SI_TOT_TABLE; }
};

}  // namespace

// No offsets file: the script runs (once while it runs), estadoTOT 1 and
// nothing sent; once its file is there the TOT is built, estadoTOT 0, and
// each module gets it once when it communicates; a raised version builds it
// again for all.
TEST(TOTCabecera, SinArchivoDeDesfasesElScriptYLuegoLaTOTUnaVezPorModulo) {
    CabeceraTOT c;
    auto& a = c.anadirModulo("00:11:22:33:44:0a", 2);
    auto& b = c.anadirModulo("00:11:22:33:44:0b", 3);
    LogCapture log;
    Mascara mascara(0x2);

    c.retener(true);
    c.cab.generarTOTCabecera();
    ASSERT_TRUE(vornal::test::waitFor([&] { return c.ejecuciones() == 1; }));
    EXPECT_EQ("1,1\n", c.estadoTOT());
    // The network's own writes of its row leave the TOT's state to the TOT.
    c.cab.network.idRed = 2;
    c.cab.network.estadoBackplane = 1;
    c.cab.network.actualizarTempRedesCabecera();
    EXPECT_EQ("1,1\n", c.estadoTOT());
    EXPECT_EQ("1\n", c.bases.cliTemp("SELECT estadoBackplane FROM TempRedesCabecera WHERE fk_idRed = 2;"));
    EXPECT_EQ(1, log.cuenta("Missing or empty TOT conf file. Launch the offsets script", LOG_WARNING));
    EXPECT_FALSE(c.cab.versiones.isSincronizada(vornal::TABLE_TOT));
    // The script still runs: not launched again.
    c.cab.generarTOTCabecera();
    EXPECT_EQ(1, log.cuenta("The offsets script is still running"));
    EXPECT_EQ(0, a.envios(FICHERO_TOT) + b.envios(FICHERO_TOT));
    EXPECT_FALSE(vornal::FileExists(CabeceraTOT::rutaTOT()));

    c.retener(false);
    ASSERT_TRUE(c.scriptTerminado());
    ASSERT_TRUE(vornal::FileExists(vornal::FILE_TOT_CONF));
    EXPECT_EQ(1, c.ejecuciones());
    c.bases.raiz().write(rutaZip(), "zip");
    b.m->estadoComunicacion = 0;
    c.cab.generarTOTCabecera();
    EXPECT_EQ("0,0\n", c.estadoTOT());
    EXPECT_EQ(1, log.cuenta("------- TOT generated  -------", LOG_NOTICE));
    EXPECT_FALSE(vornal::FileExists(rutaZip()));
    ASSERT_TRUE(vornal::tTOT::totDescriptorsFileIsValid());
    const auto tot = leerArchivo(CabeceraTOT::rutaTOT());
    // One local_time_offset_descriptor of the stand-in's country.
    ASSERT_GT(tot.size(), 7u);
    EXPECT_EQ(0x58, static_cast<unsigned char>(tot[2]));
    EXPECT_EQ("ESP", std::string(tot.begin() + 4, tot.begin() + 7));
    EXPECT_EQ(1, a.envios(FICHERO_TOT));
    EXPECT_EQ(tot, a.recibido(FICHERO_TOT, 0));
    EXPECT_EQ(0, b.envios(FICHERO_TOT));
    EXPECT_TRUE(c.cab.versiones.isSincronizada(vornal::TABLE_TOT));

    // Nothing new: only the module that missed it gets the file.
    b.m->estadoComunicacion = 1;
    c.cab.generarTOTCabecera();
    c.cab.generarTOTCabecera();
    EXPECT_EQ(1, a.envios(FICHERO_TOT));
    EXPECT_EQ(1, b.envios(FICHERO_TOT));
    EXPECT_EQ(tot, b.recibido(FICHERO_TOT, 0));
    EXPECT_EQ(3, log.cuenta("******* Regenerating the TOT file *******"));  // the three passes above

    // A raised TOT version: built again although both files are good.
    c.bases.cliTemp("UPDATE TempRedesCabecera SET estadoTOT = 7;");
    c.subirVersionTOT();
    c.cab.generarTOTCabecera();
    EXPECT_EQ(4, log.cuenta("******* Regenerating the TOT file *******"));
    EXPECT_EQ("0,0\n", c.estadoTOT());
    EXPECT_EQ(2, a.envios(FICHERO_TOT));
    EXPECT_EQ(2, b.envios(FICHERO_TOT));
    EXPECT_EQ(1, c.ejecuciones());
}

// An offsets file the builder cannot use launches the script again (which
// writes a good one); with both files good at start-up nothing is built and
// the file there is sent.
TEST(TOTCabecera, ArchivoDeDesfasesInservibleYArranqueConArchivosBuenos) {
    CabeceraTOT c;
    LogCapture log;
    Mascara mascara(0x2);
    struct Caso {
        const char* nombre;
        const char* contenido;  // null: no file
        const char* aviso;
    } casos[] = {
        {"sin archivo", nullptr, "Missing or empty TOT conf file. Launch the offsets script"},
        {"vacio", "", "Missing or empty TOT conf file. Launch the offsets script"},
        {"pais de dos letras", "ES\n3600 7200 0\n", "TOT generation failed. Retrying offsets script"},
    };
    int esperadas = 0;
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nombre);
        if (caso.contenido != nullptr)
            c.bases.raiz().write(vornal::FILE_TOT_CONF, caso.contenido);
        else
            vornal::DeleteFile(vornal::FILE_TOT_CONF);
        log.vaciar();
        c.cab.generarTOTCabecera();
        ++esperadas;
        EXPECT_EQ(1, log.cuenta(caso.aviso, LOG_WARNING)) << log.todo();
        EXPECT_EQ("1,1\n", c.estadoTOT());
        ASSERT_TRUE(c.scriptTerminado());
        EXPECT_EQ(esperadas, c.ejecuciones());
    }
    // The script's own file is good: no launch, built.
    c.cab.generarTOTCabecera();
    EXPECT_EQ("0,0\n", c.estadoTOT());
    EXPECT_EQ(esperadas, c.ejecuciones());

    // A new headend over both good files: nothing built, estadoTOT left, the
    // file there sent, the version recorded.
    c.bases.cliTemp("UPDATE TempRedesCabecera SET estadoTOT = NULL;");
    vornal::tCabecera otra;
    auto m = std::make_shared<vornal::tXTQ310>(1, "00:11:22:33:44:0c", "127.0.0.4", "lo");
    m->estadoComunicacion = 1;
    ModuloConPar par;
    par.ip = "127.0.0.4";
    par.control = c.bases.raiz().file("/pares/4");
    par.arrancar();
    par.m = m;
    otra.modulos[m->mac] = m;
    log.vaciar();
    otra.generarTOTCabecera();
    EXPECT_EQ(0, log.cuenta("******* Regenerating the TOT file *******"));
    EXPECT_EQ("-,-\n", c.estadoTOT());
    EXPECT_EQ(1, par.envios(FICHERO_TOT));
    EXPECT_EQ(leerArchivo(CabeceraTOT::rutaTOT()), par.recibido(FICHERO_TOT, 0));
    EXPECT_TRUE(otra.versiones.isSincronizada(vornal::TABLE_TOT));
    EXPECT_EQ(esperadas, c.ejecuciones());
}

// The country from codtimezone: FRA without a row, the value (NULL as
// empty), kept on a database fault.
TEST(TOTCabecera, PaisDeLaCabecera) {
    BasesGlobales bases;
    vornal::tCabecera cab;
    struct Caso {
        const char* sql;
        const char* pais;
    } casos[] = {
        {"", "FRA"},
        {"INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('codtimezone', 'ESP');", "ESP"},
        {"UPDATE configuracionWebGlobal SET valor = NULL WHERE nombre = 'codtimezone';", ""},
        {"UPDATE configuracionWebGlobal SET valor = 'PRT' WHERE nombre = 'codtimezone';", "PRT"},
        {"ALTER TABLE configuracionWebGlobal RENAME TO fuera;", "XXX"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.sql);
        if (*caso.sql != '\0') bases.cli(caso.sql);
        cab.pais = "XXX";
        cab.setPaisCabecera();
        EXPECT_EQ(caso.pais, cab.pais);
    }
}
