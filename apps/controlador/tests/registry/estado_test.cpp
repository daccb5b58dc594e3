// A module's reported state, its time-source input and its FPGA image check,
// the last two against the Python slave peer.
#include <chrono>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "model/entradaMemQPSK.h"
#include "registry/modulo.h"
#include <platform/reloj.h>
#include "model/salidaMemRFemit.h"
#include "slave_peer_process.h"
#include "support.h"

namespace {

using json = nlohmann::json;
using zvknet_test::SlavePeerProcess;

const std::string MAC = "00:11:22:33:44:55";

json i4(long n) { return json::array({"i4", n}); }

// Points the module's client at the peer with a fresh connection.
void apuntar(vornal::tModulo& m, const SlavePeerProcess& peer) {
    // Each call makes a new client, which must initialise to 0; the synchronization keeps only a
    // raw pointer to it, so that pointer has to be reassigned whenever `cliente` is replaced or
    // reset.
    m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peer.port(), "lo", "controlador", "1.0");
    ASSERT_EQ(0, m.cliente->init());
    m.sincronizacion.cliente = m.cliente.get();
}

// The input starts in sync with NIM mode 1, so in the time tests `horaValida` alone decides
// whether it can be the time source until a test clears `estadoSync`.
void entrada(vornal::tModulo& m, uint16_t numero, bool horaValida) {
    auto e = std::make_unique<vornal::tEntradaMemQPSK>();
    e->idEntrada = numero;
    e->modoNIM = 1;
    e->estadoSync = 1;
    e->horaValida = horaValida;
    m.entradas.push_back(std::move(e));
}

// Every sleep of the controller recorded instead of slept while it lives.
struct Sueños {
    // Holds the durations the controller asked to sleep, in call order.
    std::vector<std::chrono::milliseconds> pedidos;
    Sueños() {
        // Installs only a sleep hook. The destructor installs empty hooks again, so the object has
        // to outlive every sleep it is meant to record.
        vornal::setReloj({}, [this](std::chrono::milliseconds d) { pedidos.push_back(d); });
    }
    ~Sueños() { vornal::setReloj({}, {}); }
};

TEST(EstadoModulo, EntradasCAMsYAlarmasReportadas) {
    ctltest::ConfigGlobal bd;
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    entrada(m, 4, false);
    // Inputs are held by `unique_ptr`, so this reference stays valid as more inputs are pushed.
    vornal::tEntradaMem& e = *m.entradas.getEntrada(4);
    e.estadoSync = 0;
    e.modoNIM = 2;

    ctltest::Mascara mascara(vornal::MASCARA_INFO);
    ctltest::LogCapture log;
    // Both calls return 1. After the second one, input 4 is in sync with NIM mode 1 and a valid
    // time. The first call's values are overwritten and not checked.
    EXPECT_EQ(1, m.actualizarEstadoEntrada(4, 0, 2, 0));
    EXPECT_EQ(1, m.actualizarEstadoEntrada(4, 1, 1, 5));
    EXPECT_EQ(1, e.estadoSync);
    EXPECT_EQ(1, e.modoNIM);
    EXPECT_TRUE(e.horaValida);
    EXPECT_TRUE(e.tieneHoraValida());
    // An unknown input returns 0 and logs a warning. 65540 would be 4 if cut to 16 bits, yet it
    // still returns 0.
    EXPECT_EQ(0, m.actualizarEstadoEntrada(9, 1, 1, 1));
    EXPECT_EQ(0, m.actualizarEstadoEntrada(65540, 1, 1, 1)) << "no input 4 behind a number out of range";
    EXPECT_EQ(1, log.cuenta("No existe la entrada 9 en memoria, reintentamos mas tarde", LOG_WARNING));

    // The arguments are the pcb, cpu and FPGA temperatures, in the order they are logged; only the
    // FPGA value is checked against a member.
    EXPECT_EQ(1, m.actualizarTemperaturas(40, 55, -3));
    EXPECT_EQ(-3, m.temperaturaFPGA);
    EXPECT_EQ(1, log.cuenta("pcb_temperature 40 cpu_temperature 55 fpga_temperature -3", LOG_DEBUG));

    m.cams.addCAM(1);
    // CAM 1 exists and takes the five values. CAM 2 does not: the call still leaves a second CAM
    // with every field 0, and logs a warning.
    m.actualizarEstadosCam(1, 1, 2, 3, 4, 5);
    m.actualizarEstadosCam(2, 9, 9, 9, 9, 9);
    ASSERT_EQ(2u, m.cams.size());
    const vornal::CAM& uno = *m.cams.getCAM(1);
    EXPECT_EQ(std::vector<int>({1, 2, 3, 4, 5}),
              std::vector<int>({uno.sync, uno.status, uno.bitrate, uno.services, uno.streams}));
    const vornal::CAM& dos = *m.cams.getCAM(2);
    EXPECT_EQ(std::vector<int>({0, 0, 0, 0, 0}),
              std::vector<int>({dos.sync, dos.status, dos.bitrate, dos.services, dos.streams}));
    EXPECT_EQ(1, log.cuenta("No existe la CAM 2 en memoria, reintentamos mas tarde", LOG_WARNING));

    // Order does not matter because alarms are a set. An equal set never clears a raised flag; a
    // different set, here one alarm fewer, raises it.
    EXPECT_EQ(1, m.setAlarms({"rfin", "temp"}));
    EXPECT_TRUE(m.alarmsChanged);
    m.alarmsChanged = false;
    m.setAlarms({"temp", "rfin"});
    EXPECT_FALSE(m.alarmsChanged);
    m.alarmsChanged = true;
    m.setAlarms({"rfin", "temp"});
    EXPECT_TRUE(m.alarmsChanged) << "the health report clears it, not an equal set";
    m.alarmsChanged = false;
    m.setAlarms({"rfin"});
    EXPECT_TRUE(m.alarmsChanged);
    EXPECT_EQ(std::set<std::string>({"rfin"}), m.alarmas);
    EXPECT_EQ(1, log.cuenta("setAlarms 1 alarmsChanged 1", LOG_DEBUG));
}

