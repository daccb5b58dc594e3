// What the web sets for modules and for the whole headend carried by the
// synchronisation pass to module ConfDBs served by the Python slave peer:
// inputs with their LNB, outputs, LNB types, DiSEqC, scrambling, keys and
// audio languages; both sides written and read with the sqlite3 tool.
#include <cstdio>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "registry/modulo.h"
#include "slave_peer_process.h"
#include "support.h"

namespace {

using json = nlohmann::json;
using zvknet_test::SlavePeerProcess;

// A module's ConfDB as the module made it: two inputs (satellite and
// terrestrial), an RF and an IP output, an LNB type of its own and stale
// rows in the tables that are copied whole.
const char* const CONF_MODULO =
    "INSERT INTO LNBlist (idLNBlist, fk_idLNBlistGlobal, Nombre) VALUES (40, 0, 'propia');"
    "INSERT INTO Entradas (idEntrada, tipoEntrada, TSID, Activo, Estado, EstadoPendienteWR) VALUES "
    "(1, 1, 10, 1, 4, 0), (2, 2, 20, 1, 4, 0);"
    "INSERT INTO Nim (idNim, Frequency, fk_idLNBlist, fk_idEntrada, Estado, EstadoPendienteWR) VALUES "
    "(1, 11000, 0, 1, 3, 0);"
    "INSERT INTO NimCOFDM (idNimCOFDM, Frequency, fk_idEntrada, Estado, EstadoPendienteWR) VALUES (1, 500000, 2, 3, 0);"
    "INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, tipoSalida, Activo, Estado, EstadoPendienteWR) VALUES "
    "(1, 100, 1, 1, 5, 0), (2, 200, 2, 1, 5, 0);"
    "INSERT INTO RFEmit (idRFEmit, Frecuencia, fk_idSalidasLogicas, Estado, EstadoPendienteWR) VALUES "
    "(1, 474000, 1, 3, 0);"
    "INSERT INTO IPOut (idIPOut, IP_address_dest, fk_idSalidasLogicas, Estado, EstadoPendienteWR) VALUES "
    "(1, '239.0.0.1', 2, 3, 0);"
    "INSERT INTO DiSEqC (Nombre) VALUES ('vieja');"
    "INSERT INTO Scrambling (ScramblingName) VALUES ('vieja');"
    "INSERT INTO AudioLanguageList (AudioCode) VALUES ('fra');";

// The headend-wide rows.
const char* const GLOBALES =
    "INSERT INTO LNBlistGlobal (idLNBlistGlobal, Type, Nombre, FrecAlta, EstadoLNB, EstadoBorrado) VALUES "
    "(5, 1, 'universal', 10600, 0, NULL), (7, 2, 'banda C', 5150, 0, 0);"
    "INSERT INTO DiSEqCGlobal (Nombre, Posicion, FrecOscilador, Estado) VALUES ('A', 1, 9750, 0), ('B', 2, NULL, 1), "
    "('C', 3, 10600, 0);"
    "INSERT INTO ScramblingGlobal (ScramblingName, Mode, Estado) VALUES ('s1', 1, 1), (NULL, 2, 0), ('s3', 3, 1), "
    "('s4', 4, 0), ('s5', 5, 1);"
    "INSERT INTO ScramblingKeysGlobal (Mode, Frequency, System, Odd, Even, K_Shared, EK_Odd, EK_Even, Date, Estado) "
    "VALUES (1, 474, NULL, 'a148faa8d76b100a', 'ffeeddccbbaa9988', 'k0k1k2k3k4', 'e0dd0e0dd0', 'e1ee1e1ee1', "
    "'2026-01-01', 1), (2, 482, 'csa', 'o2o2o2o2o2', 'v2v2v2v2v2', NULL, NULL, NULL, NULL, 0);"
    "INSERT INTO AudioLanguageListGlobal (AudioCode) VALUES ('spa'), (NULL), ('eng');";

// What the first import wrote for module mac: its global rows with the link
// columns naming the module's rows.
std::string globalesDe(const std::string& mac) {
    // The MAC is wrapped in single quotes once here so it can be spliced straight into every
    // VALUES list below.
    const std::string m = "'" + mac + "'";
    // Each global row names its module row through its fk_ column (inputs 1 and 2, Nim 1, NimCOFDM
    // 1, outputs 1 and 2, RFEmit 1, IPOut 1), all with Estado 0, so nothing counts as changed
    // until a test sets Estado = 1; NimGlobal points at global LNB 5, and the NULL COFDM frequency
    // and IP address show how NULLs travel.
    return "INSERT INTO EntradasGlobal (MAC, tipoEntrada, TSID, ONID, Activo, fk_idEntrada, DescifrarSITASK, "
           "ClaveDescifrarSITASK, Estado) VALUES (" + m + ", 1, 10, 1, 1, 1, 1, 'clave-sitask-1', 0), (" + m +
           ", 2, 20, 1, 1, 2, 0, NULL, 0);"
           "INSERT INTO NimGlobal (MAC, Frequency, SymbolRate, fk_idLNBlistGlobal, fk_idNim, Estado) VALUES (" + m +
           ", 11000, 27500, 5, 1, 0);"
           "INSERT INTO NimCOFDMGlobal (MAC, Frequency, Bandwidth, fk_idNimCOFDM, Estado) VALUES (" + m +
           ", NULL, 8, 1, 0);"
           "INSERT INTO SalidasLogicasGlobal (MAC, TSID_Out, tipoSalida, Activo, fk_idSalidasLogicas, Estado) VALUES (" +
           m + ", 100, 1, 1, 1, 0), (" + m + ", 200, 2, 1, 2, 0);"
           "INSERT INTO RFEmitGlobal (MAC, Frecuencia, fk_idRFEmit, Estado) VALUES (" + m + ", 474000, 1, 0);"
           "INSERT INTO IPOutGlobal (MAC, IP_address_dest, IP_port_dest, fk_idIPOut, Estado) VALUES (" + m +
           ", NULL, 5000, 1, 0);";
}

// One module: its ConfDB, the peer serving it and the proxy talking to it.
struct Modulo {
    // Members are built in declaration order (mac, conf, peer, m, s): peer needs conf, and s binds
    // to m.sincronizacion, so reordering the fields breaks construction.
    Modulo(const std::string& mac_, const std::string& conf_, const std::string& control)
        : mac(mac_), conf(conf_), peer(control, conf), m(1, mac, "zvnslot2", "zvn2"), s(m.sincronizacion) {
        // The proxy owns the client through its unique_ptr; it talks to the peer on the loopback
        // at the port the peer chose.
        m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peer.port(), "lo", "controlador", "1.0");
        // A failing init only fails the test; the constructor still finishes and the passes run
        // against a client that did not start.
        EXPECT_EQ(0, m.cliente->init());
        // The sync state shares the proxy's client as a raw pointer, so it is valid only while m
        // holds it.
        s.cliente = m.cliente.get();
        // Set by hand to 1, the value the chassis test asserts once actualizarComunicacion
        // succeeds, so the pass treats the module as reachable.
        m.estadoComunicacion = 1;
    }
    std::string mac;
    std::string conf;
    // Records each call it receives and keeps a markers directory in its control directory;
    // escrituras and marcadores read those.
    SlavePeerProcess peer;
    vornal::tXTQ230 m;
    // A reference into m; it lives exactly as long as m does.
    vornal::sincronizacionDatos& s;

