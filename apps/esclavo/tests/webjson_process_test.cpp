// Generate_JSON_WEB served by the agent over a simulated module, called by
// Python's xmlrpc.client while python3-thrift plays the database manager's
// status notifications.
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <constants/platform.h>

#include "agent_fixture.h"
#include "running_agent.h"

namespace {

using namespace esclavo_test;
using nlohmann::json;
using vornal::test::runCommand;
using vornal::test::shellQuote;

// One run of tests/web_peer.py; its output lines.
std::vector<std::string> peer(const std::string& args)
{
    // Runs the peer script with the test's Python, its path taken from ESCLAVO_WEB_PEER, and
    // captures stdout.
    std::string out;
    runCommand(shellQuote(vornal::test::python()) + " " + shellQuote(vornal::test::requiredEnv("ESCLAVO_WEB_PEER")) +
                   " " + args,
               &out);
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits on '\n'; text after the last newline is dropped, so only complete lines count.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    return lines;
}

// Generate_JSON_WEB(flag): the document, checked to be answered with code 0
// in the writer's form.
json document(int flag)
{
    // Exactly one reply line is expected; otherwise the failure is recorded and a null json is
    // returned, which is not an object.
    const std::vector<std::string> lines = peer("call " + std::to_string(flag));
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1)
        return json();
    const json reply = json::parse(lines[0]);
    // The value() defaults -1 and false make a missing code or form key fail too.
    EXPECT_EQ(reply.value("code", -1), 0) << lines[0];
    EXPECT_EQ(reply.value("form", false), true) << lines[0];
    // The document arrives as a JSON string inside the reply and is parsed a second time.
    return reply.contains("text") ? json::parse(reply["text"].get<std::string>()) : json();
}

std::set<std::string> keysOf(const json& object)
{
    // A set, so key sets compare regardless of order.
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.insert(it.key());
    return keys;
}

std::set<std::string> words(const std::string& text)
{
    std::set<std::string> out;
    std::string w;
    // The appended space flushes the last word; repeats collapse in the set, matching keysOf.
    for (char ch : text + " ") {
        if (ch == ' ' || ch == '\n') {
            if (!w.empty())
                out.insert(w);
            w.clear();
        } else {
            w.push_back(ch);
        }
    }
    return out;
}

void sqlite(const RunningAgent& a, const std::string& sql)
{
    // Uses the sqlite3 command line on the module's local configuration database; an ASSERT
    // failure here ends only this helper, and the test goes on.
    ASSERT_EQ(runCommand("sqlite3 " + shellQuote(a.module.file(vornal::DB_CONFIG_LOCAL)) + " " +
                         shellQuote(sql)),
              0);
}

// The platform's network tool under the root.
void networkTool(const RunningAgent& a, const std::string& script)
{
    // Written at the platform's network command path inside the module root and made executable,
    // so the agent runs this script.
    a.module.root().write(vornal::CMD_EXTERNAL_NET_CONFIG, script);
    chmod(a.module.file(vornal::CMD_EXTERNAL_NET_CONFIG).c_str(), 0755);
}

// Runs the stand-in's commands side by side; the ones that failed.
std::string simCtlAll(const std::vector<std::string>& commands)
{
    // Each command runs in its own background subshell and echoes its quoted text if it fails; the
    // final wait collects them all, so an empty result means every command succeeded.
    std::string script;
    for (const std::string& c : commands)
        script += "(" + shellQuote(simulatorProgram()) + " ctl " + c + " >/dev/null || echo " +
                  shellQuote(c) + ") & ";
    std::string failed;
    runCommand(script + "wait", &failed);
    return failed;
}

// Answers only "-j -I <name>", exiting 3 otherwise, and prints one JSON object for eth0_cpu or
// eth1; any other name prints nothing.
const char* const kTool =
    "#!/bin/sh\n"
    "[ \"$1 $2\" = '-j -I' ] || exit 3\n"
    "case \"$3\" in\n"
    "  eth0_cpu) echo '{\"interface\": \"eth0_cpu\", \"connected\": \"yes\", \"link\": 100}' ;;\n"
    "  eth1) echo '{\"interface\": \"eth1\", \"connected\": \"no\", \"link\": null}' ;;\n"
    "esac\n";

