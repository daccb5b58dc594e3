// The synchronisation pass of a module proxy on a link that records what it
// is asked and answers what each scenario scripts: communication, change
// detection, the two modes, the order of the steps and reloads, the abort of
// each kind of step, and the four indications.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headend/cabecera.h"
#include "registry/modulo.h"
#include "support.h"
#include "sync/sync_enlace.h"

namespace {

const std::string MAC = "00:11:22:33:44:55";

// Answers 1 to the version read, change detection and status intake, 2 to
// every step, unless told otherwise, and records every call.  A reload is
// recorded only when its pending flag is set, and clears it as the module's
// own does (an input reload asks for the services' too).
class EnlaceGrabador : public vornal::EnlaceSincronizacion {
public:
    // Keeps the module so that the reload overrides can clear its pending flags; the map is keyed
    // by the exact recorded name, argument included, and gives that call's answer.
    EnlaceGrabador(vornal::tModulo& m, std::map<std::string, int> respuestas) : m_(m), r_(std::move(respuestas)) {}

    // Every call in the order it was made; the test joins this with unir() and compares it with
    // the expected sequence after expandir().
    std::vector<std::string> llamadas;

    // Reads answer 1 by default, where steps answer 2, so a scenario that scripts nothing gets the
    // full pass with no step reporting a change.
    int leerVersiones() override { return paso("leerVersiones", 1); }
    int detectarCambios() override { return paso("detectarCambios", 1); }
    int actualizaSalidasGlobal() override { return paso("actualizaSalidasGlobal"); }
    // The argument is part of the recorded name, so a scenario scripts
    // "actualizaEntradasGlobal(1)" and "actualizaEntradasGlobal(0)" as two separate keys.
    int actualizaEntradasGlobal(bool iptv) override {
        return paso(std::string("actualizaEntradasGlobal(") + (iptv ? "1" : "0") + ")");
    }
    int actualizaNetworkConfigurationGlobal() override { return paso("actualizaNetworkConfigurationGlobal"); }
    int actualizaNetworkConfiguration() override { return paso("actualizaNetworkConfiguration"); }
    int actualizaConfigModuloyConfWeb() override { return paso("actualizaConfigModuloyConfWeb"); }
    int actualizaLNBlist() override { return paso("actualizaLNBlist"); }
    int actualizaEntradas() override { return paso("actualizaEntradas"); }
    int actualizaTSIDONIDEntradasGlobal() override { return paso("actualizaTSIDONIDEntradasGlobal"); }
    int actualizaVersionesSalidasLogicasGlobal() override { return paso("actualizaVersionesSalidasLogicasGlobal"); }
    int actualizaSalidasActivoGlobal() override { return paso("actualizaSalidasActivoGlobal"); }
    int actualizaSalidas() override { return paso("actualizaSalidas"); }
    int actualizaDiSEqC() override { return paso("actualizaDiSEqC"); }
    int actualizaRemapping() override { return paso("actualizaRemapping"); }
    int actualizaRemappingPIDsGlobal() override { return paso("actualizaRemappingPIDsGlobal"); }
    int actualizaRemappingServiciosGlobal() override { return paso("actualizaRemappingServiciosGlobal"); }
    int actualizaDatosRed() override { return paso("actualizaDatosRed"); }
    int actualizaServiciosEntradaYBitratesGlobal() override { return paso("actualizaServiciosEntradaYBitratesGlobal"); }
    int actualizaPMTServiciosSalidaGlobal() override { return paso("actualizaPMTServiciosSalidaGlobal"); }
    int actualizaServiciosSalida() override { return paso("actualizaServiciosSalida"); }
    int actualizaPIDsSalida() override { return paso("actualizaPIDsSalida"); }
    int actualizaScrambling() override { return paso("actualizaScrambling"); }
    int actualizaScramblingKeys() override { return paso("actualizaScramblingKeys"); }
    int actualizaPais() override { return paso("actualizaPais"); }
    int actualizaAudioLanguageList() override { return paso("actualizaAudioLanguageList"); }
    // Status intake also defaults to 1; in the scenarios the pass returns this value when no
    // change was found, as SinCambios shows by scripting 5 and expecting 5.
    int actualizaAlarmasyEstado() override { return paso("actualizaAlarmasyEstado", 1); }
    // Records the state it is given, so NoContesta can check that a failed version read writes
    // state 0 and stops there.
    void actualizarEstadoComunicacion(int estado) override {
        llamadas.push_back("actualizarEstadoComunicacion(" + std::to_string(estado) + ")");
    }
    // A call made while the flag is clear leaves no trace, so the expected lists show only the
    // reloads the pass actually needed. Setting the services flag is why every cargarEntradas in
    // the scenarios is followed later by a cargarServicios.
    void cargarEntradas() override {
        if (!m_.cargarEntradasPendiente) return;
        llamadas.push_back("cargarEntradas");
        m_.cargarEntradasPendiente = false;
        m_.cargarServiciosPendiente = true;
    }
    // The argument is recorded, so mode 1 (which checks, "1") and the change-driven reload ("0")
    // can be told apart.
    void cargarSalidas(bool comprobar) override {
        if (!m_.cargarSalidasPendiente) return;
        llamadas.push_back(std::string("cargarSalidas(") + (comprobar ? "1" : "0") + ")");
        m_.cargarSalidasPendiente = false;
    }
    void cargarServicios() override {
        if (!m_.cargarServiciosPendiente) return;
        llamadas.push_back("cargarServicios");
        m_.cargarServiciosPendiente = false;
    }
    // These two have no pending flag, so each call is recorded.
    void cargarCAMs() override { llamadas.push_back("cargarCAMs"); }
    void checkModuleFPGASOC() override { llamadas.push_back("checkModuleFPGASOC"); }

private:
    // Records first, then answers. A name missing from the map gets porDefecto, so only the calls
    // a scenario wants to differ need entries.
    int paso(const std::string& nombre, int porDefecto = 2) {
        llamadas.push_back(nombre);
        auto it = r_.find(nombre);
        return it != r_.end() ? it->second : porDefecto;
    }
    vornal::tModulo& m_;
    std::map<std::string, int> r_;
};

// Joins with single blanks and no blank at either end; an empty vector gives "", which is what the
// scenarios with no calls expect.
std::string unir(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

// The calls of a pass that finds a change and runs every step (mode 0, all
// steps answering 2), numbered from 0.
const std::vector<std::string> PASADA_COMPLETA = {
    "leerVersiones", "detectarCambios", "actualizaNetworkConfiguration", "actualizaConfigModuloyConfWeb",
    "actualizaLNBlist", "actualizaEntradas", "actualizaTSIDONIDEntradasGlobal",
    "actualizaVersionesSalidasLogicasGlobal", "actualizaSalidasActivoGlobal", "actualizaSalidas", "actualizaDiSEqC",
    "actualizaRemapping", "actualizaRemappingPIDsGlobal", "actualizaRemappingServiciosGlobal", "actualizaDatosRed",
    "actualizaServiciosEntradaYBitratesGlobal", "actualizaPMTServiciosSalidaGlobal", "actualizaServiciosSalida",
    "actualizaPIDsSalida", "actualizaScrambling", "actualizaScramblingKeys", "actualizaPais",
    "actualizaAudioLanguageList", "actualizaAlarmasyEstado", "checkModuleFPGASOC"};

// Calls separated by blanks; "@a-b" stands for calls a to b of PASADA_COMPLETA.
std::string expandir(const std::string& texto) {
    // Splits on single blanks and expands each "@a-b" in place. For example, "@0-1 cargarCAMs"
    // becomes "leerVersiones detectarCambios cargarCAMs".
    std::vector<std::string> salida;
    size_t pos = 0;
    while (pos < texto.size()) {
        size_t fin = texto.find(' ', pos);
        if (fin == std::string::npos) fin = texto.size();
        const std::string token = texto.substr(pos, fin - pos);
        pos = fin + 1;
        // Skips empty tokens, so doubled or trailing blanks add nothing.
        if (token.empty()) continue;
        if (token[0] == '@') {
            const size_t guion = token.find('-');
            // The range is inclusive and needs both bounds: "@23-24" gives actualizaAlarmasyEstado
            // and checkModuleFPGASOC.
            const int a = std::stoi(token.substr(1, guion - 1)), b = std::stoi(token.substr(guion + 1));
            // at() throws for an index past 24, so a mistyped range fails the test instead of
            // reading past the table.
            for (int i = a; i <= b; ++i) salida.push_back(PASADA_COMPLETA.at(static_cast<size_t>(i)));
        } else {
            salida.push_back(token);
        }
    }
    return unir(salida);
}

// One row of the parameterised test: the module's state before the pass, the link's scripted
// answers, and what the pass must return, call, leave in the mode and raise.
struct Escenario {
    const char* nombre;
    // 1 lets the pass run. Both 0 and -1 make the pass return 0 with no call on the link, as
    // SinComunicacion and Indeterminada show.
    int comunicacion;
    uint16_t modo;
    // When false, the network configuration steps are left out. That means
    // actualizaNetworkConfiguration (call 2) in every mode, and also
    // actualizaNetworkConfigurationGlobal in mode 1.
    bool redPermitida;
    std::map<std::string, int> respuestas;
    int resultado;
    const char* llamadas;  // as expandir() reads them
    // In mode 1 or 2 a complete pass leaves 0. Aborts and a failed version read keep the starting
    // mode, as do passes that found no change.
    uint16_t modoDespues;
    const char* indicaciones;  // DiSEqC, LNB, scrambling, network data, then SAP and NIT
};

// The instance names come from Escenario::nombre through the lambda given to
// INSTANTIATE_TEST_SUITE_P, so each name must be unique and a valid identifier.
class Pasada : public ::testing::TestWithParam<Escenario> {};

TEST_P(Pasada, LlamadasResultadoEIndicaciones) {
    const Escenario& e = GetParam();
    vornal::tCabecera cabecera;
    vornal::tXTQ230 m(1, MAC, "127.0.0.1", "lo");
    m.cabecera = &cabecera;
    // NIT and SAP start cleared, so an N or P in the indications can only come from this pass.
    cabecera.network.flagGenerarNIT = 0;
    m.flagGenerarSAP = false;
    m.estadoComunicacion = e.comunicacion;
    m.modoSincronizacion = e.modo;
    m.syncRedPermitida = e.redPermitida;
    m.cargarEntradasPendiente = m.cargarSalidasPendiente = m.cargarServiciosPendiente = true;  // cleared first
    EnlaceGrabador enlace(m, e.respuestas);
    // The four indications start false here. The last test shows that the pass only ever raises
    // them.
    bool diseqc = false, lnb = false, scrambling = false, red = false;

    // This overload takes the link as a parameter, so the recorder replaces the real peer for the
    // whole pass.
    EXPECT_EQ(e.resultado, m.sincronizarEsclavoControlador(enlace, diseqc, lnb, scrambling, red));

    EXPECT_EQ(expandir(e.llamadas), unir(enlace.llamadas));
    EXPECT_EQ(e.modoDespues, m.modoSincronizacion);
    // Six characters in a fixed order, "-" for each flag not raised. Indicaciones expects
    // "DLSRPN": scripting 1 for LNB, DiSEqC, scrambling, network data, output services and country
    // raises all six.
    std::string ind = std::string(diseqc ? "D" : "-") + (lnb ? "L" : "-") + (scrambling ? "S" : "-") + (red ? "R" : "-") +
                      (m.flagGenerarSAP ? "P" : "-") + (cabecera.network.flagGenerarNIT ? "N" : "-");
    EXPECT_EQ(e.indicaciones, ind);
}

// For example, Modo2 expects all three reloads and cargarCAMs right after change detection, then
// calls 2 to 24 unchanged. Modo1 instead places each reload after the global take-over that feeds
// it.
INSTANTIATE_TEST_SUITE_P(
    Escenarios, Pasada,
    ::testing::Values(
        Escenario{"SinComunicacion", 0, 2, true, {}, 0, "", 2, "------"},
        Escenario{"Indeterminada", -1, 0, true, {}, 0, "", 0, "------"},
        Escenario{"NoContesta", 1, 2, true, {{"leerVersiones", 0}}, 0, "leerVersiones actualizarEstadoComunicacion(0)",
                  2, "------"},
        Escenario{"SinCambios", 1, 0, true, {{"detectarCambios", 0}, {"actualizaAlarmasyEstado", 5}}, 5, "@0-1 @23-24",
                  0, "------"},
        Escenario{"SinCambiosModoPendiente", 1, 2, true, {{"detectarCambios", 0}}, 1, "@0-1 @23-24", 2, "------"},
        Escenario{"EstadoNoLeido", 1, 0, true, {{"actualizaAlarmasyEstado", 0}}, 0, "@0-23", 0, "------"},
        Escenario{"TodoSinNada", 1, 0, true, {}, 1, "@0-24", 0, "------"},
        Escenario{"Modo1", 1, 1, true, {}, 1,
                  "@0-1 actualizaSalidasGlobal cargarSalidas(1) actualizaEntradasGlobal(1) "
                  "actualizaNetworkConfigurationGlobal cargarCAMs @2-6 cargarEntradas @7-17 cargarServicios @18-24",
                  0, "------"},
        Escenario{"Modo1SinRed", 1, 1, false, {}, 1,
                  "@0-1 actualizaSalidasGlobal cargarSalidas(1) actualizaEntradasGlobal(1) cargarCAMs @3-6 "
                  "cargarEntradas @7-17 cargarServicios @18-24",
                  0, "------"},
        Escenario{"Modo1Aborta", 1, 1, true, {{"actualizaSalidasGlobal", 0}}, 0, "@0-1 actualizaSalidasGlobal", 1,
                  "------"},
        Escenario{"Modo1AbortaEntradas", 1, 1, true, {{"actualizaEntradasGlobal(1)", 0}}, 0,
                  "@0-1 actualizaSalidasGlobal cargarSalidas(1) actualizaEntradasGlobal(1)", 1, "------"},
        Escenario{"Modo2", 1, 2, true, {}, 1,
                  "@0-1 cargarEntradas cargarSalidas(0) cargarServicios cargarCAMs @2-24", 0, "------"},
        Escenario{"SinRedNiConfiguracionDeRed", 1, 0, false, {}, 1, "@0-1 @3-24", 0, "------"},
        // Steps answering only 0 or not: 0 ends the pass, anything else goes on.
        Escenario{"AbortaGrupo2", 1, 0, true, {{"actualizaRemapping", 0}}, 0, "@0-11", 0, "------"},
        Escenario{"AbortaConfigModulo", 1, 0, true, {{"actualizaConfigModuloyConfWeb", 0}}, 0, "@0-3", 0, "------"},
        Escenario{"Grupo2OtroValor", 1, 0, true, {{"actualizaPIDsSalida", 7}, {"actualizaAudioLanguageList", -1}}, 1,
                  "@0-24", 0, "------"},
        // Steps answering 0, 1 or 2: anything but 1 and 2 ends the pass.
        Escenario{"AbortaGrupo3", 1, 0, true, {{"actualizaDiSEqC", 0}}, 0, "@0-10", 0, "------"},
        Escenario{"Grupo3Tres", 1, 0, true, {{"actualizaSalidas", 3}}, 0, "@0-9", 0, "------"},
        Escenario{"Grupo3Negativo", 1, 0, true, {{"actualizaPais", -1}}, 0, "@0-21", 0, "------"},
        Escenario{"AbortaAlFinal", 1, 0, true, {{"actualizaAudioLanguageList", 0}}, 0, "@0-22", 0, "------"},
        // What each 1 raises: the indications, SAP, NIT and the reloads.
        Escenario{"Indicaciones", 1, 0, true,
                  {{"actualizaLNBlist", 1}, {"actualizaDiSEqC", 1}, {"actualizaScrambling", 1},
                   {"actualizaDatosRed", 1}, {"actualizaServiciosSalida", 1}, {"actualizaPais", 1}},
                  1, "@0-17 cargarServicios @18-24", 0, "DLSRPN"},
        Escenario{"SoloEntradasCambian", 1, 0, true, {{"actualizaEntradas", 1}}, 1,
                  "@0-6 cargarEntradas @7-17 cargarServicios @18-24", 0, "------"},
        Escenario{"TSIDONIDCambia", 1, 0, true, {{"actualizaTSIDONIDEntradasGlobal", 1}}, 1,
                  "@0-6 cargarEntradas @7-17 cargarServicios @18-24", 0, "------"},
        Escenario{"SalidasYServicios", 1, 0, true,
                  {{"actualizaVersionesSalidasLogicasGlobal", 1}, {"actualizaPMTServiciosSalidaGlobal", 1}}, 1,
                  "@0-9 cargarSalidas(0) @10-17 cargarServicios @18-24", 0, "------"},
        Escenario{"ActivoYSalidas", 1, 0, true,
                  {{"actualizaSalidasActivoGlobal", 1}, {"actualizaSalidas", 1},
                   {"actualizaServiciosEntradaYBitratesGlobal", 1}},
                  1, "@0-9 cargarSalidas(0) @10-17 cargarServicios @18-24", 0, "------"}),
    [](const ::testing::TestParamInfo<Escenario>& info) { return std::string(info.param.nombre); });

// With every flag already true and every step answering its default, so that none reports a
// change, all four stay true after a pass that returns 1: the pass never resets a caller's
// indication.
TEST(PasadaIndicaciones, SoloSeAlzanNuncaSeBorran) {
    vornal::tXTQ230 m(1, MAC, "127.0.0.1", "lo");
    m.estadoComunicacion = 1;
    EnlaceGrabador enlace(m, {});
    bool diseqc = true, lnb = true, scrambling = true, red = true;
    EXPECT_EQ(1, m.sincronizarEsclavoControlador(enlace, diseqc, lnb, scrambling, red));
    EXPECT_TRUE(diseqc && lnb && scrambling && red);
}

}  // namespace
