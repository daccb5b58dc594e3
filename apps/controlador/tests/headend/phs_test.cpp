// The reports to the remote management service on a simulated clock against
// the push-agent stand-in: the connection marker, the request slot, the
// health report with its reply, and the configuration-change signal raised
// with the sqlite3 tool.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <constants/firmware_announcement.h>
#include <constants/platform.h>
#include <platform/files.h>

#include "cabecera_tipos.h"
#include "pushagent_process.h"
#include "support.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The push path is "xtq-" plus this MAC in lower case without its colons: 00:1A:2B:3C:4D:5E gives
// xtq-001a2b3c4d5e, the prefix every recorded request is matched against.
const std::string MAC = "00:1A:2B:3C:4D:5E";
const std::string RUTA = "/api/push/xtq-001a2b3c4d5e/v1/";

// The controller's clock, moved by its own sleeps and by the test.
struct RelojFalso {
    // Starts at the real steady time and then moves only when the controller sleeps or the test
    // sets it, so a pass's 1 s sleep advances it by exactly 1 s instead of waiting.
    vornal::Instante t = std::chrono::steady_clock::now();
    RelojFalso() {
        vornal::setReloj([this] { return t; }, [this](milliseconds d) { t += d; });
    }
    // Empty functions put the real clock back; as a member declared before the headend it is
    // destroyed after it, so the headend never reads a clock that has already gone.
    ~RelojFalso() { vornal::setReloj({}, {}); }
};

