// Tests of the unify and optimise states: merges, exchanges between modules and swaps that make room.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "plan_support.h"

namespace vornal {
namespace {

using plantest::Srv;
using plantest::servicio;
using plantest::moduloTrabajo;
using plantest::colocar;
using plantest::claves;

// Inputs, outputs and counters of the working modules, as text.
std::string estado(const tMapaModulos& modulos) {
    // Comparing two of these strings shows whether a run moved any service, retuned any input or
    // changed a bitrate, service or PID counter; services appear by key only.
    std::ostringstream t;
    for (const auto& m : modulos) {
        t << m.first << " pids " << m.second.PIDsModulo << ";";
        for (const auto& e : m.second.mapEntradas) {
            t << " in" << e.first << "(" << e.second.ONID << "," << e.second.TSID << "):";
            for (const auto& s : e.second.MapaServicios) t << s.first << ",";
        }
        for (const auto& o : m.second.mapSalidas) {
            t << " out" << o.first << "[" << o.second.BitRateActual << "/" << o.second.NumServicios << "]:";
            for (const auto& s : o.second.MapaServicios) t << s.first << ",";
        }
        t << "\n";
    }
    return t.str();
}

// Every filed service where it should be (see plantest::comprobar).
void sano(const tRecalculo& r, const std::vector<tServicioPtr>& servicios) {
    // Each message returned by plantest::comprobar becomes a non-fatal failure, so one call
    // reports every misplaced service and the case keeps running; the last two arguments are
    // passed empty.
    for (const auto& f : plantest::comprobar(r.Mapa_ModulosCabecera_Proceso, r.Mapa_Servicios_Procesado, servicios, {}, {}))
        ADD_FAILURE() << f;
}

// A named check; the name goes into SCOPED_TRACE so a failure shows which lambda it came from.
struct Caso {
    const char* nombre;
    std::function<void()> prueba;
};

// Each lambda builds its own tRecalculo, so the cases share no state; an ASSERT inside one returns
// only from that lambda, and the loop goes on to the next case.
TEST(UnifyAndOptimise, EdgeCases) {
    const std::vector<Caso> casos = {
        {"one module with inputs 1 and 3 on one stream: input 1 takes both, input 3 unconfigured, then state 4",
         [] {
             tRecalculo r;
             r.setPausa(nullptr);
             // Module A has three inputs and two outputs of 20000 each; both services below are on
             // stream (1, 1), one on input 1 and one on input 3.
             tRec_Modulo& a = moduloTrabajo(r, "A", 3, 2, 20000);
             auto s1 = servicio({.onid = 1, .tsid = 1, .id = 1});
             auto s2 = servicio({.onid = 1, .tsid = 1, .id = 2});
             ASSERT_TRUE(colocar(r, a, 1, s1));
             ASSERT_TRUE(colocar(r, a, 3, s2));
             plantest::Captura log;
             // The run has to merge the two inputs on one stream before it reaches the
             // uncomplete-modules state that the log lines below record.
             r.RecalculationAlgorithm(1, 1);
             const tRec_Modulo& m = r.Mapa_ModulosCabecera_Proceso.at("A");
             EXPECT_EQ(claves(m.mapEntradas.at(1).MapaServicios), (std::vector<int32_t>{1, 2}));
             EXPECT_EQ(m.mapEntradas.at(3).ONID, 0);
             EXPECT_TRUE(m.mapEntradas.at(3).MapaServicios.empty());
             EXPECT_TRUE(log.hay("status_algorithm = STATUS_UNCOMPLETE_MODULES    ----  2"));
             EXPECT_TRUE(log.hay(" RecalculationAlgorithm ---> STATUS_UNCOMPLETE_MODULES"));
             sano(r, {s1, s2});
         }},
        {"two modules on stream X: M gathers the X services, Maux takes every other service of both",
         [] {
             tRecalculo r;
             plantest::Pausas pausas;
             // Pausas records the seconds of each pause the run asks for; this run must ask for
             // exactly 1, then 2, then 2.
             r.setPausa(pausas.funcion());
             tRec_Modulo& a = moduloTrabajo(r, "A", 2, 2, 20000);
             tRec_Modulo& b = moduloTrabajo(r, "B", 2, 2, 20000);
             // Stream X is (1, 1). It is carried by A's input 1 (x1, x2) and B's input 1 (x3),
             // while a1 on (1, 2) and b1 on (1, 3) are the other services. Peaks of 3000 leave
             // room: A's three X services total 9000 against two outputs of 20000.
             auto x1 = servicio({.onid = 1, .tsid = 1, .id = 1, .peak = 3000, .pids = 1});
             auto x2 = servicio({.onid = 1, .tsid = 1, .id = 2, .peak = 3000});
             auto a1 = servicio({.onid = 1, .tsid = 2, .id = 3, .peak = 3000, .pids = 2});
             auto x3 = servicio({.onid = 1, .tsid = 1, .id = 4, .peak = 3000});
             auto b1 = servicio({.onid = 1, .tsid = 3, .id = 5, .peak = 3000});
             ASSERT_TRUE(colocar(r, a, 1, x1) && colocar(r, a, 1, x2) && colocar(r, a, 2, a1));
             ASSERT_TRUE(colocar(r, b, 1, x3) && colocar(r, b, 2, b1));
             r.RecalculationAlgorithm(1, 1);
             const tRec_Modulo& m = r.Mapa_ModulosCabecera_Proceso.at("A");
             const tRec_Modulo& aux = r.Mapa_ModulosCabecera_Proceso.at("B");
             // A, the main module, ends with all three X keys on input 1, and its freed input 2 is
             // reset. B, the auxiliary module, takes a1's stream on input 1 where x3 was and keeps
             // b1 on input 2.
             EXPECT_EQ(claves(m.mapEntradas.at(1).MapaServicios), (std::vector<int32_t>{1, 2, 4}));
             EXPECT_EQ(m.mapEntradas.at(2).ONID, 0);
             EXPECT_TRUE(m.mapEntradas.at(2).MapaServicios.empty());
             EXPECT_EQ(aux.mapEntradas.at(1).TSID, 2);
             EXPECT_EQ(claves(aux.mapEntradas.at(1).MapaServicios), std::vector<int32_t>{3});
             EXPECT_EQ(claves(aux.mapEntradas.at(2).MapaServicios), std::vector<int32_t>{5});
             // PID counts follow the services: x1's one PID stays in A, and a1's two PIDs move
             // with it to B, which had none before.
             EXPECT_EQ(m.PIDsModulo, 1);
             EXPECT_EQ(aux.PIDsModulo, 2);
             sano(r, {x1, x2, a1, x3, b1});
             EXPECT_EQ(pausas.segundos, (std::vector<unsigned>{1, 2, 2}));
         }},
        {"Maux's first configured input on another stream ends the evaluation, though a later one is on X",
         [] {
             // The order of Maux's inputs decides: on X first the exchange is made.
             for (bool xPrimero : {false, true}) {
                 tRecalculo r;
                 r.setPausa(nullptr);
                 tRec_Modulo& a = moduloTrabajo(r, "A", 2, 2, 20000);
                 tRec_Modulo& b = moduloTrabajo(r, "B", 2, 2, 20000, 1);
                 auto x1 = servicio({.onid = 1, .tsid = 1, .id = 1, .pids = 1});
                 auto a1 = servicio({.onid = 1, .tsid = 2, .id = 2});
                 auto y1 = servicio({.onid = 1, .tsid = 3, .id = 3});
                 auto x3 = servicio({.onid = 1, .tsid = 1, .id = 4, .pids = 1});
                 ASSERT_TRUE(colocar(r, a, 1, x1) && colocar(r, a, 2, a1));
                 // With xPrimero false, y1 (stream (1, 3)) is on B's input 1 and x3 (stream X) is
                 // on input 2; with true, the two inputs are swapped.
                 ASSERT_TRUE(colocar(r, b, xPrimero ? 2 : 1, y1) && colocar(r, b, xPrimero ? 1 : 2, x3));
                 const std::string antes = estado(r.Mapa_ModulosCabecera_Proceso);
                 r.RecalculationAlgorithm(1, 1);
                 // The modules are unchanged exactly when B's first configured input is not on X.
                 EXPECT_EQ(estado(r.Mapa_ModulosCabecera_Proceso) == antes, !xPrimero) << xPrimero;
                 sano(r, {x1, a1, y1, x3});
             }
         }},
        {"X services that do not fit M's emptied outputs first-fit by decreasing peak change nothing",
         [] {
             tRecalculo r;
             r.setPausa(nullptr);
             // Each module has one input and two outputs of 10000, and all three services are on X
             // with peaks of 6000.
             tRec_Modulo& a = moduloTrabajo(r, "A", 1, 2, 10000);
             tRec_Modulo& b = moduloTrabajo(r, "B", 1, 2, 10000);
             auto x1 = servicio({.onid = 1, .tsid = 1, .id = 1, .peak = 6000});
             auto x2 = servicio({.onid = 1, .tsid = 1, .id = 2, .peak = 6000});
             auto x3 = servicio({.onid = 1, .tsid = 1, .id = 3, .peak = 6000});
             ASSERT_TRUE(colocar(r, a, 1, x1) && colocar(r, a, 1, x2) && colocar(r, b, 1, x3));
             const std::string antes = estado(r.Mapa_ModulosCabecera_Proceso);
             plantest::Captura log;
             // Gathering X in A means fitting 6000, 6000 and 6000 first-fit into two outputs of
             // 10000. The first goes to output 1; the second would make output 1 12000, so it goes
             // to output 2; the third fits neither. The total, 18000, is under 20000, so only the
             // per-output fit refuses the change.
             r.RecalculationAlgorithm(1, 1);
             EXPECT_EQ(estado(r.Mapa_ModulosCabecera_Proceso), antes);
             EXPECT_TRUE(log.hay(" = 1"));  // the bitrate check passed
             EXPECT_TRUE(log.hay("Se ve claramente que este cambio no es compatible, salimos...."));
         }},
        {"optimise passes over a stream no module receives; four turns end the pass with services left",
         [] {
             tRecalculo r;
             r.setPausa(nullptr);
             // There is a single input and output of 10000, and t1 at 9000 tunes the input to (1,
             // 1).
             tRec_Modulo& a = moduloTrabajo(r, "A", 1, 1, 10000);
             auto t1 = servicio({.onid = 1, .tsid = 1, .id = 1, .peak = 9000});
             ASSERT_TRUE(colocar(r, a, 1, t1));
             // No module input is on network 9, so this service has nowhere to go.
             plantest::anadirRed(r.Mapa_Servicios_Procesado, servicio({.onid = 9, .tsid = 9, .id = 2}));
             // Every input of the main module on the service's stream: X stays (0, 0).
             plantest::anadirRed(r.Mapa_Servicios_Procesado, servicio({.onid = 1, .tsid = 1, .id = 3, .peak = 2000}));
             plantest::Captura log;
             r.RecalculationAlgorithm(1, 1);
             // Neither pool service is placed: id 2's stream is on no input, and id 3 would raise
             // A's only output from 9000 to 11000, above 10000.
             EXPECT_EQ(r.num_servicios_procesado(), 2);
             EXPECT_EQ(log.cuenta(" RecalculationAlgorithm ---> STATUS_OPTIMIZE"), 4u);
             EXPECT_TRUE(log.hay(" Hemos hecho 4 vueltas del Optimize"));
             EXPECT_FALSE(log.hay(" Modulos NO vacios y compatibles"));
         }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        c.prueba();
    }
}

// Main module A receives T and X, auxiliary B receives Y then X (so no
// exchange); an unplaced service of T fits A once x1 (5000) and x2 swap.
struct Intercambio {
    tRecalculo r;
    tServicioPtr t1, x1, y1, x2, sout;
    // claveX2 is x2's key (6 differs from x1's 5, while 5 equals it), and transcodingX1 marks x1
    // as transcoded (1) or not (0).
    Intercambio(int32_t claveX2, uint16_t transcodingX1) {
        r.setPausa(nullptr);
        tRec_Modulo& a = moduloTrabajo(r, "A", 2, 1, 10000);
        tRec_Modulo& b = moduloTrabajo(r, "B", 2, 1, 10000);
        // Only A gets a transcoder slot, so a transcoded x1 can sit in A, while B, left at 0,
        // refuses it.
        a.SD_MAX_Transcoding = 1;
        // A carries t1 (2000) and x1 (5000), 7000 of its 10000, so sout at 4000 would make 11000
        // and cannot be placed. After x1 and x2 swap, A holds 2000 + 1000 + 4000 = 7000 and B
        // holds 1000 + 5000 = 6000, both under 10000.
        t1 = servicio({.onid = 1, .tsid = 1, .id = 1, .peak = 2000});
        x1 = servicio({.onid = 1, .tsid = 2, .id = 5, .peak = 5000, .transcoding = transcodingX1});
        y1 = servicio({.onid = 1, .tsid = 3, .id = 7, .peak = 1000});
        x2 = servicio({.onid = 1, .tsid = 2, .id = claveX2, .peak = 1000, .sid = 66});
        sout = servicio({.onid = 1, .tsid = 1, .id = 9, .peak = 4000});
        EXPECT_TRUE(colocar(r, a, 1, t1) && colocar(r, a, 2, x1));
        EXPECT_TRUE(colocar(r, b, 1, y1) && colocar(r, b, 2, x2));
        plantest::anadirRed(r.Mapa_Servicios_Procesado, sout);
    }
};

TEST(UnifyAndOptimise, SwapMakesRoomForAnUnplacedService) {
    Intercambio f(6, 0);
    plantest::Captura log;
    f.r.RecalculationAlgorithm(1, 1);
    const tRec_Modulo& a = f.r.Mapa_ModulosCabecera_Proceso.at("A");
    const tRec_Modulo& b = f.r.Mapa_ModulosCabecera_Proceso.at("B");
    // The pool empties because sout now fits on A's input 1 beside t1. x2 (key 6) has moved to A's
    // input 2, and x1 (key 5) to B's input 2.
    EXPECT_TRUE(f.r.Mapa_Servicios_Procesado.empty());
    EXPECT_EQ(claves(a.mapEntradas.at(1).MapaServicios), (std::vector<int32_t>{1, 9}));
    EXPECT_EQ(claves(a.mapEntradas.at(2).MapaServicios), std::vector<int32_t>{6});
    EXPECT_EQ(claves(b.mapEntradas.at(2).MapaServicios), std::vector<int32_t>{5});
    // Placing sout empties network 1's only stream left in the pool, so Clear_ONID_TSID reports 2:
    // stream and network removed.
    EXPECT_TRUE(log.hay("clear = 2"));
    sano(f.r, {f.t1, f.x1, f.y1, f.x2, f.sout});
}

TEST(UnifyAndOptimise, ServicesOfEqualKeysAreNeverSwapped) {
    Intercambio f(5, 0);
    plantest::Captura log;
    f.r.RecalculationAlgorithm(1, 1);
    // With x1 and x2 both under key 5 the swap is not made, so sout is still the one service left
    // in the pool.
    EXPECT_EQ(f.r.num_servicios_procesado(), 1);
    EXPECT_FALSE(log.hay(" Son diferentes, seguimos"));
    sano(f.r, {f.t1, f.x1, f.y1, f.x2, f.sout});
}

// x1 is transcoded and B has no transcoder: placing it in B fails after both
// services left their modules.  The swap is undone whole: x1 and x2 stay
// where they were and only the unplaced service is left in the pool.
TEST(UnifyAndOptimise, FailedSwapIsUndone) {
    Intercambio f(6, 1);
    // The snapshot is taken while x1 is in A and counted in A's SD_Transcoding.
    const std::string antes = estado(f.r.Mapa_ModulosCabecera_Proceso);
    plantest::Captura log;
    f.r.RecalculationAlgorithm(1, 1);
    EXPECT_TRUE(log.hay("No se ha podido añadir el servicio principal al módulo auxiliar 5"));
    EXPECT_EQ(estado(f.r.Mapa_ModulosCabecera_Proceso), antes);
    // Once x1 is back in A, it is counted again in A's transcoder use.
    EXPECT_EQ(f.r.Mapa_ModulosCabecera_Proceso.at("A").SD_Transcoding, 1);
    ASSERT_EQ(f.r.num_servicios_procesado(), 1);
    // The only entry left in the pool, network 1 and stream 1, holds sout.
    EXPECT_EQ(f.r.Mapa_Servicios_Procesado.at(1).MapRec_TSIDs.at(1).MapRec_Services.begin()->second, f.sout);
    sano(f.r, {f.t1, f.x1, f.y1, f.x2, f.sout});
}

// M's inputs other than E move to inputs of Maux: first the one freed from X,
// then an unconfigured one; without a place for each the exchange is refused.
TEST(UnifyAndOptimise, ExchangeMovesEveryOtherInputOfM) {
    // With three inputs, B has one unconfigured input left for c1; with two inputs it has none,
    // and the exchange is refused.
    for (uint16_t entradasB : {3, 2}) {
        SCOPED_TRACE("Maux inputs " + std::to_string(entradasB));
        tRecalculo r;
        r.setPausa(nullptr);
        tRec_Modulo& a = moduloTrabajo(r, "A", 3, 2, 20000);
        // B's one output of 5000 will hold a1, c1 and b1 at 1000 each after the exchange, 3000 in
        // all.
        tRec_Modulo& b = moduloTrabajo(r, "B", entradasB, 1, 5000);
        auto x1 = servicio({.onid = 1, .tsid = 1, .id = 1, .peak = 3000});
        auto a1 = servicio({.onid = 1, .tsid = 2, .id = 2, .peak = 1000});
        auto c1 = servicio({.onid = 1, .tsid = 4, .id = 3, .peak = 1000});
        auto x3 = servicio({.onid = 1, .tsid = 1, .id = 4, .peak = 3000});
        auto b1 = servicio({.onid = 1, .tsid = 3, .id = 5, .peak = 1000});
        ASSERT_TRUE(colocar(r, a, 1, x1) && colocar(r, a, 2, a1) && colocar(r, a, 3, c1));
        ASSERT_TRUE(colocar(r, b, 1, x3) && colocar(r, b, 2, b1));
        const std::string antes = estado(r.Mapa_ModulosCabecera_Proceso);
        r.RecalculationAlgorithm(1, 1);
        const tRec_Modulo& m = r.Mapa_ModulosCabecera_Proceso.at("A");
        const tRec_Modulo& aux = r.Mapa_ModulosCabecera_Proceso.at("B");
        if (entradasB == 3) {
            // A keeps input 1 for X with x1 and x3. B's input 1, freed from X, takes a1's stream
            // (1, 2); input 2 keeps b1's (1, 3); and the unconfigured input 3 takes c1's (1, 4).
            EXPECT_EQ(claves(m.mapEntradas.at(1).MapaServicios), (std::vector<int32_t>{1, 4}));
            EXPECT_EQ(m.mapEntradas.at(2).ONID, 0);
            EXPECT_EQ(m.mapEntradas.at(3).ONID, 0);
            EXPECT_EQ(aux.mapEntradas.at(1).TSID, 2);
            EXPECT_EQ(aux.mapEntradas.at(2).TSID, 3);
            EXPECT_EQ(aux.mapEntradas.at(3).TSID, 4);
            EXPECT_EQ(claves(aux.mapEntradas.at(3).MapaServicios), std::vector<int32_t>{3});
            EXPECT_EQ(claves(aux.mapSalidas.at(1).MapaServicios), (std::vector<int32_t>{2, 3, 5}));
        } else {
            EXPECT_EQ(estado(r.Mapa_ModulosCabecera_Proceso), antes);
        }
        sano(r, {x1, a1, c1, x3, b1});
    }
}

}  // namespace
}  // namespace vornal