    // Statements the module received, counted.
    int escrituras() const {
        // Only ExecQuery calls are counted, so reads such as GetTable never count as writes; a
        // pass that changes nothing leaves 0.
        int n = 0;
        for (const json& r : peer.received())
            if (r.value("method", "") == "ExecQuery") ++n;
        return n;
    }
    std::string marcadores() const {
        std::string out;
        // stderr is discarded, so a missing markers directory gives an empty string; ls sorts the
        // names, e.g. "Nim\nRFEmit\n".
        vornal::test::runCommand("ls " + vornal::test::shellQuote(peer.control() + "/markers") + " 2>/dev/null", &out);
        return out;
    }
};

// The controller's databases with the headend-wide rows and n modules, each
// with its module database and its global rows.
struct Cabecera : ctltest::BasesGlobales {
    // One per module in creation order, so index k is the module whose MAC ends in digit k.
    std::vector<std::unique_ptr<Modulo>> modulos;

    // Module k gets MAC 00:11:22:33:44:5k, e.g. k = 2 gives 00:11:22:33:44:52, its own ConfDB and
    // its own peer directory.
    explicit Cabecera(int n) {
        // The headend-wide rows go in once, before any module, and every module's pass reads the
        // same rows.
        cli(GLOBALES);
        for (int k = 0; k < n; ++k) {
            const std::string mac = "00:11:22:33:44:5" + std::to_string(k);
            // The path returned is the one cliEn and the peer both use, so the test and the peer
            // see the same file.
            const std::string conf = crear("/modulo" + std::to_string(k) + "/ConfDB.sqlite");
            cliEn(conf, CONF_MODULO);
            cli(globalesDe(mac));
            // The peer starts inside Modulo's constructor, so each module is served as soon as it
            // is added.
            modulos.push_back(std::make_unique<Modulo>(mac, conf, raiz().file("/peer" + std::to_string(k))));
        }
    }
    Modulo& operator[](int k) { return *modulos[k]; }
    // Output is comma-separated as the tests expect, e.g. "11000,27500,41,1,3,1\n".
    std::string modulo(int k, const std::string& sql) const { return cliEn(modulos[k]->conf, sql); }

