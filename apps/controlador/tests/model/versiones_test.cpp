// The table version list: its operations on present and absent names, and
// its read versions from Versiones and VersionesModulos rows the sqlite3 CLI
// wrote.
#include <gtest/gtest.h>

#include "model/listaVersiones.h"
#include "support.h"

using namespace ctltest;

namespace {

// Inserts a default-constructed version object under the name; emplace leaves a present key's
// entry in place, which EntryCycle relies on when it inserts NimGlobal a second time.
void anadir(vornal::listaVersiones& lista, const std::string& nombre) {
    lista.emplace(nombre, std::make_unique<vornal::version>());
}

// Joins the keys in iteration order, each followed by one space, so keys A and B give "A B " and
// an empty list gives an empty string; expectations include that trailing space.
std::string claves(const vornal::listaVersiones& lista) {
    std::string out;
    for (const auto& par : lista) out += par.first + " ";
    return out;
}

}  // namespace

TEST(Versiones, EntryCycle) {
    vornal::listaVersiones lista;
    anadir(lista, "NimGlobal");
    // A fresh entry reports version -2 and counts as not synchronized.
    EXPECT_EQ(-2, lista.getVersion("NimGlobal"));
    EXPECT_FALSE(lista.isSincronizada("NimGlobal"));
    lista.setVersionLeida("NimGlobal", 7);
    lista.marcarSincronizada("NimGlobal");
    EXPECT_EQ(7, lista.getVersion("NimGlobal"));
    EXPECT_TRUE(lista.isSincronizada("NimGlobal"));
    // A new read version 8 no longer matches the synchronized 7, so the entry drops out of sync.
    lista.setVersionLeida("NimGlobal", 8);
    EXPECT_FALSE(lista.isSincronizada("NimGlobal"));
    lista.marcarSincronizada("NimGlobal");
    // Invalidating puts getVersion back to -2 even though the read version stays 8.
    lista.invalidarVersion("NimGlobal");
    EXPECT_FALSE(lista.isSincronizada("NimGlobal"));
    EXPECT_EQ(-2, lista.getVersion("NimGlobal"));
    // Setting the version to 8, equal to the read version, makes the entry synchronized again
    // without a call to marcarSincronizada.
    lista.setVersion("NimGlobal", 8);
    EXPECT_TRUE(lista.isSincronizada("NimGlobal"));
    // Inserting a present name keeps the entry.
    anadir(lista, "NimGlobal");
    EXPECT_EQ(8, lista.getVersion("NimGlobal"));
}

// Every operation on an absent name: nothing added, its line under bit 0x10
// only, getVersion 0 and isSincronizada false.
TEST(Versiones, AbsentNames) {
    // One row per operation: its name for the failure trace, the call made with the absent name
    // "X", and the single log line with its priority; the first four lines are prefixed with the
    // name at debug level, the last two have no name and are warnings.
    struct Caso {
        const char* operacion;
        std::function<void(vornal::listaVersiones&)> llamar;
        const char* linea;
        int prioridad;
    } casos[] = {
        {"getVersion", [](vornal::listaVersiones& l) { EXPECT_EQ(0, l.getVersion("X")); },
         "X Out of Range error: map::at", LOG_DEBUG},
        {"setVersion", [](vornal::listaVersiones& l) { l.setVersion("X", 3); }, "X Out of Range error: map::at",
         LOG_DEBUG},
        {"setVersionLeida", [](vornal::listaVersiones& l) { l.setVersionLeida("X", 3); },
         "X Out of Range error: map::at", LOG_DEBUG},
        {"invalidarVersion", [](vornal::listaVersiones& l) { l.invalidarVersion("X"); },
         "X Out of Range error: map::at", LOG_DEBUG},
        {"isSincronizada", [](vornal::listaVersiones& l) { EXPECT_FALSE(l.isSincronizada("X")); },
         "Out of Range error: map::at", LOG_WARNING},
        {"marcarSincronizada", [](vornal::listaVersiones& l) { l.marcarSincronizada("X"); },
         "Out of Range error: map::at", LOG_WARNING},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.operacion);
        // Each call runs twice: with every bit except MASCARA_INFO set, expecting no output, and
        // with MASCARA_INFO alone, expecting exactly one line.
        for (uint32_t mascara : {0xFFFFFFFFu & ~vornal::MASCARA_INFO, vornal::MASCARA_INFO}) {
            vornal::listaVersiones lista;
            anadir(lista, "A");
            // Entry A is given read version 4, so any change the call makes to a present entry
            // would show in the checks below.
            lista.setVersionLeida("A", 4);
            LogCapture log;
            Mascara m(mascara);
            c.llamar(lista);
            EXPECT_EQ("A ", claves(lista));
            // A keeps sincronizada -2 and leida 4, so the failed lookup of X touches no other
            // entry.
            EXPECT_EQ(-2, lista.at("A")->sincronizada);
            EXPECT_EQ(4, lista.at("A")->leida);
            const auto lineas = log.lineas();
            if (mascara == vornal::MASCARA_INFO) {
                ASSERT_EQ(1u, lineas.size()) << log.todo();
                EXPECT_EQ(c.linea, lineas[0].texto);
                EXPECT_EQ(c.prioridad, lineas[0].prioridad);
            } else {
                EXPECT_TRUE(lineas.empty()) << log.todo();
            }
        }
    }
}

