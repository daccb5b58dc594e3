// Firmware updater types, its stored state and its service.

#include "roundtrip_common.h"
#include "idl_rfmgmt_support.h"

#include "UpdaterSrv.h"
#include "general_types.h"
#include "module_types.h"
#include "updater_v2_types.h"

#include <string>
#include <vector>

namespace up = vornal::thrift::updater::v2;
namespace module = vornal::thrift::module;
namespace general = vornal::thrift::general;
using namespace vornal::test::idl;
using vornal::test::shellQuote;

namespace {

// Tests the generated updater v2 types, their JSON state document and the UpdaterSrv service
// against a Python peer. sampleStatus builds one fully populated FirmwareStatus, and kStatusExpr
// is the same value written as a Python expression, with enums as plain integers. The type tests
// and the service test both rely on the two matching field by field. The service tests start a
// LoopbackServer with Handler on the fixed updater port and drive it with runPeer commands. The
// last test points the generated client at an EmptyReplyPeer to check that a reply without a
// result raises an error.
up::FirmwareStatus sampleStatus() {
    up::Firmware running, next;
    running.__set_version("3.2.0");
    next.__set_version("3.4.1");
    up::AvailableFirmware pkg;
    pkg.__set_source(up::FIRMWARE_SOURCE_USB);
    pkg.__set_firmware(next);
    pkg.__set_filename("/mnt/usb/upgrade_3.4.1.bin");
    pkg.__set_priority(up::FIRMWARE_VALID_AUTOSELECTED);

    up::UpgradeStep done, failed;
    done.__set_id(up::UPGRADE_STEP_UPGRADE_PACKAGE_PREPARE);
    done.__set_state(up::UPGRADE_STEP_STATE_DONE);
    done.__set_estimatedSeconds(20);
    done.__set_startedAtsecond(0);
    done.__set_finishedAtSecond(17);
    failed.__set_id(up::UPGRADE_STEP_UPGRADE_MODULES_INSTALL);
    failed.__set_state(up::UPGRADE_STEP_STATE_ERROR);
    // errorIds maps a slot to an error; the Python text gives {3: 5, 255: 1}, so SLOT_ALL appears
    // as key 255.
    failed.__set_errorIds({{module::SLOT_03, up::UPGRADE_STEP_ERROR_UPGRADE_FAILED_TMO},
                           {module::SLOT_ALL, up::UPGRADE_STEP_ERROR_UNKNOWN_ERROR}});
    failed.__set_estimatedSeconds(300);
    failed.__set_startedAtsecond(40);
    failed.__set_finishedAtSecond(341);

    up::UpgradeStatus progress;
    progress.__set_upgradingToFirmware(pkg);
    progress.__set_steps({done, failed});
    progress.__set_secondsElapsedFromUpgradeStart(345);

    up::DownloadOtaStatus dl;
    dl.__set_status(up::DS_DOWNLOADING);
    dl.__set_totalBytes(1000000);
    dl.__set_downloadBytes(250000);
    dl.__set_downloadpercent(25);
    up::AvailableFirmwareOta ota;
    ota.__set_version("3.5.0");
    ota.__set_url("https://updates.example.net/upgrade_3.5.0.bin");
    ota.__set_md5("0123456789abcdef0123456789abcdef");
    ota.__set_downloadOtaStatus(dl);

    up::FirmwareStatus fs;
    fs.__set_availableFirmwares({pkg});
    // currentFirmwares is keyed by slot, and the Python text shows the keys as 0 and 3.
    fs.__set_currentFirmwares({{module::SLOT_00, running}, {module::SLOT_03, running}});
    fs.__set_upgrading(true);
    fs.__set_upgradeStatus(progress);
    fs.__set_otaUpdate(ota);
    return fs;
}

// Must stay in step with sampleStatus: any change to one must be made to the other, or the round
// trip, the unknown-field read, the state test and the service call all fail together.
const char* kStatusExpr =
    "updater_v2.FirmwareStatus("
    "availableFirmwares=[updater_v2.AvailableFirmware(source=1, "
    "firmware=updater_v2.Firmware(version='3.4.1'), filename='/mnt/usb/upgrade_3.4.1.bin', "
    "priority=3)], "
    "currentFirmwares={0: updater_v2.Firmware(version='3.2.0'), "
    "3: updater_v2.Firmware(version='3.2.0')}, "
    "upgrading=True, "
    "upgradeStatus=updater_v2.UpgradeStatus("
    "upgradingToFirmware=updater_v2.AvailableFirmware(source=1, "
    "firmware=updater_v2.Firmware(version='3.4.1'), filename='/mnt/usb/upgrade_3.4.1.bin', "
    "priority=3), "
    "steps=[updater_v2.UpgradeStep(id=1, state=2, errorIds={}, estimatedSeconds=20, "
    "startedAtsecond=0, finishedAtSecond=17), "
    "updater_v2.UpgradeStep(id=6, state=3, errorIds={3: 5, 255: 1}, estimatedSeconds=300, "
    "startedAtsecond=40, finishedAtSecond=341)], "
    "secondsElapsedFromUpgradeStart=345), "
    "otaUpdate=updater_v2.AvailableFirmwareOta(version='3.5.0', "
    "url='https://updates.example.net/upgrade_3.5.0.bin', "
    "md5='0123456789abcdef0123456789abcdef', "
    "downloadOtaStatus=updater_v2.DownloadOtaStatus(status=2, totalBytes=1000000, "
    "downloadBytes=250000, downloadpercent=25)))";

}  // namespace