    // One pass of every module, in slot order; the pass results.
    std::string recorrer() {
        // One digit per module, e.g. "011" means module 0's pass returned 0 and the other two
        // returned 1.
        std::string r;
        for (auto& x : modulos) {
            // The flags are outputs of the pass; they start false for each module and the tests do
            // not read them.
            bool diseqc = false, lnb = false, scrambling = false, red = false;
            r += std::to_string(x->m.sincronizarEsclavoControlador(diseqc, lnb, scrambling, red));
        }
        return r;
    }
    void olvidarRecibido() {
        // Clears every peer's log of calls, so escrituras and received() cover only what comes
        // after.
        for (auto& x : modulos) x->peer.clearReceived();
    }
    // A headend-wide version raised as the web does.
    void subirVersion(const std::string& nombre) {
        // Insert-if-missing, then increment: a name absent from Versiones goes from 0 to 1, and an
        // existing version of 1 becomes 2.
        cli("INSERT INTO Versiones (Nombre, Version) SELECT '" + nombre + "', 0 WHERE NOT EXISTS (SELECT 1 FROM "
            "Versiones WHERE Nombre = '" + nombre + "'); "
            "UPDATE Versiones SET Version = Version + 1 WHERE Nombre = '" + nombre + "';");
    }
    // Only updates an existing row; if VersionesModulos has no row for that MAC and name, the call
    // changes nothing.
    void subirVersionModulo(const std::string& mac, const std::string& nombre) {
        cli("UPDATE VersionesModulos SET Version = Version + 1 WHERE MAC = '" + mac + "' AND Nombre = '" + nombre +
            "';");
    }
};

// No WHERE clause: each module here holds one Nim and one RFEmit row, so the result is a single
// line.
const char* const NIM = "SELECT Frequency, SymbolRate, fk_idLNBlist, fk_idEntrada, Estado, EstadoPendienteWR FROM Nim;";
const char* const RFEMIT = "SELECT Frecuencia, fk_idSalidasLogicas, Estado, EstadoPendienteWR FROM RFEmit;";

