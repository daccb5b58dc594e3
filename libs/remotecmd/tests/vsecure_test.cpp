// The registered TVs: listed, replaced and changed over a vsec_global.sqlite
// fixture read back with the sqlite3 CLI, and the key generator as a board
// program that records its arguments and the table it finds.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <platform/files.h>
#include <platform/timefuncs.h>
#include <remotecmd/commands/VsecureCamList.h>
#include <remotecmd/tables/VSecure.h>

#include "commands_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vornal::test::runCommand;
using vornal::test::shellQuote;
using vornaldb::sq3::VSECURE_DB;
using Json = nlohmann::json;

namespace remotecmd_test {
namespace {

// 2024-06-14 20:00:00 UTC: already 2024-06-15 fourteen hours east.
constexpr int64_t NOW = 1718395200;
// In the POSIX TZ form the sign after the name is inverted, so "-14" puts local time fourteen
// hours ahead of UTC; at NOW the local day is one past the UTC day, so an Alta stamped from the
// UTC day would not equal TODAY.
const char LOCAL_ZONE[] = "EAST-14";
// The Alta expected for TVs stored without a registerDate; it matches only when the command reads
// the time through the fixed clock and formats it in local time.
const char TODAY[] = "2024-06-15";

// Fixture for the VSecure commands: a schema-only database under root, TZ and the platform clock
// pinned, and a shell script in place of the key generator.
class VsecureTest : public CommandsFixture {
protected:
    // The base SetUp runs first because the database and the generator script are both written
    // under root.
    void SetUp() override {
        CommandsFixture::SetUp();
        makeSchemaDatabase(root.file(VSECURE_DB));
        // The caller's TZ is saved, unset and set told apart, so TearDown can restore exactly what
        // was there.
        const char* zone = std::getenv("TZ");
        hadZone_ = zone != nullptr;
        if (hadZone_) zone_ = zone;
        ::setenv("TZ", LOCAL_ZONE, 1);
        // Every time read through vornal::platformtime now returns NOW until TearDown clears the
        // clock.
        vornal::platformtime::setClock([] { return NOW; });

        // The generator: its arguments, and the serial numbers it finds.
        record_ = root.path() + "/generator";
        // ASSERT stops SetUp at once if the record directory cannot be made, since every generator
        // check reads files in it.
        ASSERT_EQ(::mkdir(record_.c_str(), 0755), 0);
        // The script appends its arguments as one line to calls, appends the comma-joined
        // idCliente column to seen, then exits with the number in status, or 0 while status is
        // unreadable; as a separate sqlite3 process it sees only committed rows.
        root.write(VSECURE_KEY_GENERATOR,
                   "#!/bin/sh\necho \"$*\" >> " + shellQuote(record_ + "/calls") + "\nsqlite3 " +
                       shellQuote(root.file(VSECURE_DB)) + " 'SELECT group_concat(idCliente) FROM VSecure' >> " +
                       shellQuote(record_ + "/seen") + "\nexit $(cat " + shellQuote(record_ + "/status") +
                       " 2>/dev/null || echo 0)\n");
        // The command runs the generator as a program, so it needs the execute bit.
        ASSERT_EQ(::chmod(root.file(VSECURE_KEY_GENERATOR).c_str(), 0755), 0);
    }
    // Undoes SetUp in reverse: clock, then TZ, then the base fixture.
    void TearDown() override {
        vornal::platformtime::setClock({});
        if (hadZone_)
            ::setenv("TZ", zone_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        CommandsFixture::TearDown();
    }

    // Wraps body in a command envelope with id 9 whose data child is the named element, and parses
    // it into a Command.
    std::shared_ptr<Command> command(const std::string& element, const std::string& body) {
        return commandFrom("<command><id>9</id><data><" + element + ">" + body + "</" + element +
                           "></data></command>");
    }
    // An empty result means the command reported no errors.
    std::vector<std::string> run(const std::string& element, const std::string& body) {
        auto c = command(element, body);
        c->run();
        return errorTexts(*c);
    }
    std::vector<std::string> setList(const std::string& body) { return run("setVsecureCAMList", body); }

    // The rows as the sqlite3 CLI prints them, in id order.
    Json tvs(const std::string& table = "VSecure") {
        // The CLI prints nothing for a query with no rows, and parsing empty text would throw, so
        // that case becomes an empty array.
        const std::string out = json(VSECURE_DB, "SELECT * FROM " + table + " ORDER BY idVSecure");
        return out.empty() ? Json::array() : Json::parse(out);
    }
    // Returns the lines of a record file without their newlines; a missing file gives an empty
    // vector, which is how a generator that never ran shows up.
    std::vector<std::string> lines(const std::string& name) {
        std::vector<std::string> all;
        std::string text;
        if (!vornal::readFILEtoString(record_ + "/" + name, text)) return all;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            // With no newline left, end is npos and substr takes the rest; a final newline ends
            // the loop without adding an empty line, so "a\nb\n" gives "a" and "b".
            all.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return all;
    }
    std::vector<std::string> generatorCalls() { return lines("calls"); }
    // root.write takes a path under root, so the root prefix is cut from record_; from then on the
    // script exits with status.
    void generatorExits(int status) { root.write(record_.substr(root.path().size()) + "/status", std::to_string(status)); }

    // Five registered TVs.
    void fiveTvs() {
        // Columns in table order: idVSecure, Fabricante, idCliente, K_Publica, EK_Shared, Alta,
        // Reintentos, Error, Descripcion, estado. TV 3 has NULL keys and TV 4 empty ones; only 3
        // and 4 have estado 1.
        sql(VSECURE_DB,
            "INSERT INTO VSecure VALUES (1, 'Maker', 'SN-A1', 'AA11', 'EK1', '2020-01-01', 0, 0, 'lobby', 0);"
            "INSERT INTO VSecure VALUES (2, 'Maker', 'SN-B2', 'BB22', 'EK2', '2020-01-02', 0, 0, 'room 2', 0);"
            "INSERT INTO VSecure VALUES (3, 'Maker', 'SN-C3', NULL, NULL, '2020-01-03', 2, 0, '', 1);"
            "INSERT INTO VSecure VALUES (4, 'Maker', 'SN-D4', '', '', '2020-01-04', 0, 1, '', 1);"
            "INSERT INTO VSecure VALUES (5, 'Maker', 'SN-E5', 'EE55', 'EK5', '2020-01-05', 0, 0, 'bar', 0);");
    }

    // Directory holding the script's calls, seen and status files.
    std::string record_;

private:
    // Kept apart from zone_ so an unset TZ is unset again rather than set to empty text.
    bool hadZone_ = false;
    std::string zone_;
};

TEST_F(VsecureTest, TheListShowsEveryTvAndItsKeyOnlyWhenAsked) {
    fiveTvs();
    // Runs getVsecureCAMList and flattens its result XML with pythonReads into path=text lines,
    // keeping only those under the result element.
    auto listing = [&](const std::string& body) {
        auto c = command("getVsecureCAMList", body);
        c->run();
        std::vector<std::string> cams;
        for (const std::string& line : pythonReads(root.path(), c->getResultXML())) {
            // The list element, then its cams.
            const std::string prefix = "commandResult/data/getVsecureCAMListResult/";
            if (line.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string path = line.substr(prefix.size());
            // The list element itself stays "list="; its children lose "list/", so
            // "list/cam/serialNumber=SN-A1" becomes "cam/serialNumber=SN-A1".
            cams.push_back(path == "list=" ? path : path.substr(std::string("list/").size()));
        }
        EXPECT_THAT(errorTexts(*c), IsEmpty());
        return cams;
    };
    // Cams come in idVSecure order; hasPublicKey is 0 for the NULL key of SN-C3 and the empty key
    // of SN-D4 alike.
    const std::vector<std::string> withoutKeys = {
        "list=", "cam=", "cam/serialNumber=SN-A1", "cam/hasPublicKey=1", "cam=", "cam/serialNumber=SN-B2",
        "cam/hasPublicKey=1", "cam=", "cam/serialNumber=SN-C3", "cam/hasPublicKey=0", "cam=",
        "cam/serialNumber=SN-D4", "cam/hasPublicKey=0", "cam=", "cam/serialNumber=SN-E5", "cam/hasPublicKey=1"};
    // Once keys are asked for, every cam carries publicKey, empty when it has no key.
    const std::vector<std::string> withKeys = {
        "list=", "cam=", "cam/serialNumber=SN-A1", "cam/hasPublicKey=1", "cam/publicKey=AA11", "cam=",
        "cam/serialNumber=SN-B2", "cam/hasPublicKey=1", "cam/publicKey=BB22", "cam=", "cam/serialNumber=SN-C3",
        "cam/hasPublicKey=0", "cam/publicKey=", "cam=", "cam/serialNumber=SN-D4", "cam/hasPublicKey=0",
        "cam/publicKey=", "cam=", "cam/serialNumber=SN-E5", "cam/hasPublicKey=1", "cam/publicKey=EE55"};
    // The element name must match exactly, and only the three spellings of 1 shown here turn keys
    // on; "true", "2" and an empty element leave them off.
    const struct {
        const char* body;
        bool keys;
    } cases[] = {{"", false},
                 {"<includePublicKeys>1</includePublicKeys>", true},
                 {"<includePublicKeys>01</includePublicKeys>", true},
                 {"<includePublicKeys>+1</includePublicKeys>", true},
                 {"<includePublicKeys>true</includePublicKeys>", false},
                 {"<includePublicKeys>2</includePublicKeys>", false},
                 {"<includePublicKeys/>", false},
                 {"<IncludePublicKeys>1</IncludePublicKeys>", false}};
    // The body is streamed on a mismatch so the failing case is named.
    for (const auto& c : cases) EXPECT_EQ(listing(c.body), c.keys ? withKeys : withoutKeys) << c.body;

    sql(VSECURE_DB, "DELETE FROM VSecure");
    // An empty table still gives the list element, with no cams.
    EXPECT_THAT(listing("<includePublicKeys>1</includePublicKeys>"), ElementsAre("list="));

    // A table that cannot be read is not a headend without TVs.
    sql(VSECURE_DB, "ALTER TABLE VSecure RENAME TO Elsewhere");
    // The renamed table makes the read fail, which must come back as an error rather than an empty
    // list.
    EXPECT_THAT(run("getVsecureCAMList", ""), ElementsAre("Could not access database"));
}

TEST_F(VsecureTest, AFullListReplacesEveryTvThenTheKeyFileIsWritten) {
    fiveTvs();
    // The ids are the database's.
    EXPECT_THAT(setList("<list>"
                        "<cam><serialNumber>SN-N1</serialNumber>"
                        "<PublicKey>  C0FF EE\n\t01\r\n</PublicKey><MANUFACTURER>Other</MANUFACTURER>"
                        "<Description>suite 'A'</Description></cam>"
                        "<note>not a TV</note>"
                        "<cam><registerDate>2019-03-07</registerDate><serialNumber>SN-A1</serialNumber>"
                        "<ekShared>EKX</ekShared></cam>"
                        "</list>"),
                IsEmpty());
    // Key whitespace (spaces, tab, CR, LF) is dropped and field names match in any letter case;
    // the note child is skipped; missing fields become empty; estado is 1. SN-A1 keeps none of its
    // old values: its stored key AA11 is gone.
    EXPECT_EQ(tvs(), Json::parse(std::string(R"([
        {"idVSecure":1,"Fabricante":"Other","idCliente":"SN-N1","K_Publica":"C0FFEE01","EK_Shared":"",
         "Alta":")") + TODAY + R"(","Reintentos":0,"Error":0,"Descripcion":"suite 'A'","estado":1},
        {"idVSecure":2,"Fabricante":"","idCliente":"SN-A1","K_Publica":"","EK_Shared":"EKX",
         "Alta":"2019-03-07","Reintentos":0,"Error":0,"Descripcion":"","estado":1}])"));
    // A set list calls the generator once, with only the key file path.
    EXPECT_THAT(generatorCalls(), ElementsAre("/vornal/datosWeb/ScramblingKeys/vsecurekeyss.txt"));
    EXPECT_THAT(lines("seen"), ElementsAre("SN-N1,SN-A1"));  // after the commit

    // An empty list empties the table, and the key file follows.
    EXPECT_THAT(setList("<partialList>0</partialList><list/>"), IsEmpty());
    EXPECT_EQ(tvs(), Json::array());
    // The empty list still ran the generator, a second time.
    EXPECT_EQ(generatorCalls().size(), 2u);
}

TEST_F(VsecureTest, APartialListChangesTheTvsItNamesAndAddsTheOthers) {
    fiveTvs();
    const Json before = tvs();
    EXPECT_THAT(setList("<partialList>1</partialList><list>"
                        // The same key on several lines: nothing changes.
                        "<cam><serialNumber>SN-A1</serialNumber><publicKey>AA\n  11</publicKey></cam>"
                        // Another letter case finds the TV; its new key drops the
                        // encrypted shared key, which a later ekShared sets.
                        "<cam><serialNumber>sn-b2</serialNumber><publicKey>B2B2</publicKey>"
                        "<ekShared>GIVEN</ekShared></cam>"
                        // An ekShared before the new key is emptied by it.
                        "<cam><serialNumber>SN-E5</serialNumber><ekShared>EARLY</ekShared>"
                        "<publicKey>E5E5</publicKey></cam>"
                        // Wildcards match only themselves: new TVs.
                        "<cam><serialNumber>SN-%</serialNumber><publicKey>FF</publicKey></cam>"
                        "<cam><serialNumber>SN-C_</serialNumber></cam>"
                        "</list>"),
                IsEmpty());
    // Index 1 is TV 2 and index 4 is TV 5. SN-A1 stays untouched, estado 0 included, since its key
    // is unchanged once whitespace is dropped; each changed TV gets estado 1 and the serial number
    // as sent.
    Json expected = before;
    expected[1]["idCliente"] = "sn-b2";
    expected[1]["K_Publica"] = "B2B2";
    expected[1]["EK_Shared"] = "GIVEN";
    expected[1]["estado"] = 1;
    expected[4]["K_Publica"] = "E5E5";
    expected[4]["EK_Shared"] = "";
    expected[4]["estado"] = 1;
    // New TVs take the next ids, 6 and 7, and TODAY as Alta; SN-C_ has no key and so an empty one.
    for (const auto& [id, serial, key] : {std::tuple{6, "SN-%", "FF"}, std::tuple{7, "SN-C_", ""}})
        expected.push_back({{"idVSecure", id}, {"Fabricante", ""}, {"idCliente", serial}, {"K_Publica", key},
                            {"EK_Shared", ""}, {"Alta", TODAY}, {"Reintentos", 0}, {"Error", 0},
                            {"Descripcion", ""}, {"estado", 1}});
    EXPECT_EQ(tvs(), expected);
    // One generator run for the whole partial list.
    EXPECT_THAT(generatorCalls(), ElementsAre("/vornal/datosWeb/ScramblingKeys/vsecurekeyss.txt"));

    // A serial number stored twice (letter case aside): the first row is
    // the TV (a '%' it is given becomes a blank, as in every update).  One
    // named twice: the second finds what the first added.
    sql(VSECURE_DB, "INSERT INTO VSecure VALUES (20, 'Maker', 'DUP', 'D1', 'EKD', '2020-02-01', 0, 0, '', 0);"
                    "INSERT INTO VSecure VALUES (21, 'Maker', 'dup', 'D2', 'EKD', '2020-02-02', 0, 0, '', 0);");
    // Rows 20 and 21 are now at indices 7 and 8.
    expected = tvs();
    EXPECT_THAT(setList("<partialList>1</partialList><list>"
                        "<cam><serialNumber>Dup</serialNumber><description>first 5%</description></cam>"
                        "<cam><serialNumber>NEW-X</serialNumber><description>one</description></cam>"
                        "<cam><serialNumber>new-x</serialNumber><description>two</description></cam>"
                        "</list>"),
                IsEmpty());
    // Only row 20, the first of the pair, changes; row 21 keeps "dup" and its description.
    expected[7]["idCliente"] = "Dup";
    expected[7]["Descripcion"] = "first 5 ";
    // NEW-X was added as 22 and new-x then updated that same row, so one row holds the second
    // cam's serial number and description.
    expected.push_back({{"idVSecure", 22}, {"Fabricante", ""}, {"idCliente", "new-x"}, {"K_Publica", ""},
                        {"EK_Shared", ""}, {"Alta", TODAY}, {"Reintentos", 0}, {"Error", 0},
                        {"Descripcion", "two"}, {"estado", 1}});
    EXPECT_EQ(tvs(), expected);
}

// A list holds a bounded number of TVs, counted as the list is applied (the
// <cam> children, exact name): past the bound it is refused whole before
// anything is stored or the generator runs; at the bound it is taken.
TEST_F(VsecureTest, AListPastTheBoundIsRefusedWhole) {
    // Shared with the command, so the cases move with the limit.
    const size_t bound = VSECURE_LIST_TVS_LIMIT;
    // Cams with serial numbers N<from> up to N<to-1>.
    auto cams = [](size_t from, size_t to) {
        std::string text;
        for (size_t i = from; i < to; ++i) text += "<cam><serialNumber>N" + std::to_string(i) + "</serialNumber></cam>";
        return text;
    };
    const std::string refused = "Invalid value: more than " + std::to_string(bound) + " TVs";
    const struct {
        const char* name;
        std::string body;
        size_t tvsAfter;  // 0: refused
    } cases[] = {
        {"full, one past", "<list>" + cams(0, bound + 1) + "</list>", 0},
        {"partial, one past", "<partialList>1</partialList><list>" + cams(0, bound + 1) + "</list>", 0},
        {"one past, the last without serial number",
         "<list>" + cams(0, bound) + "<cam><SerialNumber>X</SerialNumber></cam></list>", 0},
        {"one past, other children between",
         "<list>" + cams(0, 3) + "<note/>text<Cam/>" + cams(3, bound + 1) + "</list>", 0},
        {"full, at the bound, other children beside",
         "<list><Cam><serialNumber>X</serialNumber></Cam><camera/>" + cams(0, bound) + "</list>", bound},
        {"partial, at the bound", "<partialList>1</partialList><list>" + cams(0, bound) + "</list>", 5 + bound},
    };
    // Each accepted list runs the generator once; refused lists leave the count where it was.
    size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied first because fiveTvs inserts fixed ids that would clash with the previous
        // case's rows.
        sql(VSECURE_DB, "DELETE FROM VSecure");
        fiveTvs();
        const Json before = tvs();
        if (c.tvsAfter == 0) {
            EXPECT_THAT(setList(c.body), ElementsAre(refused));
            EXPECT_EQ(tvs(), before);
        } else {
            EXPECT_THAT(setList(c.body), IsEmpty());
            // The CLI's JSON text is compared as is, trailing newline included.
            EXPECT_EQ(json(VSECURE_DB, "SELECT count(*) AS n FROM VSecure"),
                      "[{\"n\":" + std::to_string(c.tvsAfter) + "}]\n");
            // Counted only after success, matching the generator runs expected next.
            ++runs;
        }
        EXPECT_EQ(generatorCalls().size(), runs);
    }
}

// A write the database refuses ends the list: nothing of it stays (the old
// TVs of a full list included), whether SQLite keeps the transaction (FAIL)
// or gives it up (ROLLBACK: the TVs after it must not be stored on their
// own), and the key generator does not run.
TEST_F(VsecureTest, ARefusedWriteLeavesNothingOfTheList) {
    fiveTvs();
    const Json before = tvs();
    const std::string threeNew = "<list><cam><serialNumber>SN-N1</serialNumber></cam>"
                                 "<cam><serialNumber>SN-N2</serialNumber></cam>"
                                 "<cam><serialNumber>SN-N3</serialNumber></cam></list>";
    // The first two cams update existing TVs and the third inserts, so the update trigger on SN-B2
    // refuses the second write with one change already made.
    const std::string threeKnown = "<partialList>1</partialList><list>"
                                   "<cam><serialNumber>SN-A1</serialNumber><description>x</description></cam>"
                                   "<cam><serialNumber>SN-B2</serialNumber><description>x</description></cam>"
                                   "<cam><serialNumber>SN-N3</serialNumber></cam></list>";
    const struct {
        const char* name;
        std::string trigger;
        std::string body;
    } cases[] = {
        {"full, insert FAIL",
         "BEFORE INSERT ON VSecure WHEN NEW.idCliente = 'SN-N2' BEGIN SELECT RAISE(FAIL, 'no'); END", threeNew},
        {"full, insert ROLLBACK",
         "BEFORE INSERT ON VSecure WHEN NEW.idCliente = 'SN-N2' BEGIN SELECT RAISE(ROLLBACK, 'no'); END", threeNew},
        {"partial, insert ROLLBACK",
         "BEFORE INSERT ON VSecure WHEN NEW.idCliente = 'SN-N2' BEGIN SELECT RAISE(ROLLBACK, 'no'); END",
         "<partialList>1</partialList>" + threeNew},
        {"partial, update ROLLBACK",
         "BEFORE UPDATE ON VSecure WHEN NEW.idCliente = 'SN-B2' BEGIN SELECT RAISE(ROLLBACK, 'no'); END", threeKnown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trigger fires on the second cam, so one write has already been made and one would
        // follow.
        sql(VSECURE_DB, "CREATE TRIGGER refuse " + c.trigger + ";");
        EXPECT_THAT(setList(c.body), ElementsAre("Could not access database"));
        // Dropped before reading back so the next case starts without it.
        sql(VSECURE_DB, "DROP TRIGGER refuse;");
        EXPECT_EQ(tvs(), before);
        // The database must also be left consistent, not only the rows unchanged.
        EXPECT_EQ(json(VSECURE_DB, "PRAGMA integrity_check"), "[{\"integrity_check\":\"ok\"}]\n");
    }
    // No case, whichever way SQLite ended the transaction, reached the generator.
    EXPECT_THAT(generatorCalls(), IsEmpty());
}

TEST_F(VsecureTest, AFailureBeforeTheCommitKeepsTheOldListAndTheKeyFile) {
    fiveTvs();
    const Json before = tvs();
    const struct {
        std::string body;
        std::vector<std::string> errors;
    } refused[] = {
        {"<list><cam><serialNumber>SN-N1</serialNumber></cam><cam><publicKey>AB</publicKey></cam>"
         "<cam><serialNumber>SN-N3</serialNumber></cam></list>",
         {"Invalid command: No 'serialNumber' element found"}},
        {"<partialList>1</partialList><list><cam><serialNumber>SN-N1</serialNumber></cam>"
         "<cam><SerialNumber>SN-N2</SerialNumber></cam></list>",
         {"Invalid command: No 'serialNumber' element found"}},
        {"<List><cam><serialNumber>SN-N1</serialNumber></cam></List>", {"Invalid command: No 'list' element found"}},
    };
    // Each refusal leaves the TVs as they were, even when the cams before the bad one were valid.
    for (const auto& r : refused) {
        EXPECT_EQ(setList(r.body), r.errors) << r.body;
        EXPECT_EQ(tvs(), before) << r.body;
    }

    // A write the database refuses: the list ends there, all is rolled back
    // and the run made again.
    sql(VSECURE_DB, "CREATE TRIGGER refuse BEFORE INSERT ON VSecure WHEN NEW.idCliente = 'SN-BAD' "
                    "BEGIN SELECT RAISE(FAIL, 'refused'); END;");
    // The refused TV comes first, so SN-OK after it must not be stored either.
    EXPECT_THAT(setList("<list><cam><serialNumber>SN-BAD</serialNumber></cam>"
                        "<cam><serialNumber>SN-OK</serialNumber></cam></list>"),
                ElementsAre("Could not access database"));
    EXPECT_EQ(tvs(), before);
    // With deletes refused the full list cannot remove the old TVs, and the command must fail as a
    // whole.
    sql(VSECURE_DB, "DROP TRIGGER refuse;"
                    "CREATE TRIGGER keep BEFORE DELETE ON VSecure BEGIN SELECT RAISE(FAIL, 'kept'); END;");
    // The old TVs cannot go: the new ones do not join them.
    EXPECT_THAT(setList("<list><cam><serialNumber>SN-OK</serialNumber></cam></list>"),
                ElementsAre("Could not access database"));
    EXPECT_EQ(tvs(), before);
    sql(VSECURE_DB, "DROP TRIGGER keep");
    // None of the failures so far ran the generator.
    EXPECT_THAT(generatorCalls(), IsEmpty());

    // The generator's failure: the new list stays.
    generatorExits(1);
    EXPECT_THAT(setList("<list><cam><serialNumber>SN-OK</serialNumber></cam></list>"),
                ElementsAre("Error regenerating scrambling key"));
    // The list was committed before the generator ran, so its failure is reported while the new TV
    // stays.
    ASSERT_EQ(tvs().size(), 1u);
    EXPECT_EQ(tvs()[0]["idCliente"], "SN-OK");
    // Only this last run reached the generator.
    EXPECT_EQ(generatorCalls().size(), 1u);
}

TEST_F(VsecureTest, ATvThatCannotBeLookedUpIsNotRegisteredTwice) {
    // The rows behind a view that fails to read them, while inserting works.
    fiveTvs();
    // TV rows move to Rows; reading the view evaluates json() on Descripcion, which raises an
    // error on text that is not JSON such as row 3's, so lookups fail while inserts still reach
    // Rows through the INSTEAD OF trigger.
    sql(VSECURE_DB,
        "ALTER TABLE VSecure RENAME TO Rows;"
        "UPDATE Rows SET Descripcion = 'not json' WHERE idVSecure = 3;"
        "CREATE VIEW VSecure AS SELECT * FROM Rows WHERE json_valid(Descripcion) OR json(Descripcion) IS NULL;"
        "CREATE TRIGGER add_tv INSTEAD OF INSERT ON VSecure BEGIN INSERT INTO Rows VALUES (NEW.idVSecure, "
        "NEW.Fabricante, NEW.idCliente, NEW.K_Publica, NEW.EK_Shared, NEW.Alta, NEW.Reintentos, NEW.Error, "
        "NEW.Descripcion, NEW.estado); END;");
    // Read from Rows directly, since the view cannot be read.
    const Json before = tvs("Rows");
    auto set = command("setVsecureCAMList", "<partialList>1</partialList><list><cam><serialNumber>SN-A1</serialNumber>"
                                            "<publicKey>NEW</publicKey></cam></list>");
    set->run();
    // The failed lookup must be reported, not taken as "not found", or SN-A1 would be inserted as
    // a second row.
    EXPECT_THAT(errorTexts(*set), ElementsAre("Could not access database"));
    EXPECT_EQ(tvs("Rows"), before);
    EXPECT_THAT(generatorCalls(), IsEmpty());
}

TEST_F(VsecureTest, RegeneratingAsksTheGeneratorForNewKeys) {
    // The body is ignored; the generator runs with -r and the key file.
    EXPECT_THAT(run("regenerateVsecureScramblingKey", "<anything/>"), IsEmpty());
    generatorExits(1);
    EXPECT_THAT(run("regenerateVsecureScramblingKey", ""), ElementsAre("Error regenerating scrambling key"));
    // The failing run is recorded too, since the script writes its arguments before it exits.
    EXPECT_THAT(generatorCalls(), ElementsAre("-r /vornal/datosWeb/ScramblingKeys/vsecurekeyss.txt",
                                              "-r /vornal/datosWeb/ScramblingKeys/vsecurekeyss.txt"));
}

}  // namespace
}  // namespace remotecmd_test
