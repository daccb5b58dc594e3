// The web status document built from a collector, the module's files, the
// network tool and ConfDB rows written with the sqlite3 CLI.
#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <constants/platform.h>
#include <platform/files.h>
#include <testsupport/testsupport.h>
#include <zvkdb/CSqlite3.h>

#include "GenerarWebJSON.h"

namespace {

using nlohmann::json;
using vornal::test::runCommand;
using vornal::test::ScratchRoot;
using vornal::test::shellQuote;

// The members of the module's collector that the document reads, with the
// collector's own record types.
struct FakeCollector {
    // The test at 139 expects this mutex to be held by generarWebJSON for the whole refresh, and
    // the test at 171 expects it to be free again after a failed one.
    std::mutex statusMutex;
    // Returned by the refresh; 0 makes generarWebJSON answer 1 with an empty text, as the test at
    // 165 shows.
    int fillResult = 1;
    int fills = 0;
    bool lockedDuringFill = false;
    vornalAlarm::zvkAlarm alarmDefinitions;
    vornalAlarm::alarmSet moduleAlarms;
    std::map<uint16_t, vornalAlarm::InRFStatusAlarm> inRFStatus;
    std::map<uint16_t, vornalAlarm::InIPStatusAlarm> inIPStatus;
    std::map<uint16_t, vornalAlarm::CamStatusAlarm> camStatus;
    std::map<uint16_t, vornalAlarm::OutRFStatusAlarm> outRFStatus;
    std::map<uint16_t, vornalAlarm::OutMPTSStatusAlarm> outMPTSStatus;
    std::map<uint16_t, vornalAlarm::OutSPTSStatusAlarm> outSPTSStatus;
    std::list<vornalAlarm::inputStreamStatus> inStreams;
    std::list<vornalAlarm::outputStreamStatus> outStreams;
    uint32_t statusVersion = 0;
    uint32_t fpgaIpAddress = 0, fpgaNetmask = 0, fpgaGateway = 0;
    int32_t pcbTemperature = 0, cpuTemperature = 0, fpgaTemperature = 0;
    int32_t uptimeSeconds = 0, operatingHours = 0;
    uint8_t cpuUsage = 0, ramUsage = 0, systemUsage = 0, storageUsage = 0;
    bool hw = false, fan = false;

    // Counts refreshes and records whether statusMutex was held at that moment: a failed try_lock
    // means someone holds it. A successful try_lock is undone at once, so the probe leaves the
    // mutex as it found it.
    int fillslotStatusAlarmStruct()
    {
        fills++;
        lockedDuringFill = !statusMutex.try_lock();
        if (!lockedDuringFill)
            statusMutex.unlock();
        return fillResult;
    }
    // A module-wide alarm counts as active exactly when its id is in moduleAlarms; no definition
    // is needed, so id 77 is active while undefined.
    bool getAlarmValue(unsigned long id) const { return moduleAlarms.count(id) != 0; }
    bool getHWAlarm() const { return hw; }
    bool getFanAlarm() const { return fan; }
    // Temperatures are kept in thousandths of a degree and shown with two decimals: 45120 gives
    // "45.12", and -1500 gives "-1.50".
    std::string getTemperatureString(long t) const
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(t) / 1000.0);
        return text;
    }
};

// The three definitions SetUp loads. The document's Alarm entries carry only id, name and
// description, never the tags.
const char* const kDefinitions = R"J({"alarms": [
  {"id": 3, "name": "FAN", "description": "Fan failure", "tags": ["module", "fan"]},
  {"id": 14, "name": "OUTPUT_NIT", "description": "Output NIT missing", "tags": ["module"]},
  {"id": 101, "name": "RFIN_LOW_SIGNAL", "description": "Signal \"low\"", "tags": ["rfin"]}
]})J";

// The network tool as the platform has it: one JSON object per interface.
const char* const kNetworkTool =
    "#!/bin/sh\n"
    "case \"$3\" in\n"
    "  eth0_cpu) echo '{\"interface\": \"eth0_cpu\", \"connected\": \"yes\", \"link\": \"1000Mb/s\", "
    "\"ip\": \"10.0.0.5\", \"mask\": 24, \"dhcp\": true, \"weight\": 0.5}' ;;\n"
    "  eth1) echo '{\"interface\": \"eth1\", \"connected\": \"no\"}' ;;\n"
    "  *) exit 2 ;;\n"
    "esac\n";

