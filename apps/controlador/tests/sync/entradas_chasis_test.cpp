// Inputs, their LNB types and RF outputs carried by synchronisation passes to
// the modules of a simulated chassis: three slots, each the slave agent over
// modulesim with its own databases; the controller's tables written as the
// web does and every database read with the sqlite3 tool.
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

// A module's ConfDB as the module made it: the two satellite inputs and the
// IP input the simulated module reports, an RF output and an LNB type of its
// own.
const char* const CONF_MODULO =
    "INSERT INTO configModulo (ConfigModoEntrada, ConfigModoSalida, Atenuacion) VALUES (0, 0, 0);"
    "INSERT INTO LNBlist (idLNBlist, fk_idLNBlistGlobal, Nombre) VALUES (40, 0, 'propia');"
    "INSERT INTO Entradas (idEntrada, tipoEntrada, TSID, ONID, Activo, Estado, EstadoPendienteWR) VALUES "
    "(1, 0, 10, 1, 1, 4, 0), (2, 0, 20, 1, 1, 4, 0), (257, 3, 30, 1, 1, 4, 0);"
    "INSERT INTO Nim (idNim, Frequency, SymbolRate, fk_idLNBlist, fk_idEntrada, Estado, EstadoPendienteWR) VALUES "
    "(1, 11000, 27500, 0, 1, 3, 0), (2, 11000, 27500, 40, 2, 3, 0);"
    "INSERT INTO IptvOtt (idIptvOtt, fk_idEntrada, IpAddress, IpPort, Estado, EstadoPendienteWR) VALUES "
    "(1, 257, '239.9.9.9', 1000, 3, 0);"
    "INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, tipoSalida, Activo, Estado, EstadoPendienteWR) VALUES "
    "(1, 100, 1, 1, 5, 0);"
    "INSERT INTO RFEmit (idRFEmit, Frecuencia, fk_idSalidasLogicas, Estado, EstadoPendienteWR) VALUES "
    "(1, 474000, 1, 3, 0);";

const char* const ENTRADA = "SELECT TSID, Estado, EstadoPendienteWR FROM Entradas WHERE idEntrada = 1;";
const char* const NIM =
    "SELECT Frequency, SymbolRate, fk_idLNBlist, fk_idEntrada, Estado, EstadoPendienteWR FROM Nim WHERE idNim = 1;";
const char* const RFEMIT = "SELECT Frecuencia, fk_idSalidasLogicas, Estado, EstadoPendienteWR FROM RFEmit;";

// The controller's tables for three modules in mode 2 as discovery and the
// first import leave them (link columns naming the modules' rows), their
// proxies and the chassis they sit in.
class EnvioChasis : public ::testing::Test {
protected:
    ctltest::BasesGlobales bases;
    ctltest::Chasis chasis{bases.raiz().path()};
    vornal::tCabecera cabecera;
    std::vector<std::unique_ptr<vornal::tXTQ230>> modulos;

