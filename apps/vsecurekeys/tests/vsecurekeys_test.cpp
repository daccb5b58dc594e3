// The generator as a program under a scratch root: its command line, the
// keys it makes and keeps, the shared key it encrypts for each TV and the
// key file, each checked by an independent reader (sqlite3 CLI, openssl CLI,
// python3).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <constants/platform.h>
#include <testsupport/testsupport.h>

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace {

// Runs the built program as a child process against databases made in a scratch root, and checks
// its results with sqlite3, openssl and python3 rather than with the program's own code. The
// fixture makes one 2048-bit RSA key per suite to serve as the TVs' key, creates fresh schemas for
// both databases before each test, and offers helpers that insert rows, read columns, run the
// program and recompute expected values. Each test covers one behaviour: the command line,
// generating keys, keeping them, partial repairs, bad TVs, an abandoned transaction, row
// selection, and a key file that cannot be written.
const char VSEC_DB[] = "/vornal/DB/vsec_global.sqlite";
// This path is handed to the program as an argument, and the tests read the file back with
// root.file.
const char KEY_FILE[] = "/vornal/datosWeb/ScramblingKeys/vsecurekeyss.txt";
// Must match the header writeKeyFile emits byte for byte, CR LF endings included.
const char HEADER[] =
    "# VSecure Online Encrypt (c) Philips\r\n# Version: 9999\r\n"
    "# Format: <TV ID > <Shared key> <Odd key> <Even key> <cr><lf>\r\n\r\n";

// A valid stored key set: the encrypted keys are filled in by the fixture.
const std::string ODD = "00112233445566778899aabbccddeeff";
// Each of the three is 32 digits of a non-zero value, so hexToKey accepts them and a plain run
// keeps them.
const std::string EVEN = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string SHARED = "8899aabbccddeeff0011223344556677";

// The exit status and both output streams of one program run.
struct ProgramRun {
    int code;
    std::string out;
    std::string err;
};

// Strips the trailing line ends that sqlite3, openssl and python3 add to their output.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class VsecureKeysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One temporary folder, outside any scratch root, holds the suite's RSA key;
        // TearDownTestSuite removes it.
        std::string folder = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                             "/vsecurekeys-rsa-XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        keyFolder = folder;
        ASSERT_EQ(runCommand("openssl genrsa -out " + shellQuote(folder + "/tv.pem") + " 2048 2>/dev/null"), 0);
        std::string out;
        ASSERT_EQ(runCommand("openssl rsa -noout -modulus -in " + shellQuote(folder + "/tv.pem"), &out), 0);
        // openssl prints Modulus=<hex>, so the text after '=' is the hexadecimal modulus the TVs
        // store as K_Publica.
        modulus = trimmed(out.substr(out.find('=') + 1));
    }
    static void TearDownTestSuite() { runCommand("rm -rf " + shellQuote(keyFolder)); }

    void SetUp() override {
        // Both databases are built fresh from the schema program's output for every test.
        for (const std::string& db : {std::string(vornal::DB_CONFIG_GLOBAL), std::string(VSEC_DB)})
            ASSERT_EQ(runCommand(shellQuote(vornal::test::requiredEnv("ZVKDB_SCHEMA_PROGRAM")) + " | sqlite3 " +
                                 shellQuote(root.file(db))),
                      0);
        // The .keep files make the pid and key file directories exist.
        root.write("/var/run/.keep", "");
        root.write("/vornal/datosWeb/ScramblingKeys/.keep", "");
        // Informative lines reach standard error, where a failing test shows them.
        root.write("/etc/vornal/logging.conf", "vsecure_keys = 0x10\n");
    }

    void sql(const std::string& db, const std::string& statements) {
        ASSERT_EQ(runCommand("sqlite3 " + shellQuote(root.file(db)) + " " + shellQuote(statements)), 0) << statements;
    }
    // A failed query is recorded with EXPECT, not ASSERT, so the caller still gets the trimmed
    // output.
    std::string value(const std::string& db, const std::string& query) {
        std::string out;
        EXPECT_EQ(runCommand("sqlite3 " + shellQuote(root.file(db)) + " " + shellQuote(query), &out), 0) << query;
        return trimmed(out);
    }
    // Comparing .dump text shows whether a run changed anything in a whole database.
    std::string dump(const std::string& db) { return value(db, ".dump"); }

    // The keys row's column (the row System names, else the first).
    std::string keys(const std::string& column, const std::string& system = "VSecure") {
        // Matches System exactly, unlike keysRow's case-blind choice.
        return value(vornal::DB_CONFIG_GLOBAL,
                     "SELECT " + column + " FROM ScramblingKeysGlobal WHERE System = '" + system + "'");
    }
    std::string tv(const std::string& id, const std::string& column = "EK_Shared") {
        return value(VSEC_DB, "SELECT " + column + " FROM VSecure WHERE idCliente = '" + id + "'");
    }
    void keysRow(const std::string& odd, const std::string& even, const std::string& shared, const std::string& ekOdd,
                 const std::string& ekEven, const std::string& system = "VSecure") {
        // Estado 0 lets a test see whether the program rewrote the row, since each of the
        // program's writes sets it to 1.
        sql(vornal::DB_CONFIG_GLOBAL,
            "INSERT INTO ScramblingKeysGlobal(System, Odd, Even, K_Shared, EK_Odd, EK_Even, Estado) VALUES ('" +
                system + "', '" + odd + "', '" + even + "', '" + shared + "', '" + ekOdd + "', '" + ekEven +
                "', 0)");
    }
    void addTv(const std::string& id, const std::string& publicKey, const std::string& ekShared = "") {
        // The word NULL becomes SQL NULL; anything else, empty text included, is quoted.
        auto literal = [](const std::string& text) { return text == "NULL" ? text : "'" + text + "'"; };
        sql(VSEC_DB, "INSERT INTO VSecure(Fabricante, idCliente, K_Publica, EK_Shared, estado) VALUES ('P', '" + id +
                         "', " + literal(publicKey) + ", " + literal(ekShared) + ", 0)");
    }

    ProgramRun run(const std::string& arguments) {
        const std::string out = root.path() + "/run.out";
        const std::string err = root.path() + "/run.err";
        ProgramRun r;
        // HEADEND_LOG_STDERR=1 is set for the child only, and stdout and stderr go to files under
        // the root that are read back after it ends.
        r.code = runCommand("HEADEND_LOG_STDERR=1 " + shellQuote(vornal::test::requiredEnv("VSECUREKEYS")) + " " + arguments + " > " + shellQuote(out) +
                            " 2> " + shellQuote(err));
        r.out = read(out);
        r.err = read(err);
        return r;
    }
    // Binary mode keeps the CR LF bytes exactly as written.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string keyFile() { return read(root.file(KEY_FILE)); }

    // Shell pieces: hexadecimal text to bytes and back, by python3.
    static std::string fromHex(const std::string& hex) {
        // A shell fragment that writes the hexadecimal text as raw bytes on stdout, for piping
        // into openssl.
        return shellQuote(vornal::test::python()) +
               " -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' " + shellQuote(hex);
    }
    static std::string toHex() {
        return shellQuote(vornal::test::python()) + " -c 'import sys; print(sys.stdin.buffer.read().hex())'";
    }
    // AES-128-ECB of one block by the openssl CLI.
    static std::string aes(const std::string& key, const std::string& block) {
        std::string out;
        // One block with -nopad, as in aesEncryptBlock, so the result can be compared directly
        // with EK_Odd and EK_Even.
        EXPECT_EQ(runCommand(fromHex(block) + " | openssl enc -aes-128-ecb -nopad -K " + key + " | " + toHex(),
                             &out),
                  0);
        return trimmed(out);
    }
    // The test key's RSA-OAEP decryption (SHA-1, label = the TV id's bytes).
    static std::string decrypt(const std::string& encrypted, const std::string& id) {
        std::string out;
        // rsa_oaep_label takes hexadecimal, so the id text gives exactly the id's bytes as the
        // label; an empty id means no label.
        const std::string label = id.empty() ? "" : " -pkeyopt rsa_oaep_label:" + id;
        // The exit status is not checked, because a failed decryption shows as empty output; the
        // tests rely on that to prove a wrong label fails.
        runCommand(fromHex(encrypted) + " | openssl pkeyutl -decrypt -inkey " +
                       shellQuote(keyFolder + "/tv.pem") +
                       " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1" + label +
                       " 2>/dev/null | " + toHex(),
                   &out);
        return trimmed(out);
    }
    // The key file as python3 writes it from the databases' values.
    std::string pythonKeyFile() {
        // Recomputes the key file independently: the same row choice, EK_Shared reversed byte by
        // byte, rows in rowid order, and empty text for NULL.
        const std::string script =
            "import sqlite3, sys\n"
            "g = sqlite3.connect(sys.argv[1]); v = sqlite3.connect(sys.argv[2])\n"
            "rows = g.execute('SELECT System, EK_Odd, EK_Even FROM ScramblingKeysGlobal ORDER BY rowid').fetchall()\n"
            "row = next((r for r in rows if (r[0] or '').lower() == 'vsecure'), rows[0])\n"
            "out = b'# VSecure Online Encrypt (c) Philips\\r\\n# Version: 9999\\r\\n'\n"
            "out += b'# Format: <TV ID > <Shared key> <Odd key> <Even key> <cr><lf>\\r\\n\\r\\n'\n"
            "for tv, ek in v.execute('SELECT idCliente, EK_Shared FROM VSecure ORDER BY rowid'):\n"
            "    rev = bytes.fromhex(ek or '')[::-1].hex()\n"
            "    out += ('%s %s %s %s\\r\\n' % (tv or '', rev, row[1] or '', row[2] or '')).encode()\n"
            "sys.stdout.buffer.write(out)\n";
        const std::string file = root.path() + "/keyfile.py";
        std::ofstream(file) << script;
        std::string out;
        EXPECT_EQ(runCommand(vornal::test::python() + " " + shellQuote(file) + " " +
                                 shellQuote(root.file(vornal::DB_CONFIG_GLOBAL)) + " " + shellQuote(root.file(VSEC_DB)),
                             &out),
                  0);
        return out;
    }
    // The key file path as it is passed on the command line.
    std::string keyFileArgument() { return KEY_FILE; }

    static std::string keyFolder;
    static std::string modulus;
    vornal::test::ScratchRoot root;
};