// Three modules: the first pass delivers everything, an edit of module 1 then reaches only module
// 1, and a further pass writes nothing.
TEST(EnvioAlModulo, PrimeraPasadaLlevaTodoYCadaCambioAlSuModulo) {
    Cabecera c(3);
    EXPECT_EQ("111", c.recorrer());

    for (int k = 0; k < 3; ++k) {
        // Labels each failure below with the module index.
        SCOPED_TRACE(k);
        // The tuner names the module's own copy of global LNB 5.
        EXPECT_EQ("41,5,universal,10600,1,0\n42,7,banda C,5150,1,0\n",
                  c.modulo(k, "SELECT idLNBlist, fk_idLNBlistGlobal, Nombre, FrecAlta, EstadoPendienteWR, EstadoBorrado "
                              "FROM LNBlist WHERE fk_idLNBlistGlobal <> 0 ORDER BY idLNBlist;"));
        // The module's own LNB type (link 0) survives the copy of the global types, which take the
        // next ids, 41 and 42.
        EXPECT_EQ("40,propia\n", c.modulo(k, "SELECT idLNBlist, Nombre FROM LNBlist WHERE fk_idLNBlistGlobal = 0;"));
        // fk_idLNBlist 41 is the module's id for global LNB 5, translated from NimGlobal's link;
        // EstadoPendienteWR 1 asks the module to apply the row.
        EXPECT_EQ("11000,27500,41,1,3,1\n", c.modulo(k, NIM));
        // TSID, ONID and the SITASK key reach the module, Estado 4 is kept, and the second input's
        // NULL key prints as empty.
        EXPECT_EQ("1,1,10,1,1,clave-sitask-1,4,1\n2,2,20,1,0,,4,1\n",
                  c.modulo(k, "SELECT idEntrada, tipoEntrada, TSID, ONID, DescifrarSITASK, ClaveDescifrarSITASK, "
                              "Estado, EstadoPendienteWR FROM Entradas;"));
        // The NULL global frequency arrives as 0, while Bandwidth 8 comes through as stored.
        EXPECT_EQ("0,8,2,3,1\n", c.modulo(k, "SELECT Frequency, Bandwidth, fk_idEntrada, Estado, EstadoPendienteWR "
                                             "FROM NimCOFDM;"));
        EXPECT_EQ("1,100,1,1,5,1\n2,200,2,1,5,1\n",
                  c.modulo(k, "SELECT idSalidasLogicas, TSID_Out, tipoSalida, Activo, Estado, EstadoPendienteWR FROM "
                              "SalidasLogicas;"));
        EXPECT_EQ("474000,1,0,1\n", c.modulo(k, RFEMIT));
        // The NULL address stays NULL in the module; the port and the output link come from the
        // global row.
        EXPECT_EQ("1,5000,2,0,1\n", c.modulo(k, "SELECT IP_address_dest IS NULL, IP_port_dest, fk_idSalidasLogicas, "
                                                "Estado, EstadoPendienteWR FROM IPOut;"));
    }

    // The web edits module 1: a tuner's frequency and LNB, an RF frequency.
    const std::string mac = c[1].mac;
    // Estado = 1 marks the rows as changed; the version raises that follow make the pass look at
    // these tables.
    c.cli("UPDATE NimGlobal SET Frequency = 12345, fk_idLNBlistGlobal = 7, Estado = 1 WHERE MAC = '" + mac +
          "'; UPDATE RFEmitGlobal SET Frecuencia = 858000, Estado = 1 WHERE MAC = '" + mac + "';");
    c.subirVersionModulo(mac, "NimGlobal");
    c.subirVersionModulo(mac, "rfemit_global");
    // A snapshot of modules 0 and 2, taken before the pass, to prove below that it leaves them
    // untouched.
    const std::string otros0 = c.modulo(0, NIM) + c.modulo(0, RFEMIT);
    const std::string otros2 = c.modulo(2, NIM) + c.modulo(2, RFEMIT);
    c.olvidarRecibido();
    // Clears module 1's pending flags so the asserts below show that this pass set them again.
    c.modulo(1, "UPDATE Nim SET EstadoPendienteWR = 0; UPDATE RFEmit SET EstadoPendienteWR = 0;");
    // Removing the markers makes marcadores list only the tables this pass writes.
    vornal::test::runCommand("rm -rf " + vornal::test::shellQuote(c[1].peer.control() + "/markers"));

    EXPECT_EQ("111", c.recorrer());
    // 42 is the module's id for global LNB 7, so the new link is translated as well.
    EXPECT_EQ("12345,27500,42,1,3,1\n", c.modulo(1, NIM));
    EXPECT_EQ("858000,1,0,1\n", c.modulo(1, RFEMIT));
    EXPECT_EQ("Nim\nRFEmit\n", c[1].marcadores());
    // Both marks are cleared once the module has taken the rows.
    EXPECT_EQ("0,0\n", c.cli("SELECT (SELECT Estado FROM NimGlobal WHERE MAC = '" + mac +
                             "'), (SELECT Estado FROM RFEmitGlobal WHERE MAC = '" + mac + "');"));
    EXPECT_EQ(otros0, c.modulo(0, NIM) + c.modulo(0, RFEMIT));
    EXPECT_EQ(otros2, c.modulo(2, NIM) + c.modulo(2, RFEMIT));
    // Modules 0 and 2 received no ExecQuery at all, not merely unchanged values.
    EXPECT_EQ(0, c[0].escrituras());
    EXPECT_EQ(0, c[2].escrituras());

    c.olvidarRecibido();
    // With the marks cleared and no version raised, the next pass sends no write to any module.
    EXPECT_EQ("111", c.recorrer());
    for (int k = 0; k < 3; ++k) EXPECT_EQ(0, c[k].escrituras()) << k;
}