TEST(UpdaterTypes, PythonRoundTripAndUnknownFields) {
    TempDir dir;
    const auto fs = sampleStatus();
    up::FirmwareStatus back;
    ASSERT_TRUE(pythonRoundTrip(dir, fs, "updater_v2.FirmwareStatus", kStatusExpr, back));
    EXPECT_EQ(back, fs);

    // Both the C++ and the Python reader must skip the added fields that the schema does not
    // declare and produce the same value.
    const std::string extra = withUnknownFields(serialize(fs), 6);
    EXPECT_EQ(deserialize<up::FirmwareStatus>(extra), fs);
    EXPECT_TRUE(pythonReads(dir, extra, "updater_v2.FirmwareStatus", kStatusExpr));

    up::FirmwareStatus empty;
    // In a default FirmwareStatus every field is written, so the Python text spells out each
    // nested default, down to empty strings and zero counts.
    ASSERT_TRUE(pythonRoundTrip(dir, up::FirmwareStatus(), "updater_v2.FirmwareStatus",
                                "updater_v2.FirmwareStatus(availableFirmwares=[], "
                                "currentFirmwares={}, upgrading=False, "
                                "upgradeStatus=updater_v2.UpgradeStatus(upgradingToFirmware="
                                "updater_v2.AvailableFirmware(source=0, firmware=updater_v2."
                                "Firmware(version=''), filename='', priority=0), steps=[], "
                                "secondsElapsedFromUpgradeStart=0), otaUpdate=updater_v2."
                                "AvailableFirmwareOta(version='', url='', md5='', "
                                "downloadOtaStatus=updater_v2.DownloadOtaStatus(status=0, "
                                "totalBytes=0, downloadBytes=0, downloadpercent=0)))",
                                empty));
    EXPECT_EQ(empty, up::FirmwareStatus());
}

TEST(UpdaterTypes, MissingMistypedAndUndeclaredValues) {
    // upgrading sent with another wire type is skipped and keeps its initial value.
    up::FirmwareStatus read;
    // Field 3 is upgrading, the third field in kStatusExpr. Only that field is skipped, and the
    // fields after it are still read.
    deserializeInto(withFieldRetyped(serialize(sampleStatus()), 3), read);
    EXPECT_FALSE(read.upgrading);
    EXPECT_FALSE(read.__isset.upgrading);
    EXPECT_TRUE(read.__isset.availableFirmwares && read.__isset.otaUpdate);

    // Fields that are not on the wire keep their initial values, flags off.
    TempDir dir;
    up::UpgradeStep step;
    // The Python side writes an UpgradeStep with just two fields, which checks that missing fields
    // are tolerated.
    deserializeInto(pythonWrite(dir, "updater_v2.UpgradeStep",
                                "updater_v2.UpgradeStep(id=14, finishedAtSecond=9)"),
                    step);
    // The enum has no name for 14, but the C++ reader stores the integer unchanged rather than
    // rejecting it.
    EXPECT_EQ(static_cast<int>(step.id), 14);  // no such step, kept as read
    EXPECT_EQ(up::_UpgradeStepId_VALUES_TO_NAMES.count(14), 0u);
    EXPECT_EQ(step.finishedAtSecond, 9);
    EXPECT_EQ(step.estimatedSeconds, 0);
    EXPECT_TRUE(step.__isset.id && step.__isset.finishedAtSecond);
    EXPECT_FALSE(step.__isset.state || step.__isset.errorIds || step.__isset.estimatedSeconds ||
                 step.__isset.startedAtsecond);
}

// The state file is Thrift JSON with field ids as keys; both sides read
// what the other writes, every field included.
TEST(UpdaterState, JsonRoundTripWithPython) {
    TempDir dir;
    up::UpdaterApiInternalState st;
    st.__set_firmwareStatus(sampleStatus());
    st.__set_upgradeStartedAtTime(1700000000);

    const std::string json = serialize(st, Proto::Json);
    // rfind with position 0 is a starts-with test: the document must open with field 1 as a struct
    // ("rec").
    EXPECT_EQ(json.rfind("{\"1\":{\"rec\":", 0), 0u) << json;
    EXPECT_NE(json.find("\"2\":{\"i32\":1700000000}"), std::string::npos) << json;
    // JSON map keys are strings, so the SLOT_ALL entry of errorIds appears as "255":1.
    EXPECT_NE(json.find("\"255\":1"), std::string::npos) << json;

    const std::string expr = std::string("updater_v2.UpdaterApiInternalState(firmwareStatus=") +
                             kStatusExpr + ", upgradeStartedAtTime=1700000000)";
    up::UpdaterApiInternalState back;
    ASSERT_TRUE(pythonRoundTrip(dir, st, "updater_v2.UpdaterApiInternalState", expr, back,
                                Proto::Json));
    EXPECT_EQ(back, st);
    EXPECT_EQ(back.firmwareStatus.upgradeStatus.steps.at(1).errorIds.at(module::SLOT_ALL),
              up::UPGRADE_STEP_ERROR_UNKNOWN_ERROR);
    EXPECT_EQ(back.firmwareStatus.otaUpdate.downloadOtaStatus.downloadpercent, 25);
}

