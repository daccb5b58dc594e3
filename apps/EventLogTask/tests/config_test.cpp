// The service core: recipients with their routing and table, the time zone,
// the notification queue and the aggregates.  Tables read with sqlite3.
#include <gtest/gtest.h>

#include <functional>

#include <thrift/TApplicationException.h>

#include <platform/watchdog.h>

#include "eventlog_fixture.h"
#include "userlog_manager.h"

namespace {

using eventlogtest::LogLines;
using eventlogtest::MigratedRoot;
using namespace vornal::EventLogTask;
using namespace vornal::thrift::userlogs;

// Levels are cast from int without a check, so tests can build lists with values outside
// UserLogLevel such as 99 or -1.
UserLogConfig recipients(std::vector<std::pair<std::string, int>> entries) {
    UserLogConfig c;
    for (auto& e : entries) {
        UserLogEmailNotification n;
        n.emailAddress = e.first;
        n.level = static_cast<UserLogLevel>(e.second);
        c.userLogEmailNotifications.push_back(n);
    }
    return c;
}

// Every write to emailNotifications and config leaves a line in audit.
void audit(const MigratedRoot& db) {
    // Six triggers, one per table and operation, each add a row such as "UPDATE config"; the audit
    // rows then tell how many rows a call wrote and of which kind.
    std::string sql = "CREATE TABLE audit (what TEXT);";
    for (const char* table : {"emailNotifications", "config"}) {
        for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
            sql += std::string("CREATE TRIGGER audit_") + table + "_" + op + " AFTER " + op + " ON " + table +
                   " BEGIN INSERT INTO audit VALUES ('" + op + " " + table + "'); END;";
        }
    }
    db.sql(sql);
}

// With nothing stored, the constructor writes one config row for the default zone, takes an empty
// recipient list as ready and gets a non-zero watchdog handle.
TEST(UserLogConfiguration, FirstStartCreatesTheDefaultTimeZoneAndAnEmptyList) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    UserLogManager core;
    EXPECT_TRUE(log.has("No data in configuration db. Make Default value"));
    EXPECT_EQ(db.sql("SELECT * FROM config"), "1|Universal\n");
    EXPECT_EQ(core.timeZone(), "Universal");
    UserLogConfig c;
    core.getUserLogConfig(c);
    EXPECT_TRUE(c.userLogEmailNotifications.empty());
    EXPECT_NE(core.watchdogHandle(), 0u);
}

TEST(UserLogConfiguration, ListsAreKeptPositionByPosition) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    UserLogManager core;
    // The triggers go in after the constructor so its own writes at start are not counted.
    audit(db);

    core.setUserLogConfig(recipients({{"a@x", 2}, {"b@x", 0}, {"a@x", 1}}));
    EXPECT_EQ(db.sql("SELECT * FROM emailNotifications"), "1|a@x|2\n2|b@x|0\n3|a@x|1\n");
    // As adopt builds it: b@x at level 0 is on list 0 only, and the repeated a@x appears once per
    // list.
    const std::map<int32_t, std::vector<std::string>> routing = {
        {0, {"a@x", "b@x"}}, {1, {"a@x"}}, {2, {"a@x"}}};
    EXPECT_EQ(core.emailRouting(), routing);
    EXPECT_EQ(core.emailsForLevel(1), (std::vector<std::string>{"a@x"}));
    // A level with no routing key gives an empty list.
    EXPECT_TRUE(core.emailsForLevel(5).empty());

    // The same list: nothing written.
    db.sql("DELETE FROM audit");
    core.setUserLogConfig(recipients({{"a@x", 2}, {"b@x", 0}, {"a@x", 1}}));
    EXPECT_EQ(db.sql("SELECT count(*) FROM audit"), "0\n");

    struct Step {
        std::vector<std::pair<std::string, int>> list;
        std::string table;
        std::string writes;
    };
    const std::vector<Step> steps = {
        // Another order: rows rewritten in place, ids kept; a "%" stored as given.
        {{{"b@x", 0}, {"a%d@x", 2}, {"a@x", 1}},
         "1|b@x|0\n2|a%d@x|2\n3|a@x|1\n",
         "UPDATE emailNotifications\nUPDATE emailNotifications\n"},
        // Shorter: the trailing row goes.
        {{{"b@x", 0}}, "1|b@x|0\n", "DELETE emailNotifications\nDELETE emailNotifications\n"},
        // Longer: new rows with new ids.
        {{{"b@x", 0}, {"c@x", 2}, {"d@x", 1}}, "1|b@x|0\n2|c@x|2\n3|d@x|1\n",
         "INSERT emailNotifications\nINSERT emailNotifications\n"},
        {{}, "", "DELETE emailNotifications\nDELETE emailNotifications\nDELETE emailNotifications\n"},
    };
    // Each step starts from the table the step before left: only positions whose value changed are
    // rewritten, new positions inserted and surplus ones deleted.
    for (const Step& s : steps) {
        db.sql("DELETE FROM audit");
        core.setUserLogConfig(recipients(s.list));
        EXPECT_EQ(db.sql("SELECT * FROM emailNotifications ORDER BY id"), s.table);
        EXPECT_EQ(db.sql("SELECT what FROM audit"), s.writes);
        UserLogConfig back;
        core.getUserLogConfig(back);
        // The list read back equals the one set, order included.
        EXPECT_EQ(back, recipients(s.list));
    }
}

