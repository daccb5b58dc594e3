// A module proxy against the slave agent over a simulated module: its
// VersionesModulos rows, and the link state it writes while the agent
// answers and after it stopped.
#include <gtest/gtest.h>

#include "modulo.h"
#include "running_agent.h"
#include "support.h"

namespace {

const std::string MAC = "00:11:22:33:44:55";

TEST(ModuloConAgente, EstadoDeComunicacionSegunElAgente) {
    esclavo_test::RunningAgent agente;
    ASSERT_TRUE(esclavo_test::portOpen(8087));
    ctltest::BasesGlobales bases;
    bases.cliTemp("INSERT INTO ModulosCabecera (MAC, errorBackplane) VALUES ('" + MAC + "', 5); "
                  "CREATE TABLE escrituras (n INTEGER); CREATE TRIGGER cuenta AFTER UPDATE ON ModulosCabecera "
                  "BEGIN INSERT INTO escrituras VALUES (1); END;");
    auto estado = [&] {
        return bases.cliTemp("SELECT errorBackplane || ',' || (SELECT count(*) FROM escrituras) FROM ModulosCabecera;");
    };

    vornal::tXTQ230 m(1, MAC, "127.0.0.1", "lo");
    ASSERT_NE(nullptr, m.cliente);
    EXPECT_EQ("14,0,14\n", bases.cli("SELECT count(*), sum(Version), count(DISTINCT Nombre) FROM VersionesModulos "
                                     "WHERE MAC = '" + MAC + "';"));
    EXPECT_EQ("0\n", bases.cliTemp("SELECT count(*) FROM VersionesModulos;"));

    m.actualizarComunicacion("3.5.0");
    EXPECT_EQ(1, m.estadoComunicacion);
    EXPECT_EQ("0,1\n", estado());
    m.actualizarComunicacion("3.5.0");
    EXPECT_EQ("0,1\n", estado());  // a repeated state writes nothing

    agente.agent->terminate();
    agente.agent->waitExit(esclavo_test::PATIENT_WAIT_MS);
    m.actualizarComunicacion("3.5.0");
    EXPECT_EQ(0, m.estadoComunicacion);
    EXPECT_EQ("1,2\n", estado());
    m.actualizarComunicacion("3.5.0");
    EXPECT_EQ(0, m.estadoComunicacion);
    EXPECT_EQ("1,2\n", estado());
}

}  // namespace