    void SetUp() override {
        bases.cli("INSERT INTO RedesCabecera (NombreRed, EITpfschedule, CI_TV_Type, LG_comp_VSecure, Block_PIDs, "
                  "Decrypt_PIDs, CellID, TTL, estado) VALUES ('red', 1, 0, 0, 0, 0, 5, 16, 1);"
                  + ctltest::ajustesZonaHoraria() +
                  "INSERT INTO Versiones (Nombre, Version) VALUES ('RedesCabecera', 1), ('PaisCabecera', 1), "
                  "('LNBlistGlobal', 1);"
                  "INSERT INTO LNBlistGlobal (idLNBlistGlobal, Type, Nombre, FrecAlta, EstadoLNB, EstadoBorrado) "
                  "VALUES (5, 1, 'universal', 10600, 1, 0), (7, 2, 'banda C', 5150, 1, 0);");
        for (int k : SLOTS) {
            chasis.orden("slot " + std::to_string(k) + " add");
            enModulo(k, CONF_MODULO);
            const std::string m = "'" + macSlot(k) + "'", id = std::to_string(10 * k);
            bases.cli("INSERT INTO RedesModulos (MAC, HostName, Host, Interfaz, LabelName, Modelo, ConfigModoEntrada, "
                      "ConfigModoSalida, Atenuacion, estado) VALUES (" + m + ", 'zvnslot" + std::to_string(k) +
                      "', 'zvnslot" + std::to_string(k) + "', 'zvn" + std::to_string(k) + "', 'Modulo " +
                      std::to_string(k) + "', 3, 0, 0, 0, 1);" +
                      ctltest::filaEntradasGlobal(10 * k, m.c_str(), 0, 10, 1, 1, "NULL", 1, 0) +
                      ctltest::filaEntradasGlobal(10 * k + 1, m.c_str(), 0, 20, 1, 1, "NULL", 2, 0) +
                      ctltest::filaEntradasGlobal(10 * k + 2, m.c_str(), 3, 30, 1, 1, "NULL", 257, 0) +
                      "INSERT INTO NimGlobal (MAC, Frequency, SymbolRate, fk_idLNBlistGlobal, fk_idEntradasGlobal, "
                      "fk_idNim, Estado) VALUES (" + m + ", 11778, 27500, 5, " + id + ", 1, 0), (" + m +
                      ", 12000, 27500, 0, " + id + " + 1, 2, 0);"
                      "INSERT INTO IptvOttGlobal (MAC, fk_idEntradasGlobal, fk_idIptvOtt, Protocol, IpAddress, IpPort, "
                      "STANDBY, Estado) VALUES (" + m + ", " + id + " + 2, 1, 2, '239.1.1.1', 1234, 1, 0);"
                      "INSERT INTO SalidasLogicasGlobal (idSalidasLogicasGlobal, MAC, TSID_Out, tipoSalida, Activo, "
                      "fk_idSalidasLogicas, Estado) VALUES (" + id + ", " + m + ", 100, 1, 1, 1, 0);"
                      "INSERT INTO RFEmitGlobal (MAC, Frecuencia, fk_idSalidasLogicasGlobal, fk_idRFEmit, Estado) "
                      "VALUES (" + m + ", 482000, " + id + ", 1, 0);");
            bases.cliTemp("INSERT INTO ModulosCabecera (MAC, errorBackplane) VALUES (" + m + ", 1);");
            auto modulo = std::make_unique<vornal::tXTQ230>(0, macSlot(k), "zvnslot" + std::to_string(k),
                                                            "zvn" + std::to_string(k));
            modulo->cabecera = &cabecera;
            modulo->fwVersion = "3.5.0";  // the chassis's modules run the controller's version
            modulo->actualizarComunicacion("3.5.0");
            modulo->modoSincronizacion = 2;
            modulos.push_back(std::move(modulo));
        }
    }

    std::string enModulo(int k, const std::string& sql) const { return chasis.sqlEnSlot(k, sql); }
    // The table markers the slot's agent made since the last look.
    std::string marcadores(int k) const { return chasis.marcadores(k); }
    // One pass per module, in slot order; their results.
    std::vector<int> vuelta() {
        std::vector<int> r;
        for (auto& m : modulos) {
            bool diseqc = false, lnb = false, scrambling = false, red = false;
            r.push_back(m->sincronizarEsclavoControlador(diseqc, lnb, scrambling, red));
        }
        return r;
    }
    // Module i's global rows edited as the web does: the SQL, then those
    // tables' versions of that module raised.
    void editar(size_t i, const std::string& sql, const std::vector<std::string>& versiones) {
        const std::string mac = modulos[i]->mac;
        std::string subir;
        for (const std::string& v : versiones)
            subir += "UPDATE VersionesModulos SET Version = Version + 1 WHERE MAC = '" + mac + "' AND Nombre = '" + v +
                     "';";
        bases.cli(sql + subir);
    }
    // The highest Estado mark of module i's input, tuner and RF rows.
    std::string marcas(size_t i) const {
        const std::string mac = "'" + modulos[i]->mac + "'";
        return bases.cli("SELECT (SELECT max(Estado) FROM EntradasGlobal WHERE MAC = " + mac +
                         "), (SELECT max(Estado) FROM NimGlobal WHERE MAC = " + mac +
                         "), (SELECT max(Estado) FROM RFEmitGlobal WHERE MAC = " + mac + ");");
    }
};

