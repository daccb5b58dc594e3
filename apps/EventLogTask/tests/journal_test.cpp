// The event journal against a migrated database, read back with the sqlite3
// tool: repeat folding, purging, failures, the parameters text and the
// reader of the newest rows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "eventlog_fixture.h"
#include "journal.h"

namespace {

using eventlogtest::LogLines;
using eventlogtest::MigratedRoot;
using namespace vornal::EventLogTask;
using namespace vornal::thrift::userlogs;

// Builds an event that differs from the default only in what a test passes; the default sender and
// id are those the repeat tests compare against, so each call can vary one field at a time.
UserLogEvent makeEvent(int64_t ts, std::map<std::string, std::string> params, std::string slot = "zvnslot2",
                       UserLogID id = LOG_WEB_REBOOT_COMMANDED) {
    UserLogEvent e;
    e.userLogID = id;
    e.timestamp = ts;
    e.userLogParameters.parameters = std::move(params);
    e.slot = std::move(slot);
    return e;
}

const std::map<std::string, std::string> kParams = {{"moduleName", "Input"}, {"moduleSlot", "3"}};

// The stored text is the Thrift JSON form of the parameters: field 1 holds the map as key type,
// value type, entry count, then the object, so an empty map gives a count of 0 and {}.
TEST(Journal, ParametersTextIsThriftJson) {
    UserLogParameters p;
    EXPECT_EQ(serializeParameters(p), R"({"1":{"map":["str","str",0,{}]}})");
    p.parameters = kParams;
    const std::string text = serializeParameters(p);
    EXPECT_EQ(text, R"({"1":{"map":["str","str",2,{"moduleName":"Input","moduleSlot":"3"}]}})");
    UserLogParameters back;
    ASSERT_TRUE(parseParameters(text, back));
    EXPECT_EQ(back, p);
    LogLines log;
    EXPECT_FALSE(parseParameters("{not json", back));
    // back still held kParams from the good parse; after the failed one it is left empty, not half
    // filled.
    EXPECT_TRUE(back.parameters.empty());
}

// Rows are read back with the sqlite3 tool, whose NULL prints as nothing between the '|'
// separators.
TEST(Journal, RepeatsFoldIntoTheNewestOfTwoMatchesAmongTheNewestFour) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    EXPECT_TRUE(storeUserLog(makeEvent(100, kParams)));
    EXPECT_TRUE(storeUserLog(makeEvent(101, kParams)));
    EXPECT_TRUE(storeUserLog(makeEvent(102, kParams)));
    // Event 101 finds a single earlier match (row 1), so it becomes row 2; 102 finds two, rows 1
    // and 2, and folds into the newer one, setting repeated to 1 and lastRepeated to 102 while row
    // 1 keeps NULLs.
    EXPECT_EQ(db.sql("SELECT id, timestamp, repeated, lastRepeated FROM userLogs ORDER BY id"),
              "1|100||\n2|101|1|102\n");
    // Each further fold counts up and moves lastRepeated; the folded row's own timestamp stays
    // 101.
    EXPECT_TRUE(storeUserLog(makeEvent(103, kParams)));
    EXPECT_EQ(db.sql("SELECT id, repeated, lastRepeated FROM userLogs ORDER BY id"), "1||\n2|2|103\n");

    // Differing only in a value, only in the sender, or only in the id: new rows.
    EXPECT_TRUE(storeUserLog(makeEvent(104, {{"moduleName", "Input"}, {"moduleSlot", "4"}})));
    // Same id and parameters, another sender.
    EXPECT_TRUE(storeUserLog(makeEvent(105, kParams, "zvnslot3")));
    // Same parameters and sender, another id.
    EXPECT_TRUE(storeUserLog(makeEvent(106, kParams, "zvnslot2", LOG_WEB_MODE_CHANGE_COMMANDED)));
    // 107 matches only row 3 (104), one match, so it too is a new row: rows 1 to 6 now.
    EXPECT_TRUE(storeUserLog(makeEvent(107, {{"moduleName", "Input"}, {"moduleSlot", "4"}})));
    EXPECT_EQ(db.sql("SELECT count(*) FROM userLogs"), "6\n");
    // Rows 2 and 1 are now behind four others: the event is new again.
    EXPECT_TRUE(storeUserLog(makeEvent(108, kParams)));
    // The numeric id lands in userLogsID, the sender in model, and row 7 starts unfolded.
    EXPECT_EQ(db.sql("SELECT id, timestamp, userLogsID, parameters, model, repeated FROM userLogs WHERE id = 7"),
              "7|108|2301|{\"1\":{\"map\":[\"str\",\"str\",2,{\"moduleName\":\"Input\",\"moduleSlot\":\"3\"}]}}|"
              "zvnslot2|\n");
}

