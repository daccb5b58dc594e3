// The module proxy against the Python slave peer: registration with its
// output reset and re-tuning, the communication check, factory resets of the
// headend's modules, and remote commands on silent and faulting peers.
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <platform/files.h>

#include "headend/cabecera.h"
#include "model/entradaMemQPSK.h"
#include "registry/modulo.h"
#include "slave_peer_process.h"
#include "support.h"

namespace {

using json = nlohmann::json;
using zvknet_test::SlavePeerProcess;

// Shared module MAC, used for the MACHost and ModulosCabecera rows and inside the expected log
// lines, so a change here must match those strings.
const std::string MAC = "00:11:22:33:44:55";

// Builds the ["string", value] pair that the slave peer records for an XML-RPC string parameter,
// so expected params can be compared whole against received ones.
json str(const std::string& s) { return json::array({"string", s}); }

// Points the module's client at a peer on its ephemeral port.
void apuntar(vornal::tModulo& m, unsigned short puerto) {
    // Opens a loopback client on the peer's port; a failed init stops only this helper, not the
    // calling test, which then goes on against a client that did not start.
    m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", puerto, "lo", "controlador", "1.0");
    ASSERT_EQ(0, m.cliente->init());
    // The synchronisation object gets a raw pointer it does not own, so whoever resets cliente
    // must also clear this pointer, as the no-client case does.
    m.sincronizacion.cliente = m.cliente.get();
}

// A peer with its own control folder and module databases holding Versiones.
struct Par {
    // Creates the three sqlite files as "<dir>_conf.sqlite", "<dir>_temp.sqlite" and
    // "<dir>_si.sqlite"; for nombre "a" the conf file is <root>/peer_a_conf.sqlite, and dir itself
    // becomes the peer's control folder.
    explicit Par(const ctltest::BasesGlobales& bases, const std::string& nombre) {
        const std::string dir = bases.raiz().file("/peer_" + nombre);
        std::vector<std::string> dbs;
        // The loop order fixes dbs[0] as conf, dbs[1] as temp and dbs[2] as si, which the peer
        // constructor and the conf and si fields depend on.
        for (const char* db : {"conf", "temp", "si"}) {
            dbs.push_back(dir + "_" + db + ".sqlite");
            vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(dbs.back()) +
                                     " 'CREATE TABLE Versiones (idVersion INTEGER PRIMARY KEY, Nombre TEXT, Version INTEGER);"
                                     " CREATE TABLE ServiciosSalida (id INTEGER PRIMARY KEY, EstadoPendienteWR INTEGER, EstadoBorrado INTEGER);"
                                     " CREATE TABLE PIDsSalida (id INTEGER PRIMARY KEY, EstadoPendienteWR INTEGER, EstadoBorrado INTEGER);'");
        }
        // The peer is started after all three databases and their tables exist.
        peer = std::make_unique<SlavePeerProcess>(dir, dbs[0], dbs[1], dbs[2]);
        conf = dbs[0];
        si = dbs[2];
    }
    // Kept so tests can write Versiones rows straight into the module's ConfDB and SIDB.
    std::string conf, si;
    std::unique_ptr<SlavePeerProcess> peer;
};

