// The module's status document taken into its proxy, and web refresh
// requests, against the Python slave peer answering what each case scripts.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "model/entradaMemQPSK.h"
#include "registry/modulo.h"
#include "slave_peer_process.h"
#include "support.h"

namespace {

using json = nlohmann::json;
using zvknet_test::SlavePeerProcess;

// The MAC given to each proxy; none of these tests reads a registration row.
const std::string MAC = "00:11:22:33:44:55";

// Typed values in the form the peer's script uses: a type name and a value.
json i4(long n) { return json::array({"i4", n}); }
json texto(const std::string& s) { return json::array({"string", s}); }

// bd comes first so that its scratch root exists when the peer is built; the peer is given no
// ConfDB path.
struct Par {
    ctltest::ConfigGlobal bd;
    SlavePeerProcess peer{bd.raiz().file("/peer"), ""};
};

// ASSERT_EQ in a void function only returns from apuntar; the caller goes on with a client that
// failed init.
void apuntar(vornal::tModulo& m, const SlavePeerProcess& peer) {
    m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peer.port(), "lo", "controlador", "1.0");
    ASSERT_EQ(0, m.cliente->init());
    m.sincronizacion.cliente = m.cliente.get();
}

struct Documento {
    const char* nombre;
    json accion;  // the peer's script for GetAlarmasEstadoControlador
    bool fwDistinta;
    int resultado;
    // What the proxy holds afterwards: alarms, temperatures, CAM 1's five
    // values, input 4's lock and NIM mode, the NIT request.
    std::set<std::string> alarmas;
    std::vector<int> temperaturas;
    std::vector<int> cam1;
    std::vector<int> entrada4;
    bool nit;
};

// A reply of code 0 followed by the status document as text.
json respuesta(const std::string& doc) { return {{"reply", json::array({i4(0), texto(doc)})}}; }

// The unknown member "otro" is expected to have no effect; the negative FPGA temperature is stored
// as it is.
const std::string COMPLETO =
    R"({"outputNIT": 3, "inrf": [{"id": 4, "locked": 1, "nimMode": 2, "timeOk": 1}],
        "cam": [{"id": 1, "sync": 1, "status": 2, "bitrate": 3, "services": 4, "streams": 5}],
        "temperature": {"pcb": 41, "cpu": 52, "fpga": -3}, "alarms": ["rfin", "temp"], "otro": 1})";

// The proxy before each document: input 4 unlocked in NIM mode 9, CAM 1
// zeroed, alarm "previa", temperatures 7.
const std::vector<Documento> DOCUMENTOS = {
    {"Completo", respuesta(COMPLETO), false, 1, {"rfin", "temp"}, {41, 52, -3}, {1, 2, 3, 4, 5}, {1, 2}, true},
    {"ObjetoVacio", respuesta("{}"), false, 1, {}, {0, 0, 0}, {0, 0, 0, 0, 0}, {0, 9}, false},
    {"FirmwareDistinto", respuesta("{}"), true, 1, {"firmware"}, {0, 0, 0}, {0, 0, 0, 0, 0}, {0, 9}, false},
    {"Codigo1", {{"reply", json::array({i4(1)})}}, false, 0, {"previa"}, {7, 7, 7}, {0, 0, 0, 0, 0}, {0, 9}, false},
    {"Malformado", respuesta(R"({"alarms": [)"), false, 0, {"previa"}, {7, 7, 7}, {0, 0, 0, 0, 0}, {0, 9}, false},
    {"SinRespuesta", {{"fault", json::array({-501, "caido"})}}, false, 0, {"previa"}, {7, 7, 7}, {0, 0, 0, 0, 0},
     {0, 9}, false},
    // Input 3 is not the module's: everything else is stored, the result is 0.
    {"EntradaDesconocida",
     respuesta(R"({"inip": [{"id": 3, "locked": 1}, {"id": 4, "locked": 1, "nimMode": 1}],
                   "temperature": {"pcb": 30}, "alarms": ["x"]})"),
     false, 0, {"x"}, {30, 0, 0}, {0, 0, 0, 0, 0}, {1, 1}, false},
    // Low 16 bits of a CAM value; a number member of another type reads 0.
    {"CAMMasDe16Bits",
     respuesta(R"({"cam": [{"id": 1, "sync": 70000, "status": "2", "bitrate": 65536, "services": 1.0, "streams": -1}]})"),
     false, 1, {}, {0, 0, 0}, {4464, 0, 0, 1, 65535}, {0, 9}, false},
    {"NombreDosVeces", respuesta(R"({"alarms": ["temp", "temp", 5], "outputNIT": "1"})"), false, 1, {"temp", ""},
     {0, 0, 0}, {0, 0, 0, 0, 0}, {0, 9}, false},
};