TEST(UserLogConfiguration, StoredLevelsOutsideTheEnumerationAreTakenAtStart) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    // Rows an older release wrote: a level above NOTICE reaches every list,
    // a negative one (also as the 4294967295 it stored for -1) none.
    db.sql("INSERT INTO emailNotifications (emailAddress, level) VALUES ('c@x', 7), ('d@x', -1), "
           "('e@x', 4294967295);");
    LogLines log;
    UserLogManager core;
    // Only c@x, at 7, is routed, reaching every key; d@x and e@x reach none.
    const std::map<int32_t, std::vector<std::string>> routing = {{0, {"c@x"}}, {1, {"c@x"}}, {2, {"c@x"}}};
    EXPECT_EQ(core.emailRouting(), routing);
    UserLogConfig c;
    core.getUserLogConfig(c);
    // All three rows are adopted although setUserLogConfig refuses levels outside the enumeration,
    // and the table is left as it was read.
    EXPECT_EQ(c.userLogEmailNotifications.size(), 3u);
    EXPECT_EQ(db.sql("SELECT * FROM emailNotifications"), "1|c@x|7\n2|d@x|-1\n3|e@x|4294967295\n");
}

// Values the tables would keep other than given (cut at a NUL, -1 as
// 4294967295) and values no address, zone or level has: each call fails with
// an application exception and changes neither memory nor tables, and a
// restart brings back what was set before.
TEST(UserLogConfiguration, HostileValuesAreRefusedAndChangeNothing) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    const UserLogConfig before = recipients({{"a@x", 2}, {"b@x", 0}});
    const std::map<int32_t, std::vector<std::string>> routing = {{0, {"a@x", "b@x"}}, {1, {"a@x"}}, {2, {"a@x"}}};
    const std::string table = "1|a@x|2\n2|b@x|0\n";
    {
        UserLogManager core;
        core.setUserLogConfig(before);
        core.setTimeZone("Europe/Madrid");
        // The audit starts after the good values are stored, so any row in it later comes from a
        // refused call.
        audit(db);
        // The length is given so the NUL stays inside the string; the literal alone would end at
        // it.
        const std::string nul("nul\0@example.com", 16);
        const struct {
            const char* name;
            std::function<void()> call;
        } cases[] = {
            {"an address with a NUL", [&] { core.setUserLogConfig(recipients({{"a@x", 2}, {nul, 0}})); }},
            {"an address with a line end", [&] { core.setUserLogConfig(recipients({{"a@x\r\nBcc: c@x", 2}})); }},
            {"an address with a DEL", [&] { core.setUserLogConfig(recipients({{"a@x\x7f", 2}, {"b@x", 0}})); }},
            {"level 99", [&] { core.setUserLogConfig(recipients({{"a@x", 99}, {"b@x", 0}})); }},
            {"level -1", [&] { core.setUserLogConfig(recipients({{"a@x", 2}, {"b@x", -1}})); }},
            {"level 3", [&] { core.setUserLogConfig(recipients({{"a@x", 2}, {"b@x", 0}, {"c@x", 3}})); }},
            {"a zone with a NUL", [&] { core.setTimeZone(std::string("Europe/Ma\0drid", 14)); }},
            {"a zone with a tab", [&] { core.setTimeZone("Europe/\tMadrid"); }},
            {"a zone with an escape", [&] { core.setTimeZone("Europe/Madrid\x1b[2J"); }},
        };
        // Each case is traced by name, so a failure names the value that got through.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_THROW(c.call(), apache::thrift::TApplicationException);
            UserLogConfig now;
            core.getUserLogConfig(now);
            EXPECT_EQ(now, before);
            EXPECT_EQ(core.emailRouting(), routing);
            EXPECT_EQ(core.timeZone(), "Europe/Madrid");
            EXPECT_EQ(db.sql("SELECT * FROM emailNotifications"), table);
            EXPECT_EQ(db.sql("SELECT * FROM config"), "1|Europe/Madrid\n");
            EXPECT_EQ(db.sql("SELECT what FROM audit"), "");
        }
        // The bounds of the enumeration are taken.
        core.setUserLogConfig(recipients({{"a@x", 2}, {"b@x", 0}, {"c@x", 1}}));
        // Setting before after the three-entry list deletes row 3 and brings the first two rows
        // back as they were.
        core.setUserLogConfig(before);
        EXPECT_EQ(db.sql("SELECT * FROM emailNotifications"), table);
    }
    UserLogManager again;
    UserLogConfig now;
    again.getUserLogConfig(now);
    EXPECT_EQ(now, before);
    EXPECT_EQ(again.emailRouting(), routing);
    EXPECT_EQ(again.timeZone(), "Europe/Madrid");
}