// One changed and one deleted LNB type, the version raised once: every
// module gets both, whichever pass cleared the headend-wide marks.
TEST(EnvioAlModulo, TiposDeLNBCambiadosYBorradosLleganATodos) {
    // One version raise for two LNB changes; every module must receive both, even though the first
    // module's pass clears the global marks.
    Cabecera c(3);
    EXPECT_EQ("111", c.recorrer());
    // Type 5 is renamed with FrecAlta NULL, and type 7 is flagged deleted; EstadoLNB 1 marks both
    // as changed.
    c.cli("UPDATE LNBlistGlobal SET Nombre = 'nuevo', FrecAlta = NULL, EstadoLNB = 1 WHERE idLNBlistGlobal = 5; "
          "UPDATE LNBlistGlobal SET EstadoBorrado = 1, EstadoLNB = 1 WHERE idLNBlistGlobal = 7;");
    c.subirVersion("LNBlistGlobal");
    EXPECT_EQ("111", c.recorrer());
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ("40,0,propia,,1,\n41,5,nuevo,,1,0\n",
                  c.modulo(k, "SELECT idLNBlist, fk_idLNBlistGlobal, Nombre, FrecAlta, EstadoPendienteWR IS NOT NULL "
                              "OR fk_idLNBlistGlobal = 0, EstadoBorrado FROM LNBlist ORDER BY idLNBlist;"))
            << k;
    // The deleted type's row is gone from the controller too, and type 5's mark is cleared.
    EXPECT_EQ("5,0,0\n", c.cli("SELECT idLNBlistGlobal, EstadoLNB, EstadoBorrado FROM LNBlistGlobal;"));

    // A type the module lost is inserted again with a new id of the module.
    c.modulo(2, "DELETE FROM LNBlist WHERE fk_idLNBlistGlobal = 5;");
    // Only the version is raised and no global mark is set, so the pass itself must find the
    // missing type.
    c.subirVersion("LNBlistGlobal");
    c.olvidarRecibido();
    EXPECT_EQ("111", c.recorrer());
    // Reinserted with the module's next id, 41, the highest id left being 40.
    EXPECT_EQ("41,nuevo\n", c.modulo(2, "SELECT idLNBlist, Nombre FROM LNBlist WHERE fk_idLNBlistGlobal = 5;"));
    // Module 0 still has its copy under the same id, so nothing was duplicated there.
    EXPECT_EQ("41,nuevo\n", c.modulo(0, "SELECT idLNBlist, Nombre FROM LNBlist WHERE fk_idLNBlistGlobal = 5;"));
}

