// Allocation of a seeded synthetic chassis: services placed per option, CPU time, log lines, memory and pause seconds.
//
// Usage: serviceplan_bench [seed]   (default 2026)
// The chassis: 10 model-3 modules of 4 inputs and 4 outputs at 31670 kbit/s,
// 500 services over 50 transport streams (SD, HD, scrambled, transcoded and
// clones).  Main_Recalculo runs with pauses off; the seconds its default
// pauses would have added are recorded instead.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "cabecera_sintetica.h"
#include "platform/log.h"
#include "serviceplan/recalculo.h"

namespace {

double cpuSegundos() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The number between a line's prefix and the text after it, -1 when the line is another.
long numeroTras(const std::string& linea, const std::string& antes, const std::string& despues) {
    if (linea.compare(0, antes.size(), antes) != 0) return -1;
    const char* inicio = linea.c_str() + antes.size();
    char* fin = nullptr;
    const long v = std::strtol(inicio, &fin, 10);
    if (fin == inicio || linea.compare(static_cast<size_t>(fin - linea.c_str()), despues.size(), despues) != 0)
        return -1;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned semilla = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 2026;
    std::mt19937 rng(semilla);
    vornal::sintetica::Forma forma;  // the chassis case
    forma.pctDuplicados = 2;

    vornal::tRecalculo recalculo;
    unsigned long segundosPausa = 0;
    unsigned long pausas = 0;
    recalculo.setPausa([&](unsigned int s) {
        segundosPausa += s;
        ++pausas;
    });
    const vornal::sintetica::Cabecera cabecera = vornal::sintetica::rellenar(recalculo, forma, rng);
    const size_t clones = recalculo.ServiciosClonados.size();

    unsigned long lineas = 0;
    std::vector<long> porOpcion;
    long opcionGuardada = -1;
    vornal::setLogCapture([&](int, const std::string& linea) {
        ++lineas;
        const long n = numeroTras(linea, " (count_servicios_proceso (", ") < count_servicios_final");
        if (n >= 0) porOpcion.push_back(n);
        const long o = numeroTras(linea, "$$$$$$$$$$$$$$$$$$$$ OPCION UTILIZADA: ", " $");
        if (o >= 0) opcionGuardada = o;
    });
    const double cpu0 = cpuSegundos();
    const int resultado = recalculo.Main_Recalculo();
    const double cpu = cpuSegundos() - cpu0;
    vornal::setLogCapture({});

    rusage uso{};
    getrusage(RUSAGE_SELF, &uso);
    const size_t total = cabecera.ordinarios.size();
    static const char* const nombres[] = {"MAX", "MAX MIN", "MIN", "MIN MAX"};
    std::printf("serviceplan_bench seed %u: %u modules x %u inputs x %u outputs at %u kbit/s, "
                "%zu services over %u transport streams, %zu clones, %u PIDs\n",
                semilla, forma.modulos, forma.entradas, forma.salidas, forma.bitrateMax, total,
                forma.flujos, clones, cabecera.pids);
    for (size_t i = 0; i < 4; ++i) {
        if (i < porOpcion.size())
            std::printf("  option %zu %-8s placed %4zu  discarded %4ld\n", i + 1, nombres[i],
                        total - static_cast<size_t>(porOpcion[i]), porOpcion[i]);
        else
            std::printf("  option %zu %-8s not run (an earlier option placed every service)\n", i + 1, nombres[i]);
    }
    std::printf("  option kept               %ld\n", opcionGuardada);
    std::printf("  clones placed             %zu of %zu\n", clones - recalculo.ServiciosClonados.size(), clones);
    std::printf("  Main_Recalculo result     %d\n", resultado);
    std::printf("  CPU time (pauses off)     %.3f s\n", cpu);
    std::printf("  log lines emitted         %lu\n", lineas);
    std::printf("  peak memory (max RSS)     %ld KiB\n", uso.ru_maxrss);
    std::printf("  default pauses would add  %lu s (%lu pauses)\n", segundosPausa, pausas);
    return resultado == 1 ? 0 : 1;
}
