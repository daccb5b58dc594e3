#pragma once
// Test support of the PSI/SI input task: a small owner of the PID processor, section and packet builders, the fixture stream.
#include "PIDprocessor.h"

#include <moduleipc/shm_nim.h>
#include <platform/alarms.h>
#include <testsupport/testsupport.h>

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sitest {

using vornal::sitask::PIDprocessor;
using vornal::sitask::sectionFilter;

struct Delivered {
    uint32_t id = 0;
    std::string section;
};

// The owner the table processor will be: its own event loop on its own thread, shared ownership with a weak self
// reference.  The calling thread plays the reception thread: feed() runs the processor's event loop and its packets.
class TestInput : public vornal::sitask::PIDprocessorOwner,
                  public PIDprocessor,
                  public std::enable_shared_from_this<TestInput> {
public:
    // port: an RF input's multicast port, or NO_UDP_PORT for an IP input; block: the input's block, or none.
    static std::shared_ptr<TestInput> create(uint32_t port = vornal::sitask::NO_UDP_PORT,
                                             shm_input_sitask* block = nullptr);
    ~TestInput() override;

    boost::asio::io_context& sectionEventLoop() override { return tableLoop_; }
    std::weak_ptr<void> weakOwner() override { return weak_from_this(); }
    shm_input_sitask* inputBlock() override { return block_; }

    // Runs fn on the table thread and waits for it.
    void onTable(const std::function<void()>& fn);
    // Hands over what the packets fed so far completed (this thread plays the reception side) and waits until
    // every section has been handled.
    void settle() {
        handOverSections();
        onTable([] {});
    }
    // Runs the reception loop's posted work, then every packet as the reception side does.
    void feed(const std::vector<uint8_t>& packets);
    void feedPacket(const uint8_t* packet);

    // A filter whose sections are recorded (table thread) in delivered().
    sectionFilter* record(uint32_t id, int pid, const std::string& values, const std::string& masks,
                          uint32_t mode = 0, uint16_t maximum = 4098, uint16_t minimum = 8);
    // Table thread only (or after settle()).
    std::vector<Delivered>& delivered() { return delivered_; }

private:
    TestInput(uint32_t port, shm_input_sitask* block);

    shm_input_sitask* block_;
    boost::asio::io_context tableLoop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<Delivered> delivered_;
    std::thread thread_;
};

// The PSI/SI input task's view of an input block, with a control handler that answers nothing.
class SitaskBlock : public shm_input_sitask {
public:
    SitaskBlock(unsigned index, inType type) : shm_input_sitask(index, type) {}
    void sitaskRestart(const vornal::thrift::sitask::TableStandard) override {}
    void sitaskStop() override {}
    void setSitaskDecryptionKey(const std::string&) override {}
    void getDvbNetworks(std::vector<vornal::thrift::sitask::dvbNetwork>&) override {}
    void getDvbMuxes(std::vector<vornal::thrift::sitask::dvbMux>&) override {}
    void getDvbBouquets(std::vector<vornal::thrift::sitask::dvbBouquet>&) override {}
    void getbPAT(std::vector<std::string>&) override {}
    void gettPAT(vornal::thrift::dvb_tables::PAT&) override {}
    void getbPMT(std::vector<std::string>&, const int16_t) override {}
    void gettPMT(vornal::thrift::dvb_tables::PMT&, const int16_t) override {}
    void getbCAT(std::vector<std::string>&) override {}
    void gettCAT(vornal::thrift::dvb_tables::CAT&) override {}
    void getbSDT(std::vector<std::string>&, const int8_t, const int16_t, const int16_t) override {}
    void gettSDT(vornal::thrift::dvb_tables::SDT&, const int8_t, const int16_t, const int16_t) override {}
    void getbNIT(std::vector<std::string>&, const int8_t, const int16_t) override {}
    void gettNIT(vornal::thrift::dvb_tables::NIT&, const int8_t, const int16_t) override {}
    void getbBAT(std::vector<std::string>&, const int16_t) override {}
    void gettBAT(vornal::thrift::dvb_tables::BAT&, const int16_t) override {}
    void getbTOT(std::vector<std::string>&) override {}
    void gettTOT(vornal::thrift::dvb_tables::TOT&) override {}
    int64_t getMuxTime() override { return 0; }
    int32_t dumpSitask(const std::string&, const std::string&) override { return 0; }
};

// Alarm definitions with the task's three alarms behind two others, so their bits are not the first ones.
extern const char* const SITASK_ALARM_DEFINITIONS;

// The task's view of an existing input block, linked and with the definitions of the platform root loaded; null
// when the block cannot be linked.
std::unique_ptr<SitaskBlock> linkSitaskBlock(unsigned index, inType type);

// The ten counters, in their order, for comparisons.
std::vector<uint32_t> counterValues(const PIDprocessor& processor);
std::string counterText(const std::vector<uint32_t>& values);

std::string hex(const std::string& bytes);
std::string bytes(std::initializer_list<int> values);

// A long-form section (syntax 1) with its CRC_32.
std::string longSection(uint8_t tableId, uint16_t extension, uint8_t version, uint8_t number, uint8_t last,
                        const std::string& body);
// A short-form section (syntax 0), with a CRC_32 appended when crc is set.
std::string shortSection(uint8_t tableId, const std::string& body, bool crc);

// Sections added at the end of a stream on a PID, each in a packet of its own, continuity following on.
void appendOnPid(std::vector<uint8_t>& ts, uint16_t pid, const std::vector<std::string>& sections);

// SI sections of the tests' own networks, on the fixture's transport stream and network by default.
constexpr uint16_t TSID = 0x0456;
constexpr uint16_t ONID = 0x2123;
std::string u16(unsigned v);
// NIT (0x40/0x41) or BAT (0x4A) section: one named first loop and one transport stream entry.
std::string twoLoopSection(uint8_t tableId, uint16_t id, uint8_t version, uint8_t number, uint8_t last,
                           uint16_t tsid);
// SDT (0x42/0x46) section of one service named name.
std::string sdtSection(uint8_t tableId, uint16_t tsid, uint16_t onid, uint8_t version, uint16_t service,
                       const std::string& name);
// DVB UTC_time of seconds since the epoch (0 outside what it can say); a TDT (0x70) or other short section
// carrying it.
uint64_t dvbTime(int64_t seconds);
std::string timeSection(uint8_t tableId, int64_t seconds);

// The headend library's own tables as a broadcaster's stream would carry them, each section once: on PID 0x10 a
// two-section NIT actual (0x40, network 0x3001, version 4, 12 transport streams of 30 services) and an NIT other
// (0x41, 0x3100, version 2); on 0x11 an SDT actual (0x42, ts 1, onid 0x22D4, version 8) and an SDT other (0x46, ts
// 0x0200, onid 0x22D5, version 3), each with services 11 and 12 named "Service 11" and "Service 12"; on 0x14 a TDT of
// `time` (seconds since the epoch).
std::vector<uint8_t> headendTablesStream(int64_t time);

// One packet: header fields, an optional adaptation field of afLength bytes (afc 11), payload (stuffed with 0xFF).
struct PacketSpec {
    uint16_t pid = 0;
    uint8_t cc = 0;
    bool pusi = false;
    int adaptation = -1;  // adaptation_field_length, -1 = none
    uint8_t scrambling = 0;
    std::string payload;
};
std::vector<uint8_t> packet(const PacketSpec& spec);

// The seven fixed filters of an input (PAT, CAT, TDT/TOT, NIT, SDT, BAT, EITpf with their ids 0-6 and length
// windows) and one PMT filter per PID (id PID * 256 + 8), all recording.
void addInputFilters(TestInput& input, const std::vector<uint16_t>& pmtPids);

// EIT present/following (version 4) of a service of the fixture's transport stream, made by libdvbpsi.
std::vector<std::string> eitPresentFollowing(uint16_t service, size_t textLength);

// The fixture: two named programs written by ffmpeg (PAT, PMT, SDT, NIT) with a CAT, a BAT, EIT present/following
// of both services, a TDT and a TOT interleaved; empty when ffmpeg fails.  The PMT PIDs are 0x1000 and 0x1001.
// ffmpeg's tables carry tablesVersion.
std::vector<uint8_t> buildFixture(const std::string& directory, int seconds = 6, int tablesVersion = 0);
constexpr uint16_t FIXTURE_PMT_PIDS[] = {0x1000, 0x1001};
// The PIDs carrying PSI/SI in the fixture.
std::vector<uint16_t> fixtureSiPids();

// The stream with every packet of the given PIDs scrambled by DVB-CSA under the control word (8 bytes) and marked
// with the scrambling control value (1, 2 or 3).
std::vector<uint8_t> scramble(const std::vector<uint8_t>& ts, const std::vector<uint16_t>& pids,
                              const std::string& controlWord, uint8_t scramblingControl);

// Every section libdvbpsi's section assembler finds on each PID, in stream order (sections carrying a CRC only
// when it is right).
std::map<uint16_t, std::vector<std::string>> libdvbpsiSections(const std::vector<uint8_t>& ts,
                                                               const std::vector<uint16_t>& pids);

// The last copy of each section of one table among sections found in a stream, in section order (extension -1:
// any; a short-form section counts as section 0).
std::vector<std::string> lastCopies(const std::vector<std::string>& sections, uint8_t tableId, int extension);

// The path of the program an environment variable of the test names, or "".
std::string program(const char* variable);

// The simulated module (modulesim with its blocks and services) under the current platform root, for the duration
// of a test.
class Module {
public:
    Module(const vornal::test::ScratchRoot& root, const std::string& description);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    bool ready() const { return ready_; }
    // "modulesim ctl get WHAT"'s answer.
    static std::string get(const std::string& what);

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace sitest
