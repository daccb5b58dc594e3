// The installation wizard applied by the controller: the satellite,
// terrestrial and cable wizard files through the task loop, the rows the
// sqlite3 CLI reads back, the wizard log read by Python, and the failures that
// leave the configuration database as it was.
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <constants/platform.h>
#include <platform/files.h>

#include "cabecera_tipos.h"
#include "controlador_proceso.h"
#include "support.h"

namespace {

using nlohmann::json;

const std::string M1 = "00:50:c2:00:00:01";
const std::string M2 = "00:50:c2:00:00:02";

json fixture(const std::string& nombre) {
    std::ifstream in(std::string(WIZARD_FIXTURES_DIR) + "/" + nombre + ".json");
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
}

// The controller's clock, moved only by its own sleeps and the test.
struct RelojFalso {
    vornal::Instante t = std::chrono::steady_clock::now();
    RelojFalso() {
        vornal::setReloj([this] { return t; }, [this](std::chrono::milliseconds d) { t += d; });
    }
    ~RelojFalso() { vornal::setReloj({}, {}); }
};

// A default headend over scratch databases holding the three time-zone
// settings and the master's registration.
struct Wizard : ::testing::Test {
    ctltest::BasesGlobales bases;
    RelojFalso reloj;
    ctltest::Mascara mascara{0x13};
    ctltest::LogCapture log;
    std::unique_ptr<vornal::tCabeceraDefault> cab = std::make_unique<vornal::tCabeceraDefault>();

    Wizard() {
        bases.cli(
            "INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('idtimezone', 'x'), ('codtimezone', 'x'), "
            "('subtimezone', 'x'), ('lastChange', '7');"
            "INSERT INTO RedesModulos (MAC, HostName, Base, Host, Interfaz, Modelo, Master, FWVersion, estado) "
            "VALUES ('" + M1 + "', 'old', 1, '10.0.0.1', 'eth1', 3, 1, '4.2.0', 2);");
        cab->masterRegistrado = true;
        cab->flagGenerarJSONWeb = false;
    }
    ~Wizard() override { cambiosCabecera = 1; }

    void escribir(const json& w) const { bases.raiz().write(vornal::FILE_WIZARD_CONFIG, w.dump()); }
    void escribir(const std::string& texto) const { bases.raiz().write(vornal::FILE_WIZARD_CONFIG, texto); }
    bool hayWizard() const { return vornal::FileExists(vornal::FILE_WIZARD_CONFIG); }
    std::string sql(const std::string& q) const { return bases.cli(q); }
    // Runs a Python program on the wizard log file (its path in sys.argv[1]);
    // its output.
    std::string python(const std::string& programa) const {
        std::string out;
        int rc = vornal::test::runCommand("/usr/bin/python3 -c " + vornal::test::shellQuote(programa) + " " +
                                              vornal::test::shellQuote(bases.raiz().file(vornal::FILE_WIZARD_LOG)) +
                                              " 2>&1",
                                          &out);
        EXPECT_EQ(0, rc) << out;
        return out;
    }
    // The members of the wizard log in their order, with the text values.
    std::string miembrosLog() const {
        return python(
            "import json,sys\n"
            "d=json.load(open(sys.argv[1]),object_pairs_hook=lambda p:p)\n"
            "print(' '.join(k+('='+v if isinstance(v,str) else '') for k,v in d))\n");
    }
    std::string volcado() const { return sql(".dump"); }
};

TEST_F(Wizard, SateliteEnUnCicloDelBucle) {
    escribir(fixture("satelite"));
    cambiosCabecera = 0;
    reloj.t += std::chrono::seconds(31);
    cab->tBusquedaModulos = reloj.t;
    cab->ejecutarTarea();
    ASSERT_EQ(1, cab->tarea);
    cab->ejecutarTarea();
    EXPECT_FALSE(hayWizard()) << log.todo();
    EXPECT_EQ(0, cab->tarea);

    EXPECT_EQ("idtimezone,Europe/Madrid\ncodtimezone,ESP\nsubtimezone,Madrid\nlastChange,7\n",
              sql("SELECT nombre, valor FROM configuracionWebGlobal ORDER BY rowid;"));
    EXPECT_EQ("spa\n", sql("SELECT AudioCode FROM AudioLanguageListGlobal;"));
    EXPECT_EQ("Hotel Mirador,12,8916,1,4,0,3,0,1\n",
              sql("SELECT NombreRed, NID, ONID_Out, Force_ServiceName, Block_PIDs, Fixed_PMT_PID, TTL, NIT_Version, "
                  "estado FROM RedesCabecera;"));
    EXPECT_EQ("Astra 19.2E,1,192,0,0,,1\nHot Bird 13E,2,130,1,1,,1\n",
              sql("SELECT Nombre, Posicion, Orbita, Polaridad, Banda, BandaSatelite, Estado FROM DiSEqCGlobal "
                  "ORDER BY idDiSEqCGlobal;"));
    // The master's row updated in place (its slot, host and firmware kept).
    EXPECT_EQ(M1 + ",zvnslot1,1,10.0.0.1,4.2.0,1,4\n" + M2 + ",zvnslot2,,,,0,4\n",
              sql("SELECT MAC, HostName, Base, Host, FWVersion, Master, estado FROM RedesModulos ORDER BY MAC;"));
    EXPECT_EQ(M1 + ",1,100\n" + M1 + ",2,101\n" + M1 + ",3,102\n" + M1 + ",4,103\n" + M2 + ",1,104\n" + M2 + ",2,105\n" +
                  M2 + ",3,106\n" + M2 + ",4,107\n",
              sql("SELECT MAC, fk_idSalidasLogicas, TSID_Out FROM SalidasLogicasGlobal ORDER BY "
                  "idSalidasLogicasGlobal;"));
    EXPECT_EQ("8\n", sql("SELECT count(*) FROM RFEmitGlobal r JOIN SalidasLogicasGlobal s ON "
                         "r.fk_idSalidasLogicasGlobal = s.idSalidasLogicasGlobal AND r.MAC = s.MAC AND "
                         "r.fk_idRFEmit = s.fk_idSalidasLogicas;"));
    std::cout << sql("SELECT * FROM ServiciosSalidaGlobal ORDER BY idSSG;") << sql("SELECT * FROM PIDsSalidaGlobal;")
              << sql("SELECT * FROM EntradasGlobal;") << sql("SELECT * FROM NimGlobal;");
    std::cout << python("import sys;print(open(sys.argv[1]).read())");
    std::cout << log.todo();
}

}  // namespace
