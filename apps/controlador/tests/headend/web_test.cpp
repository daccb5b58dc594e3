// The web status file against Python slave peers answering objects, arrays,
// bad text and faults, and the web-refresh requests of ModulosCabecera.
#include <unistd.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>

#include "cabecera_tipos.h"
#include "registry/modulo.h"
#include "slave_peer_process.h"
#include "support.h"

namespace {

using json = nlohmann::json;
using zvknet_test::SlavePeerProcess;

// The scratch root as working directory, where the relative web path lands.
struct Web : ::testing::Test {
    ctltest::BasesGlobales bases;
    ctltest::Mascara mascara{0x13};
    ctltest::LogCapture log;
    vornal::tCabeceraDefault cab;
    std::vector<std::unique_ptr<SlavePeerProcess>> peers;
    char previo[4096] = {};

    Web() {
        EXPECT_NE(nullptr, getcwd(previo, sizeof previo));
        EXPECT_EQ(0, chdir(bases.raiz().path().c_str()));
        vornal::createDirectory(bases.raiz().path() + "/tmp/vornal/web", 0755);
    }
    ~Web() override { EXPECT_EQ(0, chdir(previo)); }

    // A module at base, answered by a peer following script (none: no client).
    vornal::tModulo& modulo(const std::string& mac, uint16_t base, const json* script) {
        auto m = std::make_shared<vornal::tXTQ230>(base, mac, "zvnslot" + std::to_string(base), "zvn");
        if (script != nullptr) {
            peers.push_back(std::make_unique<SlavePeerProcess>(bases.raiz().file("/peer" + std::to_string(peers.size())), ""));
            EXPECT_TRUE(peers.back()->running());
            peers.back()->script(*script);
            m->cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peers.back()->port(), "lo", "controlador", "1.0");
            EXPECT_EQ(0, m->cliente->init());
            m->sincronizacion.cliente = m->cliente.get();
        }
        cab.modulos[mac] = m;
        return *m;
    }
    std::string fichero() const {
        std::string texto;
        vornal::readFILEtoString(bases.raiz().path() + "/" + vornal::FILE_WEB_MODULE_JSON, texto);
        return texto;
    }
};

json web(const std::string& texto) {
    return {{"Generate_JSON_WEB", {{"reply", json::array({json::array({"i4", 0}), json::array({"string", texto})})}}}};
}

TEST_F(Web, SinModulosYSinDirectorio) {
    EXPECT_TRUE(cab.generaJSONWeb());
    EXPECT_EQ("{\"Modules\": {}}", fichero());
    vornal::removeDirectory(bases.raiz().path() + "/tmp/vornal/web");
    EXPECT_FALSE(cab.generaJSONWeb());
}

TEST_F(Web, SoloLosObjetosConSuBase) {
    const json objeto = web(R"({"Base": 99, "Nombre": "uno", "INStreams": [1, 2]})");
    const json lista = web("[1, 2]");
    const json malo = web("{no es json");
    const json fallo = {{"Generate_JSON_WEB", {{"fault", json::array({-501, "boom"})}}}};
    modulo("00:00:00:00:00:0a", 3, &objeto);
    modulo("00:00:00:00:00:0b", 4, &lista);
    modulo("00:00:00:00:00:0c", 5, &malo);
    modulo("00:00:00:00:00:0d", 6, &fallo);
    modulo("00:00:00:00:00:0e", 7, nullptr);

    ASSERT_TRUE(cab.generaJSONWeb());
    std::string salida;
    const std::string ruta = bases.raiz().path() + "/" + vornal::FILE_WEB_MODULE_JSON;
    ASSERT_EQ(0, vornal::test::runCommand(vornal::test::python() +
                                              " -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                              "print(json.dumps(d, sort_keys=True))' " +
                                              vornal::test::shellQuote(ruta),
                                          &salida));
    EXPECT_EQ(json::parse(R"({"Modules": {"00:00:00:00:00:0a": {"Base": 3, "INStreams": [1, 2], "Nombre": "uno"}}})"),
              json::parse(salida));
    EXPECT_EQ(1, log.cuenta("Module 00:00:00:00:00:0c JSON parsing error")) << log.todo();
    EXPECT_EQ(1, peers[0]->received().size());
    EXPECT_EQ(json::array({"i4", 1}), peers[0]->lastReceived()["params"][0]);
}