// Goes through rootedPath so a platform path lands in the scratch root; a missing file reads as an
// empty string.
std::string leer(const std::string& ruta) {
    std::ifstream in(vornal::rootedPath(ruta), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A default headend over scratch databases whose controller module is
// registered, reporting to the stand-in.
class Informes : public ::testing::Test {
protected:
    ctltest::BasesGlobales bases;
    RelojFalso reloj;
    ctltest::Mascara mascara{vornal::MASCARA_INFO | vornal::MASCARA_ERRORES};
    ctltest::LogCapture log;
    pushagent_test::PushAgentProcess agente{bases.raiz().path() + "/agente"};
    vornal::tCabeceraDefault cabecera;

    void SetUp() override {
        ASSERT_TRUE(agente.running());
        cabecera.basePHS = agente.base();
        // The quotes in the device name must reach the report escaped (see the expected body
        // below); 'lastChange' 1000 is the starting value the change tests log and compare
        // against.
        bases.cli("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('identificacion_cabecera', 'Hotel "
                  "\"Sol\"'), ('identificacion_localizacion', 'Planta -1'), ('subtimezone', 'Europe/Madrid'), "
                  "('lastChange', '1000');");
        auto controlador = modulo(MAC, "2.4.10");
        cabecera.moduloControlador = controlador.get();
        cabecera.moduloControladorCompartido = controlador;
        // Taken after the settings are written, so 1000 becomes the baseline and only a later,
        // larger value counts as a configuration change.
        cabecera.syncChangeTimestamp();
    }

    // Every module is on loopback and registered in the headend's table under its MAC; firmware
    // defaults to 3.5.0 while the controller module gets 2.4.10, the version reported.
    std::shared_ptr<vornal::tModulo> modulo(const std::string& mac, const std::string& fw = "3.5.0") {
        auto m = std::make_shared<vornal::tXTQ230>(1, mac, "127.0.0.1", "lo");
        m->fwVersion = fw;
        cabecera.modulos[mac] = m;
        return m;
    }
    // The marker file's presence is the connection state: without it no request leaves and a
    // pending one is abandoned.
    void conectar() { bases.raiz().write(vornal::MARK_SERVER_CONNECTION_OK, ""); }
    void desconectar() { vornal::DeleteFile(vornal::MARK_SERVER_CONNECTION_OK); }
    // One reporting pass of the task loop (it ends with the loop's 1 s sleep).
    void pasada() {
        // Task 6 is the reporting step; setting it before each run makes every pass do that step
        // alone.
        cabecera.tarea = 6;
        cabecera.ejecutarTarea();
    }
    // The requests of that resource the agent recorded, once there are at
    // least n (a request started in a pass reaches the agent a little later).
    std::vector<json> recibidas(const std::string& recurso, size_t n = 0) const {
        // Rebuilt on every poll so the result is the last snapshot; with n of 0 it returns at
        // once, and on timeout it may hold fewer than n, which callers assert.
        std::vector<json> r;
        vornal::test::waitFor([&] {
            r.clear();
            for (const json& p : agente.received())
                if (p["path"] == RUTA + recurso) r.push_back(p);
            return r.size() >= n;
        });
        return r;
    }
    size_t llegadas(const std::string& recurso, size_t n) const { return recibidas(recurso, n).size(); }
    // Moves the clock to that long after the last health report.
    void trasHealth(seconds s) { reloj.t = cabecera.tHealth + s; }
};

TEST_F(Informes, SinMarcadorNadaSaleYLaOfertaSeRetira) {
    // The offer file uses the version_::_url_::_md5 layout; with no connection marker it and
    // firmwareVersion are both withdrawn.
    bases.raiz().write(vornal::FILE_OTA_DOWNLOAD_FW, "1_::_u_::_m");
    cabecera.firmwareVersion = "1";
    pasada();
    pasada();
    EXPECT_TRUE(agente.received().empty());
    EXPECT_FALSE(vornal::FileExists(vornal::FILE_OTA_DOWNLOAD_FW));
    EXPECT_EQ("", cabecera.firmwareVersion);
    EXPECT_EQ(0, log.cuenta("PHS Connection Status"));
}

TEST_F(Informes, SinFirmwareDelControladorNoHayPeticiones) {
    conectar();
    cabecera.moduloControlador->fwVersion = "";
    pasada();
    pasada();
    EXPECT_TRUE(agente.received().empty());
    // With no controller firmware the report has no identification, so the installation check
    // stays pending.
    EXPECT_TRUE(cabecera.comprobarInstalacion.load()) << "the installation check waits for the identification";
}

TEST_F(Informes, ElMarcadorLanzaUnHealthConSusSeisMiembros) {
    auto otro = modulo("00:1A:2B:3C:4D:60");
    cabecera.moduloControlador->setAlarms({"temperature", "fan"});
    otro->setAlarms({"fan", "cam"});
    // Temperatures are in thousandths of a degree; 45999 is reported as 45, the whole degrees, and
    // the other board's -3000 does not lower the maximum.
    cabecera.moduloControlador->actualizarTemperaturas(45999, 60000, 0);
    otro->actualizarTemperaturas(-3000, 0, 0);
    conectar();
    pasada();
    EXPECT_EQ(1, log.cuenta("PHS Connection Status: Online")) << log.todo();
    auto puts = recibidas("overview", 1);
    ASSERT_EQ(1u, puts.size()) << json(agente.received()).dump();
    EXPECT_EQ("PUT", puts[0]["method"]);
    EXPECT_EQ("application/json", puts[0]["type"]);
    // Alarms of all modules are merged, sorted and deduplicated: {temperature, fan} and {fan, cam}
    // give cam, fan, temperature; members come in key order.
    EXPECT_EQ("{\"alarms\": [\"cam\", \"fan\", \"temperature\"], \"firmwareVersion\": \"2.4.10\", \"maxTemp\": 45, "
              "\"remoteSiteDeviceName\": \"Hotel \\\"Sol\\\"\", \"remoteSiteLocation\": \"Planta -1\", "
              "\"timezone\": \"Europe/Madrid\"}",
              puts[0]["body"].get<std::string>());
    // 2 marks the PUT in flight; it is only collected, and the slot returned to 0, in the next
    // pass.
    EXPECT_EQ(2, cabecera.estadoPeticion);
    EXPECT_FALSE(cabecera.forzarHealth);
    EXPECT_FALSE(cabecera.moduloControlador->alarmsChanged);

    // Collected in the next pass; nothing new to report.
    pasada();
    EXPECT_EQ(0, cabecera.estadoPeticion);
    EXPECT_EQ(1, log.cuenta("RESPONSE phsPutHealth 200"));
    pasada();
    EXPECT_EQ(1u, llegadas("overview", 1u));

    // No alarm anywhere and every board at or below 0: empty list, 0 degrees.
    cabecera.moduloControlador->setAlarms({});
    otro->setAlarms({});
    cabecera.moduloControlador->actualizarTemperaturas(0, 0, 0);
    pasada();
    puts = recibidas("overview", 2);
    ASSERT_EQ(2u, puts.size());
    const json cuerpo = json::parse(puts[1]["body"].get<std::string>());
    EXPECT_EQ(json::array(), cuerpo["alarms"]);
    EXPECT_EQ(0, cuerpo["maxTemp"]);
}

// Hysteresis around maxTempHealth 40000: 42000 (2000 above) is not due but 42001 is, and 37999
// (2001 below) is due too; the 100 s period counts whole seconds, so 100999 ms is not due and 101
// s is.
TEST_F(Informes, CuandoToca) {
    cabecera.versiones.marcarSincronizada(vornal::TABLE_IDENTIFICACION);
    cabecera.maxTempHealth = 40000;
    cabecera.periodoHealth = 100;
    cabecera.tHealth = reloj.t;
    auto& m = *cabecera.moduloControlador;
    struct Caso {
        const char* que;
        std::function<void()> preparar;
        bool toca;
    } casos[] = {
        {"nothing changed", [] {}, false},
        {"2000 above the last maximum", [&] { m.temperaturaPCB = 42000; }, false},
        {"2001 above", [&] { m.temperaturaPCB = 42001; }, true},
        {"2001 below", [&] { m.temperaturaPCB = 37999; }, true},
        {"forced", [&] { cabecera.forzarHealth = true; }, true},
        {"alarms changed", [&] { m.setAlarms({"x"}); }, true},
        {"the period in whole seconds, not more", [&] { reloj.t = cabecera.tHealth + milliseconds(100999); }, false},
        {"more than the period", [&] { reloj.t = cabecera.tHealth + seconds(101); }, true},
        {"identification version raised", [&] { cabecera.versiones.setVersionLeida(vornal::TABLE_IDENTIFICACION, 7); },
         true},
    };
    for (const Caso& c : casos) {
        // Each case starts from the same state so that only its own change decides whether a
        // report is due.
        m.temperaturaPCB = 40000;
        m.alarmsChanged = false;
        cabecera.forzarHealth = false;
        cabecera.maxTempHealth = 40000;
        reloj.t = cabecera.tHealth;
        c.preparar();
        std::string cuerpo;
        EXPECT_EQ(c.toca, cabecera.checkEnvioHealth(cuerpo)) << c.que;
        EXPECT_EQ(c.toca, !cuerpo.empty()) << c.que;
        // Checking a report also clears the alarm flag and leaves the identification table synced,
        // even after its read version was raised.
        EXPECT_FALSE(m.alarmsChanged) << c.que;
        EXPECT_TRUE(cabecera.versiones.isSincronizada(vornal::TABLE_IDENTIFICACION)) << c.que;
    }
}

TEST_F(Informes, LaRespuestaMarcaElSiguienteHealth) {
    struct Caso {
        const char* que;
        json respuesta;
        int64_t periodo;
    } casos[] = {
        {"60", {{"code", 200}, {"body", {{"healthPeriodSeconds", 60}}}}, 60},
        {"59", {{"code", 200}, {"body", {{"healthPeriodSeconds", 59}}}}, 3600},
        {"\"120\" as a string", {{"code", 200}, {"body", {{"healthPeriodSeconds", "120"}}}}, 3600},
        {"90.7", {{"code", 200}, {"body", {{"healthPeriodSeconds", 90.7}}}}, 90},
        {"code 500", {{"code", 500}, {"body", {{"healthPeriodSeconds", 600}}}}, 60},
        {"not JSON keeps the period", {{"code", 200}, {"body", "{nope"}}, 60},
        {"empty body", {{"code", 200}}, 3600},
    };
    conectar();
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.que);
        agente.script({{"overview", c.respuesta}});
        cabecera.forzarHealth = true;
        const size_t antes = recibidas("overview").size();
        // The first pass starts the PUT and the second collects the reply, which is when the
        // period is applied.
        pasada();
        ASSERT_EQ(antes + 1, llegadas("overview", antes + 1));
        pasada();
        EXPECT_EQ(c.periodo, cabecera.periodoHealth);
        // Due once more than the period, in whole seconds, has passed.
        trasHealth(seconds(c.periodo));
        pasada();
        EXPECT_EQ(antes + 1, llegadas("overview", antes + 1));
        trasHealth(seconds(c.periodo + 1));
        pasada();
        EXPECT_EQ(antes + 2, llegadas("overview", antes + 2));
        pasada();
        EXPECT_EQ(0, cabecera.estadoPeticion);
    }
    // Each reply came twice (the case's report and the timed one).
    EXPECT_EQ(2, log.cuenta("phsParseHealthResponse: Error parse json", LOG_ERR));
    EXPECT_EQ(2, log.cuenta("phsParseHealthResponse: Next Health after 60 seconds", LOG_INFO));
    EXPECT_EQ(2, log.cuenta("phsParseHealthResponse: Next Health after 90 seconds"));
}

