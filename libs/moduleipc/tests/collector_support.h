/*
 * Builds the world the collector tests run in: a scratch block root holding a module's
 * creator-side shared-memory blocks and its alarm definitions file. Module writes the definitions
 * and the module configuration first, then links one block per configured input, CAM chain and
 * output, indexed from 1, optionally leaving one out. Owned holds the definitions and the
 * collector in shared pointers the way the slave agent does, and releases the collector first.
 * DbmanagerService serves a fixed remuxer status on the control port and counts requests, and
 * LogRecorder keeps every logged line with its priority. Tests create Module before Owned, so the
 * blocks exist when the collector sets up and outlive it.
 */
#pragma once
// Helpers of the collector tests: a module made of creator-side blocks in a
// scratch root, alarm definitions, a stand-in database manager on port 8000
// and a log recorder.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <moduleipc/dbmanager_clients.h>
#include <moduleipc/shm_cam.h>
#include <moduleipc/shm_module.h>
#include <moduleipc/shm_nim.h>
#include <moduleipc/shm_output.h>
#include <moduleipc/thrift_utils.h>
#include <moduleipc/zvkStatusAlarm.h>
#include <platform/alarms.h>
#include <platform/log.h>

#include "ipc_test_util.h"

namespace collectortest {

namespace L = vornal::shm;

// Definitions used by the in-process tests: three "rfin" alarms, so bits 3
// and up of an RF input have no definition.
inline const char* kDefinitions = R"({"alarms": [
  {"id": 1, "name": "PCB_TEMP", "description": "", "tags": ["module", "hw"]},
  {"id": 3, "name": "FAN", "description": "", "tags": ["module", "fan"]},
  {"id": 14, "name": "OUTPUT_NIT", "description": "", "tags": ["module"]},
  {"id": 100, "name": "RF_NO_LOCK", "description": "", "tags": ["rfin"]},
  {"id": 101, "name": "RF_LOW", "description": "", "tags": ["rfin", "hw"]},
  {"id": 102, "name": "NO_PAT", "description": "", "tags": ["rfin", "ipin"]},
  {"id": 300, "name": "CAM_HW", "description": "", "tags": ["cam", "hw"]},
  {"id": 400, "name": "MOD_FAN", "description": "", "tags": ["rfmod", "fan"]},
  {"id": 500, "name": "MPTS", "description": "", "tags": ["mptsout"]},
  {"id": 600, "name": "SPTS", "description": "", "tags": ["sptsout"]}
]})";

