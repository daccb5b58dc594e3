// PID and service remapping carried both ways by the synchronisation pass
// between the controller's per-module copies and a module ConfDB served by
// the Python slave peer; both sides written and read with the sqlite3 tool.
#include <string>

#include <gtest/gtest.h>

#include <constants/platform.h>

#include "modulo_peer_fixture.h"

namespace {

const char* const MAC = "00:11:22:33:44:70";
const char* const OTRO = "00:11:22:33:44:99";

// The two remapping families, told the same way.
struct Familia {
    const char* tabla;
    const char* global;
    const char* entrada;
    const char* salida;
    const char* enlace;
};
const Familia FAMILIAS[] = {
    {"RemappingPIDs", "RemappingPIDsGlobal", "input_pid", "output_pid", "fk_idRemappingPIDsGlobal"},
    {"RemappingServicios", "RemappingServiciosGlobal", "input_sid", "output_sid", "fk_idRemappingServiciosGlobal"},
};

struct Remapping : ctltest::ModuloPeer {
    Remapping() : ModuloPeer(MAC) {
        // Each family: two rows of this module (one with NULLs) and one of
        // another module on the controller; a row of the module's own.
        for (const Familia& f : FAMILIAS) {
            cli(std::string("INSERT INTO ") + f.global + " VALUES (10, '" + MAC + "', 100, 200, 1, 0), (11, '" + MAC +
                "', NULL, 201, NULL, 0), (12, '" + OTRO + "', 300, 400, 1, 0);");
            modulo(std::string("INSERT INTO ") + f.tabla + " VALUES (1, 500, 600, 2, 77, 0);");
        }
        modulo("INSERT INTO Versiones (Nombre, Version) VALUES ('Remapping', 4), ('rPIDs', 3), ('rSIDs', 3);");
    }

    // The module's rows of f, each with whether it names the global row of
    // this module that holds the same values.
    std::string filasModulo(const Familia& f) const {
        const std::string e = f.entrada, s = f.salida;
        return modulo("ATTACH '" + raiz().file(vornal::DB_CONFIG_GLOBAL) + "' AS g; SELECT m." + e + ", m." + s +
                      ", m.origen, m.EstadoPendienteWR, EXISTS (SELECT 1 FROM g." + f.global + " x WHERE x.id" +
                      f.global + " = m." + f.enlace + " AND x.MAC = '" + MAC + "' AND x." + e + " IS m." + e +
                      " AND x." + s + " IS m." + s + " AND x.origen IS m.origen) FROM " + f.tabla + " m ORDER BY m." +
                      s + ";");
    }
    std::string filasGlobales(const Familia& f, const char* mac) const {
        return cli(std::string("SELECT ") + f.entrada + ", " + f.salida + ", origen, Estado FROM " + f.global +
                   " WHERE MAC = '" + mac + "' ORDER BY " + f.salida + ";");
    }
    std::string remapping() const { return modulo("SELECT Version FROM Versiones WHERE Nombre = 'Remapping';"); }
};

// Both sides changed before the first walk: the controller's rows win on
// both, under new global keys the module rows name; the module is told once.
// Then the module's own edits come back, an emptied table emptying this
// module's global rows only.
TEST(Remapping, LoDelControladorGanaYLoDelModuloVuelve) {
    Remapping c;
    ASSERT_EQ(1, c.recorrer());
    for (const Familia& f : FAMILIAS) {
        SCOPED_TRACE(f.tabla);
        EXPECT_EQ("100,200,1,1,1\n,201,,1,1\n", c.filasModulo(f));
        EXPECT_EQ("100,200,1,0\n,201,,0\n", c.filasGlobales(f, MAC));
        EXPECT_EQ("0\n", c.cli(std::string("SELECT count(*) FROM ") + f.global + " WHERE id" + f.global +
                               " IN (10, 11);"));
        EXPECT_EQ("300,400,1,0\n", c.filasGlobales(f, OTRO));
    }
    EXPECT_EQ("5\n", c.remapping());

    // The module rewrites its PID table and empties its service table.
    c.modulo("DELETE FROM RemappingPIDs; INSERT INTO RemappingPIDs (input_pid, output_pid, origen, "
             "EstadoPendienteWR) VALUES (900, 901, 2, 0); DELETE FROM RemappingServicios;");
    c.subirVersionEnModulo("rPIDs");
    c.subirVersionEnModulo("rSIDs");
    ASSERT_EQ(1, c.recorrer());
    EXPECT_EQ("900,901,2,0,1\n", c.filasModulo(FAMILIAS[0]));
    EXPECT_EQ("900,901,2,0\n", c.filasGlobales(FAMILIAS[0], MAC));
    EXPECT_EQ("", c.filasGlobales(FAMILIAS[1], MAC));
    for (const Familia& f : FAMILIAS) EXPECT_EQ("300,400,1,0\n", c.filasGlobales(f, OTRO)) << f.tabla;
    EXPECT_EQ("5\n", c.remapping());
}

// The service copy refused by the module: the PID copy made in the same
// module transaction is undone and neither is taken as sent, so the next
// walk sends both.
TEST(Remapping, UnaCopiaRechazadaDejaAmbasParaLaSiguientePasada) {
    Remapping c;
    ASSERT_EQ(1, c.recorrer());
    const char* const PIDS = "SELECT * FROM RemappingPIDs ORDER BY idRemappingPIDs;";
    const std::string pidsAntes = c.modulo(PIDS);
    for (const Familia& f : FAMILIAS)
        c.cli(std::string("UPDATE ") + f.global + " SET " + f.salida + " = " + f.salida + " + 1000 WHERE MAC = '" +
              MAC + "';");
    c.subirVersionModulo("RemappingPIDsGlobal");
    c.subirVersionModulo("RemappingServiciosGlobal");
    c.modulo("CREATE TRIGGER no BEFORE INSERT ON RemappingServicios BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(0, c.recorrer());
    EXPECT_EQ(pidsAntes, c.modulo(PIDS));
    EXPECT_EQ("5\n", c.remapping());

    c.modulo("DROP TRIGGER no;");
    ASSERT_EQ(1, c.recorrer());
    for (const Familia& f : FAMILIAS) EXPECT_EQ("100,1200,1,1,1\n,1201,,1,1\n", c.filasModulo(f)) << f.tabla;
    EXPECT_EQ("6\n", c.remapping());
}

}  // namespace