TEST_F(Informes, LaOfertaDeFirmwarePasaAlArchivo) {
    const json oferta = {{"version", "3.0.1"}, {"url", "https://fw.example/x.tar?a=1&b=2"}, {"md5", "0a1b"}};
    // The offer is written as version, url and md5 joined by "_::_", with the url's query
    // characters kept as they are.
    const std::string bytes = "3.0.1_::_https://fw.example/x.tar?a=1&b=2_::_0a1b";
    conectar();
    auto respuesta = [&](const json& cuerpo) {
        agente.script({{"overview", {{"code", 200}, {"body", cuerpo}}}});
        cabecera.forzarHealth = true;
        pasada();
        pasada();
    };
    respuesta({{"availableFirmware", oferta}});
    EXPECT_EQ(bytes, leer(vornal::FILE_OTA_DOWNLOAD_FW));
    EXPECT_EQ(1, log.cuenta("Update '/tmp/vornal/ota_downloadFw' file"));

    // The same offer after the updater took the file: not written again.
    vornal::DeleteFile(vornal::FILE_OTA_DOWNLOAD_FW);
    // The offer is kept in memory, so a repeat of the same one does not recreate the file once the
    // updater removed it.
    respuesta({{"availableFirmware", oferta}, {"healthPeriodSeconds", 120}});
    EXPECT_FALSE(vornal::FileExists(vornal::FILE_OTA_DOWNLOAD_FW));
    EXPECT_EQ(120, cabecera.periodoHealth);

    // Malformed offers leave the stored one and its file alone.
    bases.raiz().write(vornal::FILE_OTA_DOWNLOAD_FW, bytes);
    // Rejected in turn: a numeric md5, a missing md5, an array, a version containing the
    // separator, a url with a newline and an md5 with a NUL byte.
    const json malas[] = {
        {{"version", "4"}, {"url", "u"}, {"md5", 5}},
        {{"version", "4"}, {"url", "u"}},
        json::array({"4", "u", "m"}),
        {{"version", "4_::_5"}, {"url", "u"}, {"md5", "m"}},
        {{"version", "4"}, {"url", "u\nv"}, {"md5", "m"}},
        {{"version", "4"}, {"url", "u"}, {"md5", std::string("m\0n", 3)}},
    };
    for (const json& mala : malas) {
        log.vaciar();
        respuesta({{"availableFirmware", mala}, {"healthPeriodSeconds", 300}});
        EXPECT_EQ(1, log.cuenta("phsParseHealthResponse: Error parse json item 'availableFirmware' ")) << mala.dump();
        EXPECT_EQ(bytes, leer(vornal::FILE_OTA_DOWNLOAD_FW)) << mala.dump();
        EXPECT_EQ("3.0.1", cabecera.firmwareVersion);
        // The offer's error does not discard the rest of the reply: its health period is still
        // applied.
        EXPECT_EQ(300, cabecera.periodoHealth) << "the period of the same reply applies";
    }

    // null withdraws it.
    respuesta({{"availableFirmware", nullptr}});
    EXPECT_FALSE(vornal::FileExists(vornal::FILE_OTA_DOWNLOAD_FW));
    EXPECT_EQ("", cabecera.firmwareVersion);
    EXPECT_EQ("", cabecera.firmwareMd5);
}

