// The health report end to end: an alarm raised with "modulesim ctl" on a
// module whose slave agent runs over the simulated module reaches "alarms" of
// the next report the push-agent stand-in records.
#include <chrono>

#include <gtest/gtest.h>

#include <constants/platform.h>

#include "cabecera_tipos.h"
#include "pushagent_process.h"
#include "running_agent.h"
#include "support.h"

namespace {

using nlohmann::json;

TEST(InformeConAgente, AlarmaDelModuloEnElSiguienteHealth) {
    esclavo_test::RunningAgent agente;
    ASSERT_TRUE(esclavo_test::portOpen(8087));
    ctltest::BasesGlobales bases;
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    vornal::setReloj({}, [](std::chrono::milliseconds) {});
    pushagent_test::PushAgentProcess push(bases.raiz().path() + "/push");
    ASSERT_TRUE(push.running());

    vornal::tCabeceraDefault cabecera;
    cabecera.basePHS = push.base();
    const std::string mac = "00:11:22:33:44:55";
    auto modulo = std::make_shared<vornal::tXTQ230>(1, mac, "127.0.0.1", "lo");
    modulo->fwVersion = "2.4.10";
    modulo->actualizarComunicacion("2.4.10");
    ASSERT_EQ(1, modulo->estadoComunicacion);
    cabecera.modulos[mac] = modulo;
    cabecera.moduloControlador = modulo.get();
    cabecera.moduloControladorCompartido = modulo;
    bases.raiz().write(vornal::MARK_SERVER_CONNECTION_OK, "");
    auto pasada = [&] {
        cabecera.tarea = 6;
        cabecera.ejecutarTarea();
    };
    auto cuerpos = [&](size_t n) {
        std::vector<json> r;
        vornal::test::waitFor([&] {
            r.clear();
            for (const json& p : push.received())
                if (p["path"] == "/api/push/xtq-001122334455/v1/overview")
                    r.push_back(json::parse(p["body"].get<std::string>()));
            return r.size() >= n;
        });
        return r;
    };

    // The module's status step (its inputs are not loaded here, which that
    // step reports; the alarms are taken all the same).
    modulo->sincronizacion.actualizaAlarmasyEstado();
    EXPECT_TRUE(modulo->alarmas.empty());
    pasada();
    pasada();
    auto informes = cuerpos(1);
    ASSERT_EQ(1u, informes.size());
    EXPECT_EQ(json::array(), informes[0]["alarms"]);

    // The simulator's root, not the controller's scratch root made after it.
    ASSERT_EQ(0, vornal::test::runCommand("HEADEND_ROOT=" + vornal::test::shellQuote(agente.module.root().path()) +
                                          " " + vornal::test::shellQuote(esclavo_test::simulatorProgram()) +
                                          " ctl alarmid set module 1 14 >/dev/null"));
    modulo->sincronizacion.actualizaAlarmasyEstado();
    EXPECT_TRUE(modulo->alarmsChanged);
    pasada();
    informes = cuerpos(2);
    ASSERT_EQ(2u, informes.size());
    EXPECT_EQ(json::array({"modules"}), informes[1]["alarms"]);
    EXPECT_EQ("2.4.10", informes[1]["firmwareVersion"]);
    pasada();
    EXPECT_EQ(0, cabecera.estadoPeticion);
    vornal::setReloj({}, {});
}

}  // namespace
