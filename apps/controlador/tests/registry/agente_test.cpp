// A module proxy against the slave agent over a simulated module: its
// VersionesModulos rows, the link state it writes while the agent answers and
// after it stopped, and the FPGA image check on the agent's answers.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include <constants/platform.h>

#include "registry/modulo.h"
#include <platform/reloj.h>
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

TEST(ModuloConAgente, ImagenFPGASegunLoQueLeeElAgente) {
    esclavo_test::RunningAgent agente;
    ASSERT_TRUE(esclavo_test::portOpen(8087));
    // The agent starts the image change through this program of its board.
    const std::string programa = agente.module.file("/usr/bin/systemd-run");
    agente.module.root().write("/usr/bin/systemd-run", "#!/bin/sh\necho \"$@\" >> \"$HEADEND_ROOT/tmp/cambios\"\n");
    chmod(programa.c_str(), 0755);
    const std::string cambios = agente.module.file("/tmp/cambios");
    ctltest::BasesGlobales bases;
    bases.cli("INSERT INTO RedesModulos (MAC, ConfigModoSalida) VALUES ('" + MAC + "', 0);");
    std::vector<std::chrono::milliseconds> esperas;
    vornal::setReloj({}, [&](std::chrono::milliseconds d) { esperas.push_back(d); });

    // An XTQ-230 needs image 0; with two CAM slots 0x200 does not do.
    vornal::tXTQ230 m(1, MAC, "127.0.0.1", "lo");
    agente.module.root().write(vornal::SYS_FPGA_SOC_VARIANT, "512\n");
    m.checkModuleFPGASOC();
    EXPECT_FALSE(m.checkFPGASOC);
    EXPECT_EQ(512u, m.FPGASOCActual);
    EXPECT_TRUE(esclavo_test::waitFor([&] { return esclavo_test::readText(cambios) == "/usr/bin/changeFPGASOC.sh 0\n"; }))
        << esclavo_test::readText(cambios);
    EXPECT_EQ(1u, esperas.size());

    // The image it needs: nothing ordered.
    agente.module.root().write(vornal::SYS_FPGA_SOC_VARIANT, "0\n");
    m.checkFPGASOC = true;
    m.checkModuleFPGASOC();
    EXPECT_FALSE(m.checkFPGASOC);
    EXPECT_EQ(0u, m.FPGASOCActual);

    // An image the agent cannot read: the module answered, so it is not
    // asked again on every pass, even when a step changes its outputs.
    std::remove(agente.module.file(vornal::SYS_FPGA_SOC_VARIANT).c_str());
    m.checkFPGASOC = true;
    ctltest::Mascara mascara(0x11);
    ctltest::LogCapture log;
    m.checkModuleFPGASOC();
    EXPECT_FALSE(m.checkFPGASOC) << log.todo();
    m.pedirCheckFPGASOC();
    EXPECT_FALSE(m.checkFPGASOC);
    EXPECT_EQ(1u, esperas.size());
    // Once the module is taken in again, it is asked again.
    m.estadoComunicacion = 0;
    m.actualizarComunicacion("3.5.0");
    EXPECT_EQ(1, m.estadoComunicacion);
    EXPECT_TRUE(m.checkFPGASOC);
    vornal::setReloj({}, {});
    EXPECT_EQ("/usr/bin/changeFPGASOC.sh 0\n", esclavo_test::readText(cambios));
}

}  // namespace