TEST_F(Informes, PerderLaConexionAbandonaLaPeticionYRetiraLaOferta) {
    agente.script({{"overview", {{"code", 200}, {"body", {{"availableFirmware", {{"version", "1"}, {"url", "u"},
                                                                                 {"md5", "m"}}}}}}}});
    conectar();
    pasada();
    pasada();
    ASSERT_TRUE(vornal::FileExists(vornal::FILE_OTA_DOWNLOAD_FW));
    // A 2 s delay keeps the PUT in flight so the disconnection below finds the slot busy.
    agente.script({{"overview", {{"code", 200}, {"delay", 2}}}});
    cabecera.forzarHealth = true;
    pasada();
    ASSERT_EQ(2, cabecera.estadoPeticion);
    log.vaciar();
    desconectar();
    // Removing the marker abandons request 2 without collecting it (no response logged) and
    // withdraws the stored offer and its file.
    pasada();
    EXPECT_EQ(1, log.cuenta("PHS Connection Status: Offline")) << log.todo();
    EXPECT_EQ(1, log.cuenta("PHS Command interrupted: 2"));
    EXPECT_EQ(0, cabecera.estadoPeticion);
    EXPECT_FALSE(vornal::FileExists(vornal::FILE_OTA_DOWNLOAD_FW));
    EXPECT_EQ("", cabecera.firmwareVersion);
    EXPECT_EQ(0, log.cuenta("RESPONSE phsPutHealth"));

    // Back online: a forced report replaces the abandoned request.
    conectar();
    pasada();
    // forzarHealth was set before the abandoned PUT and is still set, so reconnecting sends a
    // third report at once.
    EXPECT_EQ(3u, llegadas("overview", 3u));
    pasada();
    EXPECT_EQ(0, cabecera.estadoPeticion);
}