TEST(UserLogConfiguration, TimeZoneCases) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    UserLogManager core;
    audit(db);
    struct Case {
        std::string set;
        std::string kept;
        std::string writes;
    };
    // The cases run in order on one manager: an empty zone while the default is kept writes
    // nothing, a new zone one UPDATE, the same zone again nothing, an empty zone after another
    // name one UPDATE back to the default.
    for (const Case& c : std::vector<Case>{{"", "Universal", ""},
                                           {"Europe/Madrid", "Europe/Madrid", "UPDATE config\n"},
                                           {"Europe/Madrid", "Europe/Madrid", ""},
                                           {"", "Universal", "UPDATE config\n"}}) {
        db.sql("DELETE FROM audit");
        core.setTimeZone(c.set);
        EXPECT_EQ(core.timeZone(), c.kept) << c.set;
        EXPECT_EQ(db.sql("SELECT * FROM config"), "1|" + c.kept + "\n") << c.set;
        EXPECT_EQ(db.sql("SELECT what FROM audit"), c.writes) << c.set;
    }
}

TEST(UserLogConfiguration, RecipientsAndTimeZoneSurviveARestartWithoutWrites) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    {
        UserLogManager core;
        core.setUserLogConfig(recipients({{"a@x", 2}, {"b@x", 0}}));
        core.setTimeZone("America/Bogota");
    }
    // The first manager's destructor has unregistered from the watchdog before the second start.
    EXPECT_TRUE(vornal::watchdog::registrations().empty());
    // The audit goes in between the two starts, so a count of 0 shows the second constructor
    // applied the stored values without writing.
    audit(db);
    UserLogManager again;
    UserLogConfig c;
    again.getUserLogConfig(c);
    EXPECT_EQ(c, recipients({{"a@x", 2}, {"b@x", 0}}));
    EXPECT_EQ(again.timeZone(), "America/Bogota");
    EXPECT_EQ(again.emailsForLevel(0), (std::vector<std::string>{"a@x", "b@x"}));
    EXPECT_EQ(db.sql("SELECT count(*) FROM audit"), "0\n");
}

