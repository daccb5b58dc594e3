// The controller's status text built from a collector.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "EstadoControlador.h"

namespace {

using Alarms = std::set<unsigned long>;

// These are records with defaults that the status text reads. Cam's status defaults to 99, and the
// full-module test expects that value passed through unchanged.
struct InRF {
    uint16_t index = 0, id = 0;
    bool locked = false, timeOk = false;
    uint8_t nimMode = 0, signalStrength = 0, signalQuality = 0;
    Alarms alarms;
};
struct InIP {
    uint16_t index = 0, id = 0;
    bool locked = false, timeOk = false;
    uint8_t nimMode = 0;
    Alarms alarms;
};
struct Cam {
    uint16_t index = 0, id = 0;
    bool sync = false;
    uint8_t status = 99;
    uint32_t bitrate = 0;
    uint8_t services = 0, streams = 0;
    Alarms alarms;
};
struct Out {
    Alarms alarms;
};

// The members of the module's collector that the status reads.
struct FakeCollector {
    // Must already be held by estadoControlador while the fill runs; fillslotStatusAlarmStruct
    // checks this.
    std::mutex statusMutex;
    int fillResult = 1;
    int fills = 0;
    bool lockedDuringFill = false;
    Alarms moduleAlarms;
    std::map<uint16_t, InRF> inRFStatus;
    std::map<uint16_t, InIP> inIPStatus;
    std::map<uint16_t, Cam> camStatus;
    std::map<uint16_t, Out> outRFStatus, outMPTSStatus, outSPTSStatus;
    int32_t pcbTemperature = 0, cpuTemperature = 0, fpgaTemperature = 0;