// Each test gets a fresh ScratchRoot and FakeCollector. Files written through root land under its
// scratch tree, and the network tool is installed before every test.
class WebDocument : public ::testing::Test {
protected:
    void SetUp() override
    {
        // loadAlarmsFromString answers 0 on success; a parse failure stops the test here.
        ASSERT_EQ(c.alarmDefinitions.loadAlarmsFromString(kDefinitions), 0);
        tool(kNetworkTool);
    }

    // Replaces the network tool and sets mode 0755 so that generarWebJSON can execute it. The
    // scripts branch on their third argument, the interface name.
    void tool(const std::string& script)
    {
        root.write(vornal::CMD_EXTERNAL_NET_CONFIG, script);
        chmod(root.file(vornal::CMD_EXTERNAL_NET_CONFIG).c_str(), 0755);
    }

    // The streams flag chooses whether INStreams and OUTStreams are filled, and only 1 fills them.
    // A null db means the IP rows are not read, so their ip, port and url stay empty. The call is
    // checked with EXPECT, so the text is still returned for the other checks.
    std::string build(int streams = 1, vornaldb::CDB* db = nullptr)
    {
        std::string text;
        EXPECT_EQ(vornal::generarWebJSON(c, streams, db, text), 0);
        return text;
    }

    ScratchRoot root;
    FakeCollector c;
};

// nlohmann::json keeps object members sorted by key, so this compares key sets in sorted order.
// The raw-text check at 146 is what verifies the writer's own order.
std::vector<std::string> keysOf(const json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Splits on single spaces; the appended space flushes the last word, and runs of spaces give no
// empty words.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::string w;
    for (char ch : text + " ") {
        if (ch == ' ') {
            if (!w.empty())
                out.push_back(w);
            w.clear();
        } else {
            w.push_back(ch);
        }
    }
    return out;
}

// With nothing set, the alarm summaries NIT, Fans and HW read 1, every list is empty and the
// numbers are 0.
TEST_F(WebDocument, EmptyModuleHasEveryTopLevelKeyInOrder)
{
    root.write(vornal::FILE_HOSTNAME, "module-07\n");
    // A flag of 0 leaves both stream lists empty.
    const std::string text = build(0);
    EXPECT_EQ(c.fills, 1);
    // The refresh must run while the builder holds statusMutex.
    EXPECT_TRUE(c.lockedDuringFill);
    // The raw text: members in key order, json11's separators.
    EXPECT_EQ(text.rfind("{\"Alarm\": [], \"CAM\": [], \"Fans\": 1, \"HW\": 1, \"Hostname\": "
                         "\"module-07\", \"INIP\": [], \"INRF\": [], \"INStreams\": [], "
                         "\"LastFactoryReset\": 0, \"NIT\": 1, \"OUTMPTS\": [], \"OUTRF\": [], "
                         "\"OUTSPTS\": [], \"OUTStreams\": [], \"OperatingHours\": 0, "
                         "\"StatusVersion\": 0, \"Temperature\": {\"CPU\": \"0.00\", \"FPGA\": "
                         "\"0.00\", \"PCB\": \"0.00\"}, \"Time\": ",
                         0),
              0u)
        << text;
    const json doc = json::parse(text);
    EXPECT_EQ(keysOf(doc),
              words("Alarm CAM Fans HW Hostname INIP INRF INStreams LastFactoryReset NIT OUTMPTS "
                    "OUTRF OUTSPTS OUTStreams OperatingHours StatusVersion Temperature Time Uptime "
                    "Usage network"));
    EXPECT_EQ(doc["Usage"], json::parse(R"({"cpu": 0, "ram": 0, "storage": 0, "system": 0})"));
    // Time is whole seconds since the epoch, so it must be past 1.6e9 and must equal its own
    // integer value.
    EXPECT_GT(doc["Time"].get<double>(), 1.6e9);
    EXPECT_EQ(doc["Time"].get<double>(), static_cast<double>(doc["Time"].get<int64_t>()));
}