TEST(UserLogConfiguration, AWriteTheDatabaseRefusesFailsTheCallAndKeepsTheOldValues) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    UserLogManager core;
    core.setUserLogConfig(recipients({{"a@x", 2}}));
    core.setTimeZone("Europe/Madrid");
    // The second entry's insert and one zone's update refused, after the
    // first entry's row was rewritten in the same transaction.
    db.sql("CREATE TRIGGER refuse_c BEFORE INSERT ON emailNotifications WHEN NEW.emailAddress = 'c@x' "
           "BEGIN SELECT RAISE(FAIL, 'refused'); END;"
           "CREATE TRIGGER refuse_tokyo BEFORE UPDATE ON config WHEN NEW.timezone = 'Asia/Tokyo' "
           "BEGIN SELECT RAISE(FAIL, 'refused'); END;");
    // Row 1 is rewritten to b@x before the c@x insert fails, so a table still reading a@x shows
    // that update undone with the failed call.
    const UserLogConfig next = recipients({{"b@x", 0}, {"c@x", 1}});
    const std::map<int32_t, std::vector<std::string>> oldRouting = {{0, {"a@x"}}, {1, {"a@x"}}, {2, {"a@x"}}};
    // Two rounds show a failed call leaves nothing in memory or tables that changes the same
    // call's outcome.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_THROW(core.setUserLogConfig(next), apache::thrift::TApplicationException);
        EXPECT_THROW(core.setTimeZone("Asia/Tokyo"), apache::thrift::TApplicationException);
        UserLogConfig now;
        core.getUserLogConfig(now);
        EXPECT_EQ(now, recipients({{"a@x", 2}}));
        EXPECT_EQ(core.emailRouting(), oldRouting);
        EXPECT_EQ(core.timeZone(), "Europe/Madrid");
        EXPECT_EQ(db.sql("SELECT * FROM emailNotifications"), "1|a@x|2\n");
        EXPECT_EQ(db.sql("SELECT * FROM config"), "1|Europe/Madrid\n");
    }
    // The same values once the database takes them: stored.
    db.sql("DROP TRIGGER refuse_c; DROP TRIGGER refuse_tokyo;");
    core.setUserLogConfig(next);
    core.setTimeZone("Asia/Tokyo");
    // From a@x alone, the list rewrites row 1 and inserts row 2.
    EXPECT_EQ(db.sql("SELECT * FROM emailNotifications"), "1|b@x|0\n2|c@x|1\n");
    EXPECT_EQ(db.sql("SELECT * FROM config"), "1|Asia/Tokyo\n");
}

TEST(UserLogConfiguration, StoredValuesPastTheBoundsDoNotStopTheStart) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    // A zone of 1 MiB.
    std::string rows = "INSERT INTO config (timezone) VALUES (replace(hex(zeroblob(524288)), '0', 'z'));";
    // Forty-nine rows, one over kMaxRecipients; with the zone built above (524288 zero bytes in
    // hex, each digit replaced by z), both stored values are past their bounds.
    for (int i = 0; i < 49; ++i) rows += "INSERT INTO emailNotifications (emailAddress, level) VALUES ('r@x', 1);";
    db.sql(rows);
    LogLines log;
    std::unique_ptr<UserLogManager> core;
    ASSERT_NO_THROW(core = std::make_unique<UserLogManager>());
    // The zone no zone name can be is replaced by the default.
    EXPECT_EQ(core->timeZone(), "Universal");
    EXPECT_EQ(db.sql("SELECT * FROM config"), "1|Universal\n");
    // The list is not taken; one set later is.
    UserLogConfig now;
    // With the list not adopted config_ is still null, so the read throws UserLogConfigNotReady
    // rather than giving an empty list.
    EXPECT_THROW(core->getUserLogConfig(now), UserLogConfigNotReady);
    core->setUserLogConfig(recipients({{"a@x", 1}}));
    core->getUserLogConfig(now);
    EXPECT_EQ(now, recipients({{"a@x", 1}}));
}

TEST(UserLogConfiguration, UnreadableTablesCountAsEmpty) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    // Both tables are dropped, so every read and write of them fails; the core still starts with
    // an empty list and the default zone.
    db.sql("DROP TABLE emailNotifications; DROP TABLE config;");
    LogLines log;
    UserLogManager core;
    UserLogConfig c;
    core.getUserLogConfig(c);
    EXPECT_TRUE(c.userLogEmailNotifications.empty());
    EXPECT_EQ(core.timeZone(), "Universal");
    EXPECT_TRUE(log.has("No data in configuration db. Make Default value"));
}