// Rows as a select of config_global.sqlite returns them: a NULL version, a
// name not in the list and a name twice.
TEST(Versiones, ReadVersionsFromTheVersionTables) {
    ConfigGlobal bd;
    bd.cli("INSERT INTO Versiones (Nombre, Version) VALUES ('NimGlobal', 3), ('DISEqC', NULL), "
           "('Desconocida', 5), ('PaisCabecera', 2), ('PaisCabecera', 6);"
           "INSERT INTO VersionesModulos (Nombre, Version, MAC) VALUES ('EntradasGlobal', 9, 'AA:BB'), "
           "('Otra', 1, 'AA:BB'), ('EntradasGlobal', 11, NULL), (NULL, 4, 'AA:BB');");
    vornal::listaVersiones lista;
    for (const char* nombre : {"NimGlobal", "DISEqC", "PaisCabecera", "EntradasGlobal", "LNBlistGlobal"})
        anadir(lista, nombre);
    // DISEqC is given 12 before loading, so the 0 expected below shows that its NULL row overwrote
    // the value.
    lista.setVersionLeida("DISEqC", 12);

    LogCapture log;
    Mascara m(vornal::MASCARA_INFO);
    // Rows are loaded in the order selectAll returns them, ordered by idVersion; the log below
    // shows that this is insertion order, so for PaisCabecera the later row, 6, is the one kept.
    auto* versiones = vornaldb::tVersiones::selectAll(bdConfigGlobal.get(), "idVersion");
    ASSERT_NE(nullptr, versiones);
    lista.cargarVersiones(*versiones);
    // Each result of selectAll is released with its own table's freeVector once it has been
    // loaded.
    vornaldb::tVersiones::freeVector(versiones);
    auto* modulos = vornaldb::tVersionesModulos::selectAll(bdConfigGlobal.get(), "idVersion");
    ASSERT_NE(nullptr, modulos);
    // MAC is only logged: EntradasGlobal ends with 11, taken from the row whose MAC is NULL,
    // rather than 9 from the row with AA:BB.
    lista.cargarVersionesModulos(*modulos);
    vornaldb::tVersionesModulos::freeVector(modulos);

    // Unknown names (Desconocida, Otra and the NULL name) are not added; the list keeps its five
    // names in sorted order.
    EXPECT_EQ("DISEqC EntradasGlobal LNBlistGlobal NimGlobal PaisCabecera ", claves(lista));
    EXPECT_EQ(3, lista.at("NimGlobal")->leida);
    EXPECT_EQ(0, lista.at("DISEqC")->leida);
    EXPECT_EQ(6, lista.at("PaisCabecera")->leida);
    EXPECT_EQ(11, lista.at("EntradasGlobal")->leida);
    // LNBlistGlobal has no row in either table, so it keeps the 0 it was created with.
    EXPECT_EQ(0, lista.at("LNBlistGlobal")->leida);
    // Loading sets only leida; sincronizada stays at -2 for every entry.
    for (const auto& par : lista) EXPECT_EQ(-2, par.second->sincronizada) << par.first;

    // One line per row, followed by a map::at line for each row whose name is absent; a NULL name
    // or MAC is printed as the text NULL.
    std::vector<std::string> esperadas = {
        "Versiones id : NimGlobal, version 3",
        "Versiones id : DISEqC, version 0",
        "Versiones id : Desconocida, version 5",
        "Desconocida Out of Range error: map::at",
        "Versiones id : PaisCabecera, version 2",
        "Versiones id : PaisCabecera, version 6",
        "Versiones Modulos id : EntradasGlobal, version 9, MAC : AA:BB",
        "Versiones Modulos id : Otra, version 1, MAC : AA:BB",
        "Otra Out of Range error: map::at",
        "Versiones Modulos id : EntradasGlobal, version 11, MAC : NULL",
        "Versiones Modulos id : NULL, version 4, MAC : AA:BB",
        "NULL Out of Range error: map::at",
    };
    std::vector<std::string> vistas;
    for (const auto& l : log.lineas()) {
        if (l.texto.find("DB_handle") != std::string::npos || l.texto.find("n_row") != std::string::npos)
            continue;  // the database's own lines
        // Every remaining line, including the map::at ones, is logged at debug level.
        EXPECT_EQ(LOG_DEBUG, l.prioridad) << l.texto;
        vistas.push_back(l.texto);
    }
    EXPECT_EQ(esperadas, vistas);

    // An empty vector does nothing.
    log.vaciar();
    lista.cargarVersiones({});
    lista.cargarVersionesModulos({});
    EXPECT_TRUE(log.lineas().empty());
}