// Expects 2 ExecQuery resets plus 10 tunings: with the tuner answering 1, each of the inputs 1 and
// 3 is tuned five times, and the calls at indexes 2 to 6 carry 1 while those at 7 to 11 carry 3.
TEST(ModuloRemoto, RegistrarModuloReestableceSalidasYResintoniza) {
    ctltest::BasesGlobales bases;
    Par par(bases, "a");
    ASSERT_TRUE(par.peer->running());
    // Every SintonizarCanalSat call is answered with i4 1 until the script is replaced.
    par.peer->script({{"SintonizarCanalSat", {{"reply", json::array({json::array({"i4", 1})})}}}});
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    apuntar(m, par.peer->port());
    for (uint16_t numero : {1, 3}) {
        auto e = std::make_unique<vornal::tEntradaMemQPSK>();
        e->idEntrada = numero;
        m.entradas.push_back(std::move(e));
    }
    // Cleared first so the check after registration shows that registrarModulo sets both flags.
    m.flagEnviarSDT = m.flagEnviarNIT = false;
    // The stale row for MAC (host 'viejo', estado 4) must come out as zvnslot2 with estado 0,
    // while the unrelated 'otra' row is left as it was.
    bases.cli("INSERT INTO MACHost (MAC, Host, estado) VALUES ('" + MAC + "', 'viejo', 4), ('otra', 'h', 1);");

    EXPECT_EQ(1, m.registrarModulo(1));
    std::vector<json> recibidas = par.peer->received();
    ASSERT_EQ(12u, recibidas.size());
    EXPECT_EQ("ExecQuery", recibidas[0]["method"]);
    EXPECT_EQ(json::array({str("ConfDB"), str("ServiciosSalida"),
                           str("UPDATE ServiciosSalida SET EstadoPendienteWR = '1',EstadoBorrado = '2' WHERE 1=1 ")}),
              recibidas[0]["params"]);
    EXPECT_EQ(json::array({str("ConfDB"), str("PIDsSalida"),
                           str("UPDATE PIDsSalida SET EstadoPendienteWR = '1',EstadoBorrado = '2' WHERE 1=1 ")}),
              recibidas[1]["params"]);
    for (size_t i = 2; i < 12; ++i) {
        EXPECT_EQ("SintonizarCanalSat", recibidas[i]["method"]);
        EXPECT_EQ(json::array({"i4", i < 7 ? 1 : 3}), recibidas[i]["params"][3]) << i;
    }
    EXPECT_EQ(1, m.modoSincronizacion);
    EXPECT_TRUE(m.flagEnviarSDT && m.flagEnviarNIT);
    EXPECT_EQ(MAC + ",zvnslot2,0\notra,h,1\n", bases.cli("SELECT MAC, Host, estado FROM MACHost ORDER BY MAC;"));

    // A tuner answering 0 at once takes one call per input.
    par.peer->script(json::object());
    par.peer->clearReceived();
    // 4 calls is the 2 resets plus one tuning for each of the two inputs.
    EXPECT_EQ(1, m.registrarModulo(2));
    EXPECT_EQ(4u, par.peer->received().size());
    // Registering the same MAC again leaves exactly one MACHost row, not a duplicate.
    EXPECT_EQ("1\n", bases.cli("SELECT count(*) FROM MACHost WHERE MAC = '" + MAC + "';"));

    // A refused statement ends the reset before the re-tuning.
    par.peer->script({{"ExecQuery", {{"fault", json::array({-1, "no"})}}}});
    par.peer->clearReceived();
    // Only error-level logging is enabled while the capture counts lines.
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    // The ServiciosSalida update faults, so the PIDsSalida update is never sent and the method
    // returns 0; the logged code -1 is the scripted fault code.
    EXPECT_EQ(0, m.restablecerServiciosSalida());
    EXPECT_EQ(1u, par.peer->received().size());
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (2). Code error : -1 in file", LOG_ERR));
}

TEST(ModuloRemoto, ComunicacionSegunResponde) {
    ctltest::BasesGlobales bases;
    // errorBackplane starts at 5 so the check after the first call shows that a reachable module
    // writes 0.
    bases.cliTemp("INSERT INTO ModulosCabecera (MAC, errorBackplane) VALUES ('" + MAC + "', 5);");
    auto par = std::make_unique<Par>(bases, "b");
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    m.fwVersion = "3.5.0";
    apuntar(m, par->peer->port());
    // The reachable peer gets one call per database, in the order TempDB, SIDB, ConfDB.
    m.actualizarComunicacion("3.5.0");
    EXPECT_EQ(1, m.estadoComunicacion);
    EXPECT_EQ("0\n", bases.cliTemp("SELECT errorBackplane FROM ModulosCabecera;"));
    const auto metodos = par->peer->received();
    ASSERT_EQ(3u, metodos.size());
    EXPECT_EQ(str("TempDB"), metodos[0]["params"][0]);
    EXPECT_EQ(str("SIDB"), metodos[1]["params"][0]);
    EXPECT_EQ(str("ConfDB"), metodos[2]["params"][0]);

    // Destroying the peer leaves the client pointing at a port with no listener.
    par.reset();
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    m.actualizarComunicacion("3.5.0");
    EXPECT_EQ(0, m.estadoComunicacion);
    EXPECT_EQ("1\n", bases.cliTemp("SELECT errorBackplane FROM ModulosCabecera;"));
    EXPECT_EQ(1, log.cuenta("actualizarComunicacion: Modulo SIN COMUNICACION. MAC : " + MAC, LOG_WARNING));
    // A second failure in a row logs a different warning from the first one.
    m.actualizarComunicacion("3.5.0");
    EXPECT_EQ(1, log.cuenta("actualizarComunicacion: NO COMMUNICATION with module . MAC : " + MAC, LOG_WARNING));

    // The peer back: communication recovered, firmware checked.
    Par otro(bases, "c");
    apuntar(m, otro.peer->port());
    // Both fields are set away from their expected results, so the recovered call must be what
    // sets checkFPGASOC and flags the firmware as different from "3.5.0".
    m.checkFPGASOC = false;
    m.fwVersion = "3.4.0";
    m.actualizarComunicacion("3.5.0");
    EXPECT_EQ(1, m.estadoComunicacion);
    EXPECT_TRUE(m.checkFPGASOC);
    EXPECT_TRUE(m.fwDistinta);
    EXPECT_FALSE(m.syncRedPermitida);
    EXPECT_EQ("0\n", bases.cliTemp("SELECT errorBackplane FROM ModulosCabecera;"));
}

