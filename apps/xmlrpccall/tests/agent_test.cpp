// xmlrpccall against the slave agent over the stand-in module processes, as
// the web back end and the remote command library run it; the databases
// are read back with the sqlite3 CLI and the serialised file with a small
// Python reader of PHP's format.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>

#include "running_agent.h"
#include "run_xmlrpccall.h"

namespace {

using namespace std::string_literals;
using vornal::test::runCommand;
using vornal::test::shellQuote;

std::string sqlite(const esclavo_test::RunningAgent& a, const std::string& query)
{
    std::string out;
    // Uses '|' as separator and the text NULL for null values, so its lines can be compared with
    // the Python reader's. Only the output is used; the return code is ignored.
    runCommand("sqlite3 -batch -noheader -nullvalue NULL -separator '|' " +
                   shellQuote(a.module.file(vornal::DB_CONFIG_LOCAL)) + " " + shellQuote(query),
               &out);
    return out;
}

TEST(Agent, QueriesStatementsAndTheSerialisedFile)
{
    esclavo_test::RunningAgent a;
    // xmlrpccall dials 8087, so the agent must be listening there first; its stderr is shown if it
    // is not.
    ASSERT_TRUE(esclavo_test::portOpen(8087)) << esclavo_test::readText(a.err);
    // Mask 0x10 sets the detail bit for both programs, so XLOG lines reach r.err, where the error
    // text is looked for.
    a.module.root().write("/etc/vornal/logging.conf", "esclavo = 0x10\nxmlrpccall = 0x10\n");
    const auto& root = a.module.root();
    auto call = [&](const std::string& args) { return xmlrpccall_test::xmlrpccall(root, "127.0.0.1 eth0 " + args); };

    // -v needs no host and exits before the client is built.
    xmlrpccall_test::Result v = xmlrpccall_test::xmlrpccall(root, "-v");
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "\nVersion: 1.5.2\n");

    // The second row holds a NULL and a text with ';', '"' and a multi-byte letter, which
    // exercises the serialised byte lengths.
    sqlite(a, "INSERT INTO Entradas (idEntrada, tipoEntrada, TSID, ONID, Activo, ClaveDescifrarSITASK) "
              "VALUES (1, 0, 5, 8916, 1, NULL), (2, 1, 6, 1, 0, 'k;\"x Señal');"
              "INSERT INTO Versiones (idVersion, Nombre, Version) VALUES (3, 'Nim', 12);"
              "INSERT INTO configuracionWeb (nombre, valor) VALUES ('a', 'b')");

    // A statement changes the row and leaves the table marker.
    xmlrpccall_test::Result r = call("ExecQuery ConfDB Entradas 'UPDATE Entradas SET TSID = 77 WHERE idEntrada = 1'");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(sqlite(a, "SELECT TSID FROM Entradas WHERE idEntrada = 1"), "77\n");
    EXPECT_TRUE(vornal::FileExists(vornal::PATH_TABLE_MARKERS + "Entradas"));

    // An unknown database: the two lines, status 1, nothing reaches the module.
    ASSERT_TRUE(vornal::DeleteFile(vornal::PATH_TABLE_MARKERS + "Entradas"));
    r = call("ExecQuery Config Entradas 'UPDATE Entradas SET TSID = 1'");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Base de datos Config desconocida"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HEADEND::: Base de datos desconocida"), std::string::npos);
    EXPECT_EQ(sqlite(a, "SELECT TSID FROM Entradas WHERE idEntrada = 1"), "77\n");
    EXPECT_FALSE(vornal::FileExists(vornal::PATH_TABLE_MARKERS + "Entradas"));

    r = call("resetCAM");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Metodo XMLRPC desconocido resetCAM   \n");

    // The serialised rows read back as the sqlite3 CLI gives them.
    r = call("GetTable ConfDB Entradas");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string file = root.file("/tmp/vornal/PHPserialize.txt");
    const std::string reader = vornal::test::requiredEnv("PHP_READER");
    std::string rows;
    // The reader's output must match the CLI row for row, NULL and separators included.
    ASSERT_EQ(runCommand(shellQuote(vornal::test::python()) + " " + shellQuote(reader) + " " + shellQuote(file),
                         &rows),
              0);
    EXPECT_EQ(rows, sqlite(a, "SELECT * FROM Entradas"));
    std::string names;
    // --names prints the class and property names with each NUL shown as \0; only the first line
    // is compared.
    runCommand(shellQuote(vornal::test::python()) + " " + shellQuote(reader) + " --names " + shellQuote(file),
               &names);
    EXPECT_EQ(names.substr(0, names.find('\n')),
              "tEntradas \\0tEntradas\\0fidentrada \\0tEntradas\\0ftipoentrada \\0tEntradas\\0ftsid "
              "\\0tEntradas\\0fonid \\0tEntradas\\0factivo \\0tEntradas\\0fdescifrarsitask "
              "\\0tEntradas\\0fclavedescifrarsitask \\0tEntradas\\0festado \\0tEntradas\\0festadopendientewr key");

    r = call("GetTable ConfDB Versiones");
    ASSERT_EQ(r.code, 0);
    // The exact bytes: 11 is the length of tVersionesE, and 22 is 1+10+1+10 for NUL, tVersiones,
    // NUL, fidversion.
    EXPECT_EQ(xmlrpccall_test::slurp(file),
              "a:1:{i:0;O:11:\"tVersionesE\":4:{s:22:\"\0tVersiones\0fidversion\";i:3;"
              "s:19:\"\0tVersiones\0fnombre\";s:3:\"Nim\";s:20:\"\0tVersiones\0fversion\";i:12;"
              "s:3:\"key\";i:3;}}"s);

    // configuracionWeb is one of the tables that is not serialised: success, and the file is
    // replaced by an empty one.
    r = call("GetTable ConfDB configuracionWeb");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(vornal::FileExists("/tmp/vornal/PHPserialize.txt"));
    EXPECT_EQ(xmlrpccall_test::slurp(file), "");
    // The agent must survive every call above, the failed ones included.
    EXPECT_TRUE(a.agent->running());
}

}  // namespace
