// Shared pieces of the controller's tests: a scratch configuration database
// made by the schema program and the sqlite3 command-line tool, the log lines
// the controller writes, and the log mask.
#ifndef CONTROLADOR_TESTS_SUPPORT_H
#define CONTROLADOR_TESTS_SUPPORT_H

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <testsupport/testsupport.h>
#include <zvkdb/CSqlite3.h>

#include "globales.h"

namespace ctltest {

struct Linea {
    int prioridad;
    std::string texto;
};

// Collects the lines logged while it lives.
class LogCapture {
public:
    LogCapture() {
        vornal::setLogCapture([this](int prioridad, const std::string& texto) {
            std::lock_guard<std::mutex> lock(mutex_);
            lineas_.push_back({prioridad, texto});
        });
    }
    ~LogCapture() { vornal::setLogCapture({}); }

    std::vector<Linea> lineas() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lineas_;
    }
    // Lines that hold text, at that priority (any with -1).
    int cuenta(const std::string& texto, int prioridad = -1) const {
        int n = 0;
        for (const auto& l : lineas())
            if (l.texto.find(texto) != std::string::npos && (prioridad < 0 || l.prioridad == prioridad)) ++n;
        return n;
    }
    std::string todo() const {
        std::string out;
        for (const auto& l : lineas()) out += std::to_string(l.prioridad) + " " + l.texto + "\n";
        return out;
    }
    void vaciar() {
        std::lock_guard<std::mutex> lock(mutex_);
        lineas_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Linea> lineas_;
};

// Sets mascaraLog while it lives.
class Mascara {
public:
    explicit Mascara(uint32_t valor) : previa_(mascaraLog) { mascaraLog = valor; }
    ~Mascara() { mascaraLog = previa_; }

private:
    uint32_t previa_;
};

// config_global.sqlite with every configuration table under a scratch
// HEADEND_ROOT, open as bdConfigGlobal while it lives.
class ConfigGlobal {
public:
    ConfigGlobal() {
        path_ = raiz_.file(vornal::DB_CONFIG_GLOBAL);
        // The first database of the process is made by the schema program
        // and the CLI; later ones are byte copies of it.
        static std::string plantilla;
        if (plantilla.empty()) {
            const char* programa = std::getenv("ZVKDB_SCHEMA_PROGRAM");
            int rc = vornal::test::runCommand("(echo 'BEGIN;'; " +
                                              vornal::test::shellQuote(programa != nullptr ? programa : "false") +
                                              "; echo 'COMMIT;') | sqlite3 " + vornal::test::shellQuote(path_));
            EXPECT_EQ(0, rc) << "schema into " << path_;
            std::ifstream in(path_, std::ios::binary);
            plantilla.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            std::ofstream(path_, std::ios::binary) << plantilla;
        }
        bdConfigGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_CONFIG_GLOBAL));
    }
    ~ConfigGlobal() { bdConfigGlobal.reset(); }
    ConfigGlobal(const ConfigGlobal&) = delete;
    ConfigGlobal& operator=(const ConfigGlobal&) = delete;

    // Runs sql with the sqlite3 command-line tool; its output as lines of
    // comma-separated values.
    std::string cli(const std::string& sql) const {
        std::string out;
        int rc = vornal::test::runCommand("sqlite3 -cmd '.mode list' -cmd '.separator ,' -cmd '.timeout 2000' -cmd 'PRAGMA synchronous=OFF' " +
                                              vornal::test::shellQuote(path_) + " " +
                                              vornal::test::shellQuote(sql) + " 2>&1",
                                          &out);
        EXPECT_EQ(0, rc) << sql << "\n" << out;
        return out;
    }
    vornaldb::CSqlite3& bd() const { return static_cast<vornaldb::CSqlite3&>(*bdConfigGlobal); }

private:
    vornal::test::ScratchRoot raiz_;
    std::string path_;
};

}  // namespace ctltest

#endif