// The copies and the DiSEqC rewrite: a module refusing the third insert
// keeps its table and ends its pass; once it accepts, every module holds the
// global rows; no key reaches the log.
TEST(EnvioAlModulo, TablasCopiadasEnterasOComoEstaban) {
    Cabecera c(3);
    // The trigger fires once the table already holds 2 rows, so the first two inserts pass and the
    // third is refused; DiSEqCGlobal has 3 rows and ScramblingGlobal 5, so both copies fail on
    // their third row.
    const char* const tercera = " WHEN (SELECT count(*) FROM %s) >= 2 BEGIN SELECT RAISE(ABORT, 'no'); END;";
    auto trigger = [&](const std::string& tabla) {
        // 200 bytes hold the format plus either table name used here.
        char sql[200];
        std::snprintf(sql, sizeof sql, tercera, tabla.c_str());
        c.modulo(0, "CREATE TRIGGER no" + tabla + " BEFORE INSERT ON " + tabla + std::string(sql));
    };
    trigger("DiSEqC");
    trigger("Scrambling");
    // A wider mask than the other tests use, so the later search for keys in the log covers more
    // lines.
    ctltest::Mascara mascara(0xFF);
    ctltest::LogCapture log;

    // Module 0's pass fails on the DiSEqC copy, and the other two succeed.
    EXPECT_EQ("011", c.recorrer());
    // Only the old row is left: the refused copy kept none of the rows it had already inserted.
    EXPECT_EQ("vieja\n", c.modulo(0, "SELECT Nombre FROM DiSEqC;"));
    // Exactly one error line is logged for the refused insert.
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (5). Code error : 19", LOG_ERR)) << log.todo();
    c.modulo(0, "DROP TRIGGER noDiSEqC;");
    // The other modules' passes cleared the scrambling marks; set again.
    c.cli("UPDATE ScramblingGlobal SET Estado = 1;");
    // DiSEqC now copies, and module 0's pass fails on the scrambling copy instead.
    EXPECT_EQ("011", c.recorrer());
    EXPECT_EQ("vieja\n", c.modulo(0, "SELECT ScramblingName FROM Scrambling;"));
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (4). Code error : 19", LOG_ERR)) << log.todo();
    // Worked example: rows 1 and 2 were copied before the third insert was refused, so their
    // Estado is 0, while rows 3 to 5 stay at 1.
    EXPECT_EQ("0\n0\n1\n1\n1\n", c.cli("SELECT Estado FROM ScramblingGlobal ORDER BY idScrambling;"))
        << "rows copied before the refused insert are no longer marked";
    c.modulo(0, "DROP TRIGGER noScrambling;");
    EXPECT_EQ("111", c.recorrer());

    // Pairs a query on the module table with one on its global table; the global side emits
    // literal columns for what the module must show: EstadoDiSEqC NULL as 1, Estado 0,
    // EstadoPendienteWR 1.
    struct Copia {
        const char* modulo;
        const char* global;
    };
    const Copia copias[] = {
        {"SELECT Nombre, Posicion, Orbita, Polaridad, Banda, BandaSatelite, FrecOscilador, EstadoDiSEqC IS NULL, "
         "EstadoPendienteWR FROM DiSEqC ORDER BY idDiSEqC;",
         "SELECT Nombre, Posicion, Orbita, Polaridad, Banda, BandaSatelite, FrecOscilador, 1, 1 FROM DiSEqCGlobal "
         "ORDER BY idDiSEqCGlobal;"},
        {"SELECT quote(ScramblingName), Mode, Estado, EstadoPendienteWR FROM Scrambling ORDER BY idScrambling;",
         "SELECT quote(ScramblingName), Mode, 0, 1 FROM ScramblingGlobal ORDER BY idScrambling;"},
        {"SELECT Mode, Frequency, quote(System), Odd, Even, quote(K_Shared), EK_Odd, EK_Even, Date, Estado, "
         "EstadoPendienteWR FROM ScramblingKeys ORDER BY idScramblingKeys;",
         "SELECT Mode, Frequency, quote(System), Odd, Even, quote(K_Shared), EK_Odd, EK_Even, Date, 0, 1 FROM "
         "ScramblingKeysGlobal ORDER BY idScramblingKeys;"},
        {"SELECT quote(AudioCode) FROM AudioLanguageList ORDER BY idALL;",
         "SELECT quote(AudioCode) FROM AudioLanguageListGlobal ORDER BY idALLG;"},
    };
    // Every module must match the global rows exactly and in order; quote() makes NULLs and empty
    // strings distinguishable.
    for (const Copia& t : copias)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(c.cli(t.global), c.modulo(k, t.modulo)) << k << " " << t.modulo;
    // Every scrambling and key mark is cleared once all modules have their copies.
    EXPECT_EQ("0,0\n", c.cli("SELECT (SELECT max(Estado) FROM ScramblingGlobal), (SELECT max(Estado) FROM "
                             "ScramblingKeysGlobal);"));
    EXPECT_EQ("0\n", c.modulo(1, "SELECT count(*) FROM Nim WHERE EstadoPendienteWR = 1 AND Frequency IS NULL;"));
    // None of the key values, nor the SITASK key, appear in any captured log line.
    for (const char* secreto : {"a148faa8d76b100a", "ffeeddccbbaa9988", "k0k1k2k3k4", "e0dd0e0dd0", "o2o2o2o2o2",
                                "clave-sitask-1"})
        EXPECT_EQ(0, log.cuenta(secreto)) << secreto;

    // An empty DiSEqC list empties the modules' table and asks every tuner
    // to be applied again.
    c.cli("DELETE FROM DiSEqCGlobal;");
    // Resetting the pending flags lets the min() below show that the rewrite raised them again.
    c.modulo(1, "UPDATE Nim SET EstadoPendienteWR = 0;");
    // The version name is spelled as the controller looks it up.
    c.subirVersion("DISEqC");
    EXPECT_EQ("111", c.recorrer());
    // 0 DiSEqC rows and a minimum of 1 mean the table was emptied and every tuner was flagged
    // again.
    EXPECT_EQ("0,1\n", c.modulo(1, "SELECT (SELECT count(*) FROM DiSEqC), (SELECT min(EstadoPendienteWR) FROM Nim);"));
}