std::string VsecureKeysTest::keyFolder;
std::string VsecureKeysTest::modulus;

TEST_F(VsecureKeysTest, CommandLine) {
    const std::string program = vornal::test::requiredEnv("VSECUREKEYS");
    const std::string usage =
        " [ -vhr ] ruta\n   [ -v ] [ --version ] (type=FLAG)\n          Mostrar versión del programa y salir.\n"
        "   [ -h ] [ --help ] (type=FLAG)\n          Mostrar esta ayuda y salir.\n\n"
        "  <ruta fichero de claves> (type=STRING, obligatorio) \n\t \n\n"
        "   [ -r ] [ --regenerate ] (type=FLAG)\n          Regenerar la scrambling key.\n";
    // The expected stderr for an unknown option or a missing path.
    const std::string hint = "Try `" + program + " --help' for more information.\n";
    struct Case {
        std::string arguments;
        int code;
        std::string out;
        std::string err;  // contained
    };
    // --version wins over a path and --help over -r; -q is unknown; no path at all, even with -r,
    // ends with the hint.
    const Case cases[] = {
        {"-v", 0, "\nVersion: 1.0.1\n", ""},
        {"--version " + keyFileArgument(), 0, "\nVersion: 1.0.1\n", ""},
        {"-h", 0, "usage: " + program + usage, ""},
        {"--help -r", 0, "usage: " + program + usage, ""},
        {"-q " + keyFileArgument(), 1, "", hint},
        {"", 1, "", hint},
        {"-r", 1, "", hint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ProgramRun r = run(c.arguments);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    // None of these runs reached writeKeyFile.
    EXPECT_EQ(keyFile(), "") << "no run wrote the key file";

    // Without the key file's path nothing of the unit is opened.
    const std::string trace = root.path() + "/../vsecurekeys-" + std::to_string(getpid()) + ".trace";
    // The trace file sits outside the root, so its own path cannot appear under it.
    ASSERT_EQ(runCommand("strace -f -e trace=open,openat,creat -o " + shellQuote(trace) + " " + shellQuote(program) +
                         " -r 2>/dev/null"),
              1);
    const std::string opened = read(trace);
    std::remove(trace.c_str());
    EXPECT_THAT(opened, HasSubstr("openat")) << "the trace holds the program's own opens";
    // No file under the scratch root was opened, neither the logging configuration nor the
    // databases, before the missing path ended the run.
    EXPECT_THAT(opened, Not(HasSubstr(root.path())));

    // A second instance ends at once.
    keysRow("", "", "", "", "");
    // The test's own pid is alive, so the pid file looks like a running instance; the empty keys
    // row would get keys if the run went past that check.
    root.write("/var/run/vsecure_keys.pid", std::to_string(getpid()) + "\n");
    const ProgramRun refused = run(keyFileArgument());
    EXPECT_EQ(refused.code, 1);
    // The refusal text appears on stdout.
    EXPECT_THAT(refused.out, HasSubstr("no se permiten multiples instancias"));
    EXPECT_EQ(keys("K_Shared"), "") << "no key made";
}

// An empty keys row and three TVs (with a public key, without, with an empty
// one): five well-formed keys, the shared key encrypted for the first TV
// only, the key file as python3 writes it from the same values.
TEST_F(VsecureKeysTest, AnEmptyRowGetsItsKeysAndEveryTvWithAKeyItsSharedKey) {
    keysRow("", "", "", "", "");
    // One TV has a usable key, one has NULL and one has empty text; only the first is pending.
    addTv("00ab12", modulus);
    addTv("0102", "NULL");
    addTv("0304", "");
    const ProgramRun r = run(keyFileArgument());
    ASSERT_EQ(r.code, 0) << r.err;

    for (const char* column : {"Odd", "Even", "K_Shared", "EK_Odd", "EK_Even"})
        EXPECT_THAT(keys(column), MatchesRegex("[0-9a-f]{32}")) << column;
    EXPECT_EQ(keys("Estado"), "1");
    // EK_Odd and EK_Even must equal openssl's AES of the odd and even keys under K_Shared.
    EXPECT_EQ(aes(keys("K_Shared"), keys("Odd")), keys("EK_Odd"));
    EXPECT_EQ(aes(keys("K_Shared"), keys("Even")), keys("EK_Even"));

    const std::string ek = tv("00ab12");
    // 512 digits: the full 256-byte RSA result.
    EXPECT_THAT(ek, MatchesRegex("[0-9a-f]{512}"));
    EXPECT_EQ(decrypt(ek, "00ab12"), keys("K_Shared")) << "label: the id's bytes, leading zero included";
    // Proves that the label is every byte of the id: dropping the 0x00 byte makes decryption fail.
    EXPECT_EQ(decrypt(ek, "ab12"), "") << "a label without the leading zero byte does not open it";
    EXPECT_EQ(tv("00ab12", "estado"), "1");
    EXPECT_EQ(tv("0102"), "");
    EXPECT_EQ(tv("0304"), "");
    // Logged because two TVs lack a public key.
    EXPECT_THAT(r.err, HasSubstr("Warning php about missing Public Keys"));

    const std::string file = keyFile();
    EXPECT_EQ(file, pythonKeyFile());
    // find returning the same offset proves that the first "0102 " is directly followed by another
    // blank and then EK_Odd.
    EXPECT_EQ(file.find("0102  " + keys("EK_Odd")), file.find("0102 ")) << "a TV without a key: two blanks";
    // The stored EK_Shared must not appear as stored, since the file holds it byte-reversed.
    EXPECT_THAT(file, Not(HasSubstr(ek))) << "written least significant byte first";

    // With no TV at all the file still has its header.
    sql(VSEC_DB, "DELETE FROM VSecure");
    ASSERT_EQ(run(keyFileArgument()).code, 0);
    EXPECT_EQ(keyFile(), HEADER);
}

// Valid keys: a plain run changes nothing stored; -r makes all five anew and
// encrypts the new shared key again for every TV.
TEST_F(VsecureKeysTest, ValidKeysAreKeptAndRegeneratedOnlyWhenAsked) {
    // The stored encrypted keys match AES of the stored keys, so the first run only serves the TV.
    keysRow(ODD, EVEN, SHARED, aes(SHARED, ODD), aes(SHARED, EVEN));
    addTv("a1b2", modulus);
    ASSERT_EQ(run(keyFileArgument()).code, 0);
    const std::string firstEk = tv("a1b2");
    ASSERT_EQ(decrypt(firstEk, "a1b2"), SHARED);

    const std::string globalBefore = dump(vornal::DB_CONFIG_GLOBAL);
    const std::string tvsBefore = dump(VSEC_DB);
    // A second plain run must change neither database: valid keys take the early exit, and the TV
    // is no longer pending.
    const ProgramRun plain = run(keyFileArgument());
    EXPECT_EQ(plain.code, 0);
    EXPECT_THAT(plain.err, HasSubstr("No new keys have been generated"));
    EXPECT_EQ(dump(vornal::DB_CONFIG_GLOBAL), globalBefore);
    EXPECT_EQ(dump(VSEC_DB), tvsBefore) << "EK_Shared kept";
    EXPECT_EQ(keyFile(), pythonKeyFile());

    // -r empties all five texts, so every key is drawn again and the TV's EK_Shared is cleared and
    // computed again.
    ASSERT_EQ(run("-r " + keyFileArgument()).code, 0);
    const std::map<std::string, std::string> before = {{"Odd", ODD},
                                                       {"Even", EVEN},
                                                       {"K_Shared", SHARED},
                                                       {"EK_Odd", aes(SHARED, ODD)},
                                                       {"EK_Even", aes(SHARED, EVEN)}};
    for (const auto& [column, old] : before) EXPECT_NE(keys(column), old) << column;
    EXPECT_EQ(aes(keys("K_Shared"), keys("Odd")), keys("EK_Odd"));
    EXPECT_EQ(aes(keys("K_Shared"), keys("Even")), keys("EK_Even"));
    // A new shared key gives a new ciphertext, and OAEP also randomizes each encryption.
    EXPECT_NE(tv("a1b2"), firstEk);
    EXPECT_EQ(decrypt(tv("a1b2"), "a1b2"), keys("K_Shared"));
    EXPECT_EQ(keyFile(), pythonKeyFile());
}

// Stored keys partly missing or malformed: only what is needed is made, the
// valid ones are kept, and the TVs' encrypted keys are cleared when anything
// changed.
TEST_F(VsecureKeysTest, OnlyMissingOrMalformedKeysAreMade) {
    // Encrypted keys that are correct for ODD and EVEN under SHARED.
    const std::string ekOdd = aes(SHARED, ODD);
    const std::string ekEven = aes(SHARED, EVEN);
    struct Case {
        const char* name;
        std::string odd, even, shared, ekOdd, ekEven;
        std::vector<std::string> made;  // columns expected to change
        const char* logged;
    };
    // With EK_Even empty, only EK_Even is recomputed, yet the TVs are still cleared. The 30-digit
    // K_Shared gives a size error and a new shared key, so both encrypted keys are redone. All
    // zeros give the conversion message and a new odd key, and 'zz' gives a new even key.
    const Case cases[] = {
        {"EK_Even empty", ODD, EVEN, SHARED, ekOdd, "", {"EK_Even"}, "Generating ekEven key"},
        {"K_Shared of 30 digits", ODD, EVEN, SHARED.substr(2), ekOdd, ekEven, {"K_Shared", "EK_Odd", "EK_Even"},
         "Incorrect key size"},
        {"Odd all zeros", std::string(32, '0'), EVEN, SHARED, ekOdd, ekEven, {"Odd", "EK_Odd"},
         "Could not convert key to binary"},
        {"Even not hexadecimal", ODD, "zz" + EVEN.substr(2), SHARED, ekOdd, ekEven, {"Even", "EK_Even"},
         "Generating even key"},
        {"everything valid", ODD, EVEN, SHARED, ekOdd, ekEven, {}, "No new keys have been generated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql(vornal::DB_CONFIG_GLOBAL, "DELETE FROM ScramblingKeysGlobal");
        sql(VSEC_DB, "DELETE FROM VSecure");
        keysRow(c.odd, c.even, c.shared, c.ekOdd, c.ekEven);
        addTv("0a0b", "NULL", std::string(512, 'e'));  // cannot be served again: shows the clearing
        const ProgramRun r = run(keyFileArgument());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.logged));
        const std::map<std::string, std::string> stored = {
            {"Odd", c.odd}, {"Even", c.even}, {"K_Shared", c.shared}, {"EK_Odd", c.ekOdd}, {"EK_Even", c.ekEven}};
        for (const auto& [column, old] : stored) {
            const bool made = std::find(c.made.begin(), c.made.end(), column) != c.made.end();
            if (made) {
                EXPECT_THAT(keys(column), MatchesRegex("[0-9a-f]{32}")) << column;
            }
            // Each column changed exactly when it is listed in made.
            EXPECT_EQ(keys(column) == old, !made) << column;
        }
        EXPECT_EQ(aes(keys("K_Shared"), keys("Odd")), keys("EK_Odd"));
        EXPECT_EQ(aes(keys("K_Shared"), keys("Even")), keys("EK_Even"));
        // Estado becomes 1 on the row and on the TV only when something was made; the early exit
        // leaves the 0 the fixture inserted.
        EXPECT_EQ(keys("Estado"), c.made.empty() ? "0" : "1");
        EXPECT_EQ(tv("0a0b"), c.made.empty() ? std::string(512, 'e') : "");
        EXPECT_EQ(tv("0a0b", "estado"), c.made.empty() ? "0" : "1");
    }
}

// A TV that cannot be served is skipped and named; the others are served and
// committed, the key file lists all three, the exit status tells.
TEST_F(VsecureKeysTest, ABadTvDoesNotBlockTheOthers) {
    struct Case {
        const char* name;
        std::string id, publicKey;
    };
    // Garbage and the leading '-' fail allHex, 513 digits exceed 2048 bits, 'bb0' has odd length
    // and 'tv-2' is not hexadecimal.
    const Case cases[] = {
        {"garbage key", "bb02", "not a modulus"},
        {"key above 2048 bits", "bb02", "1" + std::string(512, '3')},
        {"negative key", "bb02", "-" + modulus},
        {"id of odd length", "bb0", modulus},
        {"id not hexadecimal", "tv-2", modulus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql(vornal::DB_CONFIG_GLOBAL, "DELETE FROM ScramblingKeysGlobal");
        sql(VSEC_DB, "DELETE FROM VSecure");
        keysRow("", "", "", "", "");
        addTv("aa01", modulus);
        addTv(c.id, c.publicKey);
        addTv("cc03", modulus);
        const ProgramRun r = run(keyFileArgument());
        // A skipped TV makes the status 1 even though the file is written.
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr("TV " + c.id + " skipped"));
        EXPECT_EQ(decrypt(tv("aa01"), "aa01"), keys("K_Shared"));
        EXPECT_EQ(decrypt(tv("cc03"), "cc03"), keys("K_Shared"));
        EXPECT_EQ(tv(c.id), "");
        // Skipped rows are not updated, so estado keeps the inserted 0.
        EXPECT_EQ(tv(c.id, "estado"), "0");
        const std::string file = keyFile();
        EXPECT_EQ(file, pythonKeyFile());
        // Four header lines plus one per TV; the skipped TV's shared-key field is empty.
        EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 7) << "header and three TVs";
    }
}

