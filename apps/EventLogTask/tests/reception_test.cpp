// Validation of events against their templates and the send service's
// handler: results, log lines, what reaches the queue and the journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "UserLogConfigSrv.h"
#include "eventlog_fixture.h"
#include "eventlogtask.h"
#include "refusal_log.h"
#include "send_handler.h"
#include "userlogs_constants.h"

namespace {

using eventlogtest::LogLines;
using eventlogtest::MigratedRoot;
using namespace vornal::EventLogTask;
using namespace vornal::thrift::userlogs;

const std::string kReboot = "Sending reboot command to module {{moduleName}} on slot {{moduleSlot}}";

UserLogEvent event(UserLogID id, std::map<std::string, std::string> params) {
    UserLogEvent e;
    e.userLogID = id;
    e.timestamp = 1700000000;
    e.userLogParameters.parameters = std::move(params);
    e.slot = "zvnslot4";
    return e;
}

TEST(CheckParameters, NamesAndCountsDecide) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> params;
        int result;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {kReboot, {{"moduleName", "A"}, {"moduleSlot", "3"}}, 1, {}},
        {kReboot, {{"moduleName", ""}, {"moduleSlot", ""}}, 1, {}},
        {kReboot, {{"moduleName", "A"}}, 3, {"There must be 2 parameters but there are 1"}},
        {kReboot,
         {{"moduleName", "A"}, {"moduleSlot", "3"}, {"extra", "x"}},
         4,
         {"There must be 2 parameters but there are 3", "The parameter \"extra\" doesn't match with the log parameters"}},
        {kReboot, {{"moduleName", "A"}, {"slot", "3"}}, 4,
         {"The parameter \"slot\" doesn't match with the log parameters"}},
        {"No placeholders", {}, 1, {}},
        {"No placeholders", {{"a", "1"}}, 4,
         {"There must be 0 parameters but there are 1", "The parameter \"a\" doesn't match with the log parameters"}},
        {"{{first}} at the start", {{"first", "1"}}, 1, {}},
        {"{{a}}{{b}} side by side", {{"a", "1"}, {"b", "2"}}, 1, {}},
        {"{{a}} twice {{a}}", {{"a", "1"}}, 3, {"There must be 2 parameters but there are 1"}},
        {"open {{tail", {{"tail", "1"}}, 1, {}},
        {"{{}} empty", {{"", "1"}}, 1, {}},
        {"{{x}} both wrong", {{"B", "1"}, {"A", "2"}}, 4,
         {"There must be 1 parameters but there are 2", "The parameter \"A\" doesn't match with the log parameters",
          "The parameter \"B\" doesn't match with the log parameters"}},
    };
    for (const Case& c : cases) {
        LogLines log;
        EXPECT_EQ(checkParameters(c.text, event(LOG_WEB_REBOOT_COMMANDED, c.params)), c.result) << c.text;
        EXPECT_EQ(log.lines(), c.lines) << c.text;
    }
}