TEST(EstadoSincronizado, DocumentosDelModulo) {
    // One peer serves every document; only the proxy is rebuilt per case.
    Par par;
    ASSERT_TRUE(par.peer.running());
    for (const Documento& d : DOCUMENTOS) {
        SCOPED_TRACE(d.nombre);
        vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
        apuntar(m, par.peer);
        auto e = std::make_unique<vornal::tEntradaMemQPSK>();
        e->idEntrada = 4;
        e->modoNIM = 9;
        m.entradas.push_back(std::move(e));
        m.cams.addCAM(1);
        m.alarmas = {"previa"};
        m.temperaturaPCB = m.temperaturaCPU = m.temperaturaFPGA = 7;
        m.fwDistinta = d.fwDistinta;
        // Only GetAlarmasEstadoControlador is scripted for this case.
        par.peer.script({{"GetAlarmasEstadoControlador", d.accion}});
        ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
        ctltest::LogCapture log;

        EXPECT_EQ(d.resultado, m.sincronizacion.actualizaAlarmasyEstado()) << log.todo();
        EXPECT_EQ(d.alarmas, m.alarmas);
        EXPECT_EQ(d.temperaturas, std::vector<int>({m.temperaturaPCB, m.temperaturaCPU, m.temperaturaFPGA}));
        const vornal::CAM& c = *m.cams.getCAM(1);
        EXPECT_EQ(d.cam1, std::vector<int>({c.sync, c.status, c.bitrate, c.services, c.streams}));
        const vornal::tEntradaMem& e4 = *m.entradas.getEntrada(4);
        EXPECT_EQ(d.entrada4, std::vector<int>({e4.estadoSync, e4.modoNIM}));
        EXPECT_EQ(d.nit, m.nitSolicitada);
        EXPECT_EQ(1, log.cuenta("******* actualizaAlarmasyEstado  ******************", LOG_INFO));
        if (std::string(d.nombre) == "Malformado") {
            EXPECT_EQ(1, log.cuenta("error happend, err=", LOG_ERR)) << log.todo();
        }
        // Every request sends one parameter, the integer 0.
        EXPECT_EQ(json::array({i4(0)}), par.peer.lastReceived()["params"]);
    }
}

TEST(EstadoSincronizado, MismasAlarmasNoLasMarcanCambiadas) {
    Par par;
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    apuntar(m, par.peer);
    par.peer.script({{"GetAlarmasEstadoControlador", respuesta(R"({"alarms": ["b", "a"]})")}});
    ASSERT_EQ(1, m.sincronizacion.actualizaAlarmasyEstado());
    EXPECT_TRUE(m.alarmsChanged);
    m.alarmsChanged = false;
    // The same set in another order, with a duplicate, must not count as a change.
    par.peer.script({{"GetAlarmasEstadoControlador", respuesta(R"({"alarms": ["a", "b", "a"]})")}});
    ASSERT_EQ(1, m.sincronizacion.actualizaAlarmasyEstado());
    EXPECT_FALSE(m.alarmsChanged);
}

TEST(EstadoSincronizado, RefrescoWebSegunElCodigo) {
    Par par;
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    apuntar(m, par.peer);
    struct Caso {
        json accion;
        int resultado;
    };
    // Code 0 gives 1; code 3 and a fault give 0.
    for (const Caso& c : {Caso{{{"reply", json::array({i4(0)})}}, 1}, Caso{{{"reply", json::array({i4(3)})}}, 0},
                          Caso{{{"fault", json::array({-501, "caido"})}}, 0}}) {
        SCOPED_TRACE(c.accion.dump());
        par.peer.script({{"ActualizaRefrescoWeb", c.accion}});
        m.cliente->resetConn();
        EXPECT_EQ(c.resultado, m.sincronizacion.setRefrescoWeb(2));
        EXPECT_EQ("ActualizaRefrescoWeb", par.peer.lastReceived()["method"]);
        EXPECT_EQ(json::array({i4(2)}), par.peer.lastReceived()["params"]);
    }
    // With no client, both steps return 0.
    m.cliente.reset();
    m.sincronizacion.cliente = nullptr;
    EXPECT_EQ(0, m.sincronizacion.setRefrescoWeb(1));
    EXPECT_EQ(0, m.sincronizacion.actualizaAlarmasyEstado());
}

}  // namespace