// A write SQLite answers by giving the transaction up (a trigger's
// ROLLBACK here, a full disk alike) ends the TVs' step: no TV after it is
// stored on its own, the run fails and the old key file stays.
TEST_F(VsecureKeysTest, ATransactionGivenUpStoresNoTvAfterIt) {
    keysRow("", "", "", "", "");
    for (const char* id : {"aa01", "bb02", "cc03"}) addTv(id, modulus);
    // RAISE(ROLLBACK) ends the whole transaction during bb02's update, which also undoes aa01's
    // earlier update.
    sql(VSEC_DB, "CREATE TRIGGER refuse BEFORE UPDATE ON VSecure WHEN NEW.idCliente = 'bb02' "
                 "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;");
    root.write(KEY_FILE, "old\r\n");
    EXPECT_EQ(run(keyFileArgument()).code, 1);
    // cc03 is not stored on its own either, because the step stops as soon as autocommit is back
    // on.
    for (const char* id : {"aa01", "bb02", "cc03"}) EXPECT_EQ(tv(id), "") << id;
    // A failed TVs' step skips writeKeyFile, so the old file stays.
    EXPECT_EQ(keyFile(), "old\r\n");

    sql(VSEC_DB, "DROP TRIGGER refuse");
    // The keys stored by the first run are valid and kept; the TVs are still pending and are now
    // all served.
    ASSERT_EQ(run(keyFileArgument()).code, 0);
    for (const char* id : {"aa01", "bb02", "cc03"}) EXPECT_EQ(decrypt(tv(id), id), keys("K_Shared")) << id;
}