TEST(Journal, ValuesAndTimesAreStoredAsGiven) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    // Beyond 2038, a "%" in a value and in the sender, quotes.
    EXPECT_TRUE(storeUserLog(makeEvent(4102444800LL, {{"moduleName", "100%s 'x'"}, {"moduleSlot", ""}}, "a%nb")));
    EXPECT_TRUE(storeUserLog(makeEvent(4102444801LL, {{"moduleName", "100%s 'x'"}, {"moduleSlot", ""}}, "a%nb")));
    EXPECT_TRUE(storeUserLog(makeEvent(4102444802LL, {{"moduleName", "100%s 'x'"}, {"moduleSlot", ""}}, "a%nb")));
    // 4102444800 and above do not fit 32 bits, yet come back unchanged; typeof shows lastRepeated
    // stays NULL until a fold and then holds an integer.
    EXPECT_EQ(db.sql("SELECT timestamp, model, repeated, lastRepeated, typeof(lastRepeated) FROM userLogs"),
              "4102444800|a%nb|||null\n4102444801|a%nb|1|4102444802|integer\n");
    EXPECT_EQ(db.sql("SELECT parameters FROM userLogs WHERE id = 1"),
              "{\"1\":{\"map\":[\"str\",\"str\",2,{\"moduleName\":\"100%s 'x'\",\"moduleSlot\":\"\"}]}}\n");
}

TEST(Journal, PurgeKeepsTheNewestThousandAndCompacts) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    // Ids 1..1501 (within 1500 of each other): no purge yet.
    db.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
           "INSERT INTO userLogs (id, timestamp, userLogsID, parameters, model) "
           "SELECT i, i, 300, '" + serializeParameters(UserLogParameters()) + "', 'm' || i FROM n;");
    // Ids 1 to 1500 come from the direct insert, so this event takes id 1501.
    EXPECT_TRUE(storeUserLog(makeEvent(1501, kParams, "first")));
    EXPECT_EQ(db.sql("SELECT count(*), min(id), max(id) FROM userLogs"), "1501|1|1501\n");
    EXPECT_FALSE(log.has("Purging userLogs database."));
    EXPECT_TRUE(storeUserLog(makeEvent(1502, kParams, "second")));
    EXPECT_TRUE(log.has("Purging userLogs database."));
    // The second event brings the purge: 1,001 rows remain, ids 502 to 1502, the oldest 501 gone.
    EXPECT_EQ(db.sql("SELECT count(*), min(id), max(id) FROM userLogs"), "1001|502|1502\n");
    // No free pages are left in the file after the delete, so the space was given back rather than
    // kept for reuse.
    EXPECT_EQ(db.sql("PRAGMA freelist_count"), "0\n");
}

TEST(Journal, EventsAtTheirBoundsKeepTheDatabaseUnderItsByteBound) {
    // kBound caps the database file; kKept is what a byte purge leaves of the rows' text.
    constexpr long long kBound = 8LL * 1024 * 1024;
    constexpr long long kKept = 4LL * 1024 * 1024;
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    // 300 rows of 24,000 bytes of text: near the bound, far from the row purge.
    db.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
           "INSERT INTO userLogs (id, timestamp, userLogsID, parameters, model) "
           "SELECT i, i, 300, printf('%.*c', 24000, 'p'), 'm' FROM n;");
    EXPECT_FALSE(log.has("Purging userLogs database."));
    // Four values of 1 KiB that the parameters text writes six bytes each,
    // and a slot of 1 KiB: the largest row an event within its bounds makes.
    const std::string value(1024, '\x01');
    // Size of the database file on disk, or -1 when stat fails.
    const auto fileBytes = [&] {
        struct stat st {};
        return ::stat(db.database().c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    };
    // About 35 events bring the first byte purge; a few more follow it.
    bool purged = false;
    int after = 0;
    // after counts the events stored once purged is set (the bool adds 0 or 1), so the loop ends
    // ten events past the purge or after 150 events.
    for (int i = 0; i < 150 && after < 10; ++i) {
        after += purged;
        // The first value ends in the event's number, so no two events match and none folds; each
        // row grows by about 24,576 bytes of value text plus the 1,024-byte slot.
        ASSERT_TRUE(storeUserLog(makeEvent(1000 + i,
                                           {{"outputServiceName", std::string(1020, '\x01') + std::to_string(1000 + i)},
                                            {"linkedInputService", value},
                                            {"outputName", value},
                                            {"moduleNameSlot", value}},
                                           std::string(1024, 's'), LOG_WEB_ADDED_OUTPUT_SERVICE)));
        // Holds for every store, the one that triggers the purge among them.
        ASSERT_LE(fileBytes(), kBound) << i;
        if (!purged && log.has("Purging userLogs database.")) {
            purged = true;
            // The newest rows kept, up to the bytes kept; the oldest gone.
            const long long held = std::stoll(db.sql("SELECT sum(length(CAST(parameters AS BLOB)) + "
                                                     "length(CAST(model AS BLOB)) + 32) FROM userLogs"));
            EXPECT_LE(held, kKept);
            EXPECT_GT(held, kKept - 30000);
            // count equal to the id span shows the rows kept are contiguous, so the oldest went;
            // the newest timestamp being this event's shows it survived the purge.
            EXPECT_EQ(db.sql("SELECT count(*) = max(id) - min(id) + 1, max(timestamp) FROM userLogs"),
                      "1|" + std::to_string(1000 + i) + "\n");
            // The file itself shrank well below the bound, not only its row count.
            EXPECT_LT(fileBytes(), kKept + kKept / 4);
        }
    }
    EXPECT_TRUE(purged);
}