TEST(WebStatus, DocumentFollowsTheModule)
{
    RunningAgent a;
    // The agent's port must be open before the peer can call it; its stderr is shown if not.
    ASSERT_TRUE(portOpen(8087)) << readText(a.err);
    networkTool(a, kTool);
    a.module.root().write(vornal::FILE_HOSTNAME, "zvnslot4\n");
    a.module.root().write(vornal::FILE_LAST_RESET_FACTORY_TIMESTAMP, "1700000000\n");
    // The MAC carries a trailing NUL and newline (19 bytes); the eth0_fpga network entry reports
    // it without them.
    a.module.root().write(vornal::DT_MAC_FPGA, std::string("00:50:c2:00:00:01\0\n", 19));
    // These rows feed INIP (257), OUTMPTS (257) and OUTSPTS (513) below.
    sqlite(a, "INSERT INTO IptvOtt (fk_idEntrada, Protocol, IpAddress, IpPort, Url) "
              "VALUES (257, 2, '239.1.1.1', 1234, NULL);"
              "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest, IP_port_dest) "
              "VALUES (257, NULL, 5000);"
              "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest, IP_port_dest) "
              "VALUES (513, '239.5.5.5', 1234);"
              "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest, IP_port_dest) "
              "VALUES (513, '239.6.6.6', 1235);");

    EXPECT_EQ(simCtlAll({
             "set rfin 2 strength 77", "set rfin 2 quality 66", "set rfin 2 quality_class 2",
             "set rfin 2 cn 1234", "set rfin 2 power -45", "set rfin 2 cber 17",
             "set rfin 2 freq_offset -120", "set rfin 2 inactive_s 5", "set rfin 2 nominal_s 6",
             "set rfin 2 impaired_s 7", "set rfin 2 noservice_s 8", "set ipin 1 nominal_s 41",
             "set cam 1 services 3", "set cam 1 streams 7", "set cam 1 bitrate 45000000",
             "set cam 1 free_current 50", "set cam 1 free_minimum 20", "set cam 1 nocam_s 9",
             "set cam 1 nominal_s 0",
             "set rfmod 1 bitrate 38123456", "set rfmod 1 free_maximum 90",
             "set mptsout 1 impaired_s 11", "set sptsout 1 bitrate 4000001",
             "set module 1 fpga_ip 0x0A0B0C0D", "set module 1 fpga_netmask 0xFFFFF000",
             "set module 1 fpga_gateway 0x0A0B0C01", "set module 1 pcb_temp 45120",
             "set module 1 cpu_temp 52000", "set module 1 fpga_temp 61250", "set module 1 cpu 21",
             "set module 1 ram 35", "set module 1 system 45", "set module 1 storage 12",
             "alarmid set module 1 3", "alarmid set rfin 2 101", "alarm set rfin 2 90",
             "alarmid set ipin 1 200", "alarmid mask ipin 1 200", "alarmid set cam 1 300",
             "alarmid set mptsout 1 500"}),
              "");

    // Flag 1 asks for the stream lists too.
    json doc = document(1);
    ASSERT_TRUE(doc.is_object());
    // The top-level key set must match exactly, no more and no fewer.
    EXPECT_EQ(keysOf(doc), words("Alarm CAM Fans HW Hostname INIP INRF INStreams LastFactoryReset "
                                 "NIT OUTMPTS OUTRF OUTSPTS OUTStreams OperatingHours StatusVersion "
                                 "Temperature Time Uptime Usage network"));
    // Module-wide values.
    EXPECT_EQ(doc["Alarm"], json::parse(R"([{"id": 3, "name": "FAN", "description": "Fan failure"}])"));
    EXPECT_EQ(doc["Fans"], 0);
    EXPECT_EQ(doc["HW"], 1);
    EXPECT_EQ(doc["NIT"], 1);
    EXPECT_EQ(doc["Hostname"], "zvnslot4");
    EXPECT_EQ(doc["LastFactoryReset"], 1700000000);
    // Temperatures are set in thousandths and shown as strings with two decimals: 52000 gives
    // "52.00", 45120 "45.12", 61250 "61.25".
    EXPECT_EQ(doc["Temperature"], json::parse(R"({"CPU": "52.00", "FPGA": "61.25", "PCB": "45.12"})"));
    EXPECT_EQ(doc["Usage"], json::parse(R"({"cpu": 21, "ram": 35, "storage": 12, "system": 45})"));
    EXPECT_GE(doc["StatusVersion"].get<int>(), 1);  // the stand-in's status at start
    EXPECT_TRUE(doc["Uptime"].is_number());
    EXPECT_TRUE(doc["OperatingHours"].is_number_integer());

    // Inputs, one per block in index order.
    ASSERT_EQ(doc["INRF"].size(), 2u);
    EXPECT_EQ(doc["INRF"][0]["id"], 1);
    // Only rfin 2 got figures; rfin 1 is checked by id alone, and every entry by its key set
    // below.
    EXPECT_EQ(doc["INRF"][1], json::parse(R"({"id": 2, "locked": 1, "timeOk": 0, "nimMode": 1,
        "SignalStrength": 77, "SignalQuality": 66, "QualityBar": 2, "CN": 1234, "Power": 63,
        "cber": 17, "afcOffset": -120, "inactiveSeconds": 5, "nominalSeconds": 6,
        "impairedSeconds": 7, "noLinkSeconds": 8, "Alarm": [
          {"id": 101, "name": "RFIN_LOW_SIGNAL", "description": "RF input signal too low"},
          {"id": -1, "name": "", "description": ""}]})"))
        << doc["INRF"][1].dump();
    // Both RF inputs must carry exactly these keys, the untouched one included.
    for (const json& e : doc["INRF"])
        EXPECT_EQ(keysOf(e), words("id locked timeOk nimMode SignalStrength SignalQuality QualityBar "
                                   "CN Power cber afcOffset inactiveSeconds nominalSeconds "
                                   "impairedSeconds noLinkSeconds Alarm"));
    // The single IptvOtt row gives the only IP input, its NULL Url reported as the text "NULL".
    ASSERT_EQ(doc["INIP"].size(), 1u);
    // The masked alarm is absent.
    EXPECT_EQ(doc["INIP"][0], json::parse(R"({"id": 257, "type": 1, "ip": "239.1.1.1", "port": 1234,
        "url": "NULL", "locked": 1, "timeOk": 0, "nimMode": 1, "inactiveSeconds": 0,
        "nominalSeconds": 41, "impairedSeconds": 0, "noLinkSeconds": 0, "Alarm": []})"))
        << doc["INIP"][0].dump();

    // CAMs (the fixture module has two), outputs.
    ASSERT_EQ(doc["CAM"].size(), 2u);
    EXPECT_EQ(doc["CAM"][1]["id"], 2);
    // The CAM bitrate is shown in millions: 45000000 gives 45; unset averages and maxima read 0.
    EXPECT_EQ(doc["CAM"][0], json::parse(R"({"id": 1, "hwType": 1, "sync": 1, "status": 3,
        "manufacturer": "Simulated CAM maker", "model": "Simulated CAM", "shortModel": "SIMCAM",
        "maxPrograms": 8, "maxStreams": 24, "bitrate": 45, "services": 3, "streams": 7,
        "maxStreamsDescifrables": 24, "currentFree": 50, "avgFree": 0, "minFree": 20, "maxFree": 0,
        "inactiveSeconds": 0, "nominalSeconds": 0, "noCamSeconds": 9, "noLinkSeconds": 0,
        "Alarm": [{"id": 300, "name": "CAM_NOT_READY", "description": "CAM not ready"}]})"))
        << doc["CAM"][0].dump();
    ASSERT_EQ(doc["OUTRF"].size(), 1u);
    EXPECT_EQ(doc["OUTRF"][0]["id"], 1);
    // The modulator bitrate is shown unscaled, unlike the CAM's.
    EXPECT_EQ(doc["OUTRF"][0]["bitrate"], 38123456);
    EXPECT_EQ(doc["OUTRF"][0]["maxFree"], 90);
    EXPECT_EQ(doc["OUTRF"][0]["outputServices"],
              json::parse(R"([{"id": 101, "descramblingAlarm": false, "selectionAlarm": false}])"));
    ASSERT_EQ(doc["OUTMPTS"].size(), 1u);
    EXPECT_EQ(keysOf(doc["OUTMPTS"][0]),
              words("id bitrate currentFree avgFree minFree maxFree inactiveSeconds nominalSeconds "
                    "impairedSeconds noLinkSeconds Alarm outputServices ip port"));
    // Output 257 comes from the IPOut row with a NULL address, so ip is the text "NULL" and port
    // 5000.
    EXPECT_EQ(doc["OUTMPTS"][0]["id"], 257);
    EXPECT_EQ(doc["OUTMPTS"][0]["ip"], "NULL");
    EXPECT_EQ(doc["OUTMPTS"][0]["port"], 5000);
    EXPECT_EQ(doc["OUTMPTS"][0]["impairedSeconds"], 11);
    EXPECT_EQ(doc["OUTMPTS"][0]["Alarm"],
              json::parse(R"([{"id": 500, "name": "MPTS_OVERFLOW", "description": "MPTS output overflow"}])"));
    ASSERT_EQ(doc["OUTSPTS"].size(), 1u);
    EXPECT_EQ(keysOf(doc["OUTSPTS"][0]),
              words("id ip port globaldServiceBid bitrate descramblingAlarm selectionAlarm "
                    "inactiveSeconds nominalSeconds impairedSeconds noLinkSeconds Alarm"));
    EXPECT_EQ(doc["OUTSPTS"][0]["id"], 513);
    EXPECT_EQ(doc["OUTSPTS"][0]["ip"], "239.5.5.5");  // the first of two rows
    EXPECT_EQ(doc["OUTSPTS"][0]["port"], 1234);
    EXPECT_EQ(doc["OUTSPTS"][0]["bitrate"], 4000001);
    EXPECT_EQ(doc["OUTSPTS"][0]["globaldServiceBid"], 3);

    // Network: the tool's objects and the FPGA interface.
    EXPECT_EQ(doc["network"], json::parse(R"([
        {"interface": "eth0_cpu", "connected": "yes", "link": 100},
        {"interface": "eth0_fpga", "connected": "yes", "link": 100, "ip": "10.11.12.13",
         "mask": 20, "gateway": "10.11.12.1", "mac": "00:50:c2:00:00:01"},
        {"interface": "eth1", "connected": "no", "link": null}])"));

    // The stand-in's streams: every input stream, one output stream per
    // stream of a service an output takes.
    EXPECT_EQ(doc["INStreams"].size(), 12u);  // 3 inputs x 2 services x 2 streams
    ASSERT_EQ(doc["OUTStreams"].size(), 6u);  // 3 outputs x 2 streams
    // Each output stream carries 14 fields: the output's own seven and the input stream's seven.
    for (const json& e : doc["OUTStreams"])
        EXPECT_EQ(e.size(), 14u) << e.dump();

    // Changed figures are seen again; alarms cleared and raised.
    // Alarm 450 of the modulator is tagged "hw".
    ASSERT_EQ(simCtlAll({"set rfin 2 strength 12", "alarmid clear module 1 3",
                         "alarmid set module 1 14", "alarmid set rfmod 1 450"}),
              "");
    // Output that is not JSON leaves network empty, the FPGA entry included.
    networkTool(a, "#!/bin/sh\necho 'no such interface'\n");
    // Flag 0 leaves both stream lists empty.
    doc = document(0);
    EXPECT_EQ(doc["INRF"][1]["SignalStrength"], 12);
    EXPECT_EQ(doc["Fans"], 1);
    EXPECT_EQ(doc["NIT"], 0);
    EXPECT_EQ(doc["HW"], 0);
    EXPECT_EQ(doc["network"], json::array());
    EXPECT_EQ(doc["INStreams"], json::array());
    EXPECT_EQ(doc["OUTStreams"], json::array());
    EXPECT_TRUE(a.agent->running());
    // The agent must survive both calls with no AddressSanitizer report on its stderr.
    EXPECT_EQ(readText(a.err).find("AddressSanitizer"), std::string::npos);
}

