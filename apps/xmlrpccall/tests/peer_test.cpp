// xmlrpccall against the Python stand-in of a slave agent on 127.0.0.1:8087:
// the command line, what each method sends, its result rules and the files
// it leaves.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <platform/files.h>
#include <testsupport/testsupport.h>

#include "run_xmlrpccall.h"
#include "slave_peer_process.h"

namespace {

using namespace xmlrpccall_test;
using namespace std::string_literals;
using json = nlohmann::json;
using vornal::test::runCommand;
using vornal::test::shellQuote;

// The file GetTable writes its serialized rows to, as the program names it; output() checks it
// with vornal::FileExists but reads it through root.file, so both resolve to the same file under
// the scratch root.
const char* const OUTPUT = "/tmp/vornal/PHPserialize.txt";

// A module with its databases made by the schema generator and the peer
// serving them on the slave's port.
struct Module {
    // Scratch platform root shared by the peer, every xmlrpccall run and the log configuration.
    vornal::test::ScratchRoot root;
    // Kept so sql() can insert rows that the peer later serves to GetTable.
    std::string confDb;
    // Held by pointer so the peer is started only in the constructor body, after both databases
    // have their schema.
    std::unique_ptr<zvknet_test::SlavePeerProcess> peer;

    // The order matters: the logging configuration and both schemas must exist before the peer is
    // started on them.
    Module()
    {
        // Sends the program's log to standard error, where xmlrpccall() collects it as Result::err
        // for the log checks.
        setenv("HEADEND_LOG_STDERR", "1", 1);
        // Mask 0x10 enables the program's ordinary log lines; CommandLine later writes 0 to show
        // that only the lines marked always remain.
        root.write("/etc/vornal/logging.conf", "xmlrpccall = 0x10\n");
        confDb = root.file("/vornal/DB/config_local.sqlite");
        const std::string tempDb = root.file("/vornal/DB/temp_local.sqlite");
        // Each database is filled by piping the schema generator's output into sqlite3.
        for (const std::string& db : {confDb, tempDb})
            runCommand(shellQuote(vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM")) + " | sqlite3 " + shellQuote(db));
        peer.reset(new zvknet_test::SlavePeerProcess(root.file("/peer"), "127.0.0.1", 8087, confDb, tempDb, ""));
    }

    // Adds the host and the interface, so args starts at the method name, as in m.call("GetTable
    // ConfDB Nim").
    Result call(const std::string& args) const { return xmlrpccall(root, "127.0.0.1 eth0 " + args); }
    void sql(const std::string& statement) const
    {
        // The statement is printed when sqlite3 returns a non-zero status.
        ASSERT_EQ(runCommand("sqlite3 " + shellQuote(confDb) + " " + shellQuote(statement)), 0) << statement;
    }
    std::string output() const
    {
        return vornal::FileExists(OUTPUT) ? slurp(root.file(OUTPUT)) : "<none>";
    }
    // The parameters of the last request, as plain values.
    json lastParams() const
    {
        // Keeps element 1 of each received parameter, so the expected lists are plain values such
        // as [1, 7]; an entry with fewer than two elements becomes null.
        json plain = json::array();
        const json last = peer->lastReceived();
        for (const json& p : last.at("params"))
            plain.push_back(p.size() > 1 ? p[1] : json());
        return plain;
    }
};

TEST(CommandLine, VersionUsageMissingAndUnknown)
{
    Module m;
    ASSERT_TRUE(m.peer->running());
    const std::string program = vornal::test::requiredEnv("XMLRPCCALL");
    const std::string usage = usageText(program);

    // -v alone prints the version and exits with status 0.
    Result v = xmlrpccall(m.root, "-v");
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "\nVersion: 1.5.2\n");
    // --version still prints only the version when positional arguments follow it.
    EXPECT_EQ(xmlrpccall(m.root, "--version host eth0 Changes").out, v.out);

    Result h = xmlrpccall(m.root, "-h");
    EXPECT_EQ(h.code, 1);
    // -h prints the usage text twice and exits with status 1.
    EXPECT_EQ(h.out, usage + usage);
    // Host and interface without a method print the usage text once.
    EXPECT_EQ(xmlrpccall(m.root, "127.0.0.1 eth0").out, usage);
    // With the positional arguments the method runs after the usage text;
    // options may follow them.
    Result late = xmlrpccall(m.root, "127.0.0.1 eth0 Changes -h -p /tmp/x.pid");
    // Status 0 and the success banner show that Changes still runs after -h has printed the usage
    // text.
    EXPECT_EQ(late.code, 0);
    EXPECT_EQ(late.out, usage);
    EXPECT_NE(late.err.find("€€€€€€€€€€€€€€€€€€€  FIN: EXIT_SUCCESS €€€€€€€€€€€€"), std::string::npos) << late.err;

    // Methods that make no call.
    for (const char* method : {"Changes", "wrFicheroTablasSI", "RdFicheroResumen", "ActualizarPermisosCAM",
                               "FinMantenimiento"}) {
        // Each of these five methods exits with 0 and logs return_value -9999.
        Result r = m.call(method);
        EXPECT_EQ(r.code, 0) << method;
        EXPECT_NE(r.err.find("return_value -9999"), std::string::npos) << method << r.err;
    }
    // The peer log stays empty across all five calls, which shows that no request was sent.
    EXPECT_TRUE(m.peer->received().empty());

    // Missing method arguments: the message, the usage, status 1, no call.
    struct Missing {
        const char* args;
        const char* message;
    } missing[] = {
        {"GetTable ConfDB", "Faltan la BBDD y la tabla\n"},
        {"ExecQuery ConfDB Entradas", "Faltan la BBDD y/o el query\n"},
        {"RdFicheroTablasSI /tmp/f 1 2 3 4", "Faltan algún parametro"},
        {"EjecutarScript", "Falta un parametro. Es necesario el nombre del script"},
        {"RecibirArchivo /a /b", "Faltan algún parametro"},
        {"BorrarArchivo", "Falta el archivo a borrar"},
        {"SintonizarCanalSat 1 2 3 4 5 6 7", "Faltan algún parametro"},
        {"SintonizarCanalTerr 1 2 3 4", "Faltan algún parametro"},
        {"CheckSincronizado", "Faltan algún parametro"},
        {"InitInputScan 1 2", "Faltan algún parametro"},
        {"StatusInputScan 1", "Faltan algún parametro"},
        {"CancelInputScan", "Faltan algún parametro"},
        {"getScanReport 1 2", "Faltan algún parametro"},
        {"RdHora", "Faltan algún parametro"},
    };
    // Each case prints its message directly followed by the usage text and exits with 1.
    for (const Missing& c : missing) {
        Result r = m.call(c.args);
        EXPECT_EQ(r.code, 1) << c.args;
        EXPECT_EQ(r.out, c.message + usage) << c.args;
    }
    // With only one argument, SintonizarCanalTerr also writes the message to standard error.
    EXPECT_NE(m.call("SintonizarCanalTerr 1").err.find("Faltan algún parametro"), std::string::npos);

    // Names it does not know, the shared ones among them, compared with case.
    for (const char* method : {"resetCAM", "configureSAP", "UpdateNTP", "getTable", "Nothing"}) {
        // A trailing " 1" shows that the unknown-method line echoes the arguments, followed by two
        // spaces and a newline.
        Result r = m.call(std::string(method) + " 1");
        EXPECT_EQ(r.code, 1) << method;
        // getTable is rejected although GetTable is accepted, so method names are compared with
        // case.
        EXPECT_EQ(r.out, "Metodo XMLRPC desconocido "s + method + " 1  \n") << method;
        EXPECT_NE(r.err.find("Metodo XMLRPC desconocido "s + method + " . Salimos"), std::string::npos);
    }

    // An unknown database: both lines, status 1, no call.
    Result db = m.call("ExecQuery confdb Entradas 'DELETE FROM Entradas'");
    EXPECT_EQ(db.code, 1);
    EXPECT_EQ(db.out, "Error en la petición del metodo ExecQuery confdb Entradas DELETE FROM Entradas\n");
    EXPECT_NE(db.err.find("Base de datos confdb desconocida"), std::string::npos) << db.err;
    EXPECT_NE(db.err.find("HEADEND::: Base de datos desconocida"), std::string::npos);
    // Neither unknown method names nor unknown databases reach the peer.
    EXPECT_TRUE(m.peer->received().empty());

    // Without the mask bit only the lines marked always are logged.
    m.root.write("/etc/vornal/logging.conf", "xmlrpccall = 0\n");
    // With mask 0, a successful ExecQuery leaves standard error empty.
    db = m.call("ExecQuery TempDB Web 'DELETE FROM Web'");
    EXPECT_EQ(db.code, 0);
    EXPECT_EQ(db.err, "");
    // The unknown-database line is the only one that is still logged.
    db = m.call("GetTable Nada Web");
    EXPECT_EQ(db.err, "HEADEND::: Base de datos desconocida\n");
}

TEST(Methods, WhatIsSentAndTheResultRules)
{
    Module m;
    ASSERT_TRUE(m.peer->running());
    // Numbers are cut to the width of their wire field: 70000 becomes 4464 (70000 − 65536) in 16
    // bits, 65537 becomes 1, 259 becomes 3 in 8 bits, and 65536 cut to 16 bits is 0, so the last
    // flag is false.
    struct Case {
        const char* args;
        const char* script;  // the peer's answer to the method, empty: its own
        int code;
        const char* params;  // what the peer received, empty: not checked
    } cases[] = {
        // 70000 is cut to 16 bits; the symbol rate is fixed.
        {"SintonizarCanalSat 70000 0 2 3 4 5 6 1", "", 0, "[4464, 22000, 0, 2, 3, 4, 5, 6, true]"},
        {"SintonizarCanalSat 10 0 1 0 0 0 0 0", R"({"reply": [["i4", -3]]})", 1, ""},
        {"SintonizarCanalTerr 474000 8 0 2 65535", "", 0, "[474000, 8, 0, 2, true]"},
        {"SintonizarCanalTerr 474000 8 0 2 65536", R"({"fault": [-506, "x"]})", 1, "[474000, 8, 0, 2, false]"},
        {"CheckSincronizado 65537", R"({"reply": [["i4", 1]]})", 1, "[1]"},
        {"CheckSincronizado 1", R"({"fault": [-1, "down"]})", 0, ""},
        {"InitInputScan 1 2 259", R"({"reply": [["i4", 5]]})", 5, "[1, 2, 3]"},
        {"InitInputScan 1 2 3", R"({"reply": [["i4", -2]]})", 255, ""},
        {"StatusInputScan 1 7", R"({"reply": [["i4", 40]]})", 40, "[1, 7]"},
        {"StatusInputScan 1 7", R"({"reply": [["i4", -4]]})", 255, ""},
        {"CancelInputScan 3", "", 0, "[3]"},
        {"CancelInputScan 3", R"({"reply": [["i4", 2]]})", 255, ""},
        {"RdHora 2", R"({"reply": [["i4", 0], ["i8", 4294967559]]})", 7, "[2]"},
        {"RdHora 2", R"({"fault": [-1, "x"]})", 255, ""},
        {"Generate_JSON_WEB", "", 0, "[1]"},
        {"Generate_JSON_WEB", R"({"reply": [["i4", 3]]})", 255, ""},
        {"ActualizaRefrescoWeb", R"({"reply": [["i4", 4]]})", 4, "[1]"},
        {"EjecutarScript 'touch /tmp/x; reboot'", "", 0, R"(["touch /tmp/x; reboot"])"},
        {"EjecutarScript reboot", R"({"reply": [["i4", 1]]})", 1, ""},
        {"BorrarArchivo /tmp/none", R"({"reply": [["i4", 0]]})", 0, R"(["/tmp/none"])"},
        {"BorrarArchivo /tmp/none", "", 1, ""},
        {"sample.add", R"({"fault": [-506, "no"]})", 0, "[10, 5]"},
    };
    // Status rules as the cases fix them: a value result is passed on (5, 40, 4); the low 8 bits
    // of RdHora's i8 give 4294967559 → 263 → 7; a negative, a fault or a non-zero cancel or
    // refresh reply gives 255; boolean methods give 1 on failure.
    for (const Case& c : cases) {
        // The method is the text up to the first space; for Generate_JSON_WEB find returns npos
        // and the whole string is kept.
        const std::string method = std::string(c.args).substr(0, std::string(c.args).find(' '));
        // An empty script string installs an empty object, so the peer gives its own answer;
        // otherwise the parsed reply or fault is keyed by the method.
        m.peer->script(*c.script == 0 ? json::object() : json{{method, json::parse(c.script)}});
        // Clearing here makes the size check below count only this call's request.
        m.peer->clearReceived();
        Result r = m.call(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out << r.err;
        ASSERT_EQ(m.peer->received().size(), 1u) << c.args;
        EXPECT_EQ(m.peer->lastReceived().at("method"), method);
        // rfind with position 0 only tests whether the user agent starts with xmlrpccall/1.0.
        EXPECT_EQ(m.peer->lastReceived().at("user_agent").get<std::string>().rfind("xmlrpccall/1.0", 0), 0u);
        if (*c.params != 0) {
            EXPECT_EQ(m.lastParams(), json::parse(c.params)) << c.args;
        }
        // Only SintonizarCanal*, EjecutarScript and BorrarArchivo print the request-error line
        // when they exit with 1.
        const bool boolean = method.rfind("Sintonizar", 0) == 0 || method == "EjecutarScript" ||
                             method == "BorrarArchivo";
        if (boolean && c.code == 1) {
            EXPECT_EQ(r.out.rfind("Error en la petición del metodo " + method + " ", 0), 0u) << r.out;
        }
    }
    // The peer keeps the last script, a fault for sample.add, and this run checks the line printed
    // for it; that case still exits with 0.
    Result sample = m.call("sample.add");
    EXPECT_EQ(sample.out.rfind("Metodo XMLRPC sample.add\n ", 0), 0u);
}

TEST(Methods, FilesFromTheModule)
{
    Module m;
    ASSERT_TRUE(m.peer->running());
    // Known content, so a run that must not touch the file can be detected.
    m.root.write("/tmp/local", "before");
    const std::string local = m.root.file("/tmp/local");

    // An empty answer leaves the local file alone.
    m.peer->script(json::parse(R"({"RecibirArchivo": {"reply": [["i4", 0], ["base64", ""]]}})"));
    // A zero status with empty base64 data leaves the local file as it was.
    Result r = m.call("RecibirArchivo /var/log/x /tmp/local 0");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(slurp(local), "before");
    // The remote path and the number are sent, and the local path is not.
    EXPECT_EQ(m.lastParams(), json::array({"/var/log/x", 0}));
    // Bytes, NULs included, replace it; the path is under the root.
    m.peer->script(json::parse(R"({"RecibirArchivo": {"reply": [["i4", 0], ["base64", "YQBi"]]}})"));
    // 65537 is sent as 1, cut to 16 bits like the channel numbers.
    EXPECT_EQ(m.call("RecibirArchivo /var/log/x /tmp/local 65537").code, 0);
    // The "s literal keeps the NUL, so this checks that every byte of the reply is written.
    EXPECT_EQ(slurp(local), "a\0b"s);
    EXPECT_EQ(m.lastParams(), json::array({"/var/log/x", 1}));
    // A slave error or a local file that cannot be written is a failure.
    m.peer->script(json::parse(R"({"RecibirArchivo": {"reply": [["i4", 1], ["base64", "eA=="]]}})"));
    // A non-zero slave status exits with 1 and writes nothing, even though data came back.
    EXPECT_EQ(m.call("RecibirArchivo /var/log/x /tmp/local 0").code, 1);
    EXPECT_EQ(slurp(local), "a\0b"s);
    m.peer->script(json::parse(R"({"RecibirArchivo": {"reply": [["i4", 0], ["base64", "eA=="]]}})"));
    // A destination that cannot be written also exits with 1.
    EXPECT_EQ(m.call("RecibirArchivo /var/log/x /no/such/dir/f 0").code, 1);

    // Table sections into a local file.
    m.peer->script(json::parse(R"({"RdFicheroTablasSI": {"reply": [["i4", 0], ["base64", "QAFC"]]}})"));
    // 4294967295 is sent as -1, its 32-bit signed value, while 70000 fits and is kept.
    EXPECT_EQ(m.call("RdFicheroTablasSI /tmp/nit 1 64 70000 4294967295 3").code, 0);
    EXPECT_EQ(m.lastParams(), json::array({1, 64, 70000, -1, 3}));
    // The local path given first receives the decoded reply bytes.
    EXPECT_EQ(slurp(m.root.file("/tmp/nit")), "@\x01" "B");
    m.peer->script(json::parse(R"({"RdFicheroTablasSI": {"reply": [["i4", -8002]]}})"));
    // A negative status exits with 1.
    EXPECT_EQ(m.call("RdFicheroTablasSI /tmp/nit 1 64 0 0 0").code, 1);

    // The scan report: written on success, no file and 255 on a fault.
    m.peer->script(json::object());
    // With an empty script the peer returns its own report, whose idScan is 0.
    r = m.call("getScanReport 1 0 /tmp/report.json");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(json::parse(slurp(m.root.file("/tmp/report.json"))).at("idScan"), 0);
    m.peer->script(json::parse(R"({"getScanReport": {"fault": [-504, "busy"]}})"));
    r = m.call("getScanReport 1 0 /tmp/report2.json");
    // A fault exits with 255, and the check below shows that no report file was made.
    EXPECT_EQ(r.code, 255);
    EXPECT_FALSE(vornal::FileExists("/tmp/report2.json"));
}

TEST(Tables, SerialisedRowsAndTheirFailures)
{
    Module m;
    ASSERT_TRUE(m.peer->running());
    m.sql("INSERT INTO Versiones (idVersion, Nombre, Version) VALUES (3, 'Nim', 12)");
    ASSERT_EQ(m.call("GetTable ConfDB Versiones").code, 0);
    // One array holds one object per row: each column becomes a private, f-prefixed lower-case
    // property whose length counts its NUL bytes (1 + 10 + 1 + 10 = 22 for fidversion), and a
    // trailing key holds the row's id.
    EXPECT_EQ(m.output(),
              "a:1:{i:0;O:11:\"tVersionesE\":4:{s:22:\"\0tVersiones\0fidversion\";i:3;"
              "s:19:\"\0tVersiones\0fnombre\";s:3:\"Nim\";s:20:\"\0tVersiones\0fversion\";i:12;"
              "s:3:\"key\";i:3;}}"s);
    // The request sent is SELECT * FROM <table> followed by a space, with an empty WHERE part.
    EXPECT_EQ(m.lastParams(), json::array({"ConfDB", "SELECT * FROM Versiones "}));

    // A quote in a value and a NULL integer column.
    m.sql("INSERT INTO Versiones (idVersion, Nombre, Version) VALUES (4, 'a\";b', NULL)");
    // The NULL columns in these rows show how each table serialises NULL.
    m.sql("INSERT INTO Nim (idNim, Frequency, fk_idEntrada) VALUES (1, NULL, 2)");
    m.sql("INSERT INTO InputScan (idIS, Channel, Frequency) VALUES (9, NULL, NULL)");
    // Señal is 6 bytes in UTF-8, so the s:6 below checks that lengths count bytes.
    m.sql("INSERT INTO ServiciosEntrada (idServicio, Nombre) VALUES (5, 'Señal')");
    m.sql("INSERT INTO configuracionWeb (nombre, valor) VALUES ('x', 'y')");
    struct Case {
        const char* args;
        std::string contains;  // a piece of the file written
    } cases[] = {
        // The WHERE text is placed as it is: order and limit.
        {"GetTable ConfDB Versiones 'ORDER BY idVersion DESC LIMIT 1'",
         "a:1:{i:0;O:11:\"tVersionesE\":4:{s:22:\"\0tVersiones\0fidversion\";i:4;"
         "s:19:\"\0tVersiones\0fnombre\";s:4:\"a\";b\";s:20:\"\0tVersiones\0fversion\";i:0;"s},
        {"GetTable ConfDB Nim", "s:16:\"\0tNim\0ffrequency\";s:4:\"NULL\";"s},
        {"GetTable ConfDB Nim", "s:12:\"\0tNim\0estado\";s:4:\"NULL\";s:24:\"\0tNim\0festadopendientewr\";"
                                "s:4:\"NULL\";s:3:\"key\";s:1:\"1\";}}"s},
        {"GetTable ConfDB InputScan", "O:11:\"tInputScanE\":16:{s:17:\"\0tInputScan\0fidts\";i:9;"s},
        {"GetTable ConfDB InputScan", "s:20:\"\0tInputScan\0fchannel\";s:4:\"NULL\";"
                                      "s:22:\"\0tInputScan\0ffrequency\";i:0;"s},
        {"GetTable ConfDB ServiciosEntrada", "s:26:\"\0tServiciosEntrada\0fnombre\";s:6:\"Señal\";"s},
    };
    // Each call rewrites the output file, so every check sees only that call's rows; the cases
    // show that a NULL may become i:0 or the string "NULL", depending on table and column, and
    // that a key may be written as a string.
    for (const Case& c : cases) {
        Result r = m.call(c.args);
        EXPECT_EQ(r.code, 0) << c.args << r.out;
        EXPECT_NE(m.output().find(c.contains), std::string::npos) << c.args << "\n" << m.output();
    }

    // Failures leave the last file as it was.
    const std::string last = m.output();
    struct Failure {
        const char* args;
        const char* logged;
    } failures[] = {
        {"GetTable ConfDB Versiones 'WHERE 0'", "HEADEND::: Error petición XMLRPC getTable"},
        {"GetTable ConfDB ScanPIDs", "Algo ha fallado en la petición XMLRPC a ScanPIDs"},
        {"GetTable ConfDB Nim 'WHERE nonsense('", "HEADEND::: Error petición XMLRPC getTable para la tabla Nim"},
        {"GetTable TempDB alarmasEstado 'WHERE 1'", "Tabla alarmasEstado desconocida"},
        {"GetTable ConfDB DiSEqC 'WHERE nonsense('", "Error accesing REMOTE module (2)"},
        {"GetTable SIDB2 Versiones", "HEADEND::: Base de datos desconocida"},
    };
    // Each failure exits with 1, logs its own line and ERROR 1, and leaves the output untouched.
    for (const Failure& f : failures) {
        Result r = m.call(f.args);
        EXPECT_EQ(r.code, 1) << f.args;
        EXPECT_NE(r.err.find(f.logged), std::string::npos) << f.args << "\n" << r.err;
        EXPECT_NE(r.err.find("ERROR 1"), std::string::npos) << f.args;
        EXPECT_EQ(m.output(), last) << f.args;
    }
    // A table that is not serialised: read, then an empty file.
    EXPECT_EQ(m.call("GetTable ConfDB configuracionWeb").code, 0);
    EXPECT_EQ(m.output(), "");
}

}  // namespace