// A failed refresh makes the builder answer 1 and clear the text, even though the text held
// "stale". It must also release the mutex.
TEST_F(WebDocument, FailedRefreshAnswersOne)
{
    c.fillResult = 0;
    std::string text = "stale";
    EXPECT_EQ(vornal::generarWebJSON(c, 1, nullptr, text), 1);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(c.statusMutex.try_lock());
    c.statusMutex.unlock();
}

TEST_F(WebDocument, ModuleWideValuesAndAlarmSummaries)
{
    // Id 77 has no definition and comes out with empty name and description. The entries come out
    // in ascending id order: 3, 14, 77.
    c.moduleAlarms = {14, 3, 77};
    c.fan = true;
    c.pcbTemperature = 45120;
    c.cpuTemperature = -1500;
    c.fpgaTemperature = 61250;
    c.cpuUsage = 21;
    // 255 is the largest uint8_t and is carried unchanged.
    c.ramUsage = 255;
    c.systemUsage = 45;
    c.storageUsage = 12;
    c.operatingHours = 1234;
    c.uptimeSeconds = 86401;
    c.statusVersion = 9;
    const json doc = json::parse(build());
    EXPECT_EQ(doc["Alarm"], json::parse(R"([
        {"id": 3, "name": "FAN", "description": "Fan failure"},
        {"id": 14, "name": "OUTPUT_NIT", "description": "Output NIT missing"},
        {"id": 77, "name": "", "description": ""}])"));
    // Alarm 14 is active, so NIT turns to 0. Fans is 0 here with both fan true and alarm 3 active.
    // HW stays 1 because hw is false.
    EXPECT_EQ(doc["NIT"], 0);
    EXPECT_EQ(doc["Fans"], 0);
    EXPECT_EQ(doc["HW"], 1);
    EXPECT_EQ(doc["Temperature"], json::parse(R"({"CPU": "-1.50", "FPGA": "61.25", "PCB": "45.12"})"));
    EXPECT_EQ(doc["Usage"], json::parse(R"({"cpu": 21, "ram": 255, "storage": 12, "system": 45})"));
    EXPECT_EQ(doc["OperatingHours"], 1234);
    EXPECT_EQ(doc["Uptime"], 86401);
    EXPECT_EQ(doc["StatusVersion"], 9);
    EXPECT_EQ(doc["Hostname"], "");  // no host name file
}

// The reset timestamp is accepted only as decimal digits with at most one trailing newline, within
// 32 bits. Each other case below reads as 0.
TEST_F(WebDocument, ModuleFiles)
{
    struct Case {
        const char* what;
        const char* content;  // null: no file
        uint32_t expected;
    };
    const Case resets[] = {
        {"missing", nullptr, 0},
        {"digits and a newline", "1700000000\n", 1700000000u},
        {"digits alone", "1700000000", 1700000000u},
        {"largest", "4294967295\n", 4294967295u},
        {"beyond 32 bits", "4294967296\n", 0},
        {"negative", "-5\n", 0},
        {"two newlines", "1700000000\n\n", 0},
        {"trailing text", "1700000000 s\n", 0},
        {"empty", "", 0},
        {"words", "never\n", 0},
    };
    // Every case rewrites or deletes the file before reading, so no case sees the previous one's
    // content.
    for (const Case& k : resets) {
        if (k.content != nullptr)
            root.write(vornal::FILE_LAST_RESET_FACTORY_TIMESTAMP, k.content);
        else
            vornal::DeleteFile(vornal::FILE_LAST_RESET_FACTORY_TIMESTAMP);
        EXPECT_EQ(vornal::webjson::lastFactoryReset(), k.expected) << k.what;
    }
    root.write(vornal::FILE_LAST_RESET_FACTORY_TIMESTAMP, "1700000000\n");
    // Trailing blanks, tabs and newlines are trimmed: this content yields "zvnslot3".
    root.write(vornal::FILE_HOSTNAME, "zvnslot3 \t\n\n");
    // The explicit length of 22 writes the embedded NUL and what follows it. The document must
    // still show only the address.
    root.write(vornal::DT_MAC_FPGA, std::string("00:1a:2b:3c:4d:5e\n\0 \n", 22));
    const std::string text = build();
    EXPECT_NE(text.find("\"LastFactoryReset\": 1700000000, "), std::string::npos) << text;
    const json doc = json::parse(text);
    EXPECT_EQ(doc["Hostname"], "zvnslot3");
    // Entry 1 of network is the eth0_fpga port, which is the one that carries the MAC file's
    // content.
    EXPECT_EQ(doc["network"][1]["mac"], "00:1a:2b:3c:4d:5e");
}