// Links the sequence file of every peer to one file, where the peers append
// each call they receive in the order they receive it.
std::string secuenciaCompartida(const ctltest::BasesGlobales& bases, const std::vector<std::unique_ptr<Par>>& pares) {
    const std::string comun = bases.raiz().file("/secuencia.jsonl");
    // ": >" creates or empties the common file before any peer appends to it.
    EXPECT_EQ(0, vornal::test::runCommand(": > " + vornal::test::shellQuote(comun)));
    for (const auto& par : pares)
        EXPECT_EQ(0, symlink(comun.c_str(), (par->peer->control() + "/sequence.jsonl").c_str()));
    return comun;
}

// The peers called, in order, named by their place in pares.
std::vector<int> ordenLlamadas(const std::string& comun, const std::vector<std::unique_ptr<Par>>& pares) {
    std::vector<int> orden;
    std::string texto;
    vornal::readFILEtoString(comun, texto);
    std::istringstream lineas(texto);
    for (std::string linea; std::getline(lineas, linea);) {
        // Each line is one JSON object whose "control" field names the peer that took the call.
        const std::string control = json::parse(linea)["control"];
        // -1 stays for a line whose control folder belongs to none of pares.
        int cual = -1;
        for (size_t i = 0; i < pares.size(); ++i)
            if (pares[i]->peer->control() == control) cual = static_cast<int>(i);
        orden.push_back(cual);
    }
    return orden;
}

TEST(ResetFabrica, LosDemasPrimeroYElMasterAlFinal) {
    ctltest::BasesGlobales bases;
    vornal::tCabecera cabecera;
    std::vector<std::unique_ptr<Par>> pares;
    // m3 is scripted below to fault on ResetFactoryEsclavo.
    const char* macs[] = {"m0", "m1", "m2", "m3"};  // master, two modules, one that refuses
    for (int i = 0; i < 4; ++i) {
        pares.push_back(std::make_unique<Par>(bases, macs[i]));
        auto m = std::make_shared<vornal::tXTQ230>(1, macs[i], "zvnslot2", "zvn2");
        apuntar(*m, pares.back()->peer->port());
        cabecera.modulos[macs[i]] = m;
    }
    // The master is held both as the shared pointer and as a raw pointer to the same module.
    cabecera.moduloControladorCompartido = cabecera.modulos["m0"];
    cabecera.moduloControlador = cabecera.moduloControladorCompartido.get();
    // m3's fault must not stop the reset of the others or of the master.
    pares[3]->peer->script({{"ResetFactoryEsclavo", {{"fault", json::array({-3, "busy"})}}}});
    const std::string secuencia = secuenciaCompartida(bases, pares);
    // The master m0 is inserted second, so its being called last shows that it is moved behind the
    // others; 'sin' has no module in cabecera, and 'quieto' has ResetFactory 0.
    bases.cli("INSERT INTO RedesModulos (MAC, Master, ResetFactory, estado) VALUES ('m1', 0, 1, 1), ('m0', 1, 1, 1), "
              "('m2', 0, 1, 1), ('m3', 0, 1, 1), ('sin', 0, 1, 1), ('quieto', 0, 0, 1);");
    ctltest::LogCapture log;
    cabecera.resetFactoryModulos();
    for (int i = 0; i < 4; ++i) {
        // Each of the four peers, the faulting one and the master included, gets exactly one call.
        ASSERT_EQ(1u, pares[i]->peer->received().size()) << macs[i];
        EXPECT_EQ("ResetFactoryEsclavo", pares[i]->peer->received()[0]["method"]);
    }
    // The others in the table's order (m1 before m2), the master last.
    const std::vector<int> orden = ordenLlamadas(secuencia, pares);
    ASSERT_EQ(4u, orden.size());
    EXPECT_EQ(0, orden.back());
    EXPECT_LT(std::find(orden.begin(), orden.end(), 1), std::find(orden.begin(), orden.end(), 2));
    EXPECT_NE(orden.end(), std::find(orden.begin(), orden.end(), 3));
    // Reset modules end with estado 3 and ResetFactory 0; m3 and 'sin' keep ResetFactory 1 and
    // estado 1, and 'quieto' is left untouched.
    EXPECT_EQ("m0,1,3,0\nm1,0,3,0\nm2,0,3,0\nm3,0,1,1\nquieto,0,1,0\nsin,0,1,1\n",
              bases.cli("SELECT MAC, Master, estado, ResetFactory FROM RedesModulos ORDER BY MAC;"));
    EXPECT_EQ(1, log.cuenta("ERROR: Impossible to find the module with MAC sin to make a reset factory", LOG_ERR));
}

