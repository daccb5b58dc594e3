// Tests of the best-of-four driver: refusal, pauses, the "@" report, clone placement, balance and swap.
#include <gtest/gtest.h>

#include "plan_support.h"

namespace vornal {
namespace {

using plantest::Srv;
using plantest::servicio;

// Main_Recalculo needs a module flagged as controller. With no module, or only a non-controller
// one, it returns 0, logs one error and no notices, and leaves the final module map and service
// tree as it found them.
TEST(Driver, WithoutControllerNothingRuns) {
    for (bool conModulo : {false, true}) {
        tRecalculo r;
        // An empty pause keeps the test from sleeping.
        r.setPausa(nullptr);
        if (conModulo) r.addModulo("M1", 3, 1, 1, 256, false);
        r.addRec_Servicio(servicio({.id = 1}));
        // A module already in the final map shows that the refused run does not clear it.
        r.Mapa_ModulosCabecera_Final.emplace("previo", tRec_Modulo("previo"));
        plantest::Captura log;
        EXPECT_EQ(r.Main_Recalculo(), 0);
        EXPECT_EQ(log.en(LOG_ERR), std::vector<std::string>{"ERROR, impossible to get the controller MAC or MODEL"});
        EXPECT_TRUE(log.en(LOG_NOTICE).empty());
        ASSERT_EQ(r.Mapa_ModulosCabecera_Final.size(), 1u);
        EXPECT_EQ(r.Mapa_ModulosCabecera_Final.begin()->first, "previo");
        EXPECT_TRUE(r.Mapa_Servicios_Final.empty());
    }
    // A bare object has no controller, so its MAC is empty and its model is 0.
    EXPECT_EQ(tRecalculo().GetMACControlador(), "");
    EXPECT_EQ(tRecalculo().GetModeloControlador(), 0);
}

// Option 1 places everything: no other option runs, and the report and the
// pauses are the whole sequence.
TEST(Driver, FirstOptionPlacingEverything) {
    tRecalculo r;
    plantest::Pausas pausas;
    // Pauses are routed to Pausas, whose recorded seconds are compared below.
    r.setPausa(pausas.funcion());
    r.addModulo("M1", 3, 2, 1, 256, true);
    r.configurarSalida("M1", 1, 31670);
    r.addRec_Servicio(servicio({.onid = 1, .tsid = 2, .id = 1, .nombre = "Uno"}));
    r.addRec_Servicio(servicio({.onid = 1, .tsid = 2, .id = 2, .nombre = "Dos", .nombreSalida = "Dos HD"}));
    r.addRec_Servicio(servicio({.onid = 1, .tsid = 2, .id = 3, .nombre = "Tres"}));
    plantest::Captura log;
    ASSERT_EQ(r.Main_Recalculo(), 1);

    // The exact sequence of pause lengths for a run that ends after the first option.
    EXPECT_EQ(pausas.segundos, (std::vector<unsigned>{1, 1, 1, 5, 1, 1, 2, 2, 2}));
    EXPECT_EQ(log.cuenta("BEGIN OPTION"), 1u);
    EXPECT_TRUE(log.hay("END OPTION  <----------------------------------------------------->"));
    EXPECT_TRUE(log.hay("OPCION UTILIZADA: 1"));
    // After a successful run, both Mapa_Servicios_Final and Mapa_ModulosCabecera_Proceso are
    // expected to be empty.
    EXPECT_TRUE(r.Mapa_Servicios_Final.empty());
    EXPECT_TRUE(r.Mapa_ModulosCabecera_Proceso.empty());
    // A service given nombreSalida is shown with " --> " and that name. A block for ONID 0 | TSID
    // 0 with no services is expected as well.
    const std::vector<std::string> esperado = {
        "**************** START Service Recalculation *******************",
        "HEADEND::: **************** START Service Recalculation *******************",
        "HEADEND::: **************** Recalculation: List of 3 services *******************",
        "**************** END Service Recalculation *******************",
        "HEADEND::: **************** Recalculation: 3 services correctly configured *******************",
        "HEADEND::: **************** Recalculation: 0 services discarted *******************",
        "HEADEND::: **************** END Service Recalculation *******************",
        "--------------------- RESULTS ------------------------------",
        "@ SAT MODULES:",
        "@ -----------------------------------------",
        "@ MAC: M1 ",
        "@ ----- TRANSPONDERS",
        "@ -----------------------------------------",
        "@ ---- ONID 1 | TSID 2 ",
        "@ ----------------------------------",
        "@ --------- Name : Uno",
        "@ --------- Name : Dos --> Dos HD",
        "@ --------- Name : Tres",
        "@ ---- ONID 0 | TSID 0 ",
        "@ ----------------------------------",
        "@",
        "@",
        "@ DISCARDED SERVICES:",
        "------------------- END RESULTS ----------------------------",
    };
    EXPECT_EQ(log.en(LOG_NOTICE), esperado);
    // Nothing may be logged at any level other than NOTICE and DEBUG.
    for (const auto& l : log.lineas) EXPECT_TRUE(l.first == LOG_NOTICE || l.first == LOG_DEBUG) << l.second;
}

// Clones join their parent's input and output.  The parent is found by its
// SID (the SID both filing paths record), also when its OSID differs, and a
// service whose OSID happens to equal that SID does not take the clone.
TEST(Driver, ClonesBesideTheirParent) {
    tRecalculo r;
    r.setPausa(nullptr);
    r.addModulo("M1", 3, 2, 2, 256, true);
    r.configurarSalida("M1", 1, 10000);
    r.configurarSalida("M1", 2, 10000);
    // otro's OSID of 70 equals padre's SID, so a clone with Parent_SID 70 must go to padre and not
    // to otro.
    auto otro = servicio({.onid = 1, .tsid = 1, .id = 1, .peak = 6000, .sid = 71, .osid = 70});
    auto padre = servicio({.onid = 1, .tsid = 1, .id = 2, .peak = 6000, .sid = 70, .osid = 700});
    // At 20000, grande exceeds either output's 10000, so it is the service left out.
    auto grande = servicio({.onid = 1, .tsid = 1, .id = 3, .peak = 20000, .sid = 72, .nombre = "Grande"});
    for (const auto& s : {otro, padre, grande}) ASSERT_EQ(r.addRec_Servicio(s), 1);
    auto clon = plantest::clon(1, 1, 2, 80, 70);              // by its parent's SID, under its key
    auto clonPorClave = servicio({.onid = 1, .tsid = 1, .id = 2, .sid = 81});  // found by key
    // huerfano's parent grande is never placed, so this clone stays in ServiciosClonados.
    auto huerfano = plantest::clon(1, 1, 3, 82, 72);          // parent left out
    auto transcodificado = plantest::clon(1, 1, 2, 83, 70, 1);  // no clone transcoder
    for (const auto& s : {clon, clonPorClave, huerfano, transcodificado}) ASSERT_EQ(r.addRec_Servicio(s), 1);
    // ServiciosClonados is copied before the run because the run takes placed clones out of it.
    const tListaServicios clones = r.ServiciosClonados;
    plantest::Captura log;
    ASSERT_EQ(r.Main_Recalculo(), 1);

    const tRec_Modulo& m = r.Mapa_ModulosCabecera_Final.at("M1");
    const tRec_Entrada& e = m.mapEntradas.at(1);
    // Both placed clones sit on input 1 beside their parent.
    EXPECT_EQ(plantest::cuantas(e.MapaServicios, clon), 1u);
    EXPECT_EQ(plantest::cuantas(e.MapaServicios, clonPorClave), 1u);
    // On each output, a clone is present exactly when the parent is.
    for (const auto& o : m.mapSalidas) {
        const bool conPadre = plantest::cuantas(o.second.MapaServicios, padre) == 1;
        EXPECT_EQ(plantest::cuantas(o.second.MapaServicios, clon), conPadre ? 1u : 0u);
        EXPECT_EQ(plantest::cuantas(o.second.MapaServicios, clonPorClave), conPadre ? 1u : 0u);
    }
    EXPECT_EQ(r.ServiciosClonados, (tListaServicios{huerfano, transcodificado}));
    // 6000 + 6000 comes from otro and padre; grande is out and the clones add none.
    EXPECT_EQ(m.mapSalidas.at(1).BitRateActual + m.mapSalidas.at(2).BitRateActual, 12000u);
    // plantest::comprobar returns one message per mismatch, and each message becomes a test
    // failure.
    const auto fallos = plantest::comprobar(r.Mapa_ModulosCabecera_Final, r.Mapa_Servicios_Final, {otro, padre, grande},
                                            std::vector<tServicioPtr>(clones.begin(), clones.end()), r.ServiciosClonados);
    for (const auto& f : fallos) ADD_FAILURE() << f;

    // The service left out is listed under the discarded services.
    const auto notice = log.en(LOG_NOTICE);
    auto descartados = std::find(notice.begin(), notice.end(), "@ DISCARDED SERVICES:");
    ASSERT_NE(descartados, notice.end());
    EXPECT_EQ(std::vector<std::string>(descartados + 1, descartados + 4),
              (std::vector<std::string>{"@ ---- ONID 1 | TSID 1 ", "@ ----------------------------------",
                                        "@ --------- Name : Grande"}));
    EXPECT_TRUE(log.hay("HEADEND::: **************** Recalculation: 1 services discarted"));

    // With a clone transcoder the transcoded clone is placed too, on a second run.
    r.Mapa_ModulosCabecera_Original.at("M1").Clon_MAX_Transcoding = 1;
    // With the original module's clone transcoder limit raised, a second run places the transcoded
    // clone, so the run starts again from the original modules.
    ASSERT_EQ(r.Main_Recalculo(), 1);
    EXPECT_EQ(r.ServiciosClonados, tListaServicios{huerfano});
    EXPECT_EQ(r.Mapa_ModulosCabecera_Final.at("M1").Clon_Transcoding, 1);
}

// configurarModelo refuses model 7, so M1 keeps model 99 and does not raise the resource. The
// model-3 M2 does raise it, while M1 stays the controller.
TEST(Driver, GetRecursoCabecera) {
    tRecalculo r;
    r.addModulo("M1", 7, 1, 1, 256, true);
    EXPECT_EQ(r.GetRecursoCabecera(), 0);
    EXPECT_EQ(r.GetModeloControlador(), 99);
    r.addModulo("M2", 3, 1, 1, 256, false);
    EXPECT_EQ(r.GetRecursoCabecera(), 1);
    EXPECT_EQ(r.GetMACControlador(), "M1");
}

// Load_Balance runs on a detached module map. Output 1 holds five services of 10, output 2 is
// empty with a limit of 100, and output 3 has limit 0 with four services.
TEST(Driver, LoadBalance) {
    tRecalculo r;
    tMapaModulos modulos;
    tRec_Modulo m("M1");
    m.configurarModelo(3, 1, 3, 10);
    m.mapSalidas.at(2).BitRateMax = 100;
    m.mapSalidas.at(3).BitRateMax = 0;  // not balanced with
    for (int i = 1; i <= 5; ++i) m.mapSalidas.at(1).addServicioALaSalida(servicio({.id = i, .peak = 10}));
    for (int i = 6; i <= 9; ++i) m.mapSalidas.at(3).addServicioALaSalida(servicio({.id = i, .peak = 10}));
    modulos.emplace("M1", m);
    EXPECT_EQ(r.Load_Balance(modulos), 1);
    const tRec_Modulo& b = modulos.at("M1");
    // The two lowest keys move to output 2, and its bitrate follows them: 2 x 10 = 20.
    EXPECT_EQ(plantest::claves(b.mapSalidas.at(1).MapaServicios), (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(plantest::claves(b.mapSalidas.at(2).MapaServicios), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(b.mapSalidas.at(2).BitRateActual, 20u);
    // Output 3, with limit 0, keeps all four services.
    EXPECT_EQ(b.mapSalidas.at(3).MapaServicios.size(), 4u);
}

TEST(Driver, SwapModulos) {
    auto modulo = [](const std::string& mac, uint32_t bitrate2, uint16_t pids) {
        tRec_Modulo m(mac);
        m.configurarModelo(3, 2, 2, pids);
        m.mapSalidas.at(1).BitRateMax = 1000;
        m.mapSalidas.at(2).BitRateMax = bitrate2;
        return m;
    };
    tRecalculo r;
    // Different PIDsModuloMax: refused, nothing changes.
    tRec_Modulo a = modulo("A", 2000, 10), b = modulo("B", 2000, 20);
    a.mapEntradas.at(1).confEntrada(5, 6);
    EXPECT_EQ(r.swapModulos(a, b), -100);
    EXPECT_EQ(a.mapEntradas.at(1).TSID, 5);

    // Outputs matched by maximum bitrate.
    tRec_Modulo c = modulo("C", 1000, 10), d = modulo("D", 1000, 10);
    auto s = servicio({.onid = 6, .tsid = 5, .id = 1, .peak = 300, .pids = 1});
    // C holds one service on input 1 and output 2. After the swap, D holds that service, the
    // input's TSID, the output's bitrate of 300 and PIDsModulo 1.
    c.addService(s, 1, 2);
    c.mapEntradas.at(1).confEntrada(5, 6);
    c.mapSalidas.at(2).NumServicios = 1;
    EXPECT_EQ(r.swapModulos(c, d), 1);
    EXPECT_EQ(d.mapEntradas.at(1).TSID, 5);
    EXPECT_EQ(plantest::claves(d.mapEntradas.at(1).MapaServicios), std::vector<int32_t>{1});
    EXPECT_EQ(plantest::claves(d.mapSalidas.at(2).MapaServicios), std::vector<int32_t>{1});
    EXPECT_EQ(d.mapSalidas.at(2).BitRateActual, 300u);
    EXPECT_EQ(d.PIDsModulo, 1);
    EXPECT_TRUE(c.mapEntradas.at(1).MapaServicios.empty());
    EXPECT_EQ(c.mapSalidas.at(2).BitRateActual, 0u);
    // MAC and output limits stay with each module; only the contents move.
    EXPECT_EQ(c.MAC, "C");
    EXPECT_EQ(d.mapSalidas.at(2).BitRateMax, 1000u);

    // An output without a counterpart: refused before anything moves.
    tRec_Modulo e = modulo("E", 2000, 10), f = modulo("F", 3000, 10);
    e.addService(servicio({.id = 2, .peak = 100}), 1, 1);
    e.mapEntradas.at(1).confEntrada(5, 6);
    plantest::Captura log;
    EXPECT_EQ(r.swapModulos(e, f), -100);
    EXPECT_TRUE(log.hay("SWAP: ERROR_MODULOS_NO_COMPATIBLES"));
    EXPECT_EQ(e.mapEntradas.at(1).MapaServicios.size(), 1u);
    EXPECT_EQ(e.mapEntradas.at(1).TSID, 5);
    EXPECT_TRUE(f.mapEntradas.at(1).MapaServicios.empty());
    EXPECT_EQ(e.mapSalidas.at(1).BitRateActual, 100u);
}

}  // namespace
}  // namespace vornal
