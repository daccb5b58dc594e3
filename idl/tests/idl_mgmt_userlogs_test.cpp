// User-log events, their catalogue and the user-log services.

#include "roundtrip_common.h"
#include "idl_rfmgmt_support.h"

#include "UserLogConfigSrv.h"
#include "UserLogSendSrv.h"
#include "general_types.h"
#include "userlogs_constants.h"
#include "userlogs_types.h"

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace ul = vornal::thrift::userlogs;
namespace general = vornal::thrift::general;
using namespace vornal::test::idl;
using vornal::test::shellQuote;

namespace {

// Tests the userlogs catalogue constant, the userlogs types and the two user-log services.
// kCatalogue refers to the generated USER_LOG_CHARACTERISTICS map, keyed by event id. placeholders
// pulls the {{name}} parameter names out of a description; the catalogue tests and SendHandler
// both use it. The service test starts two LoopbackServers on fixed ports and drives them with
// runPeer. ConfigHandler keeps state between calls, so the order of those calls matters. The last
// test opens a fresh EmptyReplyPeer on its own port for each method.
const auto& kCatalogue = ul::g_userlogs_constants.USER_LOG_CHARACTERISTICS;

std::vector<std::string> placeholders(const std::string& text) {
    // Matches double-brace pairs with no braces inside and captures the name. For example, "output
    // {{outputNumber}}(x)" yields "outputNumber". "{{}}" would yield an empty name, which the
    // [A-Za-z]+ check in TemplatePlaceholders rejects. The regex is static, so it is compiled
    // once.
    static const std::regex re(R"(\{\{([^{}]*)\}\})");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1]);
    return out;
}

}  // namespace

TEST(MgmtBindingsLibrary, FileSonameAndNeeded) {
    // Each of the two binding libraries is checked by the shared packaging helper.
    for (const char* name : {"userlogs", "updater_v2"}) expectBindingsLibraryPackaging(name);
}

TEST(UserLogCatalogue, OneEntryPerEventWithFiveFieldsSet) {
    // The catalogue and the enum's name table must both have 61 entries, and the check below
    // requires their id sets to be equal.
    ASSERT_EQ(kCatalogue.size(), 61u);
    ASSERT_EQ(ul::_UserLogID_VALUES_TO_NAMES.size(), 61u);
    std::set<int> ids;
    for (const auto& kv : ul::_UserLogID_VALUES_TO_NAMES) ids.insert(kv.first);
    std::set<int> keys;
    std::map<ul::UserLogLevel, int> perLevel;
    for (const auto& [id, entry] : kCatalogue) {
        SCOPED_TRACE(id);
        keys.insert(id);
        ++perLevel[entry.userLogLevel];
        // No catalogue entry turns on any notification.
        EXPECT_FALSE(entry.notifyForSNMP || entry.notifyForEmail || entry.notifyForSMS);
        EXPECT_TRUE(entry.__isset.userLogLevel && entry.__isset.userLogDescription &&
                    entry.__isset.notifyForSNMP && entry.__isset.notifyForEmail &&
                    entry.__isset.notifyForSMS);
        // transition and waitToSetSeconds stay unset, so each entry writes only fields 1–5.
        EXPECT_FALSE(entry.__isset.transition || entry.__isset.waitToSetSeconds);
        EXPECT_EQ(wireFieldIds(serialize(entry)), (std::vector<int16_t>{1, 2, 3, 4, 5}));
    }
    EXPECT_EQ(keys, ids);
    // 11 + 19 + 31 = 61, so every entry has one of these three levels.
    EXPECT_EQ(perLevel, (std::map<ul::UserLogLevel, int>{
                            {ul::ERROR, 11}, {ul::WARNING, 19}, {ul::NOTICE, 31}}));

    // Levels are not derived from the numbers.
    EXPECT_EQ(kCatalogue.at(ul::LOG_UPGRADE_FINISHED_NOK).userLogLevel, ul::ERROR);
    EXPECT_EQ(kCatalogue.at(ul::LOG_UPGRADE_FINISHED_OK).userLogLevel, ul::WARNING);
    EXPECT_EQ(kCatalogue.at(ul::LOG_HEADEND_MODULE_MOVED).userLogLevel, ul::WARNING);
    EXPECT_EQ(kCatalogue.at(ul::LOG_WEB_MODULE_CLONED).userLogLevel, ul::WARNING);
    EXPECT_EQ(kCatalogue.at(ul::LOG_MODULE_OUTPUT_OVERFLOW).userLogLevel, ul::ERROR);

    // A fresh object holds the same catalogue.
    ul::userlogsConstants own;
    // Constructing a new constants object must rebuild the same map that the global instance
    // holds.
    EXPECT_EQ(own.USER_LOG_CHARACTERISTICS, kCatalogue);
}