TEST(WebStatus, StreamListsFollowTheNotifications)
{
    RunningAgent a;
    ASSERT_TRUE(portOpen(8087)) << readText(a.err);
    const int before = document(1)["StatusVersion"].get<int>();

    // Each pushed notification raises StatusVersion by exactly one and replaces the stream lists
    // with its own.
    ASSERT_EQ(peer("push 2"), std::vector<std::string>{"pushed"});
    json doc = document(1);
    EXPECT_EQ(doc["StatusVersion"], before + 1);
    EXPECT_EQ(doc["INStreams"], json::parse(R"([
        {"inputLogicalID": 1, "serviceID": 11, "streamPID": 258, "streamType": 2,
         "subjectToCA": false, "streamIdentifier": -1, "languages": []},
        {"inputLogicalID": 1, "serviceID": 11, "streamPID": 259, "streamType": 3,
         "subjectToCA": true, "streamIdentifier": 1, "languages": ["eng", "spa"]},
        {"inputLogicalID": 1, "serviceID": 12, "streamPID": 260, "streamType": 2,
         "subjectToCA": false, "streamIdentifier": -1, "languages": []},
        {"inputLogicalID": 1, "serviceID": 12, "streamPID": 261, "streamType": 3,
         "subjectToCA": true, "streamIdentifier": 2, "languages": ["eng", "spa"]}])"));
    // Output 257 gets four streams from services 301 and 302; a stream the output does not list
    // has streamOutputPID 65535.
    ASSERT_EQ(doc["OUTStreams"].size(), 4u);
    // The video stream the output does not list, then the listed audio.
    EXPECT_EQ(doc["OUTStreams"][0], json::parse(R"({"outputLogicalID": 257,
        "outputServiceDBID": 301, "outputServiceGlobalDBID": 1, "outputServiceID": 301,
        "streamOutputPID": 65535, "blockStatus": 1, "decryptStatus": 0,
        "inputLogicalID": 1, "serviceID": 11, "streamPID": 258, "streamType": 2,
        "subjectToCA": false, "streamIdentifier": -1, "languages": []})"));
    // The listed audio gets output PID 513 and decryptStatus 1.
    EXPECT_EQ(doc["OUTStreams"][1]["streamOutputPID"], 513);
    EXPECT_EQ(doc["OUTStreams"][1]["decryptStatus"], 1);
    EXPECT_EQ(doc["OUTStreams"][3]["outputServiceDBID"], 302);
    // The services of the outputs follow too: only MPTS 257 has any.
    EXPECT_EQ(doc["OUTRF"][0]["outputServices"], json::array());
    EXPECT_EQ(doc["OUTMPTS"][0]["outputServices"], json::parse(R"([
        {"id": 301, "descramblingAlarm": true, "selectionAlarm": false},
        {"id": 302, "descramblingAlarm": false, "selectionAlarm": false}])"));
    EXPECT_EQ(doc["OUTSPTS"][0]["globaldServiceBid"], -1);

    // Another notification; a flag other than 1 leaves the lists out.
    ASSERT_EQ(peer("push 1"), std::vector<std::string>{"pushed"});
    // After a second push, flag 2 still bumps the version but leaves the lists out.
    doc = document(2);
    EXPECT_EQ(doc["StatusVersion"], before + 2);
    EXPECT_EQ(doc["INStreams"], json::array());
    EXPECT_EQ(doc["OUTStreams"], json::array());

    // The stand-in's own status, reported after a new configuration: its
    // streams are back.
    ASSERT_EQ(peer("config"), std::vector<std::string>{"true"});
    ASSERT_TRUE(waitFor([&] { return document(1)["StatusVersion"] == before + 3; }, 10000));
    doc = document(1);
    // Its full stream lists and the SPTS service id 3 are back, as at start.
    EXPECT_EQ(doc["INStreams"].size(), 12u);
    EXPECT_EQ(doc["OUTStreams"].size(), 6u);
    EXPECT_EQ(doc["OUTSPTS"][0]["globaldServiceBid"], 3);
}

TEST(WebStatus, CallsWhileNotificationsArrive)
{
    RunningAgent a;
    ASSERT_TRUE(portOpen(8087)) << readText(a.err);
    ASSERT_EQ(simCtl("thaw"), 0);  // the figures move as well
    // 150 document calls run while notifications arrive; the reply's calls, whole and faults
    // counts must read 150, 150 and 0.
    const std::vector<std::string> lines = peer("storm 150 3");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0]), json::parse(R"({"calls": 150, "whole": 150, "faults": 0})"));
    EXPECT_TRUE(a.agent->running());
    const std::string log = readText(a.err);
    // Besides the agent still running, neither AddressSanitizer nor undefined-behaviour "runtime
    // error" reports may appear in its log.
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

}  // namespace
