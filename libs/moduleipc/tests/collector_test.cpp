// The status and alarm collector against blocks made in this process, a
// stand-in database manager and notifications over the loopback service.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <tuple>

#include <platform/uptime.h>

#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <thrift/transport/TTransportException.h>

#include "collector_support.h"

using namespace collectortest;
using vornalAlarm::UNDEFINED_ALARM_ID;
namespace rx = vornal::thrift::remuxer;

namespace {

// True when something accepts connections on 127.0.0.1:8001.
bool notifyServiceAnswers() {
    // Any thrift exception, such as a refused connection, counts as no service listening.
    try {
        dbmanagerNotifyClient().notifyDbmanagerStarted();
        return true;
    } catch (const apache::thrift::TException&) {
        return false;
    }
}

rx::inputStreamStatus stream(int type, int16_t identifier, std::set<std::string> languages, bool ca) {
    rx::inputStreamStatus s;
    s.Streamtype = static_cast<vornal::thrift::general::streamTypes>(type);
    s.streamIdentifier = identifier;
    s.languages = std::move(languages);
    s.subjectToCA = ca;
    return s;
}

// Streams default to none, giving a service with no per-stream rows of its own.
rx::outputServiceStatus outService(int sid, int globalId, int inputId, int inputSid, bool descrambling,
                                   bool selection, std::map<int16_t, rx::outputStreamStatus> streams = {}) {
    rx::outputServiceStatus s;
    s.sid = sid;
    s.globalId = globalId;
    s.inputID = inputId;
    s.inputSID = inputSid;
    s.descramblingError = descrambling;
    s.selectionError = selection;
    s.outputStreams = std::move(streams);
    return s;
}

rx::outputStreamStatus outStream(int16_t pid, int8_t block, int8_t decrypt) {
    rx::outputStreamStatus s;
    s.outputPID = pid;
    s.blockStatus = block;
    s.decryptStatus = decrypt;
    return s;
}

// Input 1, service 10 with PIDs 100 and 101 (and service 11 with PID 300
// that no output carries); RF output 1 service 5 and MPTS output 257
// service 6 both carry service 10; RF output 1 lists only PID 100; SPTS
// output 513 has two services, keys 9 and 8.
rx::remuxerStatus sampleStatus() {
    // The input streams are inserted with PID 101 before 100. The maps order them, so the
    // collector sees 100 first. The RF service id 0x12345 does not fit 16 bits, and the
    // notification test expects it back as 0x2345.
    rx::remuxerStatus st;
    st.servicesReady = true;
    rx::inputServiceStatus s10;
    s10.inputStreams[101] = stream(0x04, 2, {"spa", "eng"}, false);
    s10.inputStreams[100] = stream(0x1B, -1, {}, true);
    rx::inputServiceStatus s11;
    s11.inputStreams[300] = stream(0x0F, 5, {"fra"}, false);
    st.Inputs[1].inputServices[10] = s10;
    st.Inputs[1].inputServices[11] = s11;
    st.Outputs[1].outputServices[5] = outService(0x12345, 77, 1, 10, true, false, {{100, outStream(200, 0, 1)}});
    st.Outputs[257].outputServices[6] =
        outService(600, 78, 1, 10, false, true, {{100, outStream(210, 2, 0)}, {101, outStream(211, 0, 0)}});
    // These services name input 2, which the status does not list, so they add no output stream
    // rows.
    st.Outputs[513].outputServices[9] = outService(900, 90, 2, 1, false, false);
    st.Outputs[513].outputServices[8] = outService(800, 80, 2, 2, true, true);
    return st;
}

}  // namespace