// The placeholders of the templates, gathered per name, are exactly the
// documented parameter names with the events that use them.
TEST(UserLogCatalogue, TemplatePlaceholders) {
    const std::map<std::string, std::set<int>> expected = {
        {"versionNumber", {600}},
        {"moduleName", {601, 2301, 2302, 2303, 2304, 2305}},
        {"oldModuleSlot", {601}},
        {"newModuleSlot", {601}},
        {"versionFrom", {302}},
        {"versionTo", {302}},
        {"username", {2300, 2306, 2600, 2621}},
        {"moduleSlot", {2301, 2302, 2303, 2304, 2305, 2622}},
        {"operatingMode", {2302}},
        {"camNumber", {2307, 5000, 5001, 5002, 5003, 5004, 5300, 5301, 5600, 5601}},
        {"moduleNameSlot", {2307, 2612, 2613, 2614, 2615, 2616, 2617, 2618, 2619, 2620}},
        {"filename", {2601, 2602}},
        {"outputServiceName", {2612, 2613, 2614}},
        {"linkedInputService", {2612}},
        {"outputName", {2612, 2613, 2614}},
        {"serviceChanges", {2614}},
        {"inputNumber", {2615, 2616, 2617, 3000, 3300, 3600, 3601}},
        {"inputMode", {2615}},
        {"frequencyMHz", {2615, 2618}},
        {"IPorUrl", {2616, 2619}},
        {"inputType", {2617, 3000, 3300, 3600, 3601}},
        {"outputNumber", {2618, 2619, 2620, 4001, 4601}},
        {"outputMode", {2618}},
        {"outputType", {2619, 2620, 4001, 4601}},
        {"oldModuleName", {2622}},
        {"newModuleName", {2622}},
        {"frequencyMHzOrIpPort", {4001, 4601}},
        {"frequencyOrIpPort", {3000, 3300, 3600, 3601}},
        {"camModel", {5000, 5002, 5003, 5004, 5300, 5301, 5600, 5601}},
        {"assignedServices", {5000}},
        {"notDescramblingRatio", {5003}},
        {"notCompatibleServices", {5004}},
    };
    std::map<std::string, std::set<int>> found;
    // 21 of the 61 templates have no placeholders.
    int withoutPlaceholders = 0;
    for (const auto& [id, entry] : kCatalogue) {
        const auto names = placeholders(entry.userLogDescription);
        if (names.empty()) ++withoutPlaceholders;
        std::set<std::string> once;
        for (const auto& n : names) {
            // A name may appear only once within a template.
            EXPECT_TRUE(once.insert(n).second) << id << " repeats " << n;
            EXPECT_TRUE(std::regex_match(n, std::regex("[A-Za-z]+"))) << id << ": " << n;
            found[n].insert(id);
        }
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(withoutPlaceholders, 21);

    EXPECT_EQ(kCatalogue.at(ul::LOG_MODULE_OUTPUT_OVERFLOW).userLogDescription,
              "Bitrate overflow on {{outputType}} output {{outputNumber}}({{frequencyMHzOrIpPort}})");
    EXPECT_EQ(kCatalogue.at(ul::LOG_WEB_ADDED_OUTPUT_SERVICE).userLogDescription,
              "Added service {{outputServiceName}}{{linkedInputService}} on output {{outputName}} "
              "from {{moduleNameSlot}}");
    EXPECT_EQ(kCatalogue.at(ul::LOG_MODULE_TEMPERATURE_TOO_HIGH).userLogDescription,
              "The module's internal temperature is too high");
    EXPECT_EQ(kCatalogue.at(ul::LOG_MODULE_INPUT_LOCKED).userLogDescription,
              "Signal (re)adquired on {{inputType}} input {{inputNumber}}({{frequencyOrIpPort}})");
}

TEST(UserLogTypes, OptionalFieldsAndDefaults) {
    ul::UserLogEvent e;
    // slot starts flagged by default and userLogID does not, yet fields 1–4 are all written, so
    // userLogID goes on the wire even with its flag off.
    EXPECT_TRUE(e.__isset.slot);
    EXPECT_FALSE(e.__isset.userLogID);
    EXPECT_EQ(wireFieldIds(serialize(e)), (std::vector<int16_t>{1, 2, 3, 4}));

    // The copy starts with fields 1–5; waitToSetSeconds adds field 7 and transition adds field 6.
    ul::UserLogCharacteristics c = kCatalogue.at(ul::LOG_MODULE_CAM_RESET);
    c.__set_waitToSetSeconds(30);
    EXPECT_EQ(wireFieldIds(serialize(c)), (std::vector<int16_t>{1, 2, 3, 4, 5, 7}));
    ul::UserLogTransition t;
    EXPECT_EQ(wireFieldIds(serialize(t)), (std::vector<int16_t>{1}));
    c.__set_transition(t);
    EXPECT_EQ(wireFieldIds(serialize(c)), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7}));

    EXPECT_EQ(wireFieldIds(serialize(ul::UserLogConfig())), (std::vector<int16_t>{1}));
    // A default config writes its list field, and it reads back as an empty list.
    EXPECT_TRUE(deserialize<ul::UserLogConfig>(serialize(ul::UserLogConfig()))
                    .userLogEmailNotifications.empty());
    // UserLogConfigNotReady has no fields, so nothing is written.
    EXPECT_TRUE(wireFieldIds(serialize(ul::UserLogConfigNotReady())).empty());
}