// A peer with no database of its own.
struct Par {
    // Must be declared before `peer`, because members initialise in declaration order and the
    // peer's initializer reads `bd.raiz()`.
    ctltest::ConfigGlobal bd;
    SlavePeerProcess peer{bd.raiz().file("/peer"), ""};
};

// The return values seen are -1 for no source, 0 for a read from the current source, 1 when the
// source changed, and -2 when the call failed.
TEST(HoraModulo, FuenteYResultadosSegunLaRespuesta) {
    Par par;
    ASSERT_TRUE(par.peer.running());
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    apuntar(m, par.peer);
    uint64_t hora = 0;

    // No input with a valid time: no call.
    entrada(m, 1, false);
    entrada(m, 3, false);
    m.entradaHora = 3;
    // With no valid input, `getHoraEntrada` clears `entradaHora` and sends no request at all.
    EXPECT_EQ(-1, m.getHoraEntrada(hora));
    EXPECT_EQ(-1, m.entradaHora);
    EXPECT_TRUE(par.peer.received().empty());

    // Input 3 stays the source while it has a valid time, even with input 1 valid.
    par.peer.script({{"RdHora", {{"reply", json::array({i4(0), json::array({"i8", 1234567890123LL})})}}}});
    m.entradas.getEntrada(1)->horaValida = true;
    m.entradas.getEntrada(3)->horaValida = true;
    m.entradaHora = 3;
    EXPECT_EQ(0, m.getHoraEntrada(hora));
    EXPECT_EQ(1234567890123ULL, hora);
    EXPECT_EQ(json::array({i4(3)}), par.peer.lastReceived()["params"]);
    // Once input 3 loses sync it stops being the source. The call moves to input 1 and returns 1;
    // the next call, with the source unchanged, returns 0.
    m.entradas.getEntrada(3)->estadoSync = 0;
    EXPECT_EQ(1, m.getHoraEntrada(hora));
    EXPECT_EQ(1, m.entradaHora);
    EXPECT_EQ(json::array({i4(1)}), par.peer.lastReceived()["params"]);
    EXPECT_EQ(0, m.getHoraEntrada(hora));

    // An error answer drops the source.
    par.peer.script({{"RdHora", {{"reply", json::array({i4(2), json::array({"i8", 0})})}}}});
    EXPECT_EQ(-1, m.getHoraEntrada(hora));
    EXPECT_EQ(-1, m.entradaHora);

    // A fault or no answer: -2, logged, the source kept.
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    m.entradaHora = 1;
    // The fault code is copied into the error line, and the source stays 1.
    par.peer.script({{"RdHora", {{"fault", json::array({-10001, "no"})}}}});
    EXPECT_EQ(-2, m.getHoraEntrada(hora));
    EXPECT_EQ(1, m.entradaHora);
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (4). Code error : -10001 in file", LOG_ERR));
    apuntar(m, par.peer);
    // A reply held back for 5 s also returns -2; the line logged carries code -505.
    par.peer.script({{"RdHora", {{"delay_ms", 5000}}}});
    EXPECT_EQ(-2, m.getHoraEntrada(hora));
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (4). Code error : -505 in file", LOG_ERR));
    m.cliente.reset();
    // Without a client the call still returns -2 and logs code -500.
    EXPECT_EQ(-2, m.getHoraEntrada(hora));
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (4). Code error : -500 in file", LOG_ERR));
}