TEST(CollectorSetUp, AttachesEveryConfiguredBlockAndServesNotifications) {
    Module m;
    LogRecorder log;
    Owned o;
    ASSERT_TRUE(o.collector->initStatusAlarm());
    auto& c = *o.collector;

    // Pairs of record key and logical id. Keys are the block indexes from 1, and ids are those the
    // Module gave each block.
    std::vector<std::pair<unsigned, unsigned>> rf, ip, cam, rfOut, mpts, spts;
    for (const auto& r : c.inRFStatus) rf.emplace_back(r.first, r.second.id);
    for (const auto& r : c.inIPStatus) ip.emplace_back(r.first, r.second.id);
    for (const auto& r : c.camStatus) cam.emplace_back(r.first, r.second.id);
    for (const auto& r : c.outRFStatus) rfOut.emplace_back(r.first, r.second.id);
    for (const auto& r : c.outMPTSStatus) mpts.emplace_back(r.first, r.second.id);
    for (const auto& r : c.outSPTSStatus) spts.emplace_back(r.first, r.second.id);
    using V = std::vector<std::pair<unsigned, unsigned>>;
    EXPECT_EQ(rf, (V{{1, 1}, {2, 2}}));
    EXPECT_EQ(ip, (V{{1, 257}}));
    EXPECT_EQ(cam, (V{{1, 1024}}));
    EXPECT_EQ(rfOut, (V{{1, 1}}));
    EXPECT_EQ(mpts, (V{{1, 257}}));
    EXPECT_EQ(spts, (V{{1, 513}}));
    // With no CAM information written yet, the status keeps the value the tests treat as not
    // available.
    EXPECT_EQ(c.camStatus[1].status, 99);
    EXPECT_EQ(c.rfInputs.count(2), 1u);
    EXPECT_EQ(c.cams.count(1024), 1u);
    EXPECT_EQ(c.sptsOutputs.count(513), 1u);

    // No database manager: one line, and set-up still succeeds.
    EXPECT_EQ(log.count(LOG_INFO, "Exception on getRemuxerStatus()"), 1);
    EXPECT_EQ(c.statusVersion, 0u);
    EXPECT_TRUE(c.inStreams.empty());
    EXPECT_TRUE(notifyServiceAnswers());

    // Set up once only.
    EXPECT_FALSE(c.initStatusAlarm());
}

TEST(CollectorSetUp, TakesTheDatabaseManagersStatusAtOnce) {
    Module m;
    DbmanagerService dbmanager(sampleStatus());
    LogRecorder log;
    Owned o;
    ASSERT_TRUE(o.collector->initStatusAlarm());
    // Set-up fetches the status exactly once and applies it at once, giving version 1 and the
    // three input streams of sampleStatus.
    EXPECT_EQ(dbmanager.calls(), 1);
    EXPECT_EQ(log.count(LOG_INFO, "Exception on getRemuxerStatus()"), 0);
    std::lock_guard<std::mutex> lock(o.collector->statusMutex);
    EXPECT_EQ(o.collector->statusVersion, 1u);
    EXPECT_EQ(o.collector->inStreams.size(), 3u);
}

TEST(CollectorSetUp, AModuleWithoutInputsOrOutputs) {
    ModuleShape none;
    none.rf = none.ip = none.cam = none.rfOut = none.mpts = none.spts = 0;
    Module m(none);
    Owned o;
    ASSERT_TRUE(o.collector->initStatusAlarm());
    EXPECT_TRUE(o.collector->inRFStatus.empty());
    EXPECT_TRUE(o.collector->outSPTSStatus.empty());
    // A pass over empty maps still reads the module block and reports success.
    EXPECT_EQ(o.collector->fillslotStatusAlarmStruct(), 1);
    EXPECT_TRUE(notifyServiceAnswers());
}