namespace {

// Serves the service from fixed data: getFirmwareStatus returns sampleStatus, and beginUpgradeTo
// accepts only "3.4.1". "busy" is checked first, so it raises AlreadyUpgrading rather than
// NotAvailableVersion. addFirmwareFile rejects an empty path, and downloadOTA throws InternalError
// on every call.
class Handler : public up::UpdaterSrvIf {
public:
    void getFirmwareStatus(up::FirmwareStatus& out) override { out = sampleStatus(); }
    void beginUpgradeTo(const std::string& version) override {
        if (version == "busy") throw up::AlreadyUpgrading();
        if (version != "3.4.1") throw up::NotAvailableVersion();
    }
    void addFirmwareFile(const std::string& path) override {
        if (path.empty()) throw up::InvalidFirmwareFile();
    }
    void downloadOTA() override { throw up::InternalError(); }
};

}  // namespace

TEST(UpdaterService, ServesPythonClient) {
    // The Python peer reaches the server through the HM_UPDATER_SRV_PORT constant, so the port
    // must match.
    LoopbackServer server(std::make_shared<up::UpdaterSrvProcessor>(std::make_shared<Handler>()),
                          general::HM_UPDATER_SRV_PORT);
    const std::string port = " --port " + std::to_string(general::HM_UPDATER_SRV_PORT);
    // args and expect contain spaces, quotes and brackets, so they are shell-quoted before being
    // added to the peer command.
    auto call = [&port](const std::string& method, const std::string& args = "",
                        const std::string& expect = "") {
        std::string cmd = "call --service updater_v2.UpdaterSrv" + port + " --method " + method;
        if (!args.empty()) cmd += " --args " + shellQuote(args);
        if (!expect.empty()) cmd += " --expect " + shellQuote(expect);
        return runPeer(cmd);
    };

    // With --expect, the peer compares the reply with kStatusExpr, and only a zero exit status
    // counts as a match.
    PyRun status = call("getFirmwareStatus", "", kStatusExpr);
    EXPECT_EQ(status.status, 0) << status.output;

    struct Case {
        const char* method;
        const char* args;
        const char* answer;
    };
    // Arguments are Python list literals, one element per parameter. Each case is judged only by
    // the result or exception line the peer prints.
    const std::vector<Case> cases = {
        {"beginUpgradeTo", "['3.4.1']", "result: None"},
        {"beginUpgradeTo", "['9.9.9']", "exception: NotAvailableVersion"},
        {"beginUpgradeTo", "['busy']", "exception: AlreadyUpgrading"},
        {"addFirmwareFile", "['']", "exception: InvalidFirmwareFile"},
        {"addFirmwareFile", "['/tmp/upgrade_3.4.1.bin']", "result: None"},
        {"downloadOTA", "", "exception: InternalError"},
    };
    for (const auto& c : cases) {
        PyRun r = call(c.method, c.args);
        EXPECT_NE(r.output.find(c.answer), std::string::npos)
            << c.method << " " << c.args << "\n" << r.output;
    }

    // rawcall sends a method name the service does not declare; the reply must contain the line
    // that invalidMethodLine builds for that name.
    PyRun unknown = runPeer("rawcall" + port + " --method getFirmwareStatuses");
    EXPECT_NE(unknown.output.find(invalidMethodLine("getFirmwareStatuses")), std::string::npos)
        << unknown.output;
}

TEST(UpdaterService, ReplyWithoutResultIsAnError) {
    TempDir dir;
    // EmptyReplyPeer answers on this port with a reply that carries neither a result nor a
    // declared exception.
    const int port = 20200;
    EmptyReplyPeer peer(dir, port);
    ASSERT_TRUE(peer.listening());
    LoopbackConnection conn(port);
    up::FirmwareStatus status;
    try {
        // The generated client reports such a reply as a TApplicationException of type
        // MISSING_RESULT with the text "<method> failed: unknown result".
        up::UpdaterSrvClient(conn.protocol).getFirmwareStatus(status);
        FAIL() << "no exception";
    } catch (const apache::thrift::TApplicationException& e) {
        EXPECT_EQ(e.getType(), apache::thrift::TApplicationException::MISSING_RESULT);
        EXPECT_STREQ(e.what(), "getFirmwareStatus failed: unknown result");
    }
}
