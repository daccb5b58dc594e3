// The headend's services for its modules: the inputs' network summaries of
// every module refreshed against Python slave peers, and the network's fixed
// PMT PID reaching the placed services; rows written and read with the
// sqlite3 tool.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cabecera_tipos.h"
#include "model/entradaMemQPSK.h"
#include "slave_peer_process.h"
#include "support.h"

namespace {

using zvknet_test::SlavePeerProcess;

// Pairs a Python slave peer process with the module whose XML-RPC client talks to it; the peer
// stays owned here so its received requests can still be counted after the walk.
struct ModuloConAgente {
    std::unique_ptr<SlavePeerProcess> peer;
    std::shared_ptr<vornal::tXTQ230> m;

    // Counts the requests the peer has received whose "method" field equals metodo, by scanning
    // the whole list peer->received() returns.
    int llamadas(const std::string& metodo) const {
        int n = 0;
        for (const auto& r : peer->received())
            if (r["method"] == metodo) ++n;
        return n;
    }
};

TEST(ServiciosCabecera, ResumenesDeRedDeCadaModulo) {
    ctltest::BasesGlobales bases;
    vornal::tCabeceraDefault cab;
    bases.cli("INSERT INTO EntradasGlobal (idEntradasGlobal, ResumenNIT) VALUES (41, 'viejo'), (42, 'viejo'), "
              "(43, 'viejo');");
    // In MAC order: a module whose agent refuses the read, one that is not
    // communicating, and one that answers. Each serves input 1's summary.
    const struct {
        const char* mac;
        bool comunica, falla;
    } casos[] = {{"00:11:22:33:44:01", true, true}, {"00:11:22:33:44:02", false, false},
                 {"00:11:22:33:44:03", true, false}};
    std::vector<ModuloConAgente> modulos;
    // Starts at 41 to match the three EntradasGlobal rows inserted above; each module takes the
    // next key, so the cases get 41, 42 and 43 in order.
    uint16_t clave = 41;
    for (const auto& c : casos) {
        ModuloConAgente mc;
        // Each peer gets its own directory under the scratch root, named by its key, so the three
        // peers' summary files do not collide.
        const std::string dir = bases.raiz().file("/peer" + std::to_string(clave));
        mc.peer = std::make_unique<SlavePeerProcess>(dir, "");
        ASSERT_TRUE(mc.peer->running());
        ::mkdir((dir + "/resumen").c_str(), 0755);
        // These six bytes come back in the global table as hex text: 00 01 40 12 34 05 becomes
        // '000140123405' on row 43.
        const char resumen[] = {0, 1, 0x40, 0x12, 0x34, 5};
        std::ofstream(dir + "/resumen/1_1.bin", std::ios::binary).write(resumen, sizeof resumen);
        // The peer answers RdFicheroResumen with fault code 1, which is why row 41 is expected to
        // keep 'viejo'.
        if (c.falla) mc.peer->script({{"RdFicheroResumen", {{"fault", {1, "no"}}}}});

        mc.m = std::make_shared<vornal::tXTQ230>(1, c.mac, "host", "eth0");
        // The client points at this peer's port on loopback; init must return 0 before the module
        // can use it.
        mc.m->cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", mc.peer->port(), "lo", "controlador", "1.0");
        ASSERT_EQ(0, mc.m->cliente->init());
        // A value of 0 here is what leaves the second module unasked, as shown by its call count
        // of 0 below.
        mc.m->estadoComunicacion = c.comunica ? 1 : 0;
        auto e = std::make_unique<vornal::tEntradaMemQPSK>();
        e->idEntrada = 1;
        e->idEntradasGlobal = clave++;
        e->activo = 1;
        mc.m->entradas.push_back(std::move(e));
        mc.m->cabecera = &cab;
        // The headend reaches each module through this map keyed by MAC, and the module reaches
        // the headend through the back-pointer set above.
        cab.modulos[c.mac] = mc.m;
        modulos.push_back(std::move(mc));
    }

    ctltest::Mascara mascara(vornal::MASCARA_SINCRO);
    ctltest::LogCapture log;
    cab.actualizaListaNITEntradas();
    EXPECT_EQ(1, log.cuenta("Updating input NIT list", LOG_INFO)) << log.todo();
    // The refused read changes nothing and does not stop the walk; the module
    // not communicating is not asked.
    EXPECT_EQ("41,viejo\n42,viejo\n43,000140123405\n",
              bases.cli("SELECT idEntradasGlobal, ResumenNIT FROM EntradasGlobal ORDER BY 1;"));
    EXPECT_EQ(1, modulos[0].llamadas("RdFicheroResumen"));
    EXPECT_EQ(0, modulos[1].llamadas("RdFicheroResumen"));
    ASSERT_EQ(1, modulos[2].llamadas("RdFicheroResumen"));
    // The answering module's last request carries two i4 values, both 1, the same two 1s found in
    // the served file name resumen/1_1.bin.
    EXPECT_EQ(nlohmann::json::parse(R"([["i4", 1], ["i4", 1]])"), modulos[2].peer->lastReceived()["params"]);
}

// The module's output services placed with the PMT PID the headend's network
// row fixes; once the row fixes none, the free one is allocated.
TEST(ServiciosCabecera, PMTFijoDeLaRedEnLosServiciosColocados) {
    const std::string mac = "00:11:22:33:44:60";
    // Adds a module database under /modulo to the global scratch databases; modulo() runs SQL
    // against that file, so one fixture reads both sides.
    struct Bases : ctltest::BasesGlobales {
        std::string conf = crear("/modulo/ConfDB.sqlite");
        std::string modulo(const std::string& sql) const { return cliEn(conf, sql); }
    } bases;
    // The peer is given the module database path, so what it writes during the pass lands in
    // bases.conf.
    SlavePeerProcess peer(bases.raiz().file("/peer"), bases.conf);
    ASSERT_TRUE(peer.running());
    bases.modulo("INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, tipoSalida, Activo, Estado, "
                 "EstadoPendienteWR) VALUES (1, 100, 1, 1, 5, 0);");
    // The network row fixes PMT PID 256, and the output row points at the module's output 1
    // inserted above.
    bases.cli("INSERT INTO SalidasLogicasGlobal (MAC, TSID_Out, tipoSalida, Activo, fk_idSalidasLogicas, Estado) "
              "VALUES ('" + mac + "', 100, 1, 1, 1, 0);"
              "INSERT INTO RedesCabecera (idRed, NombreRed, NID, ONID_Out, Fixed_PMT_PID) VALUES (1, 'Red', 1, 1, 256);");
    // Service 2 already has its PMT PID.
    const auto colocar = [&](int id, int pmt) {
        // For example, colocar(1, 0) places OSID 101 and SID 1001 with PMT_pid 0, meaning that no
        // PMT PID is set yet.
        bases.cli("INSERT INTO ServiciosSalidaGlobal (idSSG, MAC, OSID, SID, fk_idEntrada, fk_idSalidasLogicas, "
                  "Seleccionado, DuplicadoClonado, PMT_pid, PMT_version, EstadoBorrado, EstadoServicio) VALUES (" +
                  std::to_string(id) + ", '" + mac + "', " + std::to_string(100 + id) + ", " +
                  std::to_string(1000 + id) + ", 1, 1, 1, 0, " + std::to_string(pmt) + ", 3, 0, 1);");
    };
    colocar(1, 0);
    colocar(2, 70);

    vornal::tCabeceraDefault cab;
    // The fixed PID is read from RedesCabecera only here, so it must run before the pass for
    // getFixedPMTPID to report 256.
    cab.actualizaDatosRed();
    ASSERT_EQ(256, cab.getFixedPMTPID());
    vornal::tXTQ230 m(1, mac, "zvnslot2", "zvn2");
    m.cabecera = &cab;
    m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", peer.port(), "lo", "controlador", "1.0");
    ASSERT_EQ(0, m.cliente->init());
    // The synchronisation uses the same client as a raw pointer, while m.cliente keeps ownership.
    m.sincronizacion.cliente = m.cliente.get();
    m.estadoComunicacion = 1;
    const auto recorrer = [&] {
        // The four flags are outputs the pass may set; they are dropped, and only its result,
        // expected to be 1, is checked.
        bool diseqc = false, lnb = false, scrambling = false, red = false;
        return m.sincronizarEsclavoControlador(diseqc, lnb, scrambling, red);
    };
    ASSERT_EQ(1, recorrer());
    const char* const PMT_GLOBAL = "SELECT idSSG, PMT_pid FROM ServiciosSalidaGlobal ORDER BY idSSG;";
    const char* const PMT_MODULO = "SELECT fk_idSSG, PMT_pid FROM ServiciosSalida ORDER BY fk_idSSG;";
    // Service 1, placed with 0, takes the fixed 256; service 2 keeps its own 70, and the module's
    // rows match.
    EXPECT_EQ("1,256\n2,70\n", bases.cli(PMT_GLOBAL));
    EXPECT_EQ("1,256\n2,70\n", bases.modulo(PMT_MODULO));

    bases.cli("UPDATE RedesCabecera SET Fixed_PMT_PID = 0;");
    // It must be called again, or the headend would still hand out the fixed 256.
    cab.actualizaDatosRed();
    colocar(3, 0);
    // Raising this table's version for the MAC is what makes the next pass carry service 3 to the
    // module.
    bases.cli("UPDATE VersionesModulos SET Version = Version + 1 WHERE MAC = '" + mac +
              "' AND Nombre = 'ServiciosSalidaGlobal';");
    ASSERT_EQ(1, recorrer());
    // With no fixed PID, service 3 is given 49 in both databases, and the earlier two are left as
    // they were.
    EXPECT_EQ("1,256\n2,70\n3,49\n", bases.cli(PMT_GLOBAL));
    EXPECT_EQ("1,256\n2,70\n3,49\n", bases.modulo(PMT_MODULO));
}

}  // namespace