// The row whose System is VSecure serves every step, even when another row
// comes first.
TEST_F(VsecureKeysTest, EveryStepUsesTheVSecureRow) {
    // The Other row is inserted first, so taking the first row instead of the System match would
    // pick it.
    keysRow("", "", "", "", "", "Other");
    // Valid keys with empty encrypted keys, so the run computes only EK_Odd and EK_Even.
    keysRow(ODD, EVEN, SHARED, "", "");
    addTv("a1b2", modulus);
    ASSERT_EQ(run(keyFileArgument()).code, 0);
    EXPECT_EQ(keys("K_Shared", "Other"), "") << "not touched";
    EXPECT_EQ(keys("K_Shared"), SHARED);
    EXPECT_EQ(keys("EK_Odd"), aes(SHARED, ODD));
    EXPECT_EQ(decrypt(tv("a1b2"), "a1b2"), SHARED);
    EXPECT_EQ(keyFile(), pythonKeyFile());
    // Each line ends with this row's EK_Odd and EK_Even.
    EXPECT_THAT(keyFile(), HasSubstr(" " + aes(SHARED, ODD) + " " + aes(SHARED, EVEN) + "\r\n"));
}

// A key file that cannot be written fails the run; what the steps before
// stored stays, and an old key file is replaced only by a whole new one.
TEST_F(VsecureKeysTest, AKeyFileThatCannotBeWritten) {
    keysRow("", "", "", "", "");
    addTv("a1b2", modulus);
    // The missing directory makes mkstemp fail in the last step, after the keys and the TV were
    // stored.
    const ProgramRun r = run("/vornal/missing/keys.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error writing key file"));
    EXPECT_THAT(keys("K_Shared"), MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(decrypt(tv("a1b2"), "a1b2"), keys("K_Shared"));

    root.write(KEY_FILE, "old\r\n");
    ASSERT_EQ(run(keyFileArgument()).code, 0);
    EXPECT_EQ(keyFile(), pythonKeyFile());
    std::string leftovers;
    // ls without -a hides the .keep file, so only the key file should be listed.
    runCommand("ls " + shellQuote(root.file("/vornal/datosWeb/ScramblingKeys")), &leftovers);
    EXPECT_EQ(leftovers, "vsecurekeyss.txt\n") << "no temporary file left";
}

}  // namespace