// The factory is built and registered once and then shared by every call. `at()` throws for a
// model with no plug-in. Each call returns a new module with the same MAC.
std::shared_ptr<vornal::tModulo> crearModulo(uint16_t modelo) {
    static vornal::tModulosPlugInManager fabrica;
    if (fabrica.plugIns.empty()) fabrica.registrarPlugIns();
    return fabrica.plugIns.at(modelo)->create(1, MAC, "zvnslot2", "zvn2");
}

TEST(ImagenFPGA, OrdenSoloCuandoLaImagenNoSirve) {
    Par par;
    ASSERT_TRUE(par.peer.running());
    Sueños sueños;
    struct Caso {
        uint16_t modelo;        // 1 XTQ-210 (4 channels, no CAM), 3 XTQ-230 (4, 2 CAMs),
                                // 4 XTQ-330 (6, 2 CAMs), 9 XTQ-310 (6, no CAM), 7 WQY-230
        const char* modoSalida; // ConfigModoSalida of its RedesModulos row
        int modoRF;             // ModoSalidaRF of its first RF output, -1 no RF output
        uint32_t actual;        // image the module reports
        int orden;              // image ordered, -1 none
    } casos[] = {
        {1, "0", 0, 0x200, -1},    {3, "0", 0, 0x200, 0x000}, {1, "NULL", -1, 0x103, -1},
        {3, "0", -1, 0x103, 0x000}, {4, "0", 1, 0x209, -1},   {4, "0", 1, 0x001, 0x101},
        {4, "0", 0, 0x208, -1},    {4, "0", 0, 0x000, 0x100}, {9, "0", 1, 0x101, 0x201},
        {9, "0", 0, 0x207, -1},    {9, "2", 1, 0x002, 0x102}, {9, "1", 0, 0x202, -1},
        {7, "1", 0, 0x202, -1},    {3, "1", 1, 0x000, 0x002}, {1, "0", 1, 0x201, -1},
        {3, "0", 1, 0x201, 0x001}, {3, "0", 1, 0x001, -1},    {1, "0", 0, 0x000, -1},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::to_string(c.modelo) + "/" + c.modoSalida + "/" + std::to_string(c.modoRF) + "/" +
                     std::to_string(c.actual));
        // The row is replaced for each case. `"NULL"` is spliced into the SQL as written, so the
        // column is stored as SQL NULL.
        par.bd.cli("DELETE FROM RedesModulos; INSERT INTO RedesModulos (MAC, ConfigModoSalida) VALUES ('" + MAC +
                   "', " + c.modoSalida + ");");
        // The reply is the image followed by status 0.
        par.peer.script({{"get_FPGA_SOC", {{"reply", json::array({i4(c.actual), i4(0)})}}}});
        par.peer.clearReceived();
        sueños.pedidos.clear();
        // A new module for each case, so each one starts from its constructed state.
        auto m = crearModulo(c.modelo);
        apuntar(*m, par.peer);
        if (c.modoRF >= 0) {
            auto rf = std::make_shared<vornal::tSalidaMemRFemit>();
            rf->ModoSalidaRF = static_cast<uint16_t>(c.modoRF);
            m->salidasRF.push_back(rf);
        }
        // 7 is a marker: it stays unless ordering a new image resets it to -2.
        m->sincronizacion.versionesConfDB.at("TablasSalidaActivo")->sincronizada = 7;

        m->checkModuleFPGASOC();
        const auto recibidas = par.peer.received();
        EXPECT_FALSE(m->checkFPGASOC);
        EXPECT_EQ(c.actual, m->FPGASOCActual);
        // The read request always comes first; a second request, the order, comes only when one is
        // expected.
        ASSERT_EQ(c.orden < 0 ? 1u : 2u, recibidas.size());
        EXPECT_EQ("get_FPGA_SOC", recibidas[0]["method"]);
        const int sincronizada = m->sincronizacion.versionesConfDB.at("TablasSalidaActivo")->sincronizada;
        if (c.orden < 0) {
            EXPECT_TRUE(sueños.pedidos.empty());
            EXPECT_EQ(7, sincronizada);
        } else {
            EXPECT_EQ("Change_FPGA_SOC", recibidas[1]["method"]);
            EXPECT_EQ(json::array({i4(c.orden)}), recibidas[1]["params"]);
            // After an order the controller waits exactly once, for 10000 ms.
            EXPECT_EQ(std::vector<std::chrono::milliseconds>({std::chrono::milliseconds(10000)}), sueños.pedidos);
            EXPECT_EQ(-2, sincronizada) << "the active output tables are sent again";
        }
        // Checked once: the next pass asks nothing.
        par.peer.clearReceived();
        m->checkModuleFPGASOC();
        EXPECT_TRUE(par.peer.received().empty());
    }
    // Checked directly, outside the table: 0x003 against 0x003 is not compatible for model 3.
    auto m = crearModulo(3);
    EXPECT_FALSE(m->esFPGASOCCompatible(0x003, 0x003)) << "no image is needed as 0x003";
}

