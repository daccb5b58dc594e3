// A module's registration settings and label, the headend network settings
// and the country, carried to the module's ConfDB served by the Python slave
// peer; the controller's side written and read with the sqlite3 tool.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>

#include "registry/modulo.h"
#include "slave_peer_process.h"
#include "support.h"

namespace {

using json = nlohmann::json;
using zvknet_test::SlavePeerProcess;

// The registration row inserted by registro and the module proxy both use this MAC; with no row
// for it the step reports the module unregistered (see SinRegistroNadaSeEscribeNiMarca).
const std::string MAC = "00:11:22:33:44:55";

// Both controller databases, a module ConfDB with one configModulo row and
// the label setting, its peer, and a module proxy talking to it.
struct Ajustes : ctltest::BasesGlobales {
    // Declared before peer because the peer is built from this path; crear makes a byte copy of
    // the schema database, so configModulo and configuracionWeb already exist empty.
    std::string conf = crear("/modulo/ConfDB.sqlite");
    SlavePeerProcess peer{raiz().file("/peer"), conf};
    vornal::tXTQ230 m{1, MAC, "zvnslot2", "zvn2"};
    // Bound after m is built, by declaration order; every step under test is called through it.
    vornal::sincronizacionDatos& s = m.sincronizacion;

    Ajustes() {
        // The module's starting state: modes 1, 2, 3, country ES, label 'viejo', and an unrelated
        // 'otra' setting that each case checks is left untouched.
        cliEn(conf, "INSERT INTO configModulo (ConfigModoEntrada, ConfigModoSalida, Atenuacion, codPais) "
                    "VALUES (1, 2, 3, 'ES'); INSERT INTO configuracionWeb (nombre, valor) VALUES "
                    "('identificacion_equipo', 'viejo'), ('otra', 'x');");
        // m owns the client; s.cliente below only borrows its raw pointer, so the proxy must
        // outlive any call through s.
        m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peer.port(), "lo", "controlador", "1.0");
        EXPECT_EQ(0, m.cliente->init());
        s.cliente = m.cliente.get();
        // Gives every tracked ConfDB version the read value 1, which the Pais test sees in its
        // "version : 1" log line.
        for (auto& [clave, v] : s.versionesConfDB) v->leida = 1;
    }
    // Reads and writes the module's database file directly with the CLI, not through the peer.
    std::string modulo(const std::string& sql) const { return cliEn(conf, sql); }
    bool marcada(const std::string& clave) { return s.versionesConfDB.isSincronizada(clave); }
    std::string marcadores() const {
        std::string out;
        // stderr is dropped and the exit code ignored, so a missing markers directory yields ""
        // rather than error text; the markers are named after the tables the peer wrote.
        vornal::test::runCommand("ls " + vornal::test::shellQuote(peer.control() + "/markers") + " 2>/dev/null", &out);
        return out;
    }
    void registro(const std::string& valores) {
        // valores supplies the remaining eight columns in order, already quoted by the caller
        // (O''Brien doubles its quote for SQL).
        cli("INSERT INTO RedesModulos (MAC, HostName, Host, Interfaz, LabelName, ConfigModoEntrada, ConfigModoSalida, "
            "Atenuacion, estado) VALUES ('" + MAC + "', " + valores + ");");
    }
};