TEST(Journal, FailuresAnswerDbErrorAndKeepNothing) {
    struct Case {
        std::string trigger;
        std::string error;
        std::string diagnostic;
        // rows holds the sqlite3 output, count then max id.
        std::string rows;  // count, max id afterwards
    };
    const std::vector<Case> cases = {
        {"CREATE TRIGGER refuse BEFORE INSERT ON userLogs BEGIN SELECT RAISE(FAIL, 'refused'); END;",
         "Can't insert logs", "Can't insert logs", "1501|1501\n"},
        {"CREATE TRIGGER refuse BEFORE DELETE ON userLogs BEGIN SELECT RAISE(FAIL, 'refused'); END;",
         "Can't purge logs", "Can't purge logs", "1501|1501\n"},
    };
    for (const Case& c : cases) {
        MigratedRoot db;
        ASSERT_TRUE(db.migrated);
        // With 1501 rows the next event would become id 1502 and start a purge, as in the purge
        // test, so both triggers are reached.
        db.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1501) "
               "INSERT INTO userLogs (id, timestamp, userLogsID, parameters, model) "
               "SELECT i, i, 300, 'p', 'm' || i FROM n;");
        db.sql(c.trigger);
        LogLines log;
        try {
            storeUserLog(makeEvent(2000, kParams));
            // Reached only if no DBError was thrown.
            ADD_FAILURE() << c.error;
        } catch (const DBError& e) {
            EXPECT_EQ(e.msg, c.error);
        }
        EXPECT_TRUE(log.has(c.diagnostic)) << c.error;
        EXPECT_TRUE(log.has("db: Closing DB connection while still in a transaction: executing rollback"));
        // Each attempt is retried with waits of 1, 2 and 3 that LogLines records instead of
        // sleeping.
        EXPECT_EQ(log.sleeps(), (std::vector<unsigned>{1, 2, 3})) << c.error;
        // Unchanged in both cases: even when only the purge is refused, the event's own insert is
        // rolled back, since max id stays 1501.
        EXPECT_EQ(db.sql("SELECT count(*), max(id) FROM userLogs"), c.rows) << c.error;
    }
}

TEST(Journal, NoDatabaseTablesGiveInsertFailure) {
    vornal::test::ScratchRoot root;  // no migration: no table
    // Only the directory under the root is made; the database opened there has no tables.
    root.write("/etc/vornal/conf/EventLogTask/.keep", "");
    LogLines log;
    EXPECT_THROW(storeUserLog(makeEvent(1, {})), DBError);
    // Three tries of the read and three of the insert.
    EXPECT_EQ(log.sleeps(), (std::vector<unsigned>{1, 2, 3, 1, 2, 3}));
}

TEST(Journal, LoadLastUserLogsGivesTheNewestOldestFirst) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    try {
        loadLastUserLogs(5);
        ADD_FAILURE();
    } catch (const DBError& e) {
        // An empty table is an error, not an empty list.
        EXPECT_EQ(e.msg, "No configs where load");
    }
    EXPECT_TRUE(log.has("No configs where load"));
    // Distinct parameters keep every event its own row: ids 1 to 4 hold timestamps 30, 10, 20, 40.
    for (int64_t ts : {30, 10, 20, 40}) {
        storeUserLog(makeEvent(ts, {{"moduleName", std::to_string(ts)}, {"moduleSlot", "1"}}));
    }
    const auto events = loadLastUserLogs(3);
    ASSERT_EQ(events.size(), 3u);
    // By id the newest three would be 10, 20, 40; the result 20, 30, 40 shows rows are chosen and
    // ordered by timestamp.
    EXPECT_EQ(events[0].timestamp, 20);
    EXPECT_EQ(events[1].timestamp, 30);
    EXPECT_EQ(events[2].timestamp, 40);
    EXPECT_EQ(events[2].userLogID, LOG_WEB_REBOOT_COMMANDED);
    EXPECT_EQ(events[2].userLogParameters.parameters.at("moduleName"), "40");
    // The sender is not read back: slot is empty though the row's model holds zvnslot2.
    EXPECT_EQ(events[2].slot, "");
}

}  // namespace