// Ports come out in a fixed order: eth0_cpu from the tool, eth0_fpga from the collector's FPGA
// values, then eth1 from the tool.
TEST_F(WebDocument, NetworkPortsFromTheTool)
{
    // 0xC0A80A32 splits into the bytes C0, A8, 0A and 32, that is 192.168.10.50. The netmask
    // 0xFFFFFF00 has 24 leading one bits, and the gateway 0xC0A80A01 is 192.168.10.1.
    c.fpgaIpAddress = 0xC0A80A32;
    c.fpgaNetmask = 0xFFFFFF00;
    c.fpgaGateway = 0xC0A80A01;
    std::string text = build();
    json doc = json::parse(text);
    ASSERT_EQ(doc["network"].size(), 3u) << text;
    // The tool's objects unchanged in content, in the writer's form.
    EXPECT_NE(text.find("\"network\": [{\"connected\": \"yes\", \"dhcp\": true, \"interface\": "
                        "\"eth0_cpu\", \"ip\": \"10.0.0.5\", \"link\": \"1000Mb/s\", \"mask\": 24, "
                        "\"weight\": 0.5}, {\"connected\": \"yes\", \"gateway\": \"192.168.10.1\", "
                        "\"interface\": \"eth0_fpga\", \"ip\": \"192.168.10.50\", \"link\": "
                        "\"1000Mb/s\", \"mac\": \"\", \"mask\": 24}, {\"connected\": \"no\", "
                        "\"interface\": \"eth1\"}]}"),
              std::string::npos)
        << text;

    // FPGA address 0: no address, mask or gateway; no "link" on the RJ-45
    // port: null.
    c.fpgaIpAddress = 0;
    // eth0_cpu now answers without a link and disconnected, and the other ports answer {}.
    // eth0_fpga still reports "yes", with a null link.
    tool("#!/bin/sh\nif [ \"$3\" = eth0_cpu ]; then echo '{\"connected\": \"no\"}'; "
         "else echo '{}'; fi\n");
    doc = json::parse(build());
    ASSERT_EQ(doc["network"].size(), 3u);
    // With an FPGA address of 0, ip and gateway are "" and mask is 0, even though the netmask is
    // still 0xFFFFFF00.
    EXPECT_EQ(doc["network"][1], json::parse(R"({"connected": "yes", "gateway": "", "interface": "eth0_fpga",
                                                "ip": "", "link": null, "mac": "", "mask": 0})"));
    // 0x0A000001 is 10.0.0.1. A gateway of 0 alone empties only the gateway.
    c.fpgaIpAddress = 0x0A000001;
    c.fpgaGateway = 0;
    doc = json::parse(build());
    EXPECT_EQ(doc["network"][1]["gateway"], "");
    EXPECT_EQ(doc["network"][1]["ip"], "10.0.0.1");

    // A failing tool for either port: no ports at all, the rest answered.
    const char* failing[] = {
        "#!/bin/sh\nexit 1\n",
        "#!/bin/sh\necho 'link up'\n",
        "#!/bin/sh\nif [ \"$3\" = eth1 ]; then echo '{\"interface\": '; else echo '{}'; fi\n",
        "#!/bin/sh\necho '[1, 2]'\n",
    };
    // The four failing tools are: a nonzero exit, output that is not JSON, truncated JSON for eth1
    // only, and a JSON array instead of an object. Each empties the whole network list.
    for (const char* script : failing) {
        tool(script);
        doc = json::parse(build());
        EXPECT_EQ(doc["network"], json::array()) << script;
        // 21 is the number of top-level keys listed at 156, so a network failure drops no other
        // member.
        EXPECT_EQ(doc.size(), 21u);
    }
    // With no tool at all, the list is also empty.
    vornal::DeleteFile(vornal::CMD_EXTERNAL_NET_CONFIG);
    EXPECT_EQ(json::parse(build())["network"], json::array());
}