TEST(SendHandler, ResultsAndWhatIsKept) {
    MigratedRoot db;
    ASSERT_TRUE(db.migrated);
    LogLines log;
    UserLogManagerHolder core(new UserLogManager());
    // The interface's catalogue plus one template of the test's, and one
    // level without a name.
    auto catalogue = userlogsConstants().USER_LOG_CHARACTERISTICS;
    UserLogCharacteristics odd;
    odd.userLogLevel = static_cast<UserLogLevel>(9);
    catalogue[LOG_MODULE_FAN_FAILURE] = odd;
    UserLogSendSrvHandler handler(&core, catalogue);
    const size_t size = handler.catalogueSize();

    struct Case {
        UserLogEvent e;
        UserLogStatus result;
        std::string line;  // logged before returning
    };
    const std::vector<Case> cases = {
        // A time no calendar text can show is traced as "?" and stored as sent.
        {[] {
             UserLogEvent e = event(LOG_MODULE_STARTED, {});
             e.timestamp = INT64_MAX;
             return e;
         }(),
         USER_LOG_STATUS_OK, "Date:  ?\n"},
        {event(LOG_WEB_REBOOT_COMMANDED, {{"moduleName", "A"}, {"moduleSlot", "3"}}), USER_LOG_STATUS_OK, ""},
        {event(LOG_WEB_REBOOT_COMMANDED, {{"moduleName", "A"}}), USER_LOG_STATUS_NOT_MUCH_PARAMETERS,
         "Some parameters are missing"},
        {event(LOG_WEB_REBOOT_COMMANDED, {{"moduleName", "A"}, {"slot", "3"}}), USER_LOG_STATUS_PARAMETERS_DONT_MATCH,
         "Parameters don't match"},
        {event(LOG_HEADEND_CONTROLLER_STARTED, {}), USER_LOG_STATUS_OK, ""},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(handler.setUserLog(c.e), c.result);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.has(c.line)) << c.line;
        }
    }
    EXPECT_TRUE(log.has("Log level: WARNING"));
    EXPECT_TRUE(log.has("300: LOG_HEADEND_CONTROLLER_STARTED - The headend controller has been (re)started"));
    EXPECT_TRUE(log.has("     notifyForSNMP 0 notifyForEmail 0 notifyForSMS 0"));
    EXPECT_TRUE(log.has("Date:  " + [] {
        time_t t = 1700000000;
        struct tm local;
        char text[64];
        localtime_r(&t, &local);
        return std::string(asctime_r(&local, text));
    }()));
    EXPECT_EQ(core->pendingCount(), 3u);
    EXPECT_EQ(db.sql("SELECT userLogsID, model, timestamp FROM userLogs ORDER BY id"),
              "1300|zvnslot4|9223372036854775807\n2301|zvnslot4|1700000000\n300|zvnslot4|1700000000\n");

    // An id outside the catalogue, a level without a name, and events over
    // their bounds: refused, nothing kept, and the catalogue does not grow.
    const std::string max(kMaxUserLogTextBytes, 'v');
    std::map<std::string, std::string> many;
    for (size_t i = 0; i <= kMaxUserLogParameters; ++i) many["p" + std::to_string(i)] = "1";
    const std::vector<std::pair<UserLogEvent, std::string>> refused = {
        {event(static_cast<UserLogID>(77), {}), "an id outside the catalogue"},
        {event(LOG_MODULE_FAN_FAILURE, {}), "an id or level without a name"},
        {event(LOG_WEB_REBOOT_COMMANDED, {{"moduleName", max + "v"}, {"moduleSlot", "3"}}),
         "a parameter of 1025 bytes (at most 1024)"},
        {event(LOG_WEB_REBOOT_COMMANDED, {{max + "n", "A"}, {"moduleSlot", "3"}}),
         "a parameter of 1025 bytes (at most 1024)"},
        {[&] {
             UserLogEvent e = event(LOG_MODULE_STARTED, {});
             e.slot = max + "s";
             return e;
         }(),
         "a slot text of 1025 bytes (at most 1024)"},
        {event(LOG_WEB_REBOOT_COMMANDED, many), "33 parameters (at most 32)"},
    };
    log.clear();
    for (const auto& r : refused) {
        EXPECT_EQ(handler.setUserLog(r.first), USER_LOG_STATUS_PARAMETERS_DONT_MATCH) << r.second;
        if (r.second.rfind("an id", 0) != 0) {
            EXPECT_EQ(eventOverBounds(r.first), r.second);
        }
    }
    // The first refusal of the peer is logged; the rest of its minute is
    // quiet (RefusalLog's test follows the minute).
    size_t refusedLines = 0;
    for (const auto& line : log.lines()) refusedLines += line.find(" refused: ") != std::string::npos;
    EXPECT_EQ(refusedLines, 1u);
    EXPECT_TRUE(log.has("User log 77 from an unknown peer refused: an id outside the catalogue"));
    // At the bounds: taken.
    EXPECT_EQ(eventOverBounds(event(LOG_WEB_REBOOT_COMMANDED, {{max, max}})), "");
    EXPECT_EQ(handler.setUserLog(event(LOG_WEB_REBOOT_COMMANDED, {{"moduleName", max}, {"moduleSlot", max}})),
              USER_LOG_STATUS_OK);
    EXPECT_EQ(handler.catalogueSize(), size);
    EXPECT_EQ(core->pendingCount(), 4u);
    EXPECT_EQ(db.sql("SELECT count(*) FROM userLogs"), "4\n");

    // The journal refuses: DBError, the event queued all the same.
    db.sql("CREATE TRIGGER refuse BEFORE INSERT ON userLogs BEGIN SELECT RAISE(FAIL, 'refused'); END;");
    try {
        handler.setUserLog(event(LOG_MODULE_STARTED, {}));
        ADD_FAILURE();
    } catch (const DBError& e) {
        EXPECT_EQ(e.msg, "Can't insert logs");
    }
    EXPECT_EQ(core->pendingCount(), 5u);
    EXPECT_EQ(db.sql("SELECT count(*) FROM userLogs"), "4\n");
}

