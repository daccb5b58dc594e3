// The controlador program on a customer board: a simulated chassis master
// with the customer's model, the push-agent stand-in on the agent's port and
// the board's local time east of UTC; what it writes is read with the sqlite3
// CLI and what it reports from the stand-in's record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>

#include "chasis.h"
#include "proceso.h"
#include "pushagent_process.h"
#include "support.h"

namespace {

using nlohmann::json;

const char* const PRESETS = "SELECT Nombre, Posicion, Orbita, Polaridad, FrecOscilador FROM DiSEqCGlobal "
                            "ORDER BY idDiSEqCGlobal;";

class QuorviaProceso : public ::testing::Test {
protected:
    ctltest::BasesGlobales bases;
    ctltest::Chasis chasis{bases.raiz().path()};
    std::unique_ptr<pushagent_test::PushAgentProcess> agente;
    const std::string prefijo = "/api/push/qrv-020000000001/v1/";

    void SetUp() override {
        // Sydney in December is UTC+11; this test has a mount namespace of
        // its own, and the controller clears TZ.
        ASSERT_EQ(0, vornal::test::runCommand("mount --bind /usr/share/zoneinfo/Australia/Sydney /etc/localtime"));
        bases.raiz().write("/etc/vornal/logging.conf", "* = 0x13\n");
        chasis.orden("master start --model WQY-230 --mac 02:00:00:00:00:01");
        bases.raiz().write(vornal::DT_MODELO, std::string("WQY-230\0\n", 9));
        agente = std::make_unique<pushagent_test::PushAgentProcess>(bases.raiz().path() + "/agente", "127.0.0.1",
                                                                    15002);
        ASSERT_TRUE(agente->running());
        agente->script({{"channelMapping",
                         {{"body", R"([{"name": "Uno", "date": "2026-12-01T09:00:00", "channelMapping": {"b": 1, "a": [true]}},
                                       {"name": "Dos", "date": "2026-12-03T09:30:00", "channelMapping": {}},
                                       {"name": "Tres", "date": "2026-12-02T09:00:00", "channelMapping": {"x": "y"}}])"}}}});
        bases.raiz().write(vornal::MARK_SERVER_CONNECTION_OK, "");
        bases.cli("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('idtimezone', 'ES'), "
                  "('codtimezone', 'ESP'), ('subtimezone', 'Europe/Madrid'), ('lastChange', '100'), "
                  "('identificacion_venue', 'V-9'), ('identificacion_state', 'NSW'), "
                  "('identificacion_installerId', 'inst-4'), ('identificacion_systemType', 'sat');"
                  "INSERT INTO Versiones (Nombre, Version) VALUES ('ChannelMappings', '0');"
                  "INSERT INTO DiSEqCGlobal (Nombre, Posicion) VALUES ('previous', 7);");
    }
    bool hasta(const std::string& sql, const std::string& esperado) const {
        return vornal::test::waitFor([&] { return bases.cli(sql) == esperado; });
    }
    std::vector<json> recibidas(const std::string& recurso) const {
        std::vector<json> out;
        for (const json& r : agente->received())
            if (r["path"] == prefijo + recurso) out.push_back(r);
        return out;
    }
    static void terminar(ctltest::Proceso& p, const ctltest::BasesGlobales& bases) {
        bases.raiz().write(vornal::MARK_RESTART_CONTROLADOR, "");
        EXPECT_EQ(0, p.esperar()) << p.errores();
    }
};

TEST_F(QuorviaProceso, DefectosIdentificacionYChannelMappingsTrasReinicio) {
    const std::string presets = "Optus D3,10 (156.0E) V 10700,1,1560,0,10700\n"
                                "Optus D3,10 (156.0E) H 10700,2,1560,1,10700\n";
    std::string filasCM;
    {
        ctltest::Proceso p(bases, {});
        EXPECT_TRUE(hasta(PRESETS, presets)) << p.errores();
        EXPECT_TRUE(hasta("SELECT valor FROM configuracionWebGlobal WHERE nombre LIKE '%timezone' ORDER BY nombre;",
                          "AUS\nAU\nAustralia/Sydney\n"));
        EXPECT_TRUE(hasta("SELECT ConfigModoEntrada, Atenuacion FROM RedesModulos WHERE Master = 1;", "3,30\n"));
        EXPECT_TRUE(hasta("SELECT NombreRed, NID, ONID_Out, LCN_Offset, Fixed_PMT_PID FROM RedesCabecera;",
                          "Valtrino,10,100,601,37\n"));
        EXPECT_TRUE(vornal::test::waitFor([] { return vornal::FileExists(vornal::MARK_INSTALLATION_DATA_OK); }));

        // The health report carries the identification member.
        ASSERT_TRUE(vornal::test::waitFor([&] { return !recibidas("overview").empty(); })) << p.errores();
        const json health = json::parse(recibidas("overview")[0]["body"].get<std::string>());
        EXPECT_EQ(json({{"installerId", "inst-4"}, {"state", "NSW"}, {"systemType", "sat"}, {"uniqueVenueId", "V-9"}}),
                  health["quorvia"]);

        // The mappings stored in reply order, with the newest date in UTC.
        EXPECT_TRUE(vornal::test::waitFor([] { return vornal::FileExists(vornal::MARK_QUORVIA_CM_UPDATED); }))
            << p.errores();
        EXPECT_EQ("Uno,0,{\"a\": [true], \"b\": 1},0\nDos,0,{},0\nTres,0,{\"x\": \"y\"},0\n",
                  bases.cli("SELECT ChannelMappingName, Selected, json, Estado FROM ChannelMappingList "
                            "ORDER BY idChannelMappingList;"));
        filasCM = bases.cli("SELECT * FROM ChannelMappingList ORDER BY idChannelMappingList;");
        EXPECT_EQ("20261202223000\n", bases.cli("SELECT Version FROM Versiones WHERE Nombre = 'ChannelMappings';"));
        const auto cm = recibidas("channelMapping");
        ASSERT_EQ(1u, cm.size());
        EXPECT_EQ(R"({"installerId": "inst-4", "region": "NSW", "venueId": "V-9"})", cm[0]["body"]);
        terminar(p, bases);
    }

    // Started again: the presets replace what the web wrote meanwhile, the
    // same reply finds the stored mappings as new as its own and keeps them.
    bases.cli("INSERT INTO DiSEqCGlobal (Nombre, Posicion) VALUES ('web', 3);");
    ctltest::Proceso p(bases, {});
    EXPECT_TRUE(hasta(PRESETS, presets)) << p.errores();
    EXPECT_TRUE(p.registrado("Quorvia CMs unchanged")) << p.errores();
    EXPECT_NE(std::string::npos, p.errores().find("Headend CMs newer than PHS CMs"));
    EXPECT_EQ(filasCM, bases.cli("SELECT * FROM ChannelMappingList ORDER BY idChannelMappingList;"));
    EXPECT_EQ(2u, recibidas("channelMapping").size());

    // One setting cleared and the change signalled: the marker goes.
    bases.cli("UPDATE configuracionWebGlobal SET valor = '' WHERE nombre = 'identificacion_state';"
              "UPDATE configuracionWebGlobal SET valor = '200' WHERE nombre = 'lastChange';");
    EXPECT_TRUE(vornal::test::waitFor([] { return !vornal::FileExists(vornal::MARK_INSTALLATION_DATA_OK); }))
        << p.errores();
    EXPECT_TRUE(p.registrado("Installation data invalidated"));
    terminar(p, bases);
}

}  // namespace
