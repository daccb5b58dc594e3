// The database manager's output role (dbmanager_outputs.py) turns the
// module's output service rows, marks and all, into the configuration of the
// output's PSI multiplexer: a module database made by the schema program and
// written by the sqlite3 tool, the input task and the multiplexer played by
// python3-thrift peers on their fixed ports.  Runs in a private network
// namespace.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testsupport/testsupport.h>

namespace {

using vornal::test::shellQuote;

class SalidasDelGestor : public ::testing::Test {
protected:
    vornal::test::ScratchRoot root;
    std::string control = root.file("/peers");
    vornal::test::PortPeer peers;

    void SetUp() override {
        const std::string conf = root.file("/vornal/DB/config_local.sqlite");
        ASSERT_EQ(0, vornal::test::runCommand(shellQuote(vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM")) +
                                              " | sqlite3 " + shellQuote(conf)));
        sql("INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, tipoSalida, Activo) VALUES (1, 101, 1, 1);");
        peers = vornal::test::startPortPeer(
            {vornal::test::python(), vornal::test::sourceDir() + "/sim/modulesim/tests/dbmanager_peers.py", control},
            control);
        ASSERT_GT(peers.pid, 0) << "peers did not start";
    }
    void TearDown() override { vornal::test::stopPortPeer(peers.pid); }

    std::string sql(const std::string& text) const {
        std::string out;
        EXPECT_EQ(0, vornal::test::runCommand("sqlite3 " + shellQuote(root.file("/vornal/DB/config_local.sqlite")) +
                                                  " " + shellQuote(text) + " 2>&1",
                                              &out))
            << out;
        return out;
    }
    // One application of output 1's rows; its exit status and log.
    int aplicar(std::string& salida) const {
        return vornal::test::runCommand(
            "HEADEND_ROOT=" + shellQuote(root.path()) + " HEADEND_PY_BINDINGS=" +
                shellQuote(vornal::test::pythonBindingsDir()) + " MODULESIM=/bin/false " +
                shellQuote(vornal::test::python()) + " " +
                shellQuote(vornal::test::sourceDir() + "/sim/modulesim/dbmanager_outputs.py") +
                " --output 1 --udp-port 5601 --once 2>&1",
            &salida);
    }
    // What the multiplexer was last given.
    std::string ultimaConfiguracion() const {
        std::ifstream in(control + "/configs.jsonl");
        std::string linea, ultima;
        while (std::getline(in, linea)) ultima = linea;
        return ultima;
    }
};

// Rows as the controller leaves them (SID, EstadoPendienteWR, EstadoBorrado):
// written live, removed (mark 1), and marked by a registration to be written
// again (mark 2 with the pending mark).
TEST_F(SalidasDelGestor, LaMarcaDeRegistroConservaElServicioYLaDeBorradoLoQuita) {
    struct Caso {
        const char* nombre;
        const char* filas;
        const char* servicios;
    };
    const Caso casos[] = {
        {"live and removed", "(101, 1, 0), (102, 1, 1), (103, 0, NULL)", "[101, 103]"},
        {"every row marked by a registration", "(101, 1, 2), (102, 1, 2), (103, 1, 2)", "[101, 102, 103]"},
        {"registration marks, one row then removed", "(101, 1, 2), (102, 1, 1), (103, 1, 2)", "[101, 103]"},
        {"every row removed", "(101, 1, 1), (102, 1, 1)", "[]"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        sql("DELETE FROM ServiciosSalida;");
        sql(std::string("CREATE TEMP TABLE f (sid, wr, borrado); INSERT INTO f VALUES ") + c.filas +
            "; INSERT INTO ServiciosSalida (SID, OSID, fk_idEntrada, fk_idSalidasLogicas, fk_idSSG, PMT_pid, "
            "EstadoServicio, EstadoPendienteWR, EstadoBorrado) SELECT sid, sid - 100, 1, 1, sid, 0, 0, wr, borrado "
            "FROM f;");
        std::string salida;
        EXPECT_EQ(0, aplicar(salida)) << salida;
        EXPECT_EQ(std::string("{\"tsid\": 101, \"services\": ") + c.servicios + "}", ultimaConfiguracion())
            << salida;
    }
}

}  // namespace