// Every record emits all of its keys, with unset fields as 0, "" or []. Its own alarm ids are
// resolved through the definitions, so 101 becomes RFIN_LOW_SIGNAL.
TEST_F(WebDocument, InputsOutputsAndCamsCarryEveryKey)
{
    vornalAlarm::InRFStatusAlarm rf;
    rf.index = 1; rf.id = 1; rf.locked = true; rf.timeOk = true; rf.nimMode = 2;
    rf.signalStrength = 81; rf.signalQuality = 72; rf.qualityBar = 3; rf.cn = 1250;
    rf.power = -45; rf.cber = 17; rf.afcOffset = -120; rf.inactiveSeconds = 1;
    rf.nominalSeconds = 2; rf.impairedSeconds = 3; rf.noLinkSeconds = 4; rf.alarms = {101};
    c.inRFStatus[1] = rf;
    vornalAlarm::InIPStatusAlarm ip;
    ip.index = 1; ip.id = 257; ip.nimMode = 1; ip.nominalSeconds = 9;
    c.inIPStatus[1] = ip;
    vornalAlarm::CamStatusAlarm cam;
    cam.index = 2; cam.id = 1025; cam.status = 3; cam.manufacturer = "Maker"; cam.model = "Model";
    cam.shortModel = "M"; cam.maxPrograms = 8; cam.maxStreams = 24; cam.bitrate = 96;
    cam.services = 2; cam.streams = 6; cam.maxStreamsDescifrables = 24; cam.currentFree = 60;
    cam.noCamSeconds = 5;
    c.camStatus[2] = cam;
    vornalAlarm::OutRFStatusAlarm orf;
    orf.index = 1; orf.id = 1; orf.bitrate = 38000000;
    // In the expected output, the second element of each entry is descramblingAlarm and the third
    // is selectionAlarm. The first element appears nowhere in the document.
    orf.services[101] = {1, true, false};
    orf.services[7] = {2, false, true};
    c.outRFStatus[1] = orf;
    vornalAlarm::OutMPTSStatusAlarm mpts;
    mpts.index = 1; mpts.id = 257;
    c.outMPTSStatus[1] = mpts;
    vornalAlarm::OutSPTSStatusAlarm spts;
    spts.index = 1; spts.id = 513; spts.globalServiceId = 42; spts.descramblingError = true;
    c.outSPTSStatus[1] = spts;

    const json doc = json::parse(build());
    // locked and timeOk are written as 1 or 0, not as JSON booleans.
    EXPECT_EQ(doc["INRF"], json::parse(R"([{"id": 1, "locked": 1, "timeOk": 1, "nimMode": 2,
        "SignalStrength": 81, "SignalQuality": 72, "QualityBar": 3, "CN": 1250, "Power": -45,
        "cber": 17, "afcOffset": -120, "inactiveSeconds": 1, "nominalSeconds": 2,
        "impairedSeconds": 3, "noLinkSeconds": 4,
        "Alarm": [{"id": 101, "name": "RFIN_LOW_SIGNAL", "description": "Signal \"low\""}]}])"));
    // Without a db, the IP input's type, ip, port and url are 0 or "".
    EXPECT_EQ(doc["INIP"], json::parse(R"([{"id": 257, "type": 0, "ip": "", "port": 0, "url": "",
        "locked": 0, "timeOk": 0, "nimMode": 1, "inactiveSeconds": 0, "nominalSeconds": 9,
        "impairedSeconds": 0, "noLinkSeconds": 0, "Alarm": []}])"));
    // The CAM's id is its number.
    EXPECT_EQ(doc["CAM"], json::parse(R"([{"id": 2, "hwType": 0, "sync": 0, "status": 3,
        "manufacturer": "Maker", "model": "Model", "shortModel": "M", "maxPrograms": 8,
        "maxStreams": 24, "bitrate": 96, "services": 2, "streams": 6, "maxStreamsDescifrables": 24,
        "currentFree": 60, "avgFree": 0, "minFree": 0, "maxFree": 0, "inactiveSeconds": 0,
        "nominalSeconds": 0, "noCamSeconds": 5, "noLinkSeconds": 0, "Alarm": []}])"));
    // outputServices come out in service id order, 7 then 101, whatever the insertion order.
    EXPECT_EQ(doc["OUTRF"], json::parse(R"([{"id": 1, "bitrate": 38000000, "currentFree": 0,
        "avgFree": 0, "minFree": 0, "maxFree": 0, "inactiveSeconds": 0, "nominalSeconds": 0,
        "impairedSeconds": 0, "noLinkSeconds": 0, "Alarm": [], "outputServices": [
          {"id": 7, "descramblingAlarm": false, "selectionAlarm": true},
          {"id": 101, "descramblingAlarm": true, "selectionAlarm": false}]}])"));
    // Only the key set is checked here; the values are all defaults.
    EXPECT_EQ(keysOf(doc["OUTMPTS"][0]),
              words("Alarm avgFree bitrate currentFree id impairedSeconds inactiveSeconds ip maxFree "
                    "minFree noLinkSeconds nominalSeconds outputServices port"));
    EXPECT_EQ(doc["OUTMPTS"][0]["outputServices"], json::array());
    // The key "globaldServiceBid" carries globalServiceId; the name is spelled as the document
    // writes it.
    EXPECT_EQ(doc["OUTSPTS"], json::parse(R"([{"id": 513, "ip": "", "port": 0,
        "globaldServiceBid": 42, "bitrate": 0, "descramblingAlarm": true, "selectionAlarm": false,
        "inactiveSeconds": 0, "nominalSeconds": 0, "impairedSeconds": 0, "noLinkSeconds": 0,
        "Alarm": []}])"));
}