// Lines logged by this process while it lives.
class LogRecorder {
public:
    // Captured lines are stored under the mutex because the capture callback may run on other
    // threads, such as the notification server's.
    LogRecorder() {
        vornal::setLogCapture([this](int priority, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(priority, line);
        });
    }
    // Installing an empty capture stops the callback, which holds this object's address, from
    // running after the object is gone.
    ~LogRecorder() { vornal::setLogCapture({}); }
    // Counts lines with exactly this priority that contain text anywhere, so one logged line can
    // match several different texts.
    int count(int priority, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& l : lines_)
            if (l.first == priority && l.second.find(text) != std::string::npos) ++n;
        return n;
    }
    // Like count, but across every priority, and stops at the first match.
    bool any(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if (l.second.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

// A creator of an RF input block with a logical id of the test's choosing.
class RfInputWithId : public shm_nim_base {
public:
    // Index and logical id are given separately, which lets the duplicate case put index 2 under
    // logical id 1. The status predicates all answer false.
    RfInputWithId(unsigned index, unsigned logicalId) : shm_nim_base("rf", "DVB-S2", index, 0, logicalId) {}
    void set_alarm_storage(uint32_t*, uint32_t*) override {}
    bool is_input_locked() override { return false; }
    bool is_mux_identified() override { return false; }
    bool is_service_list_valid() override { return false; }
    bool is_si_complete() override { return false; }
};

// Defaults give the module the set-up test expects: two RF inputs and one each of every other
// kind.
struct ModuleShape {
    unsigned rf = 2, ip = 1, cam = 1, rfOut = 1, mpts = 1, spts = 1;
};

// The creator side of a module's blocks.  Every block of the shape exists
// unless it is left out with skip (kind "rfin", "ipin", "cam", "rfmod",
// "mptsout", "sptsout" and the index).
class Module {
public:
    // The definitions file goes into the root before any collector reads it. The configuration
    // block announces every block of the shape, skipped ones included, which is how a missing
    // block is produced.
    explicit Module(ModuleShape shape = ModuleShape(), const std::string& skipKind = "", unsigned skipIndex = 0,
                    const char* definitions = kDefinitions)
        : shape_(shape) {
        root_.reset(new ipctest::BlockRoot());
        writeFile(vornalAlarm::DEFAULT_ALARM_FILE, definitions);
        module = std::make_unique<ipctest::Dbmanager>(shm_module_dbmanager::Set_module_config(
            static_cast<unsigned char>(shape.rf), static_cast<unsigned char>(shape.ip), 0, 0,
            static_cast<unsigned char>(shape.rfOut), static_cast<unsigned char>(shape.mpts),
            static_cast<unsigned char>(shape.spts), static_cast<unsigned char>(shape.cam), 1, RFEMIT_QAM, true,
            false, false));
        EXPECT_EQ(module->link_to_shared_memory(), 0);
        // Matches only one kind and index, so at most one block is left out.
        auto skip = [&](const char* kind, unsigned i) { return skipKind == kind && skipIndex == i; };
        for (unsigned i = 1; i <= shape.rf; ++i) {
            if (skip("rfin", i)) continue;
            rf.push_back(std::make_unique<shm_rf_input>(i, "DVB-S2", 0x30));
            EXPECT_EQ(rf.back()->link_to_shared_memory(), 0);
        }
        for (unsigned i = 1; i <= shape.ip; ++i) {
            if (skip("ipin", i)) continue;
            ip.push_back(std::make_unique<shm_ipin_remuxer>(i, "IPTV", 0));
            EXPECT_EQ(ip.back()->link_to_shared_memory(), 0);
        }
        for (unsigned i = 1; i <= shape.cam; ++i) {
            if (skip("cam", i)) continue;
            // The second arguments, 1023+i here and 256+i and 512+i below, match the logical ids
            // the set-up test reads back: 1024, 257 and 513.
            cam.push_back(std::make_unique<shm_cam_remuxer>(i, 1023 + i));
            EXPECT_EQ(cam.back()->link_to_shared_memory(), 0);
        }
        for (unsigned i = 1; i <= shape.rfOut; ++i) {
            if (skip("rfmod", i)) continue;
            rfOut.push_back(std::make_unique<shm_rfemit_remuxer>(i, i));
            EXPECT_EQ(rfOut.back()->link_to_shared_memory(), 0);
        }
        for (unsigned i = 1; i <= shape.mpts; ++i) {
            if (skip("mptsout", i)) continue;
            mpts.push_back(std::make_unique<shm_mpts_output_remuxer>(i, 256 + i));
            EXPECT_EQ(mpts.back()->link_to_shared_memory(), 0);
        }
        for (unsigned i = 1; i <= shape.spts; ++i) {
            if (skip("sptsout", i)) continue;
            spts.push_back(std::make_unique<shm_spts_output_remuxer>(i, 512 + i));
            EXPECT_EQ(spts.back()->link_to_shared_memory(), 0);
        }
    }

    // The module block goes after every other block. root_, declared first, is destroyed after all
    // members anyway.
    ~Module() {
        // Blocks go before the root that names them.
        rf.clear();
        ip.clear();
        cam.clear();
        rfOut.clear();
        mpts.clear();
        spts.clear();
        extra.clear();
        module.reset();
    }

    // Maps an absolute path into the scratch root and creates its directories. Existing contents
    // are replaced. A failed open fails the current test and returns.
    void writeFile(const std::string& absolute, const std::string& text) {
        std::string dir = root_->path() + absolute.substr(0, absolute.rfind('/'));
        std::filesystem::create_directories(dir);
        FILE* f = std::fopen((root_->path() + absolute).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

    // Sets bit of the active (or mask) bitmap of a block's alarms.
    static void setBit(shared_memory_block& b, std::size_t activeOffset, std::size_t maskOffset, unsigned bit,
                       bool mask, bool on) {
        // For example, bit 70 lands in the word 8 bytes past the bitmap start, at bit 6 of that
        // word.
        const std::size_t at = (mask ? maskOffset : activeOffset) + 4 * (bit / 32);
        // A plain read, modify and write of the whole word, so other bits in the word are
        // preserved.
        uint32_t w = b.load_field<uint32_t>(at);
        w = on ? (w | (1u << (bit % 32))) : (w & ~(1u << (bit % 32)));
        b.store_field<uint32_t>(at, w);
    }

    std::unique_ptr<ipctest::BlockRoot> root_;
    ModuleShape shape_;
    std::unique_ptr<ipctest::Dbmanager> module;
    std::vector<std::unique_ptr<shm_rf_input>> rf;
    std::vector<std::unique_ptr<shm_ipin_remuxer>> ip;
    std::vector<std::unique_ptr<shm_cam_remuxer>> cam;
    std::vector<std::unique_ptr<shm_rfemit_remuxer>> rfOut;
    std::vector<std::unique_ptr<shm_mpts_output_remuxer>> mpts;
    std::vector<std::unique_ptr<shm_spts_output_remuxer>> spts;
    // Blocks beyond the shape, such as the duplicate RF input.
    std::vector<std::unique_ptr<shared_memory_block>> extra;
};

// The collector as the slave agent owns it.
struct Owned {
    // Declared first so it is built before the collector that is given a reference to it.
    boost::shared_ptr<vornalAlarm::zvkAlarm> definitions = boost::make_shared<vornalAlarm::zvkAlarm>();
    // Holding the collector in a shared pointer is required: set-up on an unowned collector throws
    // bad_weak_ptr.
    boost::shared_ptr<vornalAlarm::zvkStatusAlarm> collector =
        boost::make_shared<vornalAlarm::zvkStatusAlarm>(*definitions);
    ~Owned() {
        // Releasing the collector first means it never outlives the definitions it refers to. It
        // also stops its notification service.
        collector.reset();
        definitions.reset();
    }
};

// A stand-in database manager's control service on port 8000.
class FakeDbmanager : public dbmanagerControlServer {
public:
    explicit FakeDbmanager(vornal::thrift::remuxer::remuxerStatus answer) : answer_(std::move(answer)) {}
    void getRemuxerStatus(vornal::thrift::remuxer::remuxerStatus& out) override {
        // Incremented once per request, letting tests check that set-up asked exactly once.
        ++calls;
        out = answer_;
    }
    int calls = 0;

private:
    vornal::thrift::remuxer::remuxerStatus answer_;
};

class DbmanagerService {
public:
    explicit DbmanagerService(vornal::thrift::remuxer::remuxerStatus answer)
        : handler_(std::make_shared<FakeDbmanager>(std::move(answer))),
          server_(std::make_shared<vornal::thrift::controller::dbmanagerControlInterfaceProcessor>(handler_),
                  kDbmanagerControlPort) {
        // The server is started in the constructor, so the status is served before any collector
        // is created. A start taking over 3000 fails the test without aborting it.
        server_.start();
        EXPECT_TRUE(server_.waitForStart(3000));
    }
    int calls() const { return handler_->calls; }

private:
    // Declared before server_ so it already exists when the processor is built from it.
    std::shared_ptr<FakeDbmanager> handler_;
    vornal::thrift::utils::SimpleServer server_;
};

}  // namespace collectortest