TEST(UserLogTypes, PythonRoundTrips) {
    TempDir dir;
    ul::UserLogEvent e;
    e.__set_userLogID(ul::LOG_MODULE_OUTPUT_OVERFLOW);
    // 1700000000123 needs more than 32 bits, so this checks that the timestamp is carried as a
    // 64-bit value.
    e.__set_timestamp(1700000000123LL);
    ul::UserLogParameters p;
    p.__set_parameters({{"outputType", "RF"}, {"outputNumber", "3"},
                        {"frequencyMHzOrIpPort", "474 MHz"}});
    e.__set_userLogParameters(p);
    e.__set_slot("slot-04");
    const std::string expr =
        "userlogs.UserLogEvent(userLogID=4001, timestamp=1700000000123, "
        "userLogParameters=userlogs.UserLogParameters(parameters={'outputType': 'RF', "
        "'outputNumber': '3', 'frequencyMHzOrIpPort': '474 MHz'}), slot='slot-04')";
    ul::UserLogEvent back;
    ASSERT_TRUE(pythonRoundTrip(dir, e, "userlogs.UserLogEvent", expr, back));
    EXPECT_EQ(back, e);
    const std::string extra = withUnknownFields(serialize(e), 5);
    EXPECT_EQ(deserialize<ul::UserLogEvent>(extra), e);
    EXPECT_TRUE(pythonReads(dir, extra, "userlogs.UserLogEvent", expr));

    // A catalogue entry as both sides hold it; the optional fields stay off.
    ul::UserLogCharacteristics entry;
    // The Python side reads the entry from its own generated constants by numeric id, so the two
    // catalogues must match for the round trip to pass.
    ASSERT_TRUE(pythonRoundTrip(dir, kCatalogue.at(ul::LOG_MODULE_CAM_RESET),
                                "userlogs.UserLogCharacteristics",
                                "constants.userlogs.USER_LOG_CHARACTERISTICS[5301]", entry));
    EXPECT_EQ(entry, kCatalogue.at(ul::LOG_MODULE_CAM_RESET));
    EXPECT_FALSE(entry.__isset.transition || entry.__isset.waitToSetSeconds);

    ul::UserLogConfig cfg;
    ul::UserLogEmailNotification n;
    n.__set_emailAddress("ops@example.net");
    n.__set_level(ul::WARNING);
    // The list keeps duplicates; the Python text builds the same two equal elements with "* 2".
    cfg.__set_userLogEmailNotifications({n, n});
    ul::UserLogConfig cfgBack;
    ASSERT_TRUE(pythonRoundTrip(
        dir, cfg, "userlogs.UserLogConfig",
        "userlogs.UserLogConfig(userLogEmailNotifications=[userlogs.UserLogEmailNotification("
        "emailAddress='ops@example.net', level=1)] * 2)",
        cfgBack));
    EXPECT_EQ(cfgBack, cfg);
}

namespace {

// Throws DBError for the "full-disk" slot before looking up the catalogue. Otherwise it compares
// only the number of parameters with the number of placeholders, not their names. For example, id
// 601 has three placeholders (moduleName, oldModuleSlot, newModuleSlot), so a single parameter
// gives NOT_MUCH_PARAMETERS, which the peer prints as "result: 3". Id 301 has none, so no
// parameters gives OK ("result: 1").
class SendHandler : public ul::UserLogSendSrvIf {
public:
    ul::UserLogStatus setUserLog(const ul::UserLogEvent& e) override {
        if (e.slot == "full-disk") {
            ul::DBError err;
            err.__set_msg("database is full");
            throw err;
        }
        const auto names = placeholders(kCatalogue.at(e.userLogID).userLogDescription);
        if (e.userLogParameters.parameters.size() < names.size())
            return ul::USER_LOG_STATUS_NOT_MUCH_PARAMETERS;
        return ul::USER_LOG_STATUS_OK;
    }
};

// getUserLogConfig throws UserLogConfigNotReady until setUserLogConfig has stored a config. The
// one handler instance serves every call, so config_ and ready_ persist across peer connections.
// setTimeZone ignores its argument.
class ConfigHandler : public ul::UserLogConfigSrvIf {
public:
    void setUserLogConfig(const ul::UserLogConfig& c) override {
        config_ = c;
        ready_ = true;
    }
    void getUserLogConfig(ul::UserLogConfig& out) override {
        if (!ready_) throw ul::UserLogConfigNotReady();
        out = config_;
    }
    void setTimeZone(const std::string&) override {}

private:
    ul::UserLogConfig config_;
    bool ready_ = false;
};

}  // namespace