TEST_F(WebDocument, StreamListsOnlyForFlagOne)
{
    vornalAlarm::inputStreamStatus video;
    // 0x110 is 272 and 0x111 is 273, as the expected streamPID values show.
    video.inputLogicalID = 1; video.serviceID = 11; video.streamPID = 0x110; video.streamType = 2;
    video.streamIdentifier = -1;
    vornalAlarm::inputStreamStatus audio;
    audio.inputLogicalID = 1; audio.serviceID = 11; audio.streamPID = 0x111; audio.streamType = 3;
    // The languages come out sorted, "eng" before "spa".
    audio.subjectToCA = true; audio.streamIdentifier = 5; audio.languages = {"spa", "eng"};
    c.inStreams = {video, audio};
    vornalAlarm::outputStreamStatus fed;
    fed.outputLogicalID = 257; fed.outputServiceDBID = 301; fed.outputServiceGlobalDBID = 3;
    fed.outputServiceID = 301; fed.streamOutputPID = 0x201; fed.blockStatus = 0;
    // std::list elements keep their addresses, so this pointer into inStreams stays valid while
    // the collector lives. An output stream with an input gets that input's fields appended to its
    // own.
    fed.decryptStatus = 1; fed.inputStream = &c.inStreams.back();
    vornalAlarm::outputStreamStatus alone = fed;
    // A null inputStream gives an entry with only the output fields.
    alone.streamOutputPID = 0xFFFF; alone.blockStatus = 1; alone.inputStream = nullptr;
    c.outStreams = {fed, alone};
    c.statusVersion = 4;

    json doc = json::parse(build(1));
    EXPECT_EQ(doc["INStreams"], json::parse(R"([
        {"inputLogicalID": 1, "serviceID": 11, "streamPID": 272, "streamType": 2,
         "subjectToCA": false, "streamIdentifier": -1, "languages": []},
        {"inputLogicalID": 1, "serviceID": 11, "streamPID": 273, "streamType": 3,
         "subjectToCA": true, "streamIdentifier": 5, "languages": ["eng", "spa"]}])"));
    EXPECT_EQ(doc["OUTStreams"], json::parse(R"([
        {"outputLogicalID": 257, "outputServiceDBID": 301, "outputServiceGlobalDBID": 3,
         "outputServiceID": 301, "streamOutputPID": 513, "blockStatus": 0, "decryptStatus": 1,
         "inputLogicalID": 1, "serviceID": 11, "streamPID": 273, "streamType": 3,
         "subjectToCA": true, "streamIdentifier": 5, "languages": ["eng", "spa"]},
        {"outputLogicalID": 257, "outputServiceDBID": 301, "outputServiceGlobalDBID": 3,
         "outputServiceID": 301, "streamOutputPID": 65535, "blockStatus": 1, "decryptStatus": 1}])"));
    EXPECT_EQ(doc["StatusVersion"], 4);

    // Any flag other than 1, including 2 and -1, empties both lists. StatusVersion is still
    // reported.
    for (int flag : {0, 2, -1}) {
        doc = json::parse(build(flag));
        EXPECT_EQ(doc["INStreams"], json::array()) << flag;
        EXPECT_EQ(doc["OUTStreams"], json::array()) << flag;
        EXPECT_EQ(doc["StatusVersion"], 4) << flag;
    }
}