// Iguales changes only the label, so only configuracionWeb is written and hostName stays empty; a
// changed attenuation or mode also writes configModulo and takes the row's HostName; a changed
// output mode sets checkFPGASOC; a NULL label arrives as the text NULL; estado 0 writes nothing to
// the module.
TEST(AjustesModulo, RegistroSegunEstadoYDiferencias) {
    struct Caso {
        const char* nombre;
        const char* fila;  // HostName, Host, Interfaz, LabelName, modes, Atenuacion, estado
        const char* configModulo;
        const char* etiqueta;
        bool checkFPGASOC;
        const char* hostName;  // taken from the row only when configModulo was written
        const char* marcas;
    };
    const Caso casos[] = {
        {"Iguales", "'h', 'zvnslot2', 'zvn2', 'Sala 1', 1, 2, 3, 1", "1,2,3", "Sala 1", false, "", "configuracionWeb\n"},
        {"SoloAtenuacion", "'h', 'zvnslot2', 'zvn2', 'Sala 1', 1, 2, 9, 1", "1,2,9", "Sala 1", false, "h",
         "configModulo\nconfiguracionWeb\n"},
        {"OtraSalida", "'h', 'zvnslot2', 'zvn2', 'O''Brien', 1, 4, 3, 1", "1,4,3", "O'Brien", true, "h",
         "configModulo\nconfiguracionWeb\n"},
        {"EtiquetaNula", "'h', 'zvnslot2', 'zvn2', NULL, 5, 2, 3, 1", "5,2,3", "NULL", false, "h",
         "configModulo\nconfiguracionWeb\n"},
        {"SinMarca", "'h', 'zvnslot2', 'zvn2', 'Sala 1', 7, 7, 7, 0", "1,2,3", "viejo", false, "", ""},
    };
    // A fresh fixture per case, so each case gets its own peer, databases and markers.
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        Ajustes a;
        ASSERT_TRUE(a.peer.running());
        a.registro(c.fila);
        // Every case, SinMarca included, expects the step to delete this file.
        a.raiz().write(vornal::FILE_UPGRADETASK_BASE_INFO, "x");
        // Cleared so that only the call under test can set it.
        a.m.checkFPGASOC = false;

        EXPECT_EQ(1, a.s.actualizaConfigModuloyConfWeb());
        // substr(0, 5) keeps the three one-digit values, e.g. "1,2,9", and drops the trailing
        // newline.
        EXPECT_EQ(c.configModulo, a.modulo("SELECT ConfigModoEntrada, ConfigModoSalida, Atenuacion FROM configModulo;")
                                      .substr(0, 5));
        EXPECT_EQ(std::string(c.etiqueta) + "\n",
                  a.modulo("SELECT valor FROM configuracionWeb WHERE nombre = 'identificacion_equipo';"));
        EXPECT_EQ("x\n", a.modulo("SELECT valor FROM configuracionWeb WHERE nombre = 'otra';"));
        EXPECT_EQ("0\n", a.cli("SELECT estado FROM RedesModulos;"));
        EXPECT_EQ(c.marcas, a.marcadores());
        EXPECT_EQ(c.checkFPGASOC, a.m.checkFPGASOC);
        EXPECT_EQ(c.hostName, a.m.hostName);
        // In SinMarca the proxy still takes 'Sala 1' from the row although the module keeps
        // 'viejo'.
        EXPECT_EQ(c.nombre == std::string("SinMarca") ? "Sala 1" : c.etiqueta, a.m.labelName);
        EXPECT_TRUE(a.marcada("RedesModulos"));
        EXPECT_FALSE(vornal::FileExists(vornal::FILE_UPGRADETASK_BASE_INFO));
        // A second call finds the registration synchronised and still returns 1.
        EXPECT_EQ(1, a.s.actualizaConfigModuloyConfWeb()) << "synchronised: nothing more";
    }
}

TEST(AjustesModulo, SinRegistroNadaSeEscribeNiMarca) {
    Ajustes a;
    // The mask is set before capture so that the warning is let through and counted.
    ctltest::Mascara mascara(vornal::MASCARA_INFO);
    ctltest::LogCapture log;
    EXPECT_EQ(1, a.s.actualizaConfigModuloyConfWeb());
    EXPECT_EQ(1, log.cuenta("actualizaConfigModuloyConfWeb: The module is not registered", LOG_WARNING));
    EXPECT_FALSE(a.marcada("RedesModulos"));
    EXPECT_EQ("", a.marcadores());
    // Without a registration not one request reaches the peer.
    EXPECT_EQ(0u, a.peer.received().size());
}

// A module write refused (a trigger of the module's database) or not
// answered: the step aborts, the registration keeps its mark and the label
// arrives once the module takes it.
TEST(AjustesModulo, EscrituraFallidaNoPierdeLaEtiqueta) {
    Ajustes a;
    a.registro("'h', 'zvnslot2', 'zvn2', 'Nueva', 1, 2, 3, 1");
    // A trigger in the module's database aborts every UPDATE of configuracionWeb, so the label
    // write fails with SQLite's constraint code 19.
    a.modulo("CREATE TRIGGER no BEFORE UPDATE ON configuracionWeb BEGIN SELECT RAISE(ABORT, 'no'); END;");
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    EXPECT_EQ(0, a.s.actualizaConfigModuloyConfWeb());
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (3). Code error : 19", LOG_ERR)) << log.todo();
    // After a failed write, estado stays 1 and the mark stays off, so the next call retries.
    EXPECT_EQ("1\n", a.cli("SELECT estado FROM RedesModulos;"));
    EXPECT_FALSE(a.marcada("RedesModulos"));

    // With the trigger dropped, only the scripted fault on ExecQuery stops the write.
    a.peer.script({{"ExecQuery", {{"fault", json::array({-501, "caido"})}}}});
    a.modulo("DROP TRIGGER no;");
    EXPECT_EQ(0, a.s.actualizaConfigModuloyConfWeb());
    EXPECT_EQ("1\n", a.cli("SELECT estado FROM RedesModulos;"));

    a.peer.script(json::object());
    // After a fault, the connection is reset before the call that is expected to succeed.
    a.m.cliente->resetConn();
    EXPECT_EQ(1, a.s.actualizaConfigModuloyConfWeb());
    EXPECT_EQ("Nueva\n", a.modulo("SELECT valor FROM configuracionWeb WHERE nombre = 'identificacion_equipo';"));
    EXPECT_EQ("0\n", a.cli("SELECT estado FROM RedesModulos;"));
    EXPECT_TRUE(a.marcada("RedesModulos"));
}

