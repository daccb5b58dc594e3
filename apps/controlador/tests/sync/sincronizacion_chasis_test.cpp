// Synchronisation passes over a simulated chassis: three slots, each the
// slave agent over modulesim with its own databases; the controller's tables
// written as the web does with the sqlite3 tool, the modules' read the same
// way.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <constants/platform.h>

#include "chasis.h"
#include "entradas_fixture.h"
#include "headend/cabecera.h"
#include "registry/modulo.h"
#include "support.h"

namespace {

const int SLOTS[] = {2, 3, 4};

std::string macSlot(int k) { return "02:00:00:00:00:0" + std::to_string(k); }

// The controller's tables for three modules in mode 2 as discovery leaves
// them, their proxies and the chassis they sit in.
class Sincronizacion : public ::testing::Test {
protected:
    ctltest::BasesGlobales bases;
    ctltest::Chasis chasis{bases.raiz().path()};
    vornal::tCabecera cabecera;
    std::vector<std::unique_ptr<vornal::tXTQ230>> modulos;
    bool diseqc = false, lnb = false, scrambling = false, red = false;

    void SetUp() override {
        bases.cli("INSERT INTO RedesCabecera (NombreRed, EITpfschedule, CI_TV_Type, LG_comp_VSecure, Block_PIDs, "
                  "Decrypt_PIDs, CellID, TTL, estado) VALUES ('red', 1, 0, 0, 0, 0, 5, 16, 1);"
                  + ctltest::ajustesZonaHoraria() +
                  "INSERT INTO Versiones (Nombre, Version) VALUES ('RedesCabecera', 1), ('PaisCabecera', 1);");
        for (int k : SLOTS) {
            chasis.orden("slot " + std::to_string(k) + " add");
            enModulo(k, "INSERT INTO configModulo (ConfigModoEntrada, ConfigModoSalida, Atenuacion) VALUES (0, 0, 0);");
            const std::string mac = macSlot(k), m = "'" + mac + "'";
            const int id = 10 * k;
            bases.cli("INSERT INTO RedesModulos (MAC, HostName, Host, Interfaz, LabelName, Modelo, ConfigModoEntrada, "
                      "ConfigModoSalida, Atenuacion, estado) VALUES (" + m + ", 'zvnslot" + std::to_string(k) +
                      "', 'zvnslot" + std::to_string(k) + "', 'zvn" + std::to_string(k) + "', 'Modulo " +
                      std::to_string(k) + "', 3, 0, 0, 0, 1);" +
                      ctltest::filaEntradasGlobal(id + 1, m.c_str(), 0, 1, 2, 1, "NULL", 1, 0) +
                      "INSERT INTO NimGlobal VALUES (" + std::to_string(id + 1) + ", " + m +
                      ", 11778, 27500, 1, 0, 9750, 3, 1, 1, 2, " + std::to_string(id + 1) + ", 1, 1, 0, -1, 0);" +
                      ctltest::filaEntradasGlobal(id + 2, m.c_str(), 0, 1, 2, 1, "NULL", 2, 0) +
                      "INSERT INTO NimGlobal VALUES (" + std::to_string(id + 2) + ", " + m +
                      ", 12000, 27500, 1, 0, 9750, 3, 1, 1, 2, " + std::to_string(id + 2) + ", 2, 1, 0, -1, 0);" +
                      ctltest::filaEntradasGlobal(id + 3, m.c_str(), 3, 1, 2, 1, "NULL", 257, 0) +
                      "INSERT INTO IptvOttGlobal VALUES (" + std::to_string(id + 3) + ", " + m + ", " +
                      std::to_string(id + 3) + ", 1, 2, '239.1.1.1', 1234, NULL, 1, 1);");
            bases.cliTemp("INSERT INTO ModulosCabecera (MAC, errorBackplane) VALUES (" + m + ", 1);");
            auto modulo = std::make_unique<vornal::tXTQ230>(0, mac, "zvnslot" + std::to_string(k),
                                                            "zvn" + std::to_string(k));
            modulo->cabecera = &cabecera;
            modulo->fwVersion = "3.5.0";  // the chassis's modules run the controller's version
            modulo->actualizarComunicacion("3.5.0");
            modulo->modoSincronizacion = 2;
            modulos.push_back(std::move(modulo));
        }
    }