// IptvOtt and IPOut rows written with the sqlite3 CLI.
class WebDocumentRows : public WebDocument {
protected:
    // The tables are created through the sqlite3 CLI before the connection is opened. This covers
    // four IP inputs with ids 257..260, MPTS outputs with ids 257..260 and SPTS outputs with ids
    // 513..516, at indexes 1..4.
    void SetUp() override
    {
        WebDocument::SetUp();
        const std::string file = root.file(vornal::DB_CONFIG_LOCAL);
        ASSERT_EQ(sqlite(file, "CREATE TABLE IptvOtt (idIptvOtt INTEGER PRIMARY KEY, fk_idEntrada "
                               "INTEGER, Protocol INTEGER, IpAddress TEXT, IpPort INTEGER, Url TEXT, "
                               "STANDBY INTEGER, Estado INTEGER, EstadoPendienteWR INTEGER, Extra TEXT);"
                               "CREATE TABLE IPOut (idIPOut INTEGER PRIMARY KEY, fk_idSalidasLogicas "
                               "INTEGER, Protocol INTEGER, QoS INTEGER, BitRate INTEGER, "
                               "IP_address_dest TEXT, IP_port_dest INTEGER, Activo INTEGER, Estado "
                               "INTEGER, EstadoPendienteWR INTEGER);"),
                  0);
        db = vornaldb::CSqlite3::openDb(vornal::DB_CONFIG_LOCAL);
        for (uint16_t i = 1; i <= 4; i++) {
            c.inIPStatus[i].index = i;
            c.inIPStatus[i].id = static_cast<uint16_t>(256 + i);
            c.outMPTSStatus[i].index = i;
            c.outMPTSStatus[i].id = static_cast<uint16_t>(256 + i);
            c.outSPTSStatus[i].index = i;
            c.outSPTSStatus[i].id = static_cast<uint16_t>(512 + i);
        }
    }
    // Deleting a null pointer does nothing, so this also holds when openDb failed.
    void TearDown() override { delete db; }

    // Both the file and the SQL are shell-quoted; the result is the command's exit status, with 0
    // meaning success.
    int sqlite(const std::string& file, const std::string& sql)
    {
        return runCommand("sqlite3 " + shellQuote(file) + " " + shellQuote(sql));
    }
    int sqlite(const std::string& sql) { return sqlite(root.file(vornal::DB_CONFIG_LOCAL), sql); }

    vornaldb::CSqlite3* db = nullptr;
};