const std::vector<int> TODAS_BIEN = {1, 1, 1};

// The first walk takes every input, tuner and RF row and the LNB types to
// three real modules, each tuner naming its module's own copy of the LNB;
// a web edit of one module's tuner and RF output then reaches that module
// only, and a walk after that writes nothing.
TEST_F(EnvioChasis, PrimeraVueltaYUnaEdicionQueLlegaSoloASuModulo) {
    EXPECT_EQ(TODAS_BIEN, vuelta());
    for (size_t i = 0; i < modulos.size(); ++i) {
        const int k = SLOTS[i];
        SCOPED_TRACE(k);
        EXPECT_EQ("12000|0|1\n", enModulo(k, "SELECT Frequency, fk_idLNBlist, EstadoPendienteWR FROM Nim WHERE "
                                             "idNim = 2;"))
            << "no LNB";
        EXPECT_EQ("239.1.1.1|1234|257|1\n",
                  enModulo(k, "SELECT IpAddress, IpPort, fk_idEntrada, EstadoPendienteWR FROM IptvOtt;"));
        EXPECT_EQ("40|0|propia|\n41|5|universal|1\n42|7|banda C|1\n",
                  enModulo(k, "SELECT idLNBlist, fk_idLNBlistGlobal, Nombre, EstadoPendienteWR FROM LNBlist ORDER BY "
                              "idLNBlist;"));
        EXPECT_EQ("10|4|1\n", enModulo(k, ENTRADA));
        EXPECT_EQ("11778|27500|41|1|3|1\n", enModulo(k, NIM)) << "the module's own LNB id, its own link and state";
        EXPECT_EQ("482000|1|0|1\n", enModulo(k, RFEMIT));
        EXPECT_EQ("0,0,0\n", marcas(i));
        EXPECT_NE("", marcadores(k));
    }
    EXPECT_EQ("5,0,0\n7,0,0\n", bases.cli("SELECT idLNBlistGlobal, EstadoLNB, EstadoBorrado FROM LNBlistGlobal;"));
    EXPECT_EQ(TODAS_BIEN, vuelta());
    for (int k : SLOTS) EXPECT_EQ("", marcadores(k)) << "slot " << k << ": nothing changed, nothing written";

    // The web edits the second module (slot 3): its tuner's frequency and
    // LNB, its RF frequency.
    for (int k : SLOTS) enModulo(k, "UPDATE Nim SET EstadoPendienteWR = 0; UPDATE RFEmit SET EstadoPendienteWR = 0;");
    const std::string mac = "'" + modulos[1]->mac + "'";
    editar(1,
           "UPDATE NimGlobal SET Frequency = 12345, fk_idLNBlistGlobal = 7, Estado = 1 WHERE MAC = " + mac +
               "; UPDATE RFEmitGlobal SET Frecuencia = 858000, Estado = 1 WHERE MAC = " + mac + ";",
           {"NimGlobal", "rfemit_global"});
    EXPECT_EQ(TODAS_BIEN, vuelta());
    EXPECT_EQ("12345|27500|42|1|3|1\n", enModulo(3, NIM));
    EXPECT_EQ("858000|1|0|1\n", enModulo(3, RFEMIT));
    EXPECT_EQ("Nim\nRFEmit\n", marcadores(3));
    EXPECT_EQ("0,0,0\n", marcas(1));
    for (int k : {2, 4}) {
        SCOPED_TRACE(k);
        EXPECT_EQ("", marcadores(k));
        EXPECT_EQ("11778|27500|41|1|3|0\n", enModulo(k, NIM));
        EXPECT_EQ("482000|1|0|0\n", enModulo(k, RFEMIT));
    }
    EXPECT_EQ(TODAS_BIEN, vuelta());
    for (int k : SLOTS) EXPECT_EQ("", marcadores(k)) << "slot " << k << ": the next walk writes nothing";
}

