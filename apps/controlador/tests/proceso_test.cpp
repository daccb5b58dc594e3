// The controlador program run under a scratch root: its options, texts and
// exit codes, the pid file, the start-up of both headend types, and the
// restart and pause markers seen from outside.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>

#include "proceso.h"
#include "support.h"

namespace {

using ctltest::PROGRAMA;
using ctltest::Proceso;

// Each case runs the program once and checks its exit code, that stdout begins with the expected
// text (and is empty when none is expected), and that stderr contains the expected text.
TEST(Controlador, OpcionesTextosYCodigos) {
    ctltest::BasesGlobales bases;
    struct Caso {
        std::vector<std::string> argumentos;
        int codigo;
        std::string salida;   // start of standard output
        std::string errores;  // held by standard error
    } casos[] = {
        {{"-v", "-d", "-p", "/var/run/otro.pid"}, 0, "\nVersion: 2.4.10\n", ""},
        {{"-h", "-x"}, 0, "usage: " + PROGRAMA + " [ -pdvh ] \n   [ -p ] [ --pidfile ] (type=STRING, default=/var/run/controlador.pid)\n", ""},
        {{"-x", "-h"}, 1, "", "Try `" + PROGRAMA + " --help' for more information.\n"},
        {{"-p"}, 1, "", "Try `" + PROGRAMA + " --help' for more information.\n"},
    };
    for (const Caso& c : casos) {
        Proceso p(bases, c.argumentos);
        EXPECT_EQ(c.codigo, p.esperar()) << c.argumentos[0];
        // rfind with position 0 can only match at the start, so a result of 0 means the expected
        // text is a prefix.
        EXPECT_EQ(0u, p.salida().rfind(c.salida, 0)) << p.salida();
        if (c.salida.empty()) {
            EXPECT_EQ("", p.salida());
        }
        // An empty expected text is found at position 0, so only the two failing cases really
        // check stderr.
        EXPECT_NE(std::string::npos, p.errores().find(c.errores)) << p.errores();
    }
    // The run that only prints the version exits without creating the pid file it was given.
    EXPECT_FALSE(vornal::FileExists("/var/run/otro.pid"));
}

TEST(Controlador, PidVivoYBaseAusente) {
    ctltest::BasesGlobales bases;
    // The test's own pid names a live process, so the new instance must refuse to start and leave
    // the file unchanged.
    const std::string vivo = std::to_string(getpid()) + "\n";
    bases.raiz().write("/var/run/controlador.pid", vivo);
    Proceso otro(bases, {});
    EXPECT_EQ(1, otro.esperar());
    EXPECT_NE(std::string::npos,
              otro.salida().find("El programa ya esta siendo ejecutado, no se permiten multiples instancias, saliendo...\n"));
    std::string pid;
    vornal::readFILEtoString("/var/run/controlador.pid", pid);
    EXPECT_EQ(vivo, pid);

    // A pid file without a number is rewritten; then no configuration
    // database ends the start-up.
    bases.raiz().write("/var/run/controlador.pid", "nada\n");
    vornal::DeleteFile(vornal::DB_CONFIG_GLOBAL);
    // The extra arguments do not change the result: with the configuration database deleted the
    // run exits with 1, but only after it has written its own pid.
    Proceso sinBase(bases, {"ignorado.sqlite", "otro.sqlite"});
    EXPECT_EQ(1, sinBase.esperar());
    vornal::readFILEtoString("/var/run/controlador.pid", pid);
    EXPECT_EQ(std::to_string(sinBase.pid()) + "\n", pid);
}

// A master registered, the previous run's versions left behind, a logging
// configuration with every message on.
struct Arranque : ::testing::Test {
    ctltest::BasesGlobales bases;
    Arranque() {
        bases.raiz().write("/etc/vornal/logging.conf", "* = 0x13\n");
        // Creates /var/run so that a run can write its pid file.
        vornal::createDirectory(bases.raiz().path() + "/var/run", 0755);
        // Stale VersionesModulos rows in both databases; the first test checks that start-up
        // removes them.
        bases.cli("INSERT INTO RedesModulos (MAC, Master) VALUES ('00:00:00:00:00:01', '1');"
                  "INSERT INTO VersionesModulos (MAC) VALUES ('viejo');");
        bases.cliTemp("INSERT INTO VersionesModulos (MAC) VALUES ('viejo');");
    }
    bool existe(const std::string& ruta) const {
        return vornal::test::waitFor([&] { return vornal::FileExists(ruta); });
    }
    bool ausente(const std::string& ruta) const {
        return vornal::test::waitFor([&] { return !vornal::FileExists(ruta); });
    }
};

TEST_F(Arranque, TipoDeCabeceraPorModeloYReinicio) {
    const struct {
        std::string modelo, propia, ajena;
    } casos[] = {
        {std::string("WQY-230\0\n", 9), "CreateCabecera Quorvia\n", "tCabeceraDefault Created"},
        {"XTQ-230\n", "CreateCabecera default\n", "tCabeceraQuorvia Created"},
    };
    for (const auto& c : casos) {
        bases.raiz().write("/sys/firmware/devicetree/base/vornal/modelo", c.modelo);
        Proceso p(bases, {"-p", "/var/run/c.pid"});
        // Waits for the main loop to be reached before writing the restart marker, so start-up has
        // already finished.
        ASSERT_TRUE(p.registrado("$$$ LOOP $$$")) << p.errores();
        EXPECT_NE(std::string::npos, p.errores().find(c.propia)) << p.errores();
        EXPECT_EQ(std::string::npos, p.errores().find(c.ajena));
        // The restart marker ends the run with code 0, and the program deletes the marker itself.
        bases.raiz().write(vornal::MARK_RESTART_CONTROLADOR, "");
        EXPECT_EQ(0, p.esperar()) << p.errores();
        EXPECT_FALSE(vornal::FileExists(vornal::MARK_RESTART_CONTROLADOR));
        EXPECT_NE(std::string::npos, p.errores().find("Restarting controlador ... "));
    }
    // The customer board ran first and wrote its network.
    EXPECT_EQ("1,Valtrino,10,601,50000,1\n", bases.cli("SELECT idRed, NombreRed, NID, LCN_Offset, CellID, estado FROM RedesCabecera;"));
    // Both databases have lost the stale rows written in the constructor.
    EXPECT_EQ("0\n", bases.cli("SELECT COUNT(*) FROM VersionesModulos;"));
    EXPECT_EQ("0\n", bases.cliTemp("SELECT COUNT(*) FROM VersionesModulos;"));
}

TEST_F(Arranque, PausaReconocidaYLevantada) {
    // With -d the program detaches, so the wait is on the pid file rather than on the child.
    Proceso p(bases, {"-d"});
    ASSERT_TRUE(existe("/var/run/controlador.pid"));
    bases.raiz().write(vornal::MARK_STOP_CONTROLADOR, "");
    // The stop marker produces the stopped marker, and removing the stop marker makes the program
    // remove the stopped marker.
    EXPECT_TRUE(existe(vornal::MARK_CONTROLADOR_STOPPED));
    vornal::DeleteFile(vornal::MARK_STOP_CONTROLADOR);
    EXPECT_TRUE(ausente(vornal::MARK_CONTROLADOR_STOPPED));
    // Detached: the pid file names the daemon, which is ended through it.
    std::string pid;
    vornal::readFILEtoString("/var/run/controlador.pid", pid);
    bases.raiz().write(vornal::MARK_RESTART_CONTROLADOR, "");
    // Signal 0 only checks that the pid exists; the poll ends once the daemon named in the pid
    // file is gone after the restart marker.
    EXPECT_TRUE(vornal::test::waitFor([&] { return kill(std::atoi(pid.c_str()), 0) != 0; }));
}

}  // namespace
