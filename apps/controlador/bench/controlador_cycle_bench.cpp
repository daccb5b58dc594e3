// Time of one controller cycle (search, walk, signalling, web status file,
// time, reports) and of the web status file alone with 1, 5 and 10 Python
// slave peers, and with one more that never answers.  The loop's own pauses
// are skipped, so the figures are the work of the steps.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <constants/platform.h>
#include <platform/files.h>
#include <testsupport/testsupport.h>
#include <zvkdb/CSqlite3.h>

#include "cabecera_tipos.h"
#include "controlador_proceso.h"
#include "model/globales.h"
#include "slave_peer_process.h"

namespace {

using Reloj = std::chrono::steady_clock;
using json = nlohmann::json;

// Turns a steady-clock span into fractional milliseconds, the unit of every figure this file
// prints.
double ms(Reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The scripted reply of an answering peer to Generate_JSON_WEB: a reply array holding an i4 pair
// and a string pair, the string being a module document with eight input streams. Every answering
// peer gets this same payload.
json estadoWeb() {
    json doc = {{"Nombre", "modulo"}, {"INStreams", json::array()}, {"OUTStreams", json::array()}};
    for (int i = 0; i < 8; ++i) doc["INStreams"].push_back({{"id", i}, {"bitrate", 38000000}, {"sync", 1}});
    return {{"Generate_JSON_WEB", {{"reply", json::array({json::array({"i4", 0}), json::array({"string", doc.dump()})})}}}};
}

// Milliseconds of the cycle; 0 when it could not be run.
double medir(int modulos, bool mudo) {
    // Each measurement gets its own scratch root. Both databases are filled by piping the schema
    // program's statements through sqlite3 inside one BEGIN/COMMIT.
    vornal::test::ScratchRoot raiz;
    const std::string schema = std::string(ZVKDB_SCHEMA_PROGRAM);
    for (const std::string* bd : {&vornal::DB_CONFIG_GLOBAL, &vornal::DB_TEMP_GLOBAL})
        vornal::test::runCommand("(echo 'BEGIN;'; " + vornal::test::shellQuote(schema) + "; echo 'COMMIT;') | sqlite3 " +
                                 vornal::test::shellQuote(raiz.file(*bd)));
    bdConfigGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_CONFIG_GLOBAL));
    bdTempGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_TEMP_GLOBAL));
    vornal::createDirectory(raiz.path() + "/tmp/vornal/web", 0755);
    char previo[4096] = {};
    // The current directory is saved before moving into the scratch root. A failure returns 0, the
    // value main treats as a cycle that was not run.
    if (getcwd(previo, sizeof previo) == nullptr || chdir(raiz.path().c_str()) != 0) return 0;
    // The second callable takes a duration and does nothing, so waits passed to it end at once.
    // The call at the end of medir puts the clock back.
    vornal::setReloj({}, [](std::chrono::milliseconds) {});
    double tiempo = 0;
    {
        vornal::tCabeceraDefault cab;
        cab.masterRegistrado = true;
        std::vector<std::unique_ptr<zvknet_test::SlavePeerProcess>> peers;
        // There is one peer per module, plus one when mudo is set. With modulos 5 and mudo set,
        // peers 0 to 5 start, and peer 5 (i == modulos) delays its reply by 20000 ms.
        for (int i = 0; i < modulos + (mudo ? 1 : 0); ++i) {
            peers.push_back(std::make_unique<zvknet_test::SlavePeerProcess>(raiz.file("/peer" + std::to_string(i)), ""));
            const bool callado = mudo && i == modulos;
            peers.back()->script(callado ? json{{"Generate_JSON_WEB", {{"delay_ms", 20000}}}} : estadoWeb());
            char mac[32];
            // The MAC's last byte is i in hex and the slot is i + 2, so every key of cab.modulos
            // is distinct.
            std::snprintf(mac, sizeof mac, "00:00:00:00:01:%02x", i);
            auto m = std::make_shared<vornal::tXTQ230>(uint16_t(i + 2), mac, "zvnslot", "lo");
            m->cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peers.back()->port(), "lo", "controlador", "1.0");
            m->cliente->init();
            // The synchronisation holds a raw pointer into m->cliente, so it must not outlive m.
            m->sincronizacion.cliente = m->cliente.get();
            cab.modulos[mac] = m;
        }
        cambiosCabecera = 0;
        cab.tarea = 0;
        cab.flagGenerarJSONWeb = true;
        const auto inicio = Reloj::now();
        // Starting from tarea 0, the do-while runs at least one step and stops once the tasks wrap
        // back to 0, which is one whole cycle.
        do cab.ejecutarTarea();
        while (cab.tarea != 0);
        const auto ciclo = Reloj::now() - inicio;
        const auto inicioWeb = Reloj::now();
        const bool escrito = cab.generaJSONWeb();
        const auto web = Reloj::now() - inicioWeb;
        std::printf("%2d modules%s: cycle %9.1f ms, web status file %9.1f ms%s\n", modulos,
                    mudo ? " + 1 silent" : "           ", ms(ciclo), ms(web), escrito ? "" : " (not written)");
        tiempo = ms(ciclo);
    }
    // The block above has already destroyed the cabecera and the peer processes before the clock
    // and the databases are released.
    vornal::setReloj({}, {});
    bdConfigGlobal.reset();
    bdTempGlobal.reset();
    if (chdir(previo) != 0) return 0;
    return tiempo;
}

}  // namespace

int main() {
    // The overwrite flag 0 keeps a HEADEND_SOURCE_DIR the caller already set.
    setenv("HEADEND_SOURCE_DIR", HEADEND_SOURCE_DIR, 0);
    std::vector<double> ciclos;
    for (int n : {1, 5, 10}) ciclos.push_back(medir(n, false));
    // Only the silent-peer case's printed line is used; its return value is dropped.
    medir(1, true);
    // No other controller exists to compare with: the cycle's growth.
    if (ciclos[0] > 0)
        std::printf("no peer: growth of the cycle from 1 module: 5 modules %.2fx (linear 5), 10 modules %.2fx "
                    "(linear 10)\n",
                    ciclos[1] / ciclos[0], ciclos[2] / ciclos[0]);
    return 0;
}