TEST(ModuloRemoto, OrdenesSinRespuestaOConFallo) {
    ctltest::BasesGlobales bases;
    Par par(bases, "d");
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    apuntar(m, par.peer->port());
    std::string json;
    // Against the unscripted peer every command answers 1.
    EXPECT_EQ(1, m.resetFactory());
    EXPECT_EQ(1, m.ejecutarScriptRemoto("true"));
    EXPECT_EQ(1, m.reiniciarMorvand());
    EXPECT_EQ(1, m.getJSONWeb(1, json));
    EXPECT_EQ("{\"detail\": 1}", json);
    // Index 2 is the reiniciarMorvand call, which sends the command line "killall morvand" as its
    // first parameter.
    EXPECT_EQ(str("killall morvand"), par.peer->received()[2]["params"][0]);

    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    // The script gives one failure per command: a fault, a reply of 2, and a reply held back for
    // 5000 ms.
    par.peer->script({{"EjecutarScript", {{"fault", json::array({-7, "no"})}}},
                      {"BorrarArchivo", {{"reply", json::array({json::array({"i4", 2})})}}},
                      {"ResetFactoryEsclavo", {{"delay_ms", 5000}}}});
    // A fault stays in the client until its connection is made again.
    EXPECT_EQ(0, m.ejecutarScriptRemoto("x"));
    // Reconnecting between commands makes each command fail on its own scripted reply rather than
    // on the fault kept from the previous one.
    m.reconectarCliente(false);
    EXPECT_EQ(0, m.borrarFicheroEsclavo("/tmp/x"));
    m.reconectarCliente(false);
    EXPECT_EQ(0, m.resetFactory());
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (2). Code error : -7 in file", LOG_ERR));
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (2). Code error : -505 in file", LOG_ERR));
    // Three failures in all: -7, -505 and the one from the delayed reset.
    EXPECT_EQ(3, log.cuenta("Error accesing REMOTE module (2)", LOG_ERR));

    // Without a client every command fails as on a client fault.
    m.cliente.reset();
    m.sincronizacion.cliente = nullptr;
    log.vaciar();
    EXPECT_EQ(0, m.resetFactory());
    EXPECT_EQ(0, m.getJSONWeb(1, json));
    EXPECT_EQ(0, m.restablecerServiciosSalida());
    EXPECT_EQ(0, m.sincronizacion.leerVersiones());
    // One -500 line for each of the four commands.
    EXPECT_EQ(4, log.cuenta("Error accesing REMOTE module (2). Code error : -500 in file", LOG_ERR));
}