// Each case leaves out one configured block and checks that set-up fails, logs one error naming
// that block and starts no notification service.
TEST(CollectorSetUp, AMissingOrDuplicatedBlockFailsAndSaysWhich) {
    struct Case {
        const char* kind;
        unsigned index;
        const char* logged;
    };
    const Case cases[] = {
        {"rfin", 2, "RF input 2"},       {"ipin", 1, "IP input 1"},       {"cam", 1, "CAM chain 1"},
        {"rfmod", 1, "RF output 1"},     {"mptsout", 1, "MPTS output 1"}, {"sptsout", 1, "SPTS output 1"},
        {"duplicate", 2, "RF input 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kind);
        const bool duplicate = std::string(k.kind) == "duplicate";
        // The duplicate case also skips RF input 2, so its only block is the extra one, whose
        // logical id collides with input 1.
        Module m(ModuleShape(), duplicate ? "rfin" : k.kind, k.index);
        if (duplicate) {
            // Input 2's block carries input 1's logical id.
            m.extra.push_back(std::make_unique<RfInputWithId>(2, 1));
            ASSERT_EQ(static_cast<RfInputWithId&>(*m.extra.back()).link_to_shared_memory(), 0);
        }
        LogRecorder log;
        Owned o;
        EXPECT_FALSE(o.collector->initStatusAlarm());
        EXPECT_EQ(log.count(LOG_ERR, k.logged), 1);
        EXPECT_FALSE(notifyServiceAnswers());
    }
}

// Every definition is tagged rfmod, so all land in the RF output's bitmap: 64 fit, while 65 make
// set-up throw.
TEST(CollectorSetUp, AlarmDefinitionsMustFitTheBitmaps) {
    for (unsigned count : {64u, 65u}) {
        SCOPED_TRACE(count);
        std::string defs = R"({"alarms": [)";
        for (unsigned i = 0; i < count; ++i)
            defs += (i ? "," : "") + std::string(R"({"id": )") + std::to_string(1000 + i) +
                    R"(, "name": "A", "description": "", "tags": ["rfmod"]})";
        defs += "]}";
        Module m(ModuleShape(), "", 0, defs.c_str());
        Owned o;
        if (count == 64) {
            EXPECT_TRUE(o.collector->initStatusAlarm());
            continue;
        }
        try {
            o.collector->initStatusAlarm();
            ADD_FAILURE() << "no exception";
        } catch (const almsize_exception& e) {
            EXPECT_STREQ(e.what(), "alarms don't fit in allocated storage size\n");
        }
    }
}

// Set-up throws before any service starts, so port 8001 stays closed.
TEST(CollectorSetUp, MustBeOwnedByASharedPointer) {
    Module m;
    vornalAlarm::zvkAlarm definitions;
    vornalAlarm::zvkStatusAlarm unowned(definitions);
    EXPECT_THROW(unowned.initStatusAlarm(), boost::bad_weak_ptr);
    EXPECT_FALSE(notifyServiceAnswers());
}

TEST(CollectorSetUp, ReleasingTheCollectorStopsItsService) {
    Module m;
    {
        Owned o;
        ASSERT_TRUE(o.collector->initStatusAlarm());
        EXPECT_TRUE(notifyServiceAnswers());
    }
    // Leaving the scope releases the last owner, and the port no longer answers.
    EXPECT_FALSE(notifyServiceAnswers());
}

TEST(CollectorSetUp, APortAlreadyTakenFailsSetUp) {
    Module m;
    // Someone else serves 8001.
    auto handler = std::make_shared<FakeDbmanager>(rx::remuxerStatus{});
    // Any server bound to the notification port makes the collector's own listen fail.
    vornal::thrift::utils::SimpleServer squatter(
        std::make_shared<vornal::thrift::controller::dbmanagerControlInterfaceProcessor>(handler), kDbmanagerNotifyPort);
    squatter.start();
    ASSERT_TRUE(squatter.waitForStart(3000));
    LogRecorder log;
    Owned o;
    EXPECT_FALSE(o.collector->initStatusAlarm());
    EXPECT_EQ(log.count(LOG_ERR, "cannot listen on port 8001"), 1);
}

TEST(CollectorCollection, FieldsComeFromTheirBlocks) {
    Module m;
    Owned o;
    ASSERT_TRUE(o.collector->initStatusAlarm());
    auto& c = *o.collector;

    shm_rf_input& rf1 = *m.rf[0];
    rf1.store_field<uint32_t>(L::Nim::STATUS, 0x18 | 0x1000 | 0x2);
    rf1.store_field<uint8_t>(L::Nim::SIGNAL_STRENGTH, 71);
    rf1.store_field<uint8_t>(L::Nim::SIGNAL_QUALITY, 64);
    rf1.store_field<uint8_t>(L::Nim::QUALITY_CLASS, 3);
    rf1.store_field<int32_t>(L::Nim::CN, 1234);
    rf1.store_field<int32_t>(L::Nim::POWER_DBM, -60);
    rf1.store_field<uint32_t>(L::Nim::CBER, 17);
    rf1.store_field<int32_t>(L::Nim::FREQ_OFFSET, -125);
    // Counters 10 to 13 land in inactive, nominal, impaired and no-link order.
    for (unsigned k = 0; k < 4; ++k) rf1.store_field<uint32_t>(L::Nim::SECONDS + 4 * k, 10 + k);
    // Only the front end locked: not "locked".
    m.rf[1]->store_field<uint32_t>(L::Nim::STATUS, 0x08 | 0x4);
    m.ip[0]->store_field<uint32_t>(L::Nim::STATUS, 0x18 | 0x1);
    m.ip[0]->store_field<uint32_t>(L::Nim::SECONDS + 12, 99);

    shm_cam_remuxer& cam = *m.cam[0];
    cam.store_field<uint8_t>(L::Cam::TS_LOCKED, 1);
    cam.store_field<uint8_t>(L::Cam::HW_TYPE, 2);
    // Just under 3 million, to show that the division truncates to 2.
    cam.store_field<uint32_t>(L::Cam::TS_BITRATE, 2999999);
    cam.store_field<uint32_t>(L::Cam::SERVICES, 0x104);  // low 8 bits count
    cam.store_field<uint32_t>(L::Cam::STREAMS, 9);
    cam.store_field<uint32_t>(L::Cam::MAX_DESCRAMBLED, 24);
    for (unsigned k = 0; k < 4; ++k) cam.store_field<uint8_t>(L::Cam::FREE + k, static_cast<uint8_t>(40 + k));
    cam.store_field<uint32_t>(L::Cam::SECONDS + 8, 7);

    shm_rfemit_remuxer& rfOut = *m.rfOut[0];
    rfOut.store_field<uint8_t>(L::Output::SLOT_IN_FORCE, 2);
    rfOut.store_field<uint32_t>(L::Output::BITRATE, 38000000);
    rfOut.store_field<uint8_t>(L::Output::FREE + 2, 11);
    rfOut.store_field<uint32_t>(L::Output::SECONDS + 4, 3600);
    m.mpts[0]->store_field<uint32_t>(L::Output::TS_STATE, OUTPUT_TS_RUNNING);
    m.mpts[0]->store_field<uint8_t>(L::Output::FREE, 150);
    // A state other than OUTPUT_TS_RUNNING reads as not running.
    m.spts[0]->store_field<uint32_t>(L::Output::TS_STATE, 2);
    m.spts[0]->store_field<uint32_t>(L::Output::BITRATE, 4000000);

    shm_module_dbmanager& mod = *m.module;
    mod.store_field<int32_t>(L::Module::PCB_TEMPERATURE, 45500);
    mod.store_field<int32_t>(L::Module::CPU_TEMPERATURE, -1500);
    mod.store_field<int32_t>(L::Module::FPGA_TEMPERATURE, 61250);
    // Consecutive bytes 20 to 23 map in order to CPU, RAM, system and storage usage.
    for (unsigned k = 0; k < 4; ++k) mod.store_field<uint8_t>(L::Module::CPU_USAGE + k, static_cast<uint8_t>(20 + k));
    // A zero address with a nonzero mask and gateway shows that the latter are ignored.
    mod.store_field<uint32_t>(L::Module::FPGA_IP, 0);
    mod.store_field<uint32_t>(L::Module::FPGA_NETMASK, 0xFFFFFF00);
    mod.store_field<uint32_t>(L::Module::FPGA_GATEWAY, 0xC0A80001);

    // Before the first pass: the constructor's figures.
    EXPECT_EQ(c.ramUsage, 100);
    ASSERT_EQ(c.fillslotStatusAlarmStruct(), 1);

    const auto& r1 = c.inRFStatus[1];
    EXPECT_TRUE(r1.locked);
    EXPECT_TRUE(r1.timeOk);
    EXPECT_EQ(r1.nimMode, 2);
    EXPECT_EQ(r1.signalStrength, 71);
    EXPECT_EQ(r1.signalQuality, 64);
    EXPECT_EQ(r1.qualityBar, 3);
    EXPECT_EQ(r1.cn, 1234);
    // -60 dBm plus 108 gives 48.
    EXPECT_EQ(r1.power, 48);
    EXPECT_EQ(r1.cber, 17u);
    EXPECT_EQ(r1.afcOffset, -125);
    EXPECT_EQ(r1.inactiveSeconds, 10u);
    EXPECT_EQ(r1.nominalSeconds, 11u);
    EXPECT_EQ(r1.impairedSeconds, 12u);
    EXPECT_EQ(r1.noLinkSeconds, 13u);
    EXPECT_FALSE(c.inRFStatus[2].locked);
    EXPECT_EQ(c.inRFStatus[2].nimMode, 3);
    EXPECT_TRUE(c.inIPStatus[1].locked);
    EXPECT_FALSE(c.inIPStatus[1].timeOk);
    EXPECT_EQ(c.inIPStatus[1].nimMode, 1);
    EXPECT_EQ(c.inIPStatus[1].noLinkSeconds, 99u);

    const auto& k = c.camStatus[1];
    EXPECT_TRUE(k.sync);
    EXPECT_EQ(k.hwType, 2);
    EXPECT_EQ(k.bitrate, 2u);
    EXPECT_EQ(k.services, 4);
    EXPECT_EQ(k.streams, 9);
    EXPECT_EQ(k.maxStreamsDescifrables, 24);
    EXPECT_EQ(k.currentFree, 40);
    EXPECT_EQ(k.maxFree, 43);
    EXPECT_EQ(k.noCamSeconds, 7u);
    // No CAM information yet: "not available".
    EXPECT_EQ(k.status, 99);
    EXPECT_EQ(k.manufacturer, "");

    EXPECT_EQ(c.outRFStatus[1].slotInForce, 2);
    EXPECT_EQ(c.outRFStatus[1].bitrate, 38000000u);
    EXPECT_EQ(c.outRFStatus[1].minFree, 11);
    EXPECT_EQ(c.outRFStatus[1].nominalSeconds, 3600u);
    EXPECT_TRUE(c.outMPTSStatus[1].running);
    EXPECT_EQ(c.outMPTSStatus[1].currentFree, 150);
    EXPECT_FALSE(c.outSPTSStatus[1].running);
    EXPECT_EQ(c.outSPTSStatus[1].bitrate, 4000000u);

    EXPECT_EQ(c.pcbTemperature, 45500);
    EXPECT_EQ(c.cpuTemperature, -1500);
    EXPECT_EQ(c.fpgaTemperature, 61250);
    EXPECT_EQ(c.cpuUsage, 20);
    EXPECT_EQ(c.ramUsage, 21);
    EXPECT_EQ(c.systemUsage, 22);
    EXPECT_EQ(c.storageUsage, 23);
    // No FPGA address: no mask or gateway either.
    EXPECT_EQ(c.fpgaIpAddress, 0u);
    EXPECT_EQ(c.fpgaNetmask, 0u);
    EXPECT_EQ(c.fpgaGateway, 0u);
    // Once the address is nonzero, the next pass reads mask and gateway from the block.
    mod.store_field<uint32_t>(L::Module::FPGA_IP, 0xC0A80032);
    c.fillslotStatusAlarmStruct();
    EXPECT_EQ(c.fpgaIpAddress, 0xC0A80032u);
    EXPECT_EQ(c.fpgaNetmask, 0xFFFFFF00u);
    EXPECT_EQ(c.fpgaGateway, 0xC0A80001u);

    // The CAM information once written; it stays when unreadable later.
    CamInfo info{};
    info.status = 3;
    std::snprintf(info.manufacturer, sizeof info.manufacturer, "Maker");
    std::snprintf(info.model, sizeof info.model, "Model X");
    // Fills the field to its end, so camText must stop at the field size.
    std::memset(info.shortModel, 'S', sizeof info.shortModel);  // no terminating zero
    info.maxServices = 0x108;
    info.maxStreams = 24;
    ASSERT_EQ(cam.Set_cam_info(&info), 1);
    c.fillslotStatusAlarmStruct();
    EXPECT_EQ(c.camStatus[1].status, 3);
    EXPECT_EQ(c.camStatus[1].manufacturer, "Maker");
    EXPECT_EQ(c.camStatus[1].model, "Model X");
    EXPECT_EQ(c.camStatus[1].shortModel, std::string(sizeof info.shortModel, 'S'));
    // 0x108 keeps only its low 8 bits, giving 8.
    EXPECT_EQ(c.camStatus[1].maxPrograms, 8);
    EXPECT_EQ(c.camStatus[1].maxStreams, 24);
}

TEST(CollectorCollection, AlarmsAreActiveUnmaskedBitsNamedByTheirDefinitions) {
    Module m;
    Owned o;
    ASSERT_TRUE(o.collector->initStatusAlarm());
    auto& c = *o.collector;
    using S = vornalAlarm::alarmSet;
    auto rfin = [&](unsigned bit, bool mask, bool on) {
        Module::setBit(*m.rf[0], L::Nim::ALARM_ACTIVE, L::Nim::ALARM_MASK, bit, mask, on);
    };

    // Bits 0 and 5 with three "rfin" definitions; bit 70 is in word 2.
    rfin(0, false, true);
    rfin(5, false, true);
    rfin(70, false, true);
    c.fillslotStatusAlarmStruct();
    // Bit 0 is the first rfin definition, 100. Bits 5 and 70 are both beyond the three
    // definitions, so they collapse into one UNDEFINED_ALARM_ID.
    EXPECT_EQ(c.inRFStatus[1].alarms, (S{100, UNDEFINED_ALARM_ID}));
    EXPECT_TRUE(c.inRFStatus[2].alarms.empty());

    // A masked alarm is absent; unmasked it is back at the next pass.
    rfin(0, true, true);
    c.fillslotStatusAlarmStruct();
    EXPECT_EQ(c.inRFStatus[1].alarms, (S{UNDEFINED_ALARM_ID}));
    rfin(0, true, false);
    rfin(2, false, true);
    rfin(5, false, false);
    rfin(70, false, false);
    c.fillslotStatusAlarmStruct();
    // Bit 2 is the third rfin definition, 102. Bits 5 and 70 are now clear, and bit 0 counts again
    // once unmasked.
    EXPECT_EQ(c.inRFStatus[1].alarms, (S{100, 102}));

    // Each block kind decodes its own bitmaps with its own tag's list.
    Module::setBit(*m.ip[0], L::Nim::ALARM_ACTIVE, L::Nim::ALARM_MASK, 0, false, true);
    Module::setBit(*m.cam[0], L::Cam::ALARM_ACTIVE, L::Cam::ALARM_MASK, 0, false, true);
    Module::setBit(*m.mpts[0], L::Output::ALARM_ACTIVE, L::Output::ALARM_MASK, 0, false, true);
    Module::setBit(*m.spts[0], L::Output::ALARM_ACTIVE, L::Output::ALARM_MASK, 33, false, true);
    Module::setBit(*m.module, L::Module::ALARM_ACTIVE, L::Module::ALARM_MASK, 2, false, true);
    c.fillslotStatusAlarmStruct();
    // The IP list holds only the ipin-tagged definition, so its bit 0 is 102. Module bit 2 is the
    // third module definition, 14. SPTS bit 33 lies past its single definition.
    EXPECT_EQ(c.inIPStatus[1].alarms, (S{102}));
    EXPECT_EQ(c.camStatus[1].alarms, (S{300}));
    EXPECT_EQ(c.outMPTSStatus[1].alarms, (S{500}));
    EXPECT_EQ(c.outSPTSStatus[1].alarms, (S{UNDEFINED_ALARM_ID}));
    EXPECT_EQ(c.moduleAlarms, (S{14}));
    EXPECT_TRUE(c.getAlarmValue(14));
    // Input alarms are not module alarms.
    EXPECT_FALSE(c.getAlarmValue(100));
}

TEST(CollectorCollection, HardwareAndFanQueries) {
    Module m;
    Owned o;
    ASSERT_TRUE(o.collector->initStatusAlarm());
    auto& c = *o.collector;
    struct Case {
        const char* what;
        shared_memory_block* block;
        std::size_t active, mask;
        unsigned bit;
        bool hw, fan;
    };
    // Module bit 0 is 1 (hw) and bit 1 is 3 (fan). RF input 2 bit 1 is 101 (hw), and modulator bit
    // 0 is 400 (fan). CAM bit 0 is 300 (hw), but CAM records are not searched.
    const Case cases[] = {
        {"nothing", nullptr, 0, 0, 0, false, false},
        {"module hw", m.module.get(), L::Module::ALARM_ACTIVE, L::Module::ALARM_MASK, 0, true, false},
        {"module fan", m.module.get(), L::Module::ALARM_ACTIVE, L::Module::ALARM_MASK, 1, false, true},
        {"input hw", m.rf[1].get(), L::Nim::ALARM_ACTIVE, L::Nim::ALARM_MASK, 1, true, false},
        {"modulator fan", m.rfOut[0].get(), L::Output::ALARM_ACTIVE, L::Output::ALARM_MASK, 0, false, true},
        // CAM chains are not looked at.
        {"cam hw", m.cam[0].get(), L::Cam::ALARM_ACTIVE, L::Cam::ALARM_MASK, 0, false, false},
        // A bit without a definition has no tags.
        {"undefined", m.rf[0].get(), L::Nim::ALARM_ACTIVE, L::Nim::ALARM_MASK, 9, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.block) Module::setBit(*k.block, k.active, k.mask, k.bit, false, true);
        c.fillslotStatusAlarmStruct();
        EXPECT_EQ(c.getHWAlarm(), k.hw);
        EXPECT_EQ(c.getFanAlarm(), k.fan);
        // Each case clears its bit again, so the next one starts with no alarms.
        if (k.block) Module::setBit(*k.block, k.active, k.mask, k.bit, false, false);
    }
    // An identifier that the definitions do not know is ignored.
    c.fillslotStatusAlarmStruct();
    // Inserted after the pass so no clearing removes it before the query.
    c.moduleAlarms.insert(424242);
    EXPECT_FALSE(c.getHWAlarm());
}

TEST(CollectorCollection, TemperatureText) {
    vornalAlarm::zvkAlarm definitions;
    vornalAlarm::zvkStatusAlarm c(definitions);
    const std::pair<long, const char*> cases[] = {
        {45250, "45.25"}, {45000, "45.00"}, {-1500, "-1.50"}, {0, "0.00"}, {45255, "45.26"}, {-5, "-0.01"}};
    for (const auto& k : cases) EXPECT_EQ(c.getTemperatureString(k.first), k.second) << k.first;
}

// The stat file's btime is the running boot's time. It matches the stored record 5000:1700000000,
// which is therefore not added again.
TEST(CollectorCollection, UptimeAndOperatingHoursFromTheBootRecords) {
    Module m;
    Owned o;
    ASSERT_TRUE(o.collector->initStatusAlarm());
    auto& c = *o.collector;
    m.writeFile(vornal::PROC_STAT_FILE, "cpu  1 2 3 4\nbtime 1700000000\nprocesses 5\n");
    struct Case {
        const char* uptime;
        const char* records;
        int32_t seconds, hours;
    };
    // The second case is 1000 + 3000 + 3199 = 7199 s, which is 1 hour. The third is 1001 + 3000 +
    // 3199 = 7200 s, which is 2 hours. Fractions of seconds and hours are dropped.
    const Case cases[] = {
        // The running boot alone.
        {"3599.99 100.0\n", "", 3599, 0},
        // Earlier boots add up; the running boot's own stored record is not
        // counted twice; malformed lines are skipped.
        {"1000.50 7.0\n", "3000:1600000000:Linux 5.10\n3199:1650000000:Linux 5.10\n5000:1700000000:Linux\n"
                          "garbage\n-5:1:x\n", 1000, 1},
        {"1001.00 7.0\n", "3000:1600000000:Linux 5.10\n3199:1650000000:Linux 5.10\n", 1001, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.uptime);
        m.writeFile(vornal::PROC_UPTIME_FILE, k.uptime);
        m.writeFile(vornal::UPTIME_RECORDS_FILE, k.records);
        EXPECT_EQ(c.fillPlatformData(), 0);
        EXPECT_EQ(c.uptimeSeconds, k.seconds);
        EXPECT_EQ(c.operatingHours, k.hours);
        // Each call leaves the record list drained.
        EXPECT_EQ(vornal::urec_list, nullptr);
    }
}

TEST(CollectorNotifications, AStatusBecomesStreamListsAndServiceTables) {
    Module m;
    Owned o;
    ASSERT_TRUE(o.collector->initStatusAlarm());
    auto& c = *o.collector;

    // The notification is handled on the collector's service before the call returns, so the
    // results can be read at once.
    dbmanagerNotifyClient().newRemuxerStatusForController(sampleStatus());
    {
        std::lock_guard<std::mutex> lock(c.statusMutex);
        EXPECT_EQ(c.statusVersion, 1u);
        // Every stream of every input service, by input, service and PID.
        std::vector<std::tuple<int, int, int, int, int, bool>> in;
        for (const auto& s : c.inStreams)
            in.emplace_back(s.inputLogicalID, s.serviceID, s.streamPID, s.streamType, s.streamIdentifier,
                            s.subjectToCA);
        // Ordered by input, service and PID, whatever order the status was built in.
        EXPECT_EQ(in, (std::vector<std::tuple<int, int, int, int, int, bool>>{
                          {1, 10, 100, 0x1B, -1, true}, {1, 10, 101, 0x04, 2, false}, {1, 11, 300, 0x0F, 5, false}}));
        EXPECT_EQ(std::next(c.inStreams.begin())->languages, (std::set<std::string>{"eng", "spa"}));

        // Per (output service, input stream), grouped by output service.
        std::vector<std::tuple<int, int, int, int, int, int, int, int>> out;
        for (const auto& s : c.outStreams) {
            ASSERT_NE(s.inputStream, nullptr);
            bool pointsIntoList = false;
            // Each output row must refer to an element of inStreams itself, not to a copy.
            for (const auto& i : c.inStreams) pointsIntoList = pointsIntoList || &i == s.inputStream;
            EXPECT_TRUE(pointsIntoList);
            out.emplace_back(s.outputLogicalID, s.outputServiceDBID, s.outputServiceGlobalDBID, s.outputServiceID,
                             s.inputStream->streamPID, s.streamOutputPID, s.blockStatus, s.decryptStatus);
        }
        // One row per stream of the carried input service. A stream the output service does not
        // list, here PID 101 on RF output 1, gets output PID 0xFFFF with block status 1 and
        // decrypt status 0. Service 11 is carried by no output and adds no rows.
        EXPECT_EQ(out, (std::vector<std::tuple<int, int, int, int, int, int, int, int>>{
                           {1, 5, 77, 0x2345, 100, 200, 0, 1},
                           {1, 5, 77, 0x2345, 101, 0xFFFF, 1, 0},
                           {257, 6, 78, 600, 100, 210, 2, 0},
                           {257, 6, 78, 600, 101, 211, 0, 0}}));

        const auto& rf = c.outRFStatus[1].services;
        ASSERT_EQ(rf.size(), 1u);
        EXPECT_EQ(rf.at(5).globalServiceId, 77);
        EXPECT_TRUE(rf.at(5).descramblingError);
        EXPECT_FALSE(rf.at(5).selectionError);
        ASSERT_EQ(c.outMPTSStatus[1].services.size(), 1u);
        EXPECT_TRUE(c.outMPTSStatus[1].services.at(6).selectionError);
        // The SPTS output's service with the lowest key.
        const auto& spts = c.outSPTSStatus[1];
        // Of keys 9 and 8, the SPTS output takes the service under the lowest key.
        EXPECT_EQ(spts.serviceId, 8);
        EXPECT_EQ(spts.globalServiceId, 80);
        EXPECT_TRUE(spts.descramblingError);
        EXPECT_TRUE(spts.selectionError);
    }

    // Not ready: ignored entirely.
    rx::remuxerStatus notReady = sampleStatus();
    notReady.servicesReady = false;
    notReady.Outputs.clear();
    // A status whose services are not ready changes nothing, not even the version. Its cleared
    // outputs would otherwise have emptied the tables.
    dbmanagerNotifyClient().newRemuxerStatusForController(notReady);
    // Nothing kept from these two.
    dbmanagerNotifyClient().newBitratesForController(rx::remuxerBitrates{});
    dbmanagerNotifyClient().notifyDbmanagerStarted();
    {
        std::lock_guard<std::mutex> lock(c.statusMutex);
        EXPECT_EQ(c.statusVersion, 1u);
        EXPECT_EQ(c.outStreams.size(), 4u);
        EXPECT_EQ(c.outRFStatus[1].services.size(), 1u);
    }

    // Outputs missing from a status: empty tables; the SPTS output keeps its
    // service key and gets global id -1.
    rx::remuxerStatus bare = sampleStatus();
    // The inputs are still replaced and the version advances, while every output table empties.
    bare.Outputs.clear();
    dbmanagerNotifyClient().newRemuxerStatusForController(bare);
    {
        std::lock_guard<std::mutex> lock(c.statusMutex);
        EXPECT_EQ(c.statusVersion, 2u);
        EXPECT_EQ(c.inStreams.size(), 3u);
        EXPECT_TRUE(c.outStreams.empty());
        EXPECT_TRUE(c.outRFStatus[1].services.empty());
        EXPECT_TRUE(c.outMPTSStatus[1].services.empty());
        EXPECT_EQ(c.outSPTSStatus[1].globalServiceId, -1);
        EXPECT_EQ(c.outSPTSStatus[1].serviceId, 8);
        EXPECT_TRUE(c.outSPTSStatus[1].descramblingError);
    }
}

// The notification handler takes statusMutex, so a notification arriving during a collection pass
// waits until the pass's lock is released.
TEST(CollectorNotifications, TheHandlerWaitsForTheCollectorsMutex) {
    Module m;
    Owned o;
    ASSERT_TRUE(o.collector->initStatusAlarm());
    auto& c = *o.collector;
    std::future<void> sent;
    {
        std::lock_guard<std::mutex> lock(c.statusMutex);
        // A collection pass under the mutex, as the slave agent does it.
        EXPECT_EQ(c.fillslotStatusAlarmStruct(), 1);
        sent = std::async(std::launch::async, [] {
            // The handler may be held for longer than a client's 500 ms.
            vornal::thrift::utils::SimpleClient<vornal::thrift::controller::dbmanagerEsclavoNotifyClient> client(
                "127.0.0.1", kDbmanagerNotifyPort, false, 500, 5000, 500);
            client.newRemuxerStatusForController(sampleStatus());
        });
        // After 300 ms the call has not returned and nothing has changed. It completes once the
        // lock goes out of scope.
        EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_EQ(c.statusVersion, 0u);
        EXPECT_TRUE(c.outRFStatus[1].services.empty());
    }
    sent.get();
    std::lock_guard<std::mutex> lock(c.statusMutex);
    EXPECT_EQ(c.statusVersion, 1u);
}

TEST(CollectorCollection, APassWithoutSetUpReportsFailure) {
    vornalAlarm::zvkAlarm definitions;
    vornalAlarm::zvkStatusAlarm c(definitions);
    // Without set-up there is no mapping, so the pass reports 0.
    EXPECT_EQ(c.fillslotStatusAlarmStruct(), 0);
}
