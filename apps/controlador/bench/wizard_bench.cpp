// Times of one wizard pass on a large headend: 10 modules of 4 outputs, 200
// services of 3 audio PIDs each, on the satellite wizard file's headend
// values.  Prints the allocation time, the time spent writing its result,
// the whole pass, and the longest wait of a second connection's UPDATE of
// configuracionWebGlobal (5 s busy time-out, as the web back end) meanwhile.
// No other wizard exists to compare with: it also prints the growth of one
// pass from 1 to 10 modules (20 services a module) against linear growth.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/paths.h>
#include <testsupport/scratch.h>
#include <zvkdb/CSqlite3.h>

#include "cabecera_tipos.h"
#include "chasis_bench.h"
#include "escritor_bench.h"
#include "model/globales.h"

namespace {

using Reloj = std::chrono::steady_clock;
using nlohmann::json;

const int MODULOS = 10;
const int SALIDAS = 4;
const int SERVICIOS = 200;
const int AUDIOS = 3;
const int PASADAS = 3;

double ms(Reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The satellite wizard file's headend values with the lists of a headend of
// the given size.
json wizardDe(int modulos, int servicios) {
    std::ifstream in(WIZARD_FIXTURES_DIR "/satelite.json");
    std::stringstream ss;
    ss << in.rdbuf();
    json w = json::parse(ss.str());
    json base = w["Salidas"][0];
    w["Modulos"] = json::array();
    w["Salidas"] = json::array();
    w["MuxEntradas"] = json::array();
    w["Servicios"] = json::array();
    w["modoSalidaRF"] = 0;
    char mac[32];
    for (int m = 0; m < modulos; ++m) {
        std::snprintf(mac, sizeof mac, "00:50:c2:00:01:%02x", m);
        w["Modulos"].push_back({{"MAC", mac}, {"HostName", "zvnslot" + std::to_string(m)}, {"Modelo", 3},
                                {"Master", m == 0 ? 1 : 0}, {"HWVersion", "2.1"}, {"NumeroSerie", "SN"}});
        for (int s = 1; s <= SALIDAS; ++s) {
            json salida = base;
            salida["MAC"] = mac;
            salida["Num_Salida"] = s;
            salida["Frecuencia"] = 474000 + 8000 * (m * SALIDAS + s - 1);
            w["Salidas"].push_back(salida);
        }
        // One transport stream per module input.
        for (int e = 0; e < SALIDAS; ++e) {
            const int indice = m * SALIDAS + e + 1;
            w["MuxEntradas"].push_back({{"index", indice}, {"Modulo", mac}, {"TSID", 1000 + indice}, {"ONID", 1},
                                        {"Frecuencia", 10800 + 20 * indice}, {"Posicion", 1}, {"Banda", 2}});
        }
    }
    for (int i = 0; i < servicios; ++i) {
        const int indice = i % (modulos * SALIDAS) + 1;
        json audios = json::array();
        for (int a = 1; a <= AUDIOS; ++a) audios.push_back({{"Lang", "spa"}, {"Audio_Type", 3}, {"StreamID", a}});
        w["Servicios"].push_back({{"OSID", 100 + i}, {"SID", 100 + i}, {"TSID", 1000 + indice}, {"ONID", 1},
                                  {"NombreEntrada", "Servicio " + std::to_string(i)},
                                  {"Nombre", "Servicio " + std::to_string(i)}, {"Tipo", 1},
                                  {"Video_Peak_Bit_Rate", 4000}, {"VideoFormat", 1}, {"LCN", i + 1},
                                  {"Satellite_id", indice}, {"Audios", audios}});
    }
    return w;
}

json wizardGrande() { return wizardDe(MODULOS, SERVICIOS); }

// Milliseconds of one applied pass of the wizard of n modules (the best of
// two), 0 when a pass fails.
double pasadaDe(vornal::tCabeceraDefault& cabecera, int n) {
    const std::string texto = wizardDe(n, 20 * n).dump();
    double mejor = 0;
    for (int p = 0; p < 2; ++p) {
        vornal::writeStringToFile(vornal::FILE_WIZARD_CONFIG, texto);
        const auto t0 = Reloj::now();
        if (!cabecera.pasadaWizard()) return 0;
        const double t = ms(Reloj::now() - t0);
        if (p == 0 || t < mejor) mejor = t;
    }
    return mejor;
}


}  // namespace

int main() {
    const std::string raiz = vornal::test::makeScratchFolder("wizard-bench-root.");
    if (raiz.empty()) return 1;
    setenv("HEADEND_ROOT", raiz.c_str(), 1);
    if (!chasisbench::crearBase(vornal::DB_CONFIG_GLOBAL) || !chasisbench::crearBase(vornal::DB_TEMP_GLOBAL)) return 1;
    bdConfigGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_CONFIG_GLOBAL));
    bdTempGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_TEMP_GLOBAL));
    mascaraLog = vornal::MASCARA_ERRORES;
    int id = 0;
    bdConfigGlobal->execQuery("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('idtimezone', ''), "
                              "('codtimezone', ''), ('subtimezone', ''), ('lastChange', '0')",
                              id, "configuracionWebGlobal", 5000);
    const std::string texto = wizardGrande().dump();

    int rc = 0;
    {
        vornal::tCabeceraDefault cabecera;
        // A setting updated with the web back end's 5 s busy time-out.
        chasisbench::Escritor escritor(vornal::rootedPath(vornal::DB_CONFIG_GLOBAL),
                                       "UPDATE configuracionWebGlobal SET valor = valor WHERE nombre = 'lastChange'", 5000);
        std::printf("Wizard of %d modules x %d outputs, %d services x %d audio PIDs (%zu bytes)\n", MODULOS, SALIDAS,
                    SERVICIOS, AUDIOS, texto.size());
        for (int p = 1; p <= PASADAS; ++p) {
            vornal::writeStringToFile(vornal::FILE_WIZARD_CONFIG, texto);
            escritor.reiniciar();
            const auto t0 = Reloj::now();
            const bool ok = cabecera.pasadaWizard();
            const auto total = Reloj::now() - t0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::vector<vornaldb::tServiciosSalidaGlobal*>* placed =
                vornaldb::tServiciosSalidaGlobal::selectAll(bdConfigGlobal.get());
            const size_t colocados = placed != nullptr ? placed->size() : 0;
            vornaldb::tServiciosSalidaGlobal::freeVector(placed);
            std::printf("pass %d %s: allocation %.1f ms, writing %.1f ms, whole pass %.1f ms; %zu services placed; "
                        "second connection's longest UPDATE wait %.1f ms (%ld writes, %ld failed)\n",
                        p, ok ? "applied" : "FAILED", ms(cabecera.duracionAsignacion), ms(cabecera.duracionEscritura),
                        ms(total), colocados, escritor.maxMs(), escritor.escrituras(), escritor.fallos());
            std::fflush(stdout);
            if (!ok) rc = 1;
        }
        std::printf("no peer: no other wizard to compare with; growth from 1 to 10 modules (20 services each):\n");
        double base = 0;
        for (int n : {1, 2, 5, 10}) {
            const double t = pasadaDe(cabecera, n);
            if (n == 1) base = t;
            std::printf("  %2d modules %4d services  whole pass %8.1f ms  ratio to 1 module %7.2f (linear %2d)\n", n,
                        20 * n, t, base > 0 ? t / base : 0.0, n);
            std::fflush(stdout);
            if (t == 0) rc = 1;
        }
    }
    bdConfigGlobal.reset();
    bdTempGlobal.reset();
    std::system(("rm -rf " + chasisbench::citar(raiz)).c_str());
    return rc;
}