// A module refusing a write in the middle of the inputs step: the module keeps none of
// the step's writes and the marks stay; once it accepts, every change
// arrives once.
TEST(EnvioAlModulo, FalloDelModuloEnEntradasNoPierdeNiRepite) {
    // Two modules; only module 1 is edited and refused.
    Cabecera c(2);
    EXPECT_EQ("11", c.recorrer());
    const std::string mac = c[1].mac;
    c.cli("UPDATE EntradasGlobal SET TSID = 99, Estado = 1 WHERE MAC = '" + mac + "' AND fk_idEntrada = 1; "
          "UPDATE NimGlobal SET Frequency = 12000, Estado = 1 WHERE MAC = '" + mac + "';");
    c.subirVersionModulo(mac, "EntradasGlobal");
    c.subirVersionModulo(mac, "NimGlobal");
    // Any Nim update is aborted, so the input's write goes through first and the tuner's write
    // then fails within the same step.
    c.modulo(1, "CREATE TRIGGER no BEFORE UPDATE ON Nim BEGIN SELECT RAISE(ABORT, 'no'); END;");
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    // Module 1's pass returns 0; module 0 has nothing to do and returns 1.
    EXPECT_EQ("10", c.recorrer());
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module. Code error : 19", LOG_ERR)) << log.todo();
    // TSID is still 10: the input's write was not kept when the step failed.
    EXPECT_EQ("10\n", c.modulo(1, "SELECT TSID FROM Entradas WHERE idEntrada = 1;"));
    // Both marks stay 1, so the next pass sends both rows again.
    EXPECT_EQ("1,1\n", c.cli("SELECT (SELECT Estado FROM EntradasGlobal WHERE MAC = '" + mac +
                             "' AND fk_idEntrada = 1), (SELECT Estado FROM NimGlobal WHERE MAC = '" + mac + "');"));

    c.modulo(1, "DROP TRIGGER no;");
    // Clears the log so the counts below cover only the two passes after the refusal.
    c[1].peer.clearReceived();
    EXPECT_EQ("11", c.recorrer());
    // The second pass must send nothing, which is what makes the counts exactly one.
    EXPECT_EQ("11", c.recorrer());
    int entradas = 0, nims = 0;
    for (const json& r : c[1].peer.received()) {
        if (r.value("method", "") != "ExecQuery") continue;
        // The second parameter's value is the table name, so each ExecQuery is counted by table.
        const std::string tabla = r["params"][1][1].get<std::string>();
        entradas += tabla == "Entradas";
        nims += tabla == "Nim";
    }
    EXPECT_EQ(1, entradas);
    EXPECT_EQ(1, nims);
    EXPECT_EQ("99\n", c.modulo(1, "SELECT TSID FROM Entradas WHERE idEntrada = 1;"));
    EXPECT_EQ("12000\n", c.modulo(1, "SELECT Frequency FROM Nim;"));
    // Every input and tuner mark of both modules is cleared.
    EXPECT_EQ("0,0\n", c.cli("SELECT (SELECT max(Estado) FROM EntradasGlobal), (SELECT max(Estado) FROM NimGlobal);"));

    // The module's LNB types unreadable: the tuner is not written with no LNB.
    c.cli("UPDATE NimGlobal SET Frequency = 12500, Estado = 1 WHERE MAC = '" + mac + "';");
    c.subirVersionModulo(mac, "NimGlobal");
    // The exact GetTable parameters the pass sends to look up the module's copy of LNB 5, double
    // space included, since the script matches on them.
    const json consulta = json::array({json::array({"string", "ConfDB"}),
                                       json::array({"string", "SELECT * FROM LNBlist  WHERE fk_idLNBlistGlobal LIKE '5'"})});
    // The scripted reply is a non-zero code with an empty table, so the lookup fails.
    c[1].peer.script({{"GetTable", {{"when", consulta},
                                    {"reply", json::array({json::array({"i4", 7}), json::array({"array", json::array()})})}}}});
    EXPECT_EQ("10", c.recorrer());
    // The tuner keeps its frequency 12000 and its LNB 41 rather than being written with no LNB.
    EXPECT_EQ("12000,41\n", c.modulo(1, "SELECT Frequency, fk_idLNBlist FROM Nim;"));
    // The mark stays set, so the change is retried.
    EXPECT_EQ("1\n", c.cli("SELECT Estado FROM NimGlobal WHERE MAC = '" + mac + "';"));
    // An empty object removes the script, and the peer answers from the database again.
    c[1].peer.script(json::object());
    EXPECT_EQ("11", c.recorrer());
    // Once the lookup works, the retried change arrives with the LNB still translated to 41.
    EXPECT_EQ("12500,41\n", c.modulo(1, "SELECT Frequency, fk_idLNBlist FROM Nim;"));
}