TEST(VersionesModulo, LecturaDeAmbosLadosYCambios) {
    ctltest::BasesGlobales bases;
    Par par(bases, "v");
    auto sql = [](const std::string& db, const std::string& q) {
        EXPECT_EQ(0, vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(db) + " " + vornal::test::shellQuote(q)));
    };
    // rPIDs has a NULL Version, read as 0; 'Nada' is not one of the names loaded.
    sql(par.conf, "INSERT INTO Versiones (Nombre, Version) VALUES ('RedesCabecera', 1), ('Entradas', 4), ('rPIDs', NULL), ('Nada', 3);");
    sql(par.si, "INSERT INTO Versiones (Nombre, Version) VALUES ('ServiciosEntrada', 6), ('BitrateBandera', 2);");
    // The controller's own Versiones rows; PMTdata exists only here.
    bases.cli("INSERT INTO Versiones (nombre, Version) VALUES ('RedesCabecera', 2), ('PMTdata', 8);");
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    apuntar(m, par.peer->port());
    // The per-module row in VersionesModulos supplies EntradasGlobal.
    bases.cli("UPDATE VersionesModulos SET Version = 5 WHERE Nombre = 'EntradasGlobal' AND MAC = '" + MAC + "';");
    ASSERT_EQ(1, m.sincronizacion.leerVersiones());
    auto leida = [&](const std::string& k) { return m.sincronizacion.versionesConfDB.at(k)->leida; };
    EXPECT_EQ(2, leida("RedesCabecera"));  // the controller's row wins over the module's
    EXPECT_EQ(4, leida("Entradas"));
    EXPECT_EQ(0, leida("rPIDs"));
    EXPECT_EQ(8, leida("PMTdata"));
    EXPECT_EQ(5, leida("EntradasGlobal"));
    EXPECT_EQ(6, m.sincronizacion.versionesSIDB.at("ServiciosEntrada")->leida);
    EXPECT_EQ(0u, m.sincronizacion.versionesConfDB.count("Nada"));
    // TempDB is read but contributes no version entries.
    EXPECT_TRUE(m.sincronizacion.versionesTempDB.empty());
    EXPECT_EQ(str("ConfDB"), par.peer->received().back()["params"][0]);

    // Every examined key synchronised: no change; only a key not examined
    // moved: still none; one examined key moved: a change.
    for (auto& [k, v] : m.sincronizacion.versionesConfDB) v->sincronizada = v->leida;
    m.sincronizacion.versionesSIDB.marcarSincronizada("ServiciosEntrada");
    EXPECT_EQ(0, m.sincronizacion.detectarCambios());
    sql(par.si, "UPDATE Versiones SET Version = 3 WHERE Nombre = 'BitrateBandera';");
    // BitrateBandera, Remapping and InputScan change or appear, but detectarCambios does not
    // examine them.
    sql(par.conf, "INSERT INTO Versiones (Nombre, Version) VALUES ('Remapping', 9), ('InputScan', 9);");
    ASSERT_EQ(1, m.sincronizacion.leerVersiones());
    EXPECT_EQ(0, m.sincronizacion.detectarCambios());
    sql(par.conf, "UPDATE Versiones SET Version = 3 WHERE Nombre = 'Entradas';");  // down is a change too
    ASSERT_EQ(1, m.sincronizacion.leerVersiones());
    EXPECT_EQ(1, m.sincronizacion.detectarCambios());
    // Marking the key as synchronised at its new value clears the change.
    m.sincronizacion.versionesConfDB.marcarSincronizada("Entradas");
    EXPECT_EQ(0, m.sincronizacion.detectarCambios());
    // Invalidating a version is enough to report a change with no new read.
    m.sincronizacion.invalidarVersion("TablasSalidaActivo");
    EXPECT_EQ(1, m.sincronizacion.detectarCambios());

    // The module's TempDB refusing: the first read fails and nothing is loaded.
    par.peer->script({{"GetTable", {{"fault", json::array({-9, "no"})}}}});
    sql(par.conf, "UPDATE Versiones SET Version = 7 WHERE Nombre = 'Entradas';");
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    EXPECT_EQ(0, m.sincronizacion.leerVersiones());
    // Entradas keeps 3 from the last good read even though the database now holds 7.
    EXPECT_EQ(3, leida("Entradas"));
    EXPECT_EQ(1, log.cuenta("Error accesing REMOTE module (2). Code error : -9 in file", LOG_ERR));
}

TEST(ModuloRemoto, SintoniaSinRespuestaCuestaUnaEspera) {
    ctltest::BasesGlobales bases;
    Par par(bases, "s");
    // The reply is held back for 18000 ms, so the client gives up on it with FAULT_TIMEOUT.
    par.peer->script({{"SintonizarCanalSat", {{"delay_ms", 18000}}}});
    vornal::tXTQ230 m(1, MAC, "zvnslot2", "zvn2");
    apuntar(m, par.peer->port());
    for (uint16_t numero : {1, 2, 3}) {
        auto e = std::make_unique<vornal::tEntradaMemQPSK>();
        e->idEntrada = numero;
        m.entradas.push_back(std::move(e));
    }
    EXPECT_EQ(1, m.registrarModulo(1));
    const auto recibidas = par.peer->received();
    // 2 resets plus a single tuning: after the timeout, inputs 2 and 3 are never tuned.
    ASSERT_EQ(3u, recibidas.size());
    EXPECT_EQ("SintonizarCanalSat", recibidas[2]["method"]);
    EXPECT_EQ(vornal::XmlrpcClient::FAULT_TIMEOUT, m.cliente->faultCode);
    // Registration still completes, and the MACHost row for MAC ends with estado 0.
    EXPECT_EQ("1\n", bases.cli("SELECT count(*) FROM MACHost WHERE MAC = '" + MAC + "' AND estado = 0;"));
}

}  // namespace