// The second module's agent (slot 3) stopped just before the fourth call of
// the inputs step (its input written, its tuner's LNB about to be looked
// up): the pass ends, its database keeps none of the step's writes and the
// marks stay; once the agent runs again, later walks deliver each change
// once.  A trigger of the module's database records every committed write.
TEST_F(EnvioChasis, AgenteParadoEnMitadDeLasEntradas) {
    ASSERT_EQ(TODAS_BIEN, vuelta());
    enModulo(3, "CREATE TABLE escrito (tabla TEXT, id INTEGER, valor INTEGER);"
                "CREATE TRIGGER escritoEntradas AFTER UPDATE ON Entradas BEGIN "
                "INSERT INTO escrito VALUES ('Entradas', NEW.idEntrada, NEW.TSID); END;"
                "CREATE TRIGGER escritoNim AFTER UPDATE ON Nim BEGIN "
                "INSERT INTO escrito VALUES ('Nim', NEW.idNim, NEW.Frequency); END;");
    const std::string mac = "'" + modulos[1]->mac + "'";
    editar(1,
           "UPDATE EntradasGlobal SET TSID = 99, Estado = 1 WHERE fk_idEntrada = 1 AND MAC = " + mac +
               "; UPDATE NimGlobal SET Frequency = 12345, fk_idLNBlistGlobal = 7, Estado = 1 WHERE fk_idNim = 1 AND "
               "MAC = " + mac + ";",
           {"EntradasGlobal", "NimGlobal"});
    for (int k : SLOTS) marcadores(k);

    // Each call to the module logs its debug line before it is sent.
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    std::string registro;
    int llamadas = -1;
    std::vector<std::string> antes;
    vornal::setLogCapture([&](int prioridad, const std::string& texto) {
        registro += std::to_string(prioridad) + " " + texto + "\n";
        if (texto.find("******* Entrada global, NIM Global") != std::string::npos) llamadas = 0;
        if (llamadas < 0 || texto.find("host : zvnslot3,") == std::string::npos) return;
        if (++llamadas < 4) {
            antes.push_back(texto.substr(0, texto.find(" :")));
        } else {
            llamadas = -1000;
            chasis.orden("slot 3 silent");
        }
    });
    EXPECT_EQ((std::vector<int>{1, 0, 1}), vuelta());
    vornal::setLogCapture({});
    EXPECT_EQ((std::vector<std::string>{"execQuery", "execQuery", "changes"}), antes)
        << "begin, the input's write, its count";
    EXPECT_LT(llamadas, -100) << registro;
    EXPECT_NE(std::string::npos, registro.find("Error accesing REMOTE module. Code error : -505")) << registro;

    EXPECT_EQ("10|4|1\n", enModulo(3, ENTRADA));
    EXPECT_EQ("11778|27500|41|1|3|1\n", enModulo(3, NIM));
    EXPECT_EQ("0\n", enModulo(3, "SELECT count(*) FROM escrito;"));
    EXPECT_EQ("1,1,0\n", marcas(1));
    EXPECT_EQ("", marcadores(2));
    EXPECT_EQ("", marcadores(4));

    chasis.orden("slot 3 resume");
    // The aborted call's connection is rebuilt before the next use: the
    // first check after the agent resumes finds it, and the next pass
    // carries the change of the aborted one.
    modulos[1]->actualizarComunicacion("3.5.0");
    ASSERT_EQ(1, modulos[1]->estadoComunicacion);
    EXPECT_EQ(TODAS_BIEN, vuelta());
    EXPECT_EQ(TODAS_BIEN, vuelta());
    EXPECT_EQ("Entradas|1|99\nNim|1|12345\n", enModulo(3, "SELECT tabla, id, valor FROM escrito ORDER BY tabla;"))
        << "each change committed once";
    EXPECT_EQ("99|4|1\n", enModulo(3, ENTRADA));
    EXPECT_EQ("12345|27500|42|1|3|1\n", enModulo(3, NIM));
    EXPECT_EQ("0,0,0\n", marcas(1));
    EXPECT_EQ("", marcadores(2));
    EXPECT_EQ("", marcadores(4));
}

}  // namespace