TEST(ImagenFPGA, SinRespuestaNadaSeOrdena) {
    Par par;
    Sueños sueños;
    par.bd.cli("INSERT INTO RedesModulos (MAC, ConfigModoSalida) VALUES ('" + MAC + "', 0);");
    auto m = crearModulo(3);
    ctltest::Mascara mascara(vornal::MASCARA_INFO);
    ctltest::LogCapture log;
    // otraVez: the next pass asks again (no answer, or the change itself
    // failed); a module that answered the question with a refusal is asked
    // again only once it registers again.
    struct Caso {
        json guion;
        bool otraVez;
    };
    // From top to bottom: no answer; a fault; status 1 on the read; an order answered with status
    // 4; an order that times out. Only the last two send `Change_FPGA_SOC`.
    const Caso casos[] = {
        {{{"get_FPGA_SOC", {{"delay_ms", 5000}}}}, true},
        {{{"get_FPGA_SOC", {{"fault", json::array({-3, "no"})}}}}, false},
        {{{"get_FPGA_SOC", {{"reply", json::array({i4(0x200), i4(1)})}}}}, false},  // image unreadable
        {{{"get_FPGA_SOC", {{"reply", json::array({i4(0x200), i4(0)})}}},
          {"Change_FPGA_SOC", {{"reply", json::array({i4(4)})}}}},
         true},
        {{{"get_FPGA_SOC", {{"reply", json::array({i4(0x200), i4(0)})}}},
          {"Change_FPGA_SOC", {{"delay_ms", 5000}}}},
         true},
    };
    for (const Caso& caso : casos) {
        const json& guion = caso.guion;
        SCOPED_TRACE(guion.dump());
        par.peer.script(guion);
        par.peer.clearReceived();
        // Each case gets a new client, so a timeout in one case is not carried into the next.
        apuntar(*m, par.peer);
        m->checkFPGASOC = true;
        // Cleared so that each case starts from a module that has not refused.
        m->FPGASOCRehusado = false;
        m->sincronizacion.versionesConfDB.at("TablasSalidaActivo")->sincronizada = 7;
        m->checkModuleFPGASOC();
        EXPECT_EQ(caso.otraVez, m->checkFPGASOC);
        // A step that changes the outputs asks for a check: not of a module
        // that refused the question.
        m->checkFPGASOC = false;
        // `pedirCheckFPGASOC` sets the flag again only where the earlier pass left it set, which
        // matches `otraVez`.
        m->pedirCheckFPGASOC();
        EXPECT_EQ(caso.otraVez, m->checkFPGASOC);
        // Even when an order is sent, a failed change causes no 10 s wait and does not reset the
        // output tables.
        EXPECT_TRUE(sueños.pedidos.empty());
        EXPECT_EQ(7, m->sincronizacion.versionesConfDB.at("TablasSalidaActivo")->sincronizada);
        const auto recibidas = par.peer.received();
        const bool ordena = guion.contains("Change_FPGA_SOC");
        ASSERT_EQ(ordena ? 2u : 1u, recibidas.size());
        if (ordena) {
            // The order carries image 0, the same one the table gives model 3 with mode "0"
            // reporting 0x200.
            EXPECT_EQ(json::array({i4(0)}), recibidas[1]["params"]);
        }
    }
    // Logged once by each of the two cases that send an order.
    EXPECT_EQ(2, log.cuenta("Loading new FPGA SOC 0", LOG_ERR));

    // Not registered, or no client: nothing is asked.
    par.bd.cli("DELETE FROM RedesModulos;");
    par.peer.clearReceived();
    apuntar(*m, par.peer);
    // Without the row, the check sends nothing, stays pending and logs a warning.
    m->checkModuleFPGASOC();
    EXPECT_TRUE(par.peer.received().empty());
    EXPECT_TRUE(m->checkFPGASOC);
    EXPECT_EQ(1, log.cuenta("checkModuleFPGASOC: The module with MAC " + MAC + " is not registered", LOG_WARNING));
    par.bd.cli("INSERT INTO RedesModulos (MAC, ConfigModoSalida) VALUES ('" + MAC + "', 0);");
    m->cliente.reset();
    m->sincronizacion.cliente = nullptr;
    // With the row back but no client, the check still stays pending.
    m->checkModuleFPGASOC();
    EXPECT_TRUE(m->checkFPGASOC);
}

}  // namespace