// Output rows: one whose module row is gone stays marked with its warning;
// an IP output asks for a new SAP file; an output the module skips gets no
// new SDT.
TEST(EnvioAlModulo, SalidasSinFilaDelModuloYMarcasDelModulo) {
    // One module, with one RF output, one IP output and two logical outputs.
    Cabecera c(1);
    EXPECT_EQ("1", c.recorrer());
    const std::string mac = c[0].mac;
    // Link 9 names no RFEmit row in the module, which holds only row 1; output 2 gets Activo 100
    // and TSID 7.
    c.cli("UPDATE RFEmitGlobal SET fk_idRFEmit = 9, Frecuencia = 1, Estado = 1; "
          "UPDATE IPOutGlobal SET IP_address_dest = '239.1.1.1', Estado = 1; "
          "UPDATE SalidasLogicasGlobal SET Activo = 100, TSID_Out = 7, Estado = 1 WHERE fk_idSalidasLogicas = 2;");
    for (const char* v : {"rfemit_global", "IPOutGlobal", "SalidasLogicasGlobal"}) c.subirVersionModulo(mac, v);
    // Cleared first, so the true below shows that this pass set it for the IP output.
    c[0].m.flagGenerarSAP = false;
    ctltest::Mascara mascara(vornal::MASCARA_INFO);
    ctltest::LogCapture log;
    EXPECT_EQ("1", c.recorrer());
    // One warning naming the MAC and the missing link 9.
    EXPECT_EQ(1, log.cuenta("No existe la fila de RFEmit del modulo con MAC " + mac + " para el enlace 9",
                            LOG_WARNING))
        << log.todo();
    // The RF row stays marked because no module row took it, while the IP and logical output marks
    // are cleared.
    EXPECT_EQ("1,0,0\n", c.cli("SELECT (SELECT Estado FROM RFEmitGlobal), (SELECT Estado FROM IPOutGlobal), "
                               "(SELECT max(Estado) FROM SalidasLogicasGlobal);"));
    // The module's RF frequency is unchanged, since the row with link 9 was never written.
    EXPECT_EQ("474000\n", c.modulo(0, "SELECT Frecuencia FROM RFEmit;"));
    EXPECT_EQ("239.1.1.1\n", c.modulo(0, "SELECT IP_address_dest FROM IPOut;"));
    // Activo 100 is stored as given, with the pending flag set.
    EXPECT_EQ("7,100,1\n", c.modulo(0, "SELECT TSID_Out, Activo, EstadoPendienteWR FROM SalidasLogicas WHERE "
                                       "idSalidasLogicas = 2;"));
    EXPECT_EQ(0, log.cuenta("num_salida 2 tipo_salida")) << "an output the module skips gets no SDT";
    EXPECT_TRUE(c[0].m.flagGenerarSAP);
    // The notice counts one update and no inserts for the pass.
    EXPECT_EQ(1, log.cuenta("actualizaciones : 1, inserciones : 0", LOG_NOTICE)) << log.todo();
}

}  // namespace