// The timestamp defaults to 1; the queue test sets it per event to tell events apart.
UserLogEvent event(UserLogID id, std::map<std::string, std::string> params, int64_t ts = 1) {
    UserLogEvent e;
    e.userLogID = id;
    e.timestamp = ts;
    e.userLogParameters.parameters = std::move(params);
    return e;
}

TEST(NotificationQueue, KeepsTheNewestThousandAndLogsOncePerBatchDropped) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    UserLogManager core;
    log.clear();
    // LOG_MODULE_STARTED has no delay flag set, so every one of events 0 to 2004 is queued.
    for (int i = 0; i < 2005; ++i) core.notifyLogEvent(event(LOG_MODULE_STARTED, {}, i));
    EXPECT_EQ(core.pendingCount(), UserLogManager::kMaxPendingNotifications);
    // 2005 less the 1000 kept gives 1005 dropped; warnings at the 1st and 1001st drop make two
    // lines.
    EXPECT_EQ(core.droppedCount(), 1005u);
    int dropLines = 0;
    for (const auto& l : log.lines()) dropLines += l.rfind("Notification queue full", 0) == 0 ? 1 : 0;
    EXPECT_EQ(dropLines, 2);
    UserLogEvent first;
    ASSERT_TRUE(core.popFront(first));
    // Timestamps 0 to 1004 were dropped, so the oldest left is 1005.
    EXPECT_EQ(first.timestamp, 1005);
    // Putting the popped event back fills the queue to 1000 again.
    core.pushFront(first);
    core.pushFront(first);  // full again: the oldest is not put back twice
    EXPECT_EQ(core.pendingCount(), UserLogManager::kMaxPendingNotifications);
    size_t n = 0;
    UserLogEvent e;
    while (core.popFront(e)) ++n;
    EXPECT_EQ(n, UserLogManager::kMaxPendingNotifications);
    // e keeps the last event popped, the newest, 2004.
    EXPECT_EQ(e.timestamp, 2004);
}

TEST(Aggregates, CountRepeatsAndDistinctParameterMaps) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    UserLogManager core;
    // Two parameterless events give a count of 2; the three CAM_RESET events carry two distinct
    // maps, the first seen twice.
    core.print(event(LOG_MODULE_STARTED, {}));
    core.print(event(LOG_MODULE_STARTED, {}));
    core.print(event(LOG_MODULE_CAM_RESET, {{"camNumber", "1"}, {"camModel", "X"}}));
    core.print(event(LOG_MODULE_CAM_RESET, {{"camNumber", "2"}, {"camModel", "X"}}));
    core.print(event(LOG_MODULE_CAM_RESET, {{"camNumber", "1"}, {"camModel", "X"}}));

    EventsParameter a;
    ASSERT_TRUE(core.aggregate(LOG_MODULE_STARTED, a));
    EXPECT_TRUE(a.noParameters);
    EXPECT_EQ(a.numRepeatEvent, 2);
    EXPECT_EQ(a.description, "The module has (re)started");
    ASSERT_TRUE(core.aggregate(LOG_MODULE_CAM_RESET, a));
    EXPECT_FALSE(a.noParameters);
    ASSERT_EQ(a.parameters.size(), 2u);
    // The maps keep first-seen order: front is camNumber 1 with 2, back camNumber 2 with 1.
    EXPECT_EQ(a.parameters.front().second, 2);
    EXPECT_EQ(a.parameters.back().second, 1);
    EXPECT_TRUE(log.has(" numRepeatEvent: 2"));
    EXPECT_TRUE(log.has("    [2] std::map "));

    // Id 77 is not in the catalogue: an aggregate is still made, with an empty description and an
    // error line.
    core.print(event(static_cast<UserLogID>(77), {}));
    EXPECT_TRUE(log.has("Unable to get descriptive message for event"));
    ASSERT_TRUE(core.aggregate(77, a));
    EXPECT_EQ(a.description, "");
    // An id never printed has no aggregate.
    EXPECT_FALSE(core.aggregate(LOG_MODULE_FAN_FAILURE, a));
}

}  // namespace