// A module's document above the general reply limit is kept; one above the
// web document's own limit is left out with a line naming its module, and
// costs that module's next call nothing.
TEST_F(Web, DocumentosGrandesYDemasiadoGrandes) {
    // A quarter MiB over the general limit: more would only add to the time
    // the peer and this client need within the call's 6 s on a busy machine.
    const std::string relleno(vornal::XmlrpcClient::XML_SIZE_LIMIT + (256u << 10), 'g');
    const json grande = web("{\"Relleno\": \"" + relleno + "\"}");
    const json demasiado = web("{\"Relleno\": \"" + std::string(vornal::XmlrpcClient::WEB_JSON_SIZE_LIMIT, 'd') + "\"}");
    const json pequeno = web(R"({"Nombre": "tres"})");
    modulo("00:00:00:00:00:01", 1, &grande);
    vornal::tModulo& enorme = modulo("00:00:00:00:00:02", 2, &demasiado);
    enorme.hostName = "zvnslot2";
    modulo("00:00:00:00:00:03", 3, &pequeno);

    // On a busy machine a module's call may run out its 6 s while a peer
    // builds or sends the largest documents: such a round (its time-out
    // logged) is made again, up to five times, each judged on its own lines.
    for (int ronda = 0; ronda < 5; ++ronda) {
        log.vaciar();
        ASSERT_TRUE(cab.generaJSONWeb());
        if (log.cuenta("TIMEOUT") == 0) break;
    }
    const json escrito = json::parse(fichero());
    ASSERT_TRUE(escrito["Modules"].contains("00:00:00:00:00:01")) << log.todo().substr(0, 4000);
    EXPECT_EQ(relleno, escrito["Modules"]["00:00:00:00:00:01"].value("Relleno", ""));
    EXPECT_EQ(0u, escrito["Modules"].count("00:00:00:00:00:02"));
    ASSERT_TRUE(escrito["Modules"].contains("00:00:00:00:00:03")) << log.todo().substr(0, 4000);
    EXPECT_EQ("tres", escrito["Modules"]["00:00:00:00:00:03"].value("Nombre", ""));
    EXPECT_EQ(1, log.cuenta("Module 00:00:00:00:00:02 (zvnslot2): web status document refused, larger than " +
                                std::to_string(vornal::XmlrpcClient::WEB_JSON_SIZE_LIMIT) + " bytes",
                            LOG_ERR))
        << log.todo().substr(0, 4000);
    EXPECT_EQ(0, log.cuenta("Module 00:00:00:00:00:01")) << log.todo().substr(0, 4000);

    peers[1]->script(pequeno);
    std::string texto;
    EXPECT_EQ(1, enorme.getJSONWeb(1, texto));
    EXPECT_EQ(R"({"Nombre": "tres"})", texto);
}

TEST_F(Web, RefrescoAceptadoPoneLaFilaACeroYReescribeElFichero) {
    const json acepta = {{"ActualizaRefrescoWeb", {{"reply", json::array({json::array({"i4", 0})})}}},
                         {"Generate_JSON_WEB", web("{}")["Generate_JSON_WEB"]}};
    const json rechaza = {{"ActualizaRefrescoWeb", {{"reply", json::array({json::array({"i4", 3})})}}}};
    modulo("aa'bb", 2, &acepta);
    modulo("fuente", 9, &acepta);
    modulo("rechaza", 3, &rechaza);
    modulo("ausente", 4, nullptr);
    bases.cliTemp("INSERT INTO ModulosCabecera (MAC, Modelo, RefrescoWeb, Estado) VALUES "
                  "('aa''bb', 1, 1, 4), ('fuente', 5, 1, 4), ('rechaza', 1, 1, 4), ('ausente', 1, 1, 4),"
                  " ('otra', 1, 0, 4);");
    cab.flagGenerarJSONWeb = false;
    cab.actualizaRefrescoWebModulos(false);
    EXPECT_EQ("aa'bb,0,0\nausente,1,4\nfuente,1,4\notra,0,4\nrechaza,1,4\n",
              bases.cliTemp("SELECT MAC, RefrescoWeb, Estado FROM ModulosCabecera ORDER BY MAC;"));
    ASSERT_TRUE(cab.flagGenerarJSONWeb);

    cab.masterRegistrado = true;
    cab.tarea = 4;
    cab.ejecutarTarea();
    EXPECT_FALSE(cab.flagGenerarJSONWeb);
    EXPECT_NE(std::string::npos, fichero().find("\"aa'bb\": {\"Base\": 2}")) << fichero();
}

}  // namespace