TEST(UserLogServices, ServePythonClients) {
    const std::string send = " --port " + std::to_string(general::USER_LOGS_SEND_SRV_PORT);
    const std::string config = " --port " + std::to_string(general::USER_LOGS_CONFIG_SRV_PORT);
    // Each service gets its own server on the port named by its general constant, and the peer
    // commands use those same ports.
    LoopbackServer sendServer(
        std::make_shared<ul::UserLogSendSrvProcessor>(std::make_shared<SendHandler>()),
        general::USER_LOGS_SEND_SRV_PORT);
    LoopbackServer configServer(
        std::make_shared<ul::UserLogConfigSrvProcessor>(std::make_shared<ConfigHandler>()),
        general::USER_LOGS_CONFIG_SRV_PORT);

    struct Case {
        const char* args;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"[userlogs.UserLogEvent(userLogID=301, timestamp=1, slot='HEADEND')]", "result: 1"},
        {"[userlogs.UserLogEvent(userLogID=601, userLogParameters=userlogs.UserLogParameters("
         "parameters={'moduleName': 'A'}))]",
         "result: 3"},
        {"[userlogs.UserLogEvent(userLogID=300, slot='full-disk')]",
         "exception: DBError: DBError(msg='database is full')"},
    };
    for (const auto& c : cases) {
        PyRun r = runPeer("call --service userlogs.UserLogSendSrv" + send +
                          " --method setUserLog --args " + shellQuote(c.args));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.answer), std::string::npos) << c.args << "\n" << r.output;
    }

    // This call must come before setUserLogConfig, while ready_ is still false.
    PyRun notReady = runPeer("call --service userlogs.UserLogConfigSrv" + config +
                             " --method getUserLogConfig");
    EXPECT_NE(notReady.output.find("exception: UserLogConfigNotReady"), std::string::npos)
        << notReady.output;
    const std::string cfg =
        "userlogs.UserLogConfig(userLogEmailNotifications=[userlogs.UserLogEmailNotification("
        "emailAddress='a@b.c', level=2)])";
    PyRun set = runPeer("call --service userlogs.UserLogConfigSrv" + config +
                        " --method setUserLogConfig --args " + shellQuote("[" + cfg + "]"));
    EXPECT_NE(set.output.find("result: None"), std::string::npos) << set.output;
    // With --expect, the peer compares the returned config with the one just stored.
    PyRun get = runPeer("call --service userlogs.UserLogConfigSrv" + config +
                        " --method getUserLogConfig --expect " + shellQuote(cfg));
    EXPECT_EQ(get.status, 0) << get.output;

    // An undeclared method name sent to the send service must produce the invalid-method line.
    PyRun unknown = runPeer("rawcall" + send + " --method setUserLogs");
    EXPECT_NE(unknown.output.find(invalidMethodLine("setUserLogs")), std::string::npos)
        << unknown.output;
}

// A reply that carries neither the result nor the declared exception.
TEST(UserLogServices, ReplyWithoutResultIsAnError) {
    TempDir dir;
    struct Case {
        const char* method;
        std::function<void(LoopbackConnection&)> call;
    };
    // Each lambda invokes the generated client, which has to turn the empty reply into an
    // exception.
    const std::vector<Case> cases = {
        {"setUserLog",
         [](LoopbackConnection& k) {
             ul::UserLogSendSrvClient(k.protocol).setUserLog(ul::UserLogEvent());
         }},
        {"getUserLogConfig",
         [](LoopbackConnection& k) {
             ul::UserLogConfig cfg;
             ul::UserLogConfigSrvClient(k.protocol).getUserLogConfig(cfg);
         }},
    };
    // ++port gives each case its own port (20101, then 20102), so each case gets a fresh peer.
    int port = 20100;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.method);
        EmptyReplyPeer peer(dir, ++port);
        ASSERT_TRUE(peer.listening());
        LoopbackConnection conn(port);
        try {
            tc.call(conn);
            ADD_FAILURE() << "no exception";
        } catch (const apache::thrift::TApplicationException& e) {
            EXPECT_EQ(e.getType(), apache::thrift::TApplicationException::MISSING_RESULT);
            // The message names the method, followed by " failed: unknown result".
            EXPECT_EQ(std::string(e.what()), std::string(tc.method) + " failed: unknown result");
        }
    }
}