TEST_F(Informes, UnAgenteQueRechazaOSeCuelgaNoDetieneNada) {
    conectar();
    const std::string base = cabecera.basePHS;
    // A port with nothing listening makes the request fail, logged as -1; a failure sets the
    // period to 60.
    cabecera.basePHS = "http://127.0.0.1:" + std::to_string(pushagent_test::closedPort()) + "/api/push";
    pasada();
    pasada();
    EXPECT_EQ(1, log.cuenta("RESPONSE phsPutHealth -1")) << log.todo();
    EXPECT_EQ(60, cabecera.periodoHealth);

    // Hanging past the 10 s time-out: collected as a failure.
    cabecera.basePHS = base;
    // Replies are served in order: the first hangs 25 s, past the 10 s time-out, and the second
    // answers 200 for the following report.
    agente.script({{"overview", json::array({{{"delay", 25}}, {{"code", 200}}})}});
    trasHealth(seconds(61));
    pasada();
    pasada();
    EXPECT_EQ(2, log.cuenta("RESPONSE phsPutHealth -1"));
    EXPECT_EQ(60, cabecera.periodoHealth);
    EXPECT_EQ(0, cabecera.estadoPeticion);

    // The next report goes through.
    trasHealth(seconds(61));
    pasada();
    pasada();
    EXPECT_EQ(1, log.cuenta("RESPONSE phsPutHealth 200"));
    EXPECT_EQ(2u, llegadas("overview", 2u));
}

