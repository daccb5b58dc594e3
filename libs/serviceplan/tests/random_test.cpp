// Seeded random headends: every allocation ends with a sound result and a report that matches it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <tuple>

#include "../bench/cabecera_sintetica.h"
#include "plan_support.h"

namespace vornal {
namespace {

// Per-option counts and the kept option, read from the driver's trace.
struct Traza {
    std::vector<int> porOpcion;
    int guardada = 0;
    int configurados = -1;
    int descartados = -1;
};

// The number between a line's prefix and the given text after it.
bool numero(const std::string& linea, const std::string& antes, const std::string& despues, int& valor) {
    if (linea.compare(0, antes.size(), antes) != 0) return false;
    const char* inicio = linea.c_str() + antes.size();
    char* fin = nullptr;
    const long v = std::strtol(inicio, &fin, 10);
    if (fin == inicio || linea.compare(static_cast<size_t>(fin - linea.c_str()), despues.size(), despues) != 0)
        return false;
    valor = static_cast<int>(v);
    return true;
}

// The services left out of a pass, as (ONID, TSID, key) triples.
std::set<std::tuple<uint16_t, uint16_t, int32_t>> fuera(const tMapaONIDs& red) {
    std::set<std::tuple<uint16_t, uint16_t, int32_t>> r;
    for (const auto& o : red)
        for (const auto& t : o.second.MapRec_TSIDs)
            for (const auto& s : t.second.MapRec_Services) r.emplace(o.first, t.first, s.first);
    return r;
}

// One ordering run alone on a headend of its own, filled from the same
// random state: the services it leaves out, and whether its pool of
// streams ended empty.
struct Pasada {
    std::set<std::tuple<uint16_t, uint16_t, int32_t>> fuera;
    bool vacia = false;
};

Pasada soloOpcion(int opcion, const sintetica::Forma& f, std::mt19937 rng) {
    tRecalculo r;
    r.setPausa(nullptr);
    sintetica::rellenar(r, f, rng);
    r.Mapa_ModulosCabecera_Proceso = r.Mapa_ModulosCabecera_Original;
    r.Mapa_Servicios_Procesado = r.Mapa_Servicios_Original;
    r.RecalculationAlgorithm(static_cast<char>(opcion), r.GetRecursoCabecera());
    return {fuera(r.Mapa_Servicios_Procesado), r.Mapa_Servicios_Procesado.empty()};
}

Traza leerTraza(const plantest::Captura& log) {
    Traza t;
    const std::string cabecera = "HEADEND::: **************** Recalculation: ";
    for (const auto& l : log.lineas) {
        int a = 0;
        if (numero(l.second, " (count_servicios_proceso (", ") < count_servicios_final", a)) t.porOpcion.push_back(a);
        numero(l.second, "$$$$$$$$$$$$$$$$$$$$ OPCION UTILIZADA: ", " $", t.guardada);
        numero(l.second, cabecera, " services correctly configured", t.configurados);
        numero(l.second, cabecera, " services discarted", t.descartados);
    }
    return t;
}

TEST(RandomHeadends, EveryRunEndsSound) {
    for (unsigned semilla = 1; semilla <= 300; ++semilla) {
        SCOPED_TRACE("seed " + std::to_string(semilla));
        std::mt19937 rng(semilla);
        auto azar = [&rng](uint32_t a, uint32_t b) { return std::uniform_int_distribution<uint32_t>(a, b)(rng); };
        sintetica::Forma f;
        f.modulos = azar(1, 4);
        f.entradas = azar(0, 4);
        f.salidas = azar(0, 4);
        f.bitrateMin = azar(0, 2) == 0 ? 0 : 5000;
        f.bitrateMax = azar(8000, 40000);
        f.pidsMin = 0;
        f.pidsMax = static_cast<uint16_t>(azar(0, 8));
        f.servicios = azar(0, 45);
        f.flujos = azar(1, 8);
        f.redes = azar(1, 3);
        f.pctTranscodificados = azar(0, 20);
        f.pctClones = azar(0, 15);
        f.pctDuplicados = azar(0, 10);
        f.pctClaveRepetida = azar(0, 10);
        f.pctClaveCero = azar(0, 5);
        f.pctModeloRechazado = azar(0, 1) * 20;
        f.transcodificadores = static_cast<uint16_t>(azar(0, 2));

        // Each ordering run alone on a headend filled from the same random
        // state (before the capture, which would format every debug line);
        // an ordering that empties the pool ends the search.
        std::vector<std::set<std::tuple<uint16_t, uint16_t, int32_t>>> porOpcion;
        for (int opcion = 1; opcion <= 4; ++opcion) {
            Pasada p = soloOpcion(opcion, f, rng);
            porOpcion.push_back(std::move(p.fuera));
            if (p.vacia) break;
        }

        tRecalculo r;
        r.setPausa(nullptr);
        const sintetica::Cabecera c = sintetica::rellenar(r, f, rng);
        plantest::Captura log;
        ASSERT_EQ(r.Main_Recalculo(), 1);

        const auto fallos = plantest::comprobar(r.Mapa_ModulosCabecera_Final, r.Mapa_Servicios_Final,
                                                c.ordinarios, c.clones, r.ServiciosClonados);
        for (const auto& fallo : fallos) ADD_FAILURE() << fallo;
        if (!fallos.empty()) break;

        // The kept option is the first with the fewest services left out.
        size_t elegida = 0;
        for (size_t i = 1; i < porOpcion.size(); ++i)
            if (porOpcion[i].size() < porOpcion[elegida].size()) elegida = i;
        // The kept result is that ordering's own.
        const size_t descartados = plantest::contarRed(r.Mapa_Servicios_Final);
        EXPECT_EQ(porOpcion[elegida].size(), descartados);
        EXPECT_EQ(porOpcion[elegida], fuera(r.Mapa_Servicios_Final));

        // The trace names that ordering and the counts of those tried.
        const Traza t = leerTraza(log);
        EXPECT_EQ(static_cast<int>(elegida) + 1, t.guardada);
        ASSERT_EQ(porOpcion.size(), t.porOpcion.size());
        for (size_t i = 0; i < porOpcion.size(); ++i)
            EXPECT_EQ(static_cast<int>(porOpcion[i].size()), t.porOpcion[i]) << "ordering " << i + 1;

        // The "@" report lists every kept input and every discarded service, and its counts match.
        EXPECT_EQ(t.descartados, static_cast<int>(descartados));
        EXPECT_EQ(t.configurados, static_cast<int>(c.ordinarios.size() - descartados));
        size_t entradas = 0, enEntradas = 0, flujosDescartados = 0;
        for (const auto& m : r.Mapa_ModulosCabecera_Final) {
            entradas += m.second.mapEntradas.size();
            for (const auto& e : m.second.mapEntradas) enEntradas += e.second.MapaServicios.size();
        }
        for (const auto& o : r.Mapa_Servicios_Final) flujosDescartados += o.second.MapRec_TSIDs.size();
        size_t lineasFlujo = 0, nombresModulos = 0, nombresDescartados = 0, macs = 0;
        bool enDescartados = false;
        for (const auto& l : log.en(LOG_NOTICE)) {
            if (l == "@ DISCARDED SERVICES:") enDescartados = true;
            if (l.rfind("@ ---- ONID ", 0) == 0) ++lineasFlujo;
            if (l.rfind("@ MAC: ", 0) == 0) ++macs;
            if (l.rfind("@ --------- Name : ", 0) == 0) ++(enDescartados ? nombresDescartados : nombresModulos);
        }
        EXPECT_EQ(macs, r.Mapa_ModulosCabecera_Final.size());
        EXPECT_EQ(lineasFlujo, entradas + flujosDescartados);
        EXPECT_EQ(nombresModulos, enEntradas);
        EXPECT_EQ(nombresDescartados, descartados);
    }
}

}  // namespace
}  // namespace vornal