TEST_F(WebDocumentRows, IpInputsAndOutputsFromTheirRows)
{
    // Rows join on fk_idEntrada for inputs and on fk_idSalidasLogicas for outputs, matched against
    // each record's id.
    ASSERT_EQ(sqlite("INSERT INTO IptvOtt (fk_idEntrada, Protocol, IpAddress, IpPort, Url, Extra) "
                     "VALUES (257, 1, '239.1.1.1', 1234, NULL, 'x');"
                     "INSERT INTO IptvOtt (fk_idEntrada, Protocol, IpAddress, IpPort, Url) "
                     "VALUES (258, 2, NULL, NULL, 'http://a/b?c=\"d\"');"
                     "INSERT INTO IptvOtt (fk_idEntrada, Protocol, IpAddress, IpPort, Url) "
                     "VALUES (260, 2, '10.0.0.1', 'x9', 'first');"
                     "INSERT INTO IptvOtt (fk_idEntrada, Protocol, IpAddress, IpPort, Url) "
                     "VALUES (260, 1, '10.0.0.2', 2, 'second');"
                     "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest, IP_port_dest) "
                     "VALUES (257, NULL, 5000);"
                     "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest, IP_port_dest) "
                     "VALUES (258, '239.2.2.2', NULL);"
                     "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest, IP_port_dest) "
                     "VALUES (513, '239.3.3.1', 1234);"
                     "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest, IP_port_dest) "
                     "VALUES (513, '239.3.3.2', 1235);"),
              0);
    const json doc = json::parse(build(1, db));
    struct In {
        int type;
        const char* ip;
        int port;
        const char* url;
    };
    // Protocol 1 maps to type 0 and protocol 2 to type 1. A NULL text column reads as the string
    // "NULL", while a NULL or non-numeric port reads as 0. When two rows share an id, the first
    // row wins. An id with no row gets empty values.
    const In inputs[] = {
        {0, "239.1.1.1", 1234, "NULL"},            // protocol 1, NULL url
        {1, "NULL", 0, "http://a/b?c=\"d\""},      // protocol 2, NULL address and port
        {0, "", 0, ""},                            // no row
        {1, "10.0.0.1", 0, "first"},               // two rows: the first; port without digits
    };
    for (size_t i = 0; i < 4; i++) {
        const json& e = doc["INIP"][i];
        EXPECT_EQ(e["type"], inputs[i].type) << i;
        EXPECT_EQ(e["ip"], inputs[i].ip) << i;
        EXPECT_EQ(e["port"], inputs[i].port) << i;
        EXPECT_EQ(e["url"], inputs[i].url) << i;
    }
    struct Out {
        const char* key;
        size_t i;
        const char* ip;
        int port;
    };
    // Id 259 (OUTMPTS index 2) and id 514 (OUTSPTS index 1) have no row. Of 513's two rows, only
    // the first is used.
    const Out outputs[] = {
        {"OUTMPTS", 0, "NULL", 5000}, {"OUTMPTS", 1, "239.2.2.2", 0}, {"OUTMPTS", 2, "", 0},
        {"OUTSPTS", 0, "239.3.3.1", 1234}, {"OUTSPTS", 1, "", 0},
    };
    for (const Out& o : outputs) {
        EXPECT_EQ(doc[o.key][o.i]["ip"], o.ip) << o.key << o.i;
        EXPECT_EQ(doc[o.key][o.i]["port"], o.port) << o.key << o.i;
    }
}

TEST_F(WebDocumentRows, FailingSelectsLeaveTheRowValuesEmpty)
{
    // Dropping both tables makes every select fail. The document is still built, with every record
    // present and empty row values.
    ASSERT_EQ(sqlite("INSERT INTO IptvOtt (fk_idEntrada, IpAddress) VALUES (257, '239.1.1.1');"
                     "INSERT INTO IPOut (fk_idSalidasLogicas, IP_address_dest) VALUES (257, '239.2.2.2');"
                     "DROP TABLE IptvOtt; DROP TABLE IPOut;"),
              0);
    const json doc = json::parse(build(1, db));
    EXPECT_EQ(doc["INIP"][0]["ip"], "");
    EXPECT_EQ(doc["INIP"][0]["url"], "");
    EXPECT_EQ(doc["OUTMPTS"][0]["ip"], "");
    EXPECT_EQ(doc["OUTSPTS"][0]["port"], 0);
    // All four INIP records remain, so a failing select drops no record.
    EXPECT_EQ(doc["INIP"].size(), 4u);
}

}  // namespace