// The frame of one call of a client of class C, without its 4 length bytes.
template <class C, class Call>
size_t frameOf(Call call) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    C client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
        std::make_shared<apache::thrift::transport::TFramedTransport>(buffer)));
    call(client);
    return buffer->available_read() - 4;
}

// The largest message either port takes within its bounds (an event at every
// bound at once, a recipient list of the most and longest addresses, the
// longest time zone) fits the ports' frame, and the frame is near it: at most
// twice the largest.
TEST(UserLogFrame, TheLargestMessagesWithinTheBoundsFitIt) {
    UserLogEvent e = event(LOG_WEB_REBOOT_COMMANDED, {});
    e.timestamp = INT64_MAX;
    for (size_t i = 0; i < kMaxUserLogParameters; ++i) {
        std::string name = std::to_string(i);
        name.resize(kMaxUserLogTextBytes, 'n');
        e.userLogParameters.parameters[name] = std::string(kMaxUserLogTextBytes, 'v');
    }
    e.slot = std::string(kMaxUserLogTextBytes, 's');
    ASSERT_EQ(eventOverBounds(e), "");
    UserLogConfig config;
    config.userLogEmailNotifications.resize(UserLogManager::kMaxRecipients);
    for (auto& n : config.userLogEmailNotifications)
        n.emailAddress = std::string(UserLogManager::kMaxRecipientBytes, 'a');
    const size_t frames[] = {
        frameOf<UserLogSendSrvClient>([&](UserLogSendSrvClient& c) { c.send_setUserLog(e); }),
        frameOf<UserLogConfigSrvClient>([&](UserLogConfigSrvClient& c) { c.send_setUserLogConfig(config); }),
        frameOf<UserLogConfigSrvClient>([](UserLogConfigSrvClient& c) {
            c.send_setTimeZone(std::string(UserLogManager::kMaxTimeZoneBytes, 'z'));
        }),
    };
    const size_t largest = *std::max_element(std::begin(frames), std::end(frames));
    std::cout << "largest frames: " << frames[0] << ", " << frames[1] << " and " << frames[2] << " bytes\n";
    EXPECT_LE(largest, static_cast<size_t>(kMaxUserLogFrameBytes));
    EXPECT_GE(2 * largest, static_cast<size_t>(kMaxUserLogFrameBytes));
}

TEST(RefusalLog, OnceAPeerAndMinute) {
    std::chrono::steady_clock::time_point now{};
    RefusalLog refusals([&] { return now; });
    uint64_t quiet = 99;
    EXPECT_TRUE(refusals.shouldLog("10.0.0.1", &quiet));
    EXPECT_EQ(quiet, 0u);
    EXPECT_TRUE(refusals.shouldLog("10.0.0.2", &quiet));
    now += std::chrono::seconds(59);
    EXPECT_FALSE(refusals.shouldLog("10.0.0.1", &quiet));
    EXPECT_FALSE(refusals.shouldLog("10.0.0.1", &quiet));
    now += std::chrono::seconds(1);
    EXPECT_TRUE(refusals.shouldLog("10.0.0.1", &quiet));
    EXPECT_EQ(quiet, 2u);
    EXPECT_FALSE(refusals.shouldLog("10.0.0.1", &quiet));
    // Many peers at once: past the bound the newcomers share one entry.
    size_t logged = 0;
    for (size_t i = 0; i < 2 * RefusalLog::kMaxPeers; ++i) logged += refusals.shouldLog("p" + std::to_string(i), &quiet);
    // 10.0.0.2 was forgotten for a newcomer; the rest share one line.
    EXPECT_EQ(logged, RefusalLog::kMaxPeers);
    EXPECT_FALSE(refusals.shouldLog("late-1", &quiet));
    EXPECT_FALSE(refusals.shouldLog("late-2", &quiet));
    // A minute on, the quiet ones are forgotten and a newcomer has its own.
    now += std::chrono::seconds(60);
    EXPECT_TRUE(refusals.shouldLog("late-3", &quiet));
    EXPECT_FALSE(refusals.shouldLog("late-3", &quiet));
}

}  // namespace