// With no RedesCabecera row the step returns 2 and logs an error; a failed write returns 0; a
// successful one returns 1, and once synchronised it returns 2 again.
TEST(AjustesModulo, DatosDeRed) {
    Ajustes a;
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    EXPECT_EQ(2, a.s.actualizaDatosRed());
    EXPECT_EQ(1, log.cuenta("Error, no se encuentra la RED en la BBDD", LOG_ERR));
    EXPECT_FALSE(a.marcada("RedesCabecera"));

    a.cli("INSERT INTO RedesCabecera (NombreRed, EITpfschedule, CI_TV_Type, LG_comp_VSecure, Block_PIDs, Decrypt_PIDs, "
          "CellID, TTL, estado) VALUES ('r', 1, 2, NULL, 4, 5, 6, 7, 1);");
    a.peer.script({{"ExecQuery", {{"fault", json::array({-501, "caido"})}}}});
    EXPECT_EQ(0, a.s.actualizaDatosRed());
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (5). Code error : -501", LOG_ERR)) << log.todo();
    EXPECT_EQ("1\n", a.cli("SELECT estado FROM RedesCabecera;"));
    EXPECT_FALSE(a.marcada("RedesCabecera"));

    a.peer.script(json::object());
    a.m.cliente->resetConn();
    // Set to 9 so the check below shows that the row's NULL overwrites it.
    a.modulo("UPDATE configModulo SET LG_comp_VSecure = 9;");
    EXPECT_EQ(1, a.s.actualizaDatosRed());
    // In list mode a NULL prints as nothing, hence ",,"; modes, attenuation and country stay as
    // seeded.
    EXPECT_EQ("1,2,,4,5,6,7,1,2,3,ES\n",
              a.modulo("SELECT EITpfschedule, CI_TV_Type, LG_comp_VSecure, Block_PIDs, Decrypt_PIDs, CellID, TTL, "
                       "ConfigModoEntrada, ConfigModoSalida, Atenuacion, codPais FROM configModulo;"));
    EXPECT_EQ("0\n", a.cli("SELECT estado FROM RedesCabecera;"));
    EXPECT_TRUE(a.marcada("RedesCabecera"));
    EXPECT_EQ(2, a.s.actualizaDatosRed());
}

TEST(AjustesModulo, Pais) {
    Ajustes a;
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    // With no codtimezone setting the step returns 2 without writing.
    EXPECT_EQ(2, a.s.actualizaPais()) << "no country setting: nothing written";
    EXPECT_FALSE(a.marcada("PaisCabecera"));
    EXPECT_EQ("", a.marcadores());

    a.cli("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('codtimezone', 'PT');");
    EXPECT_EQ(1, a.s.actualizaPais());
    EXPECT_EQ("PT\n", a.modulo("SELECT codPais FROM configModulo;"));
    EXPECT_TRUE(a.marcada("PaisCabecera"));
    // The same version again returns 2 and logs "No ha cambiado version" once.
    EXPECT_EQ(2, a.s.actualizaPais());
    EXPECT_EQ(1, log.cuenta("No ha cambiado version", LOG_INFO));
    EXPECT_EQ(1, log.cuenta("------- Pais ConfiguracionWebGlobal    --->>>   configModulo         -------, version : 1, "
                            "actualizaciones : 1",
                            LOG_NOTICE));

    // The version moved, the value did not: written again, and 1.
    a.s.versionesConfDB.at("PaisCabecera")->leida = 2;
    EXPECT_EQ(1, a.s.actualizaPais());

    // A newer version makes the step write again, and the trigger aborts it; a failed write clears
    // the mark set earlier.
    a.s.versionesConfDB.at("PaisCabecera")->leida = 3;
    a.modulo("CREATE TRIGGER no BEFORE UPDATE ON configModulo BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(0, a.s.actualizaPais());
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (4). Code error : 19", LOG_ERR)) << log.todo();
    EXPECT_FALSE(a.marcada("PaisCabecera"));
}

}  // namespace
