// Time of a rebuild of the detected-unit table on a simulated chassis
// (scripts/chassis) with 1, 3 and 9 answering slots and with 1 and 3 silent
// ones, and the longest wait of a concurrent writer on temp_global.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/paths.h>
#include <testsupport/scratch.h>
#include <zvkdb/CSqlite3.h>

#include "chasis_bench.h"
#include "escritor_bench.h"
#include "headend/cabecera.h"
#include "model/globales.h"

namespace {

using namespace chasisbench;

using Reloj = std::chrono::steady_clock;

double segundos(Reloj::duration d) { return std::chrono::duration<double>(d).count(); }


// Seconds per rebuild.
double medir(vornal::tCabecera& cabecera, Escritor& escritor, const char* caso, int rebuilds) {
    escritor.reiniciar();
    double total = 0, peor = 0;
    int resultado = -1;
    for (int i = 0; i < rebuilds; ++i) {
        const auto t0 = Reloj::now();
        resultado = cabecera.actualizaModulosCabecera();
        const double s = segundos(Reloj::now() - t0);
        total += s;
        if (s > peor) peor = s;
    }
    std::printf("%-26s %d rebuilds (result %d): %.3f s per rebuild, longest %.3f s; writer's longest wait %.4f s "
                "(%ld writes, %ld failed)\n",
                caso, rebuilds, resultado, total / rebuilds, peor, escritor.maxSegundos(), escritor.escrituras(),
                escritor.fallos());
    std::fflush(stdout);
    return total / rebuilds;
}

int correr() {
    const std::string raiz = vornal::test::makeScratchFolder("chassis-bench-root.");
    const std::string estado = vornal::test::makeScratchFolder("chassis-bench-state.");
    if (raiz.empty() || estado.empty()) return 1;
    setenv("HEADEND_ROOT", raiz.c_str(), 1);
    setenv("ESCLAVO", ESCLAVO_PROGRAM, 1);
    setenv("MODULESIM", MODULESIM_PROGRAM, 1);
    setenv("ZVKDB_SCHEMA_PROGRAM", ZVKDB_SCHEMA_PROGRAM, 1);
    g_estado = estado;
    if (!crearBase(vornal::DB_CONFIG_GLOBAL) || !crearBase(vornal::DB_TEMP_GLOBAL)) return 1;
    bdConfigGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_CONFIG_GLOBAL));
    bdTempGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_TEMP_GLOBAL));
    // Faults of the rebuild (a slot not answering) go to the log.
    mascaraLog = vornal::MASCARA_ERRORES;
    int rc = 1;
    if (chasis("up") && chasis("master start")) {
        vornal::tCabecera cabecera;
        // A writer on temp_global, as the web back end is one, with a long busy
        // time-out.
        Escritor escritor(vornal::rootedPath(vornal::DB_TEMP_GLOBAL), "INSERT INTO escritor VALUES (1)", 60000,
                          "CREATE TABLE IF NOT EXISTS escritor (n INTEGER)");
        std::printf("Rebuilds of the detected-unit table (master answering; a silent slot costs its 4 s time-out)\n");
        double uno = 0, tres = 0, nueve = 0, unMudo = 0, tresMudos = 0;
        bool ok = chasis("slot 2 add");
        if (ok) uno = medir(cabecera, escritor, "1 answering slot", 5);
        ok = ok && chasis("slot 3 add") && chasis("slot 4 add");
        if (ok) tres = medir(cabecera, escritor, "3 answering slots", 5);
        for (int k : {0, 5, 6, 7, 8, 9}) ok = ok && chasis("slot " + std::to_string(k) + " add");
        if (ok) nueve = medir(cabecera, escritor, "9 answering slots", 5);
        ok = ok && chasis("slot 9 silent");
        if (ok) unMudo = medir(cabecera, escritor, "8 answering, 1 silent", 2);
        ok = ok && chasis("slot 8 silent") && chasis("slot 7 silent");
        if (ok) tresMudos = medir(cabecera, escritor, "6 answering, 3 silent", 2);
        rc = ok ? 0 : 1;
        if (ok && uno > 0) {
            // No other search exists to compare with: its growth with the
            // answering slots, and the silent slots against their time-outs.
            std::printf("no peer: growth from 1 answering slot: 3 slots %.2fx (linear 3), 9 slots %.2fx (linear 9); "
                        "silent slots against their 4 s time-outs: 1 silent %.2fx, 3 silent %.2fx (1 is the "
                        "floor)\n",
                        tres / uno, nueve / uno, unMudo / 4.0, tresMudos / 12.0);
        }
    }
    chasis("down");
    bdConfigGlobal.reset();
    bdTempGlobal.reset();
    std::system(("rm -rf " + citar(raiz) + " " + citar(estado)).c_str());
    return rc;
}

}  // namespace

int main(int argc, char** argv) { return chasisbench::ejecutarEnChasis(argc, argv, "CHASSIS_BENCH_INSIDE", correr); }