// "lastChange" as the web writes it.
class Cambios : public Informes {
protected:
    void SetUp() override {
        Informes::SetUp();
        conectar();
        // The first report goes out when the marker is seen and is collected in the next pass,
        // leaving the slot free before any change.
        pasada();  // the first health report
        pasada();
        ASSERT_EQ(0, cabecera.estadoPeticion);
    }
    void cambiar(int64_t valor) {
        bases.cli("UPDATE configuracionWebGlobal SET valor = '" + std::to_string(valor) +
                  "' WHERE nombre = 'lastChange';");
    }
    size_t senales(size_t n) const { return llegadas("configurationChanged", n); }
    // System time in seconds, unlike the simulated steady clock, so a lastChange can be stamped in
    // the future.
    int64_t ahoraSistema() const {
        return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
};

TEST_F(Cambios, UnaSenalPorCambioYRepetidaTrasUn404) {
    EXPECT_EQ(1, log.cuenta("lastChange intialized as 1000"));
    EXPECT_EQ(0u, senales(0)) << "a change before the start is not signalled";

    agente.script({{"configurationChanged", {{"code", 404}}}});
    // Two changes before a pass are detected once, with the newer value, and produce one GET with
    // an empty body.
    cambiar(1500);
    cambiar(2000);
    pasada();
    auto gets = recibidas("configurationChanged", 1);
    ASSERT_EQ(1u, gets.size());
    EXPECT_EQ("GET", gets[0]["method"]);
    EXPECT_EQ("", gets[0]["body"]);
    EXPECT_EQ(1, log.cuenta("Configuration change detected"));
    EXPECT_EQ(2000, cabecera.lastChange);
    pasada();
    EXPECT_EQ(1, log.cuenta("RESPONSE configurationChanged 404")) << log.todo();
    EXPECT_EQ(2, cabecera.senalesCambioPendientes);

    // Repeated only once more than 60 s have passed since the failed one.
    reloj.t = cabecera.tCambioConfiguracion + seconds(60);
    pasada();
    EXPECT_EQ(1u, senales(1));
    agente.script({{"configurationChanged", {{"code", 200}}}});
    pasada();
    EXPECT_EQ(2u, senales(2));
    pasada();
    EXPECT_EQ(0, cabecera.senalesCambioPendientes);
    reloj.t += seconds(120);
    pasada();
    EXPECT_EQ(2u, senales(2));

    // A value that does not grow is no change.
    for (int64_t v : {2000, 1999, 0}) {
        cambiar(v);
        pasada();
    }
    EXPECT_EQ(2u, senales(2));
    EXPECT_EQ(1, log.cuenta("Configuration change detected"));
}

TEST_F(Cambios, LaPrimeraSenalEsperaA60sOAQueElCambioTenga30s) {
    // 2000 seconds after the epoch is far more than 30 s old, so this first signal goes at once.
    cambiar(2000);
    pasada();
    pasada();
    ASSERT_EQ(1u, senales(1));
    ASSERT_EQ(0, cabecera.senalesCambioPendientes);

    // 20 s after that signal, a change more than 30 s old goes out at once.
    reloj.t = cabecera.tCambioConfiguracion + seconds(20);
    cambiar(3000);
    pasada();
    EXPECT_EQ(2u, senales(2));
    pasada();

    // A change stamped ahead of the system clock is not yet 30 s old: it
    // waits for 60 s after the previous signal.
    reloj.t = cabecera.tCambioConfiguracion + seconds(20);
    // An hour ahead of the system clock it is never 30 s old here, so only the 60 s since the
    // previous signal lets it out.
    cambiar(ahoraSistema() + 3600);
    pasada();
    EXPECT_EQ(2u, senales(2));
    reloj.t = cabecera.tCambioConfiguracion + seconds(61);
    pasada();
    EXPECT_EQ(3u, senales(3));
}

TEST_F(Cambios, UnCambioDuranteLaSenalSeSenalaDeNuevo) {
    agente.script({{"configurationChanged", {{"code", 200}}}});
    cambiar(2000);
    pasada();
    // 1 marks the configuration GET in flight, as 2 marks the health PUT.
    ASSERT_EQ(1, cabecera.estadoPeticion);
    cambiar(2500);
    // The newer change is counted while the older signal is still out; collecting that 200 leaves
    // one pending rather than clearing it.
    pasada();  // detected, then the older signal collected with 200
    EXPECT_EQ(1, cabecera.senalesCambioPendientes);
    reloj.t = cabecera.tCambioConfiguracion + seconds(61);
    pasada();
    EXPECT_EQ(2u, senales(2));
}

TEST_F(Cambios, LaSenalYElHealthSeTurnanElHueco) {
    // The 1 s delay keeps the PUT in flight so that both kinds of request compete for the single
    // slot.
    agente.script({{"overview", {{"code", 200}, {"delay", 1}}}});
    cabecera.forzarHealth = true;
    cambiar(2000);
    pasada();  // the PUT starts; the change is seen but waits
    EXPECT_EQ(2, cabecera.estadoPeticion);
    EXPECT_EQ(1, cabecera.senalesCambioPendientes);
    EXPECT_EQ(0u, senales(0));
    cabecera.moduloControlador->setAlarms({"fan"});
    pasada();  // PUT collected, then the GET starts
    EXPECT_EQ(1, cabecera.estadoPeticion);
    EXPECT_EQ(1u, senales(1));
    EXPECT_EQ(2u, llegadas("overview", 2u));
    // The alarm raised during the GET waits until the slot is free, then goes out with the third
    // report.
    pasada();  // GET collected; the alarm waited
    EXPECT_EQ(0, cabecera.estadoPeticion);
    pasada();
    EXPECT_EQ(3u, llegadas("overview", 3u));
    const auto puts = recibidas("overview", 3);
    ASSERT_EQ(3u, puts.size());
    EXPECT_NE(std::string::npos, puts[2]["body"].get<std::string>().find("\"fan\""));
}

TEST_F(Cambios, AjustesSinFila) {
    // With every settings row gone the missing lastChange is logged and no signal is sent, while
    // the health report still goes out with empty name, location and timezone.
    bases.cli("DELETE FROM configuracionWebGlobal;");
    log.vaciar();
    pasada();
    EXPECT_EQ(1, log.cuenta("No existe valor de lastChange")) << log.todo();
    EXPECT_EQ(0u, senales(0));
    cabecera.forzarHealth = true;
    pasada();
    auto puts = recibidas("overview", 2);
    ASSERT_EQ(2u, puts.size());
    EXPECT_EQ("{\"alarms\": [], \"firmwareVersion\": \"2.4.10\", \"maxTemp\": 0, \"remoteSiteDeviceName\": \"\", "
              "\"remoteSiteLocation\": \"\", \"timezone\": \"\"}",
              puts[1]["body"].get<std::string>());
}

}  // namespace