    std::string enModulo(int k, const std::string& sql) const { return chasis.sqlEnSlot(k, sql); }
    std::string etiqueta(int k) const {
        return enModulo(k, "SELECT valor FROM configuracionWeb WHERE nombre = 'identificacion_equipo';");
    }
    // The table markers the slot's agent made, then removed.
    std::string marcadores(int k) const { return chasis.marcadores(k); }
    // One pass per module, in slot order; their results.
    std::vector<int> vuelta() {
        std::vector<int> r;
        for (auto& m : modulos) r.push_back(m->sincronizarEsclavoControlador(diseqc, lnb, scrambling, red));
        return r;
    }
    // The label of module i as the web edits it.
    void editarEtiqueta(size_t i, const std::string& etiqueta) {
        const std::string mac = modulos[i]->mac;
        bases.cli("UPDATE RedesModulos SET LabelName = '" + etiqueta + "', estado = 1 WHERE MAC = '" + mac + "';"
                  "UPDATE VersionesModulos SET Version = Version + 1 WHERE Nombre = 'RedesModulos' AND MAC = '" + mac +
                  "';");
    }
    std::string estado(size_t i) const {
        return bases.cli("SELECT estado FROM RedesModulos WHERE MAC = '" + modulos[i]->mac + "';");
    }
};

const std::vector<int> TODAS_BIEN = {1, 1, 1};

TEST_F(Sincronizacion, PrimeraVueltaLuegoNadaLuegoSoloLoQueCambia) {
    EXPECT_EQ(TODAS_BIEN, vuelta());
    for (size_t i = 0; i < modulos.size(); ++i) {
        const int k = SLOTS[i];
        SCOPED_TRACE(k);
        EXPECT_EQ("Modulo " + std::to_string(k) + "\n", etiqueta(k));
        EXPECT_EQ("5|16|AUS\n", enModulo(k, "SELECT CellID, TTL, codPais FROM configModulo;"));
        EXPECT_EQ(3u, modulos[i]->entradas.size()) << "mode 2 loaded the inputs";
        EXPECT_EQ(0, modulos[i]->modoSincronizacion);
        EXPECT_EQ("0\n", estado(i));
        EXPECT_NE("", marcadores(k));
    }
    EXPECT_EQ(TODAS_BIEN, vuelta());
    for (int k : SLOTS) EXPECT_EQ("", marcadores(k)) << "slot " << k << ": nothing changed, nothing written";

    // The label of module 2, as the web edits it.
    editarEtiqueta(1, "Cabecera B");
    EXPECT_EQ(TODAS_BIEN, vuelta());
    EXPECT_EQ("Cabecera B\n", etiqueta(3));
    EXPECT_EQ("configuracionWeb\n", marcadores(3));
    EXPECT_EQ("0\n", estado(1));
    EXPECT_EQ("Cabecera B", modulos[1]->labelName);
    EXPECT_EQ("", marcadores(2));
    EXPECT_EQ("", marcadores(4));
    EXPECT_EQ("Modulo 2\n", etiqueta(2));

    // The network settings and the country, as the web edits them.
    cabecera.network.flagGenerarNIT = 0;
    bases.cli("UPDATE RedesCabecera SET TTL = 33, estado = 1; UPDATE configuracionWebGlobal SET valor = 'FR' WHERE "
              "nombre = 'codtimezone'; UPDATE Versiones SET Version = Version + 1;");
    EXPECT_EQ(TODAS_BIEN, vuelta());
    for (int k : SLOTS) EXPECT_EQ("33|FR\n", enModulo(k, "SELECT TTL, codPais FROM configModulo;")) << k;
    EXPECT_TRUE(red);
    EXPECT_EQ(1, cabecera.network.flagGenerarNIT);
    EXPECT_EQ("0\n", bases.cli("SELECT estado FROM RedesCabecera;"));
}

TEST_F(Sincronizacion, AlarmaDelModuloYAgenteParado) {
    ASSERT_EQ(TODAS_BIEN, vuelta());
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    vornal::tModulo& tercero = *modulos[2];
    tercero.alarmsChanged = false;
    ASSERT_EQ(0, vornal::test::runCommand("HEADEND_ROOT=" + vornal::test::shellQuote(chasis.enSlot(4, "")) + " " +
                                          vornal::test::shellQuote(vornal::test::requiredEnv("MODULESIM")) +
                                          " ctl alarmid set module 1 14 >/dev/null"));
    EXPECT_EQ(1, tercero.sincronizarEsclavoControlador(diseqc, lnb, scrambling, red));
    EXPECT_EQ(1, log.cuenta("setAlarms 1 alarmsChanged 1")) << log.todo();
    EXPECT_EQ(std::set<std::string>({"modules"}), tercero.alarmas);
    tercero.alarmsChanged = false;
    log.vaciar();
    EXPECT_EQ(1, tercero.sincronizarEsclavoControlador(diseqc, lnb, scrambling, red));
    EXPECT_EQ(1, log.cuenta("setAlarms 1 alarmsChanged 0")) << log.todo();

    // Module 2's agent stopped: its pass ends, the link state goes to the web
    // side; once it answers again the communication check brings it back.
    chasis.orden("slot 3 stop");
    EXPECT_EQ((std::vector<int>{1, 0, 1}), vuelta());
    EXPECT_EQ(1, log.cuenta("Modulo SIN COMUNICACION . MAC : " + macSlot(3), LOG_INFO));
    EXPECT_EQ(0, modulos[1]->estadoComunicacion);
    EXPECT_EQ("1\n", bases.cliTemp("SELECT errorBackplane FROM ModulosCabecera WHERE MAC = '" + macSlot(3) + "';"));
    EXPECT_EQ((std::vector<int>{1, 0, 1}), vuelta()) << "not visited while not communicating";
    chasis.orden("slot 3 start");
    modulos[1]->actualizarComunicacion("3.5.0");
    EXPECT_EQ(1, modulos[1]->estadoComunicacion) << log.todo();
    EXPECT_EQ("0\n", bases.cliTemp("SELECT errorBackplane FROM ModulosCabecera WHERE MAC = '" + macSlot(3) + "';"));
    EXPECT_EQ(TODAS_BIEN, vuelta());
}

// Module 2's label write refused by its database, then its agent silent at
// that step: its pass ends, its registration keeps the mark, the others
// synchronise, and the label arrives once the module takes it.
TEST_F(Sincronizacion, NadaSePierde) {
    ASSERT_EQ(TODAS_BIEN, vuelta());
    enModulo(3, "CREATE TRIGGER no BEFORE UPDATE ON configuracionWeb BEGIN SELECT RAISE(ABORT, 'no'); END;");
    editarEtiqueta(1, "Nueva");
    editarEtiqueta(0, "Otra");
    EXPECT_EQ((std::vector<int>{1, 0, 1}), vuelta());
    EXPECT_EQ("1\n", estado(1));
    EXPECT_EQ("Otra\n", etiqueta(2));
    enModulo(3, "DROP TRIGGER no;");
    EXPECT_EQ(TODAS_BIEN, vuelta());
    EXPECT_EQ("Nueva\n", etiqueta(3));
    EXPECT_EQ("0\n", estado(1));

    editarEtiqueta(1, "Silencio");
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    bool armado = true;
    vornal::setLogCapture([&](int, const std::string& texto) {
        if (armado && texto.find("actualizaConfigModuloyConfWeb: ******* ConfigModulo") != std::string::npos) {
            armado = false;
            chasis.orden("slot 3 silent");
        }
    });
    EXPECT_EQ((std::vector<int>{1, 0, 1}), vuelta());
    vornal::setLogCapture({});
    EXPECT_FALSE(armado);
    EXPECT_EQ("1\n", estado(1));
    chasis.orden("slot 3 resume");
    // The aborted call leaves no stale link behind: the first check after
    // the agent resumes finds it, and the aborted change arrives next pass.
    ctltest::LogCapture tras;
    modulos[1]->actualizarComunicacion("3.5.0");
    EXPECT_EQ(1, modulos[1]->estadoComunicacion) << tras.todo();
    EXPECT_EQ(0, tras.cuenta("Modulo SIN COMUNICACION . MAC : " + macSlot(3), LOG_INFO)) << tras.todo();
    EXPECT_EQ("0\n", bases.cliTemp("SELECT errorBackplane FROM ModulosCabecera WHERE MAC = '" + macSlot(3) + "';"));
    EXPECT_EQ(1, modulos[1]->sincronizarEsclavoControlador(diseqc, lnb, scrambling, red)) << tras.todo();
    EXPECT_EQ("Silencio\n", etiqueta(3));
    EXPECT_EQ("0\n", estado(1));
}

}  // namespace
