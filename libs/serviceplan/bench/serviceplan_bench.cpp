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

// CPU seconds of one allocation of a chassis of n modules holding 50
// services over 5 streams each, pauses off and the log discarded.
double unaAsignacion(unsigned n, unsigned semilla, size_t& servicios) {
    std::mt19937 rng(semilla);
    vornal::sintetica::Forma forma;
    forma.modulos = n;
    forma.servicios = 50 * n;
    forma.flujos = 5 * n;
    forma.redes = n < 5 ? n : 5;
    forma.pctDuplicados = 2;
    vornal::tRecalculo recalculo;
    recalculo.setPausa([](unsigned int) {});
    const vornal::sintetica::Cabecera cabecera = vornal::sintetica::rellenar(recalculo, forma, rng);
    servicios = cabecera.ordinarios.size();
    vornal::setLogCapture([](int, const std::string&) {});
    const double cpu0 = cpuSegundos();
    recalculo.Main_Recalculo();
    const double cpu = cpuSegundos() - cpu0;
    vornal::setLogCapture({});
    return cpu;
}

// No other allocator exists to compare with: the growth of one allocation
// from 1 to 10 modules (services growing with them) against linear growth.
void crecimiento(unsigned semilla) {
    std::printf("no peer: no other allocator to compare with; growth from 1 to 10 modules (50 services each):\n");
    double base = 0;
    for (unsigned n : {1u, 2u, 5u, 10u}) {
        size_t servicios = 0;
        const double cpu = unaAsignacion(n, semilla, servicios);
        if (n == 1) base = cpu;
        std::printf("  %2u modules %4zu services  CPU %8.4f s  ratio to 1 module %7.2f (linear %2u)\n", n, servicios,
                    cpu, base > 0 ? cpu / base : 0.0, n);
    }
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
    crecimiento(semilla);
    return resultado == 1 ? 0 : 1;
}