    // A failed try_lock means the mutex was already held around the fill. When the try succeeds,
    // the lock is released at once so the caller is not left blocked.
    int fillslotStatusAlarmStruct()
    {
        fills++;
        lockedDuringFill = !statusMutex.try_lock();
        if (!lockedDuringFill)
            statusMutex.unlock();
        return fillResult;
    }
    // Module alarms are looked up by id, and only their presence counts.
    bool getAlarmValue(unsigned long id) const { return moduleAlarms.count(id) != 0; }
};

// With no records, every list is empty, outputNIT is 0 and the temperatures stay 0. Keys come out
// in sorted order.
TEST(EstadoControlador, EmptyModule)
{
    FakeCollector c;
    std::string text;
    ASSERT_EQ(vornal::estadoControlador(c, text), 0);
    EXPECT_EQ(text,
              "{\"alarms\": [], \"cam\": [], \"inip\": [], \"inrf\": [], \"outputNIT\": 0, "
              "\"temperature\": {\"cpu\": 0, \"fpga\": 0, \"pcb\": 0}}");
    EXPECT_EQ(c.fills, 1);
    EXPECT_TRUE(c.lockedDuringFill);
}

// Lists follow collector map order, so RF input 1 comes before 2 although 2 was inserted first.
// CAMs report their index rather than the 1024-based record id, while the IP input reports its id
// 257. The alarm-free outRFStatus record raises nothing, so "outputs" comes from the SPTS alarm
// 401. Temperatures pass through unscaled, negative ones included.
TEST(EstadoControlador, FullModuleWithAlarmsEverywhere)
{
    FakeCollector c;
    c.moduleAlarms = {14, 3};
    InRF rf2;
    rf2.index = 2; rf2.id = 2; rf2.locked = true; rf2.timeOk = true; rf2.nimMode = 3;
    rf2.alarms = {101};
    InRF rf1;
    rf1.index = 1; rf1.id = 1; rf1.nimMode = 1;
    c.inRFStatus[2] = rf2;
    c.inRFStatus[1] = rf1;
    InIP ip;
    ip.index = 1; ip.id = 257; ip.locked = true; ip.alarms = {201};
    c.inIPStatus[1] = ip;
    Cam cam;
    cam.index = 1; cam.id = 1024; cam.sync = true; cam.status = 3; cam.bitrate = 38;
    cam.services = 4; cam.streams = 9; cam.alarms = {301};
    c.camStatus[1] = cam;
    Cam cam2;  // the collector's record ids follow 1023 + CAM number
    cam2.index = 2; cam2.id = 1025; cam2.status = 99;
    c.camStatus[2] = cam2;
    c.outRFStatus[1] = Out{};
    c.outSPTSStatus[513] = Out{{401}};
    c.pcbTemperature = 45500;
    c.cpuTemperature = -1500;
    c.fpgaTemperature = 61250;

    std::string text;
    ASSERT_EQ(vornal::estadoControlador(c, text), 0);
    EXPECT_EQ(text,
              "{\"alarms\": [\"modules\", \"inputs\", \"cams\", \"outputs\"], "
              "\"cam\": [{\"bitrate\": 38, \"id\": 1, \"services\": 4, \"status\": 3, "
              "\"streams\": 9, \"sync\": 1}, "
              "{\"bitrate\": 0, \"id\": 2, \"services\": 0, \"status\": 99, "
              "\"streams\": 0, \"sync\": 0}], "
              "\"inip\": [{\"id\": 257, \"locked\": 1, \"nimMode\": 0, \"timeOk\": 0}], "
              "\"inrf\": [{\"id\": 1, \"locked\": 0, \"nimMode\": 1, \"timeOk\": 0}, "
              "{\"id\": 2, \"locked\": 1, \"nimMode\": 3, \"timeOk\": 1}], "
              "\"outputNIT\": 1, "
              "\"temperature\": {\"cpu\": -1500, \"fpga\": 61250, \"pcb\": 45500}}");
}

// Each case starts from a fresh collector and checks only the text's prefix, which requires
// "alarms" to be the first key. outputNIT must stay 0 in every case.
TEST(EstadoControlador, EachCategoryAppearsOnlyForItsOwnAlarms)
{
    struct Case {
        const char* what;
        void (*setup)(FakeCollector&);
        const char* alarms;
    };
    const Case cases[] = {
        {"RF and IP input alarms give inputs once",
         [](FakeCollector& c) {
             c.inRFStatus[1].alarms = {1};
             c.inIPStatus[1].alarms = {2};
         },
         "[\"inputs\"]"},
        {"only an MPTS output", [](FakeCollector& c) { c.outMPTSStatus[257].alarms = {5}; },
         "[\"outputs\"]"},
        {"module alarm other than the NIT one",
         [](FakeCollector& c) { c.moduleAlarms = {7}; }, "[\"modules\"]"},
        {"records without alarms",
         [](FakeCollector& c) {
             // operator[] inserts default records, whose empty alarm sets must not raise any
             // category.
             c.inRFStatus[1];
             c.camStatus[1];
             c.outRFStatus[1];
         },
         "[]"},
    };
    for (const Case& k : cases) {
        FakeCollector c;
        k.setup(c);
        std::string text;
        ASSERT_EQ(vornal::estadoControlador(c, text), 0) << k.what;
        const std::string prefix = std::string("{\"alarms\": ") + k.alarms + ", ";
        EXPECT_EQ(text.substr(0, prefix.size()), prefix) << k.what << ": " << text;
        EXPECT_NE(text.find("\"outputNIT\": 0"), std::string::npos) << k.what;
    }
}

// A fill result of 0 makes the status answer 1 and clear the text rather than keep the stale
// value.
TEST(EstadoControlador, FailedRefreshAnswersOneAndNoText)
{
    FakeCollector c;
    c.fillResult = 0;
    std::string text = "stale";
    EXPECT_EQ(vornal::estadoControlador(c, text), 1);
    EXPECT_EQ(text, "");
    // The mutex was released on the way out.
    EXPECT_TRUE(c.statusMutex.try_lock());
    c.statusMutex.unlock();
}

}  // namespace
