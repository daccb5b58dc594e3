// Shared pieces of the controller's tests: a scratch configuration database
// made by the schema program and the sqlite3 command-line tool, the log lines
// the controller writes, and the log mask.
#ifndef CONTROLADOR_TESTS_SUPPORT_H
#define CONTROLADOR_TESTS_SUPPORT_H

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <constants/customer_variant.h>
#include <constants/platform.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <platform/reloj.h>
#include <testsupport/testsupport.h>
#include <zvkdb/CSqlite3.h>

#include "model/globales.h"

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

// The test's clock in place of the machine's while it lives: it starts an
// hour after the epoch, and a pause moves it on at once.
struct RelojDePrueba {
    vornal::Instante t = vornal::Instante{} + std::chrono::hours(1);
    RelojDePrueba() { vornal::setReloj([this] { return t; }, [this](std::chrono::milliseconds d) { t += d; }); }
    ~RelojDePrueba() { vornal::setReloj({}, {}); }
    RelojDePrueba(const RelojDePrueba&) = delete;
    RelojDePrueba& operator=(const RelojDePrueba&) = delete;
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
    ConfigGlobal() : path_(crear(vornal::DB_CONFIG_GLOBAL)) {
        bdConfigGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_CONFIG_GLOBAL));
    }
    virtual ~ConfigGlobal() { bdConfigGlobal.reset(); }
    ConfigGlobal(const ConfigGlobal&) = delete;
    ConfigGlobal& operator=(const ConfigGlobal&) = delete;

    // Runs sql with the sqlite3 command-line tool; its output as lines of
    // comma-separated values.
    std::string cli(const std::string& sql) const { return cliEn(path_, sql); }
    vornaldb::CSqlite3& bd() const { return static_cast<vornaldb::CSqlite3&>(*bdConfigGlobal); }
    const vornal::test::ScratchRoot& raiz() const { return raiz_; }

protected:
    // A database file with every table at the board path constante under the
    // scratch root.  The first of the process is made by the schema program
    // and the CLI; later ones are byte copies of it.
    std::string crear(const std::string& constante) const {
        std::string path = raiz_.file(constante);
        static std::string plantilla;
        if (plantilla.empty()) {
            const char* programa = std::getenv("ZVKDB_SCHEMA_PROGRAM");
            int rc = vornal::test::runCommand("(echo 'BEGIN;'; " +
                                              vornal::test::shellQuote(programa != nullptr ? programa : "false") +
                                              "; echo 'COMMIT;') | sqlite3 " + vornal::test::shellQuote(path));
            EXPECT_EQ(0, rc) << "schema into " << path;
            std::ifstream in(path, std::ios::binary);
            plantilla.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            std::ofstream(path, std::ios::binary) << plantilla;
        }
        return path;
    }
    static std::string cliEn(const std::string& path, const std::string& sql) {
        std::string out;
        int rc = vornal::test::runCommand("sqlite3 -cmd '.mode list' -cmd '.separator ,' -cmd '.timeout 2000' -cmd 'PRAGMA synchronous=OFF' " +
                                              vornal::test::shellQuote(path) + " " +
                                              vornal::test::shellQuote(sql) + " 2>&1",
                                          &out);
        EXPECT_EQ(0, rc) << sql << "\n" << out;
        return out;
    }

private:
    vornal::test::ScratchRoot raiz_;
    std::string path_;
};

// The time-zone settings a headend's own configuration database holds, as
// the customer installation writes them by default: the SQL that inserts
// them.
inline std::string ajustesZonaHoraria() {
    auto fila = [](const std::string& nombre, const std::string& valor) {
        return "('" + nombre + "', '" + valor + "')";
    };
    return "INSERT INTO configuracionWebGlobal (nombre, valor) VALUES " + fila(vornal::KEY_IDTIMEZONE, vornal::TEXT_AU) +
           ", " + fila(vornal::KEY_CODTIMEZONE, vornal::TEXT_AUS) + ", " +
           fila(vornal::KEY_SUBTIMEZONE, vornal::TEXT_AUSTRALIA_SYDNEY) + ";";
}

// Installs the stand-in program sim/<origen> of the source tree at the board
// path destino under the root, executable.
inline void instalarPrograma(const vornal::test::ScratchRoot& raiz, const std::string& origen,
                             const std::string& destino) {
    std::ifstream in(vornal::test::sourceDir() + "/sim/" + origen, std::ios::binary);
    ASSERT_TRUE(in.good()) << origen;
    const std::string texto((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    raiz.write(destino, texto);
    ASSERT_EQ(0, ::chmod(raiz.file(destino).c_str(), 0755)) << destino;
}

// Both databases of the controller: config_global.sqlite as above and
// temp_global.sqlite, open as bdTempGlobal while it lives.
class BasesGlobales : public ConfigGlobal {
public:
    BasesGlobales() : tempPath_(crear(vornal::DB_TEMP_GLOBAL)) {
        bdTempGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_TEMP_GLOBAL));
    }
    ~BasesGlobales() override { bdTempGlobal.reset(); }

    std::string cliTemp(const std::string& sql) const { return cliEn(tempPath_, sql); }

private:
    std::string tempPath_;
};

}  // namespace ctltest

#endif
