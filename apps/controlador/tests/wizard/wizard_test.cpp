// The installation wizard applied by the controller: the satellite,
// terrestrial and cable wizard files through the task loop, the rows the
// sqlite3 CLI reads back, the wizard log read by Python, and the failures that
// leave the configuration database as it was.
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <constants/platform.h>
#include <platform/files.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/parser/CommandParser.h>

#include "cabecera_tipos.h"
#include "controlador_proceso.h"
#include "support.h"

// The remote command library's log mask, which its programs define.
uint32_t conf_log = 0;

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

// A default headend over scratch databases holding the headend's own
// settings and the master's registration.
struct Wizard : ::testing::Test {
    ctltest::BasesGlobales bases;
    RelojFalso reloj;
    ctltest::Mascara mascara{0x13};
    ctltest::LogCapture log;
    std::unique_ptr<vornal::tCabeceraDefault> cab = std::make_unique<vornal::tCabeceraDefault>();

    Wizard() {
        bases.cli(
            ctltest::ajustesZonaHoraria() +
            "INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('lastChange', '7');"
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
    // Output bitrate from symbol rate and constellation: 6900 x 8 x 921 / 1000.
    EXPECT_EQ(8, log.cuenta("bitrateMaxSalida 50839"));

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
    // Every service on the master's first output, in ascending LCN, with its
    // input and its audio PIDs in order.
    EXPECT_EQ("1,Canal d'Or,1,1,1,0\n2,Deportes,2,1,1,0\n3,Noticias 24,1,1,1,0\n4,Musica,3,1,1,0\n"
              "5,Cine,2,1,1,0\n6,Infantil,3,1,1,0\n",
              sql("SELECT LCN, NombreSalida, fk_idEntrada, fk_idSalidasLogicas, Seleccionado, DuplicadoClonado "
                  "FROM ServiciosSalidaGlobal ORDER BY idSSG;"));
    EXPECT_EQ("1,spa,1\n1,eng,2\n1,fra,3\n2,spa,1\n3,spa,1\n3,eng,2\n4,ita,1\n4,deu,2\n6,spa,1\n",
              sql("SELECT s.LCN, p.AudioCode, p.StreamId FROM PIDsSalidaGlobal p JOIN ServiciosSalidaGlobal s ON "
                  "p.fk_idSSG = s.idSSG AND p.fk_idEntrada = s.fk_idEntrada ORDER BY p.idPSG;"));
    // Inputs: three tuned by the allocation (band and IF from the LNB), the
    // others idle.
    EXPECT_EQ(M1 + ",1,1001,1,1300,1,11900,0,1\n" + M1 + ",2,1002,1,1050,0,10800,0,1\n" + M1 +
                  ",3,1003,1,1500,1,12100,0,2\n" + M1 + ",4,0,0,2150,0,11900,1,0\n" + M2 +
                  ",1,0,0,2150,0,11900,1,0\n",
              sql("SELECT e.MAC, e.fk_idEntrada, e.TSID, e.Activo, n.Frequency, n.banda_FI, n.fe, n.STANDBY, "
                  "n.DiSEqC FROM EntradasGlobal e JOIN NimGlobal n ON n.fk_idEntradasGlobal = e.idEntradasGlobal "
                  "AND n.MAC = e.MAC AND n.fk_idNim = e.fk_idEntrada ORDER BY e.idEntradasGlobal LIMIT 5;"));
    EXPECT_EQ("8\n", sql("SELECT count(*) FROM NimGlobal;"));

    EXPECT_EQ("INIT=OK LeidoArchivoJSON=OK Configuracion=OK ConfigRedes=OK Diseqc=OK ModoSalidaRF ModoEntradaRF "
              "Modulos Servicios ServiciosDescartados Recalculo=OK FINAL=OK ResultadoWIZARD=OK\n",
              miembrosLog());
    EXPECT_EQ("Modelo MAC ModoSalidaRF ModoEntradaRF Master Entradas Salidas|"
              "Num_Entrada Activo TSID ONID Frecuencia FrecuenciaSatelite SymbolRate Polaridad Banda Satelite|"
              "1 1 1001 1 1300 11900 22000 0 1 192|Num_Entrada Activo|"
              "Num_Salida Activo Frecuencia AnchoBanda SymbolRate Constelacion|"
              "idSSG LCN MAC Salida Entrada Nombre Audios|1,11900,Canal d'Or,3 2,10800,Deportes,1 3,11900,Noticias "
              "24,2 4,12100,Musica,2 5,10800,Cine,0 6,12100,Infantil,1|0\n",
              python("import json,sys\n"
                     "d=json.load(open(sys.argv[1]),object_pairs_hook=lambda p:p)\n"
                     "g=lambda o,k:[v for kk,v in o if kk==k][0]\n"
                     "ks=lambda o:' '.join(k for k,v in o)\n"
                     "m=g(d,'Modulos'); s=g(d,'Servicios')\n"
                     "e=g(m[0],'Entradas')\n"
                     "print('|'.join([ks(m[0]), ks(e[0]), ' '.join(str(v) for k,v in e[0]), ks(e[3]),"
                     " ks(g(m[0],'Salidas')[0]), ks(s[0]),"
                     " ' '.join('%d,%d,%s,%d'%(g(x,'LCN'),g(x,'Entrada'),g(x,'Nombre'),len(g(x,'Audios'))) for x in s),"
                     " str(len(g(d,'ServiciosDescartados')))]))\n"));
}

// A time-zone setting without its row is not made and does not fail the
// wizard: the controller names it once, the other settings are written.
TEST_F(Wizard, AjusteSinFilaSeNombraUnaVez) {
    sql("DELETE FROM configuracionWebGlobal WHERE nombre = 'subtimezone';");
    escribir(fixture("satelite"));
    ASSERT_TRUE(cab->pasadaWizard()) << log.todo();
    EXPECT_EQ(1, log.cuenta("El ajuste subtimezone no existe en configuracionWebGlobal: valor no guardado",
                            LOG_WARNING))
        << log.todo();
    EXPECT_EQ(1, log.cuenta("no existe en configuracionWebGlobal")) << "only the missing one is named";
    EXPECT_EQ("idtimezone,Europe/Madrid\ncodtimezone,ESP\nlastChange,7\n",
              sql("SELECT nombre, valor FROM configuracionWebGlobal ORDER BY rowid;"));
    EXPECT_NE(std::string::npos, miembrosLog().find("Configuracion=OK")) << miembrosLog();
}

// Terrestrial and cable: the tuner rows of the mode, and the module inputs'
// rows of the other two modes (all of them) pointed at the new input rows
// with their tuning kept.
TEST_F(Wizard, TerrestreYCableEnlazanLasOtrasTablas) {
    struct Caso {
        const char* fixture;
        const char* tabla;
        const char* columnas;
        std::string filas;
        std::vector<std::pair<const char*, const char*>> otras;
    };
    const std::vector<Caso> casos{
        {"terrestre", "NimCOFDMGlobal", "Frequency, Bandwidth, trackingStatusEn, TSID_Tracking, ONID_Tracking, STANDBY",
         "1,522000,8,1,1,8916,0\n2,546000,7,1,2,8916,0\n3,0,2,0,-1,-1,1\n4,0,2,0,-1,-1,1\n",
         {{"NimGlobal", "fk_idNim"}, {"NimQAMGlobal", "fk_idNimQAM"}}},
        {"cable", "NimQAMGlobal", "Frequency, SymbolRate, Constelacion, STANDBY",
         "1,346000,6900,99,0\n2,354000,6875,99,0\n3,0,6875,99,1\n4,0,6875,99,1\n",
         {{"NimCOFDMGlobal", "fk_idNimCOFDM"}, {"NimGlobal", "fk_idNim"}}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.fixture);
        // Earlier rows of every tuner table for inputs 1 and 2 (two of input 1
        // in each), and one of another module.
        for (const char* t : {"NimGlobal", "NimCOFDMGlobal", "NimQAMGlobal"}) {
            const std::string col = std::string(t) == "NimGlobal" ? "fk_idNim"
                                    : std::string(t) == "NimQAMGlobal" ? "fk_idNimQAM"
                                                                       : "fk_idNimCOFDM";
            sql(std::string("DELETE FROM ") + t + "; INSERT INTO " + t + " (MAC, Frequency, fk_idEntradasGlobal, " +
                col + ") VALUES ('" + M1 + "', 111, 99, 1), ('" + M1 + "', 112, 99, 1), ('" + M1 +
                "', 222, 99, 2), ('" + M2 + "', 333, 99, 1);");
        }
        escribir(fixture(c.fixture));
        log.vaciar();
        ASSERT_TRUE(cab->pasadaWizard()) << log.todo();
        // A fixed bitrate in RF output mode 0.
        EXPECT_EQ(4, log.cuenta("bitrateMaxSalida 31670"));
        EXPECT_EQ(c.filas, sql(std::string("SELECT e.fk_idEntrada, ") + c.columnas + " FROM EntradasGlobal e JOIN " +
                               c.tabla + " n ON n.fk_idEntradasGlobal = e.idEntradasGlobal AND n.MAC = e.MAC ORDER BY "
                               "e.fk_idEntrada;"));
        for (const auto& [tabla, col] : c.otras)
            EXPECT_EQ("111,1\n112,1\n222,2\n333,\n",
                      sql(std::string("SELECT n.Frequency, e.fk_idEntrada FROM ") + tabla +
                          " n LEFT JOIN EntradasGlobal e ON n.fk_idEntradasGlobal = e.idEntradasGlobal AND n.MAC = "
                          "e.MAC AND e.fk_idEntrada = n." + col + " ORDER BY n.Frequency;"))
                << tabla;
        EXPECT_FALSE(hayWizard());
    }
}

// An LNB in C band takes the C-band oscillator whatever the band asked, and a
// DiSEqC position without a row gives orbit 0.
TEST_F(Wizard, BandaCYPosicionSinFila) {
    json w = fixture("satelite");
    w["bandaSatelite"] = 1;
    w["MuxEntradas"][0]["Frecuencia"] = 3800;
    w["MuxEntradas"][0]["Posicion"] = 7;
    // Above the cap: 7400 x 8 x 921 / 1000 = 54523.
    w["Salidas"][0]["salidaSymbolRate"] = 7400;
    escribir(w);
    ASSERT_TRUE(cab->pasadaWizard()) << log.todo();
    EXPECT_EQ("1350,0,3800,7\n", sql("SELECT Frequency, banda_FI, fe, DiSEqC FROM NimGlobal WHERE fk_idNim = 1 AND "
                                     "MAC = '" + M1 + "';"));
    EXPECT_EQ(1, log.cuenta("7400 4 aux_internal_bitrate 54000 bitrateMaxSalida 54523"));
    EXPECT_EQ(1, log.cuenta("bitrateMaxSalida 54000"));
    EXPECT_EQ("1350 0 0\n", python("import json,sys\n"
                                   "e=json.load(open(sys.argv[1]))['Modulos'][0]['Entradas'][0]\n"
                                   "print(e['Frecuencia'],e['Banda'],e['Satelite'])\n"));
}

// A wizard with no module: three retries, then the file is dropped.
TEST_F(Wizard, SinModulosSeAbandonaTrasTresReintentos) {
    json w = fixture("satelite");
    w["Modulos"] = json::array();
    escribir(w);
    cambiosCabecera = 0;
    reloj.t += std::chrono::seconds(31);
    cab->tBusquedaModulos = reloj.t;
    for (int i = 0; i < 12 && hayWizard(); ++i) cab->ejecutarTarea();
    EXPECT_FALSE(hayWizard());
    EXPECT_EQ(3, log.cuenta("Warning: Impossible to apply the new headend configuration. Attempt", LOG_WARNING));
    EXPECT_EQ(4, log.cuenta("El número de módulos en el archivo JSON es 0!!", LOG_ERR));
    EXPECT_EQ(1, log.cuenta("ERROR: Impossible to apply the new headend configuration. ABORTING", LOG_ERR));
    EXPECT_EQ("INIT=OK LeidoArchivoJSON=FAIL ResultadoWIZARD=FAIL IntentoWIZARDFINAL=FAIL\n", miembrosLog());
}

// What cannot be a wizard file is refused with a line in both logs, and the
// loop is never held: a FIFO (would block the open), a link to an endless
// device, a file above the size limit, a wizard listing too many services.
TEST_F(Wizard, ArchivoQueNoPuedeSerUnWizardSeRechaza) {
    const std::string ruta = bases.raiz().file(vornal::FILE_WIZARD_CONFIG);
    json muchos = fixture("satelite");
    muchos["Servicios"] = json::array();
    for (int i = 0; i < 2049; ++i) muchos["Servicios"].push_back(fixture("satelite")["Servicios"][0]);
    struct Caso {
        const char* que;
        std::function<void()> poner;
        std::string motivo;
    } casos[] = {
        {"FIFO", [&] { ASSERT_EQ(0, ::mkfifo(ruta.c_str(), 0644)); }, "no es un fichero regular"},
        {"link to /dev/zero", [&] { ASSERT_EQ(0, ::symlink("/dev/zero", ruta.c_str())); },
         std::strerror(ELOOP)},
        {"above the limit", [&] { escribir(std::string(1048577, ' ')); }, "mayor de 1048576 bytes"},
        {"too many services", [&] { escribir(muchos); }, "demasiados servicios"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.que);
        log.vaciar();
        c.poner();
        cambiosCabecera = 0;
        reloj.t += std::chrono::seconds(31);
        cab->tBusquedaModulos = reloj.t;
        for (int i = 0; i < 12 && hayWizard(); ++i) cab->ejecutarTarea();
        EXPECT_FALSE(hayWizard());
        EXPECT_EQ(4, log.cuenta("Archivo del wizard", LOG_ERR)) << log.todo();
        EXPECT_EQ(1, log.cuenta("ERROR: Impossible to apply the new headend configuration. ABORTING", LOG_ERR));
        EXPECT_NE(std::string::npos, miembrosLog().find("ArchivoJSON=rechazado: " + c.motivo)) << miembrosLog();
    }
    EXPECT_EQ(0, log.cuenta("JSON string", LOG_DEBUG)) << "the document itself is not logged";
    EXPECT_EQ("1\n", sql("SELECT count(*) FROM RedesModulos;")) << "nothing applied";
}

// Any failure leaves the configuration database exactly as it was, the
// wizard file waiting for the next pass and no "Recalculo" in the log.
TEST_F(Wizard, UnFalloDejaLaBaseComoEstaba) {
    // A database that already holds an applied wizard.
    escribir(fixture("satelite"));
    ASSERT_TRUE(cab->pasadaWizard()) << log.todo();

    auto disparador = [](const std::string& tabla) {
        return "CREATE TRIGGER falla BEFORE INSERT ON " + tabla + " BEGIN SELECT RAISE(ABORT, 'no'); END;";
    };
    struct Caso {
        const char* nombre;
        std::function<void(json&)> cambio;
        std::string trigger;
        std::string linea;
        const char* miembro;
    };
    const std::vector<Caso> casos{
        {"disparador en DiSEqCGlobal", [](json&) {}, disparador("DiSEqCGlobal"), "Error accesing database (3)",
         "Diseqc=FAIL"},
        {"disparador en PIDsSalidaGlobal", [](json&) {}, disparador("PIDsSalidaGlobal"),
         "Error accesing database. Code error", "ModoEntradaRF"},
        {"disparador en NimCOFDMGlobal sin filas", [](json&) {}, disparador("NimGlobal"),
         "Error accesing database. Code error", "ModoEntradaRF"},
        {"sin red", [](json& w) { w["Redes"] = json::array(); }, "", "ERROR no network in the wizard", "Diseqc=OK"},
        {"sin master", [](json& w) { w["Modulos"][0]["Master"] = 0; }, "", "ERROR en el recalculo", "ModoEntradaRF"},
        {"modelo rechazado", [](json& w) { w["Modulos"][1]["Modelo"] = 5; }, "",
         "ERROR, Impossible configure the output bitrate to the output 1 of the module with MAC " + M2 +
             ". ret_value -105",
         "ModoEntradaRF"},
        {"MAC repetida", [](json& w) {
             w["Modulos"][1]["MAC"] = M1;
             w["MuxEntradas"][2]["Modulo"] = M1;
         }, "",
         "ERROR, Impossible to add the module with MAC " + M1 + ". Return value: -102", "ModoEntradaRF"},
        {"multiplex desconocido", [](json& w) { w["Servicios"][0]["Satellite_id"] = 9; w["Servicios"][1]["Satellite_id"] = 9; }, "",
         "ERROR: Impossible to find the frequency of the TSID 1001 and ONID 1.", "ModoEntradaRF"},
        {"salida que falta", [](json& w) { w["Salidas"].erase(7); }, "",
         "Impossible to find the output 4 for the module with MAC " + M2, "ModoEntradaRF"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        json w = fixture("satelite");
        w["Codtimezone"] = "PRT";
        w["idioma_preferente"] = "por";
        c.cambio(w);
        if (!c.trigger.empty()) sql(c.trigger);
        escribir(w);
        const std::string antes = volcado();
        log.vaciar();
        EXPECT_FALSE(cab->pasadaWizard());
        EXPECT_EQ(antes, volcado());
        EXPECT_TRUE(hayWizard());
        EXPECT_EQ(1, log.cuenta(c.linea)) << log.todo();
        const std::string miembros = miembrosLog();
        EXPECT_NE(std::string::npos, miembros.find(c.miembro)) << miembros;
        EXPECT_EQ(std::string::npos, miembros.find("Recalculo")) << miembros;
        EXPECT_NE(std::string::npos, miembros.find("ResultadoWIZARD=FAIL IntentoWIZARD")) << miembros;
        if (!c.trigger.empty()) sql("DROP TRIGGER falla;");
        cab->intentosWizard = 0;
    }
}

// A MAC or a service name holding a quote or a LIKE wildcard arrives as it
// was written and touches no other module's rows.
TEST_F(Wizard, ComillasYComodinesLleganIntactos) {
    for (const std::string& mac : {std::string("00:50:c2:00:00:0'2"), std::string("00:50:c2:00:00:0_")}) {
        SCOPED_TRACE(mac);
        sql("DELETE FROM NimCOFDMGlobal; INSERT INTO NimCOFDMGlobal (MAC, Frequency, fk_idEntradasGlobal, "
            "fk_idNimCOFDM) VALUES ('" + M1 + "', 111, 99, 1);");
        json w = fixture("satelite");
        for (auto& m : w["Modulos"])
            if (m["MAC"] == M2) m["MAC"] = mac;
        for (auto& s : w["Salidas"])
            if (s["MAC"] == M2) s["MAC"] = mac;
        for (auto& x : w["MuxEntradas"])
            if (x["Modulo"] == M2) x["Modulo"] = mac;
        w["Servicios"][0]["Nombre"] = "x'); DELETE FROM RedesModulos; --";
        escribir(w);
        ASSERT_TRUE(cab->pasadaWizard()) << log.todo();
        const std::string citada = "'" + std::regex_replace(mac, std::regex("'"), "''") + "'";
        EXPECT_EQ(M1 + ",1,10.0.0.1,1\n" + mac + ",,,0\n",
                  sql("SELECT MAC, Base, Host, Master FROM RedesModulos WHERE MAC IN ('" + M1 + "', " + citada +
                      ") ORDER BY Master DESC;"));
        EXPECT_EQ("4\n", sql("SELECT count(*) FROM SalidasLogicasGlobal WHERE MAC = " + citada + ";"));
        EXPECT_EQ("x'); DELETE FROM RedesModulos; --\n",
                  sql("SELECT NombreSalida FROM ServiciosSalidaGlobal WHERE LCN = 3;"));
        // The master's COFDM row of input 1 points at the master's input 1.
        EXPECT_EQ(M1 + ",1\n", sql("SELECT e.MAC, e.fk_idEntrada FROM NimCOFDMGlobal n JOIN EntradasGlobal e ON "
                                   "n.fk_idEntradasGlobal = e.idEntradasGlobal;"));
    }
}

// The IP inputs, which the wizard does not describe, are written again after
// its inputs, their IptvOttGlobal rows following them to the new ids (two of
// one module, so that one's new id is the other's old one); a row naming no
// IP input of its module is removed for the synchronisation to take again.
// Then a remote Get shows each IP input with its address, and a Set of that
// same document with one port changed is taken and changes only that.
TEST_F(Wizard, EntradasIPConservanSuDireccion) {
    sql("INSERT INTO EntradasGlobal (idEntradasGlobal, MAC, tipoEntrada, TSID, ONID, Activo, fk_idEntrada, "
        "DescifrarSITASK, ClaveDescifrarSITASK, Estado) VALUES "
        "(1, '" + M1 + "', 0, 0, 0, 1, 1, NULL, NULL, 0), (2, '" + M1 + "', 0, 0, 0, 1, 2, NULL, NULL, 0), "
        "(3, '" + M1 + "', 3, 501, 5, 1, 257, 1, 'k''1', 0), (6, '" + M2 + "', 3, 601, 6, 0, 257, 0, NULL, 0), "
        "(9, '" + M1 + "', 3, 502, 5, 1, 258, 0, NULL, 0);"
        "INSERT INTO IptvOttGlobal (MAC, fk_idEntradasGlobal, fk_idIptvOtt, Protocol, IpAddress, IpPort, Url, STANDBY, "
        "Estado) VALUES ('" + M1 + "', 3, 1, 1, '239.1.1.1', 5001, NULL, 0, 0), "
        "('" + M2 + "', 6, 1, 2, '239.2.2.1', 5003, 'rtp://x', 1, 0), "
        "('" + M1 + "', 9, 2, 1, '239.1.1.2', 5002, NULL, 0, 0), "
        "('" + M1 + "', 2, 7, 1, '239.9.9.9', 5009, NULL, 0, 0), ('" + M2 + "', 3, 8, 1, '239.9.9.8', 5008, NULL, 0, 0);");
    const std::string ip =
        "SELECT e.MAC, e.fk_idEntrada, e.TSID, e.ONID, e.Activo, e.DescifrarSITASK, e.ClaveDescifrarSITASK, "
        "i.fk_idIptvOtt, i.Protocol, i.IpAddress, i.IpPort, i.Url, i.STANDBY FROM IptvOttGlobal i JOIN EntradasGlobal "
        "e ON e.idEntradasGlobal = i.fk_idEntradasGlobal AND e.MAC = i.MAC AND e.tipoEntrada = 3 ORDER BY i.IpPort;";
    const std::string esperadas = M1 + ",257,501,5,1,1,k'1,1,1,239.1.1.1,5001,,0\n" + M1 +
                                  ",258,502,5,1,0,,2,1,239.1.1.2,5002,,0\n" + M2 + ",257,601,6,0,0,,1,2,239.2.2.1,5003,rtp://x,1\n";
    // Tuner rows naming no input of their module and kind (RF or IP).
    const std::string ajenas =
        "SELECT (SELECT count(*) FROM IptvOttGlobal i WHERE NOT EXISTS (SELECT 1 FROM EntradasGlobal e WHERE "
        "e.idEntradasGlobal = i.fk_idEntradasGlobal AND e.MAC = i.MAC AND e.tipoEntrada = 3)) + "
        "(SELECT count(*) FROM NimGlobal n WHERE NOT EXISTS (SELECT 1 FROM EntradasGlobal e WHERE e.idEntradasGlobal = "
        "n.fk_idEntradasGlobal AND e.MAC = n.MAC AND e.tipoEntrada != 3 AND e.fk_idEntrada = n.fk_idNim));";
    // The outputs' bandwidth and constellation as the tables code them for
    // a terrestrial output (0: 8 MHz, 2: 64 QAM), which the remote commands
    // read and check.
    json w = fixture("satelite");
    for (auto& s : w["Salidas"]) {
        s["Ancho_Banda"] = 0;
        s["Constelacion"] = 2;
    }
    for (int pasada = 1; pasada <= 2; ++pasada) {
        SCOPED_TRACE(pasada);
        escribir(w);
        ASSERT_TRUE(cab->pasadaWizard()) << log.todo();
        EXPECT_EQ(esperadas, sql(ip));
        EXPECT_EQ("3\n", sql("SELECT count(*) FROM IptvOttGlobal;"));
        EXPECT_EQ("0\n", sql(ajenas));
        EXPECT_EQ("8,3\n", sql("SELECT count(*) FILTER (WHERE tipoEntrada = 0), count(*) FILTER (WHERE tipoEntrada = 3) "
                               "FROM EntradasGlobal;"));
    }

    auto ejecutar = [](const std::string& texto) {
        std::string xml = texto;
        rapidxml::xml_document<char> doc;
        doc.parse<0>(&xml[0]);
        auto orden = vornal_remote_control::parseCommandFromXML(doc.first_node());
        orden->run();
        return orden;
    };
    // The result and the error texts as python3's xml.etree reads them.
    auto resultado = [this](vornal_remote_control::Command& orden) {
        bases.raiz().write("/resultado.xml", orden.getResultXML());
        std::string out;
        EXPECT_EQ(0, vornal::test::runCommand(
                         "/usr/bin/python3 -c " +
                             vornal::test::shellQuote("import sys, xml.etree.ElementTree as ET\n"
                                                      "r = ET.parse(sys.argv[1]).getroot()\n"
                                                      "print(r.findtext('result'), [e.findtext('text') for e in "
                                                      "r.iter('error')])\n") +
                             " " + vornal::test::shellQuote(bases.raiz().file("/resultado.xml")),
                         &out));
        return out;
    };
    auto get = ejecutar("<command><id>5</id><data><getConfiguration/></data></command>");
    std::string documento;
    rapidxml::print(std::back_inserter(documento),
                    *static_cast<vornal_remote_control::CmdGetConfiguration&>(*get).getConfigurationXML(),
                    rapidxml::print_no_indenting);
    for (const char* direccion : {"<IpAddress>239.1.1.1</IpAddress>", "<IpAddress>239.1.1.2</IpAddress>",
                                  "<IpAddress>239.2.2.1</IpAddress>"})
        EXPECT_NE(std::string::npos, documento.find(direccion)) << direccion << "\n" << documento;

    const std::string valores =
        "SELECT e.MAC, e.fk_idEntrada, e.tipoEntrada, e.TSID, e.ONID, e.Activo, i.IpAddress, i.IpPort, i.Protocol, "
        "n.Frequency, n.fe FROM EntradasGlobal e LEFT JOIN IptvOttGlobal i ON i.fk_idEntradasGlobal = "
        "e.idEntradasGlobal LEFT JOIN NimGlobal n ON n.fk_idEntradasGlobal = e.idEntradasGlobal ORDER BY "
        "e.idEntradasGlobal;";
    const std::string antes = sql(valores);
    const std::string puerto = "<IpPort>5002</IpPort>";
    ASSERT_NE(std::string::npos, documento.find(puerto)) << documento;
    documento.replace(documento.find(puerto), puerto.size(), "<IpPort>6002</IpPort>");
    auto set = ejecutar("<command><id>9</id><data><setConfiguration>" + documento + "</setConfiguration></data></command>");
    EXPECT_EQ("1 []\n", resultado(*set));
    EXPECT_EQ(std::regex_replace(antes, std::regex("239\\.1\\.1\\.2,5002,"), "239.1.1.2,6002,"), sql(valores));
}

}  // namespace
