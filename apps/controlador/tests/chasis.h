// A simulated chassis for the controller's tests: scripts/chassis run from
// the test (which has user, mount and network namespaces of its own), with
// the controller's scratch root as the master's root.
#ifndef CONTROLADOR_TESTS_CHASIS_H
#define CONTROLADOR_TESTS_CHASIS_H

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <testsupport/testsupport.h>
#include <testsupport/scratch.h>

namespace ctltest {

class Chasis {
public:
    // The bridge and the hosts file; raizControlador is the controller's
    // root (the master runs over it).
    explicit Chasis(const std::string& raizControlador) : raiz_(raizControlador) {
        dir_ = vornal::test::makeScratchFolder("chasis.");
        EXPECT_EQ(0, orden("up"));
    }
    // Everything the chassis started ends, by pid.
    ~Chasis() {
        orden("down");
        vornal::test::runCommand("rm -rf " + vornal::test::shellQuote(dir_));
    }
    Chasis(const Chasis&) = delete;
    Chasis& operator=(const Chasis&) = delete;

    // Runs "scripts/chassis argumentos" (already quoted for the shell); its
    // exit status.
    int orden(const std::string& argumentos) const {
        std::string salida;
        const int rc = vornal::test::runCommand(
            "CHASSIS_DIR=" + vornal::test::shellQuote(dir_) + " HEADEND_ROOT=" + vornal::test::shellQuote(raiz_) + " " +
                vornal::test::shellQuote(vornal::test::sourceDir() + "/scripts/chassis") + " " + argumentos + " 2>&1",
            &salida);
        EXPECT_EQ(0, rc) << argumentos << "\n" << salida;
        return rc;
    }
    // A board path under slot k's root.
    std::string enSlot(int k, const std::string& ruta) const {
        return dir_ + "/slot" + std::to_string(k) + "/root" + ruta;
    }
    // sql run by the sqlite3 tool on slot k's configuration database; its
    // output.
    std::string sqlEnSlot(int k, const std::string& sql) const {
        std::string out;
        EXPECT_EQ(0, vornal::test::runCommand("sqlite3 -cmd '.timeout 3000' " +
                                                  vornal::test::shellQuote(enSlot(k, vornal::DB_CONFIG_LOCAL)) + " " +
                                                  vornal::test::shellQuote(sql) + " 2>&1",
                                              &out))
            << out;
        return out;
    }
    // The table markers slot k's agent made since the last look (then
    // removed).
    std::string marcadores(int k) const {
        const std::string dir = enSlot(k, vornal::PATH_TABLE_MARKERS);
        std::string out;
        vornal::test::runCommand("ls " + vornal::test::shellQuote(dir) + " 2>/dev/null; rm -f " +
                                     vornal::test::shellQuote(dir) + "*",
                                 &out);
        return out;
    }

private:
    std::string raiz_;
    std::string dir_;
};

}  // namespace ctltest

#endif
