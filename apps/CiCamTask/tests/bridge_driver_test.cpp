// The bridges' bus and lines against a scratch sysfs tree and a bus
// stand-in, and the CIMaX+ driver's operations against camsim as the chip.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <platform/log.h>
#include <platform/ticks.h>

#include "../src/libci/driver/ci_driver.h"
#include "../src/libci/driver/camif.h"
#include "../src/libci/driver/cimax.h"
#include "../src/libci/driver/frame.h"
#include "../src/libci/driver/spi_gpio.h"
#include "../src/task/libci_config.h"
#include "bridge_board.h"

using bridge_test::Board;

namespace {

// A missing file reads as an empty string, so file checks compare against "".
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Log lines of the code under test, whatever their priority.
class LogLines {
public:
    // Every log line of the code under test is appended to text_, whatever its priority; the
    // destructor removes the capture, so later tests do not write into a freed object.
    LogLines() {
        vornal::setLogCapture([this](int, const std::string& line) {
            // The mutex is needed because driver threads can log while the test thread reads
            // text_.
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += line + "\n";
        });
    }
    ~LogLines() { vornal::setLogCapture(nullptr); }
    bool has(const std::string& t) {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_.find(t) != std::string::npos;
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// ---- GPIO lines in a scratch sysfs tree ----

class Lines : public ::testing::Test {
protected:
    // Empty export and unexport files are created so the tests can see exactly what GPIOExport and
    // GPIOUnexport write.
    void SetUp() override {
        libci_config.debug_mask = 0x30;
        root_.write("/sys/class/gpio/export", "");
        root_.write("/sys/class/gpio/unexport", "");
    }
    // Makes a gpio look already exported by creating its direction, edge and value files in the
    // scratch root.
    void line(int gpio, const std::string& value) {
        const std::string d = "/sys/class/gpio/gpio" + std::to_string(gpio);
        root_.write(d + "/direction", "in\n");
        root_.write(d + "/edge", "none\n");
        root_.write(d + "/value", value);
    }
    std::string file(const std::string& path) { return slurp(root_.path() + path); }
    vornal::test::ScratchRoot root_;
};

// gpio 7 already has its files, so exporting it writes nothing; 111 does not, so its number is
// written, with no newline.
TEST_F(Lines, ExportWritesOnlyForALineNotYetThere) {
    line(7, "1\n");
    EXPECT_EQ(GPIOExport(7), 0);
    EXPECT_EQ(file("/sys/class/gpio/export"), "");
    EXPECT_EQ(GPIOExport(111), 0);
    EXPECT_EQ(file("/sys/class/gpio/export"), "111");
    EXPECT_EQ(GPIOUnexport(7), 0);
    EXPECT_EQ(file("/sys/class/gpio/unexport"), "7");
}

TEST_F(Lines, DirectionEdgeAndValueTextsAndTheirRangeChecks) {
    // Out of range: refused before sysfs is touched (gpio 5 has no files).
    EXPECT_EQ(GPIODirection(5, 2), -EINVAL);
    EXPECT_EQ(GPIOEdge(5, 4), -EINVAL);
    EXPECT_EQ(GPIOWrite(-1, 5, 2), -EINVAL);
    // A valid direction on gpio 5 gets past the range check and fails on the missing sysfs file.
    EXPECT_EQ(GPIODirection(5, 1), -ENOENT);

    line(7, "1\n");
    const struct {
        int value;
        const char* text;
    } edges[] = {{0, "none"}, {1, "rising"}, {2, "falling"}, {3, "both"}};
    // Each edge number 0 to 3 is written as its sysfs word, with no newline.
    for (const auto& e : edges) {
        EXPECT_EQ(GPIOEdge(7, e.value), 0);
        EXPECT_EQ(file("/sys/class/gpio/gpio7/edge"), e.text);
    }
    EXPECT_EQ(GPIODirection(7, 1), 0);
    EXPECT_EQ(file("/sys/class/gpio/gpio7/direction"), "out");
    EXPECT_EQ(GPIODirection(7, 0), 0);
    EXPECT_EQ(file("/sys/class/gpio/gpio7/direction"), "in");

    EXPECT_EQ(GPIORead(-1, 7), 1);
    EXPECT_EQ(GPIOWrite(-1, 7, 0), 0);
    EXPECT_EQ(file("/sys/class/gpio/gpio7/value"), "0\n");  // one character at offset 0
    EXPECT_EQ(GPIORead(-1, 7), 0);
    line(7, "12");
    // The value file is parsed as a number, so "12" reads back 12, not just 0 or 1.
    EXPECT_EQ(GPIORead(-1, 7), 12);
    line(7, "");  // no level at all is not a low line
    EXPECT_EQ(GPIORead(-1, 7), -EIO);
}

TEST_F(Lines, SetUpsResetPulseAndTheEdgeWaitOnAPlainValueFile) {
    line(7, "1\n");
    line(111, "0\n");
    // The CIMaX+ setup turns gpio 7 to a falling edge and gpio 111 to an output, as the next two
    // checks show.
    EXPECT_EQ(gpio_lines_setup_cimax(), 0);
    EXPECT_EQ(file("/sys/class/gpio/gpio7/edge"), "falling");
    EXPECT_EQ(file("/sys/class/gpio/gpio111/direction"), "out");
    EXPECT_EQ(gpio_lines_setup_ecp5(), 0);

    ASSERT_EQ(irq_line_open(), 0);
    EXPECT_EQ(irq_line_read(), 1);
    // With the value file unchanged, a 10 ms wait reports 0.
    EXPECT_EQ(irq_line_wait(10), 0);  // nothing changed
    // Writing 0 from another thread changes the value file, which the blocking wait reports as 1.
    std::thread raiser([] { GPIOWrite(-1, 7, 0); });
    EXPECT_EQ(irq_line_wait(vornal::test::PATIENT_WAIT_MS), 1);
    raiser.join();
    EXPECT_EQ(irq_line_read(), 0);
    irq_line_close();
    // After irq_line_close, waiting returns -EBADF instead of touching a closed descriptor.
    EXPECT_EQ(irq_line_wait(0), -EBADF);

    // The reset pulse ends low; a missing line fails with its errno.
    EXPECT_EQ(cimax_reset_pulse(), 0);
    EXPECT_EQ(file("/sys/class/gpio/gpio111/value"), "0\n");
    // Deleting gpio 111's value file makes the next pulse fail with -ENOENT.
    std::remove((root_.path() + "/sys/class/gpio/gpio111/value").c_str());
    EXPECT_EQ(cimax_reset_pulse(), -ENOENT);
}

// ---- the SPI access against a bus stand-in ----

// Answers each request with `answer`, counting them.
class StandIn {
public:
    StandIn(const vornal::test::ScratchRoot& root, std::function<std::vector<uint8_t>(const vornal::SpidevRequest&)> answer) {
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = root.file(SPI_DEVICE_PATH);
        unlink(path.c_str());
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        thread_ = std::thread([this, answer] {
            const int c = accept(listener_, nullptr, nullptr);
            for (;;) {
                uint8_t in[4096];
                const ssize_t n = recv(c, in, sizeof in, 0);
                // recv returns 0 when the driver closes, which is below the request size and ends
                // the loop.
                if (n < static_cast<ssize_t>(sizeof(vornal::SpidevRequest))) break;
                vornal::SpidevRequest r;
                std::memcpy(&r, in, sizeof r);
                ++requests;
                const auto out = answer(r);
                send(c, out.data(), out.size(), 0);
            }
            close(c);
        });
    }
    ~StandIn() {
        thread_.join();
        close(listener_);
    }
    std::atomic<int> requests{0};

private:
    int listener_ = -1;
    std::thread thread_;
};

// An answer is a SpidevAnswer header whose length field holds record.size(), followed by the
// record bytes.
std::vector<uint8_t> answer(int32_t result, int32_t error, const std::vector<uint8_t>& record = {}) {
    const vornal::SpidevAnswer a{result, error, static_cast<uint32_t>(record.size())};
    std::vector<uint8_t> out(sizeof a);
    std::memcpy(out.data(), &a, sizeof a);
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

TEST(SpiAccess, ModeAboveThreeFailsBeforeTheBusAndARefusedReadBackStillSucceeds) {
    LogLines logs;
    libci_config.debug_mask = 0x10;
    vornal::test::ScratchRoot root;
    {
        StandIn bus(root, [](const vornal::SpidevRequest& r) {
            // Only the read-back requests are refused; setting mode and speed succeeds.
            if (r.op == vornal::SPIDEV_RD_MODE || r.op == vornal::SPIDEV_RD_MAX_SPEED) return answer(-1, EINVAL);
            return answer(0, 0);
        });
        ASSERT_GE(spi_open(), 0);
        EXPECT_EQ(spi_set_mode_speed(4, 12000000), -1);
        EXPECT_EQ(bus.requests, 0);
        EXPECT_TRUE(logs.has("Unknown SPI Mode (4)"));
        EXPECT_EQ(spi_set_mode_speed(3, 12000000), 0);
        EXPECT_TRUE(logs.has("Failed to readback SPI parameters"));
        spi_close();
    }
}

// The header is 4 bytes, so a write without payload succeeds only on a reported 4, and one with
// the 5-byte payload only on 9. A short, a long or an errored count gives -1.
TEST(SpiAccess, AFramedWriteSucceedsOnlyWhenEveryByteWentOut) {
    LogLines logs;
    libci_config.debug_mask = 0x10;
    vornal::test::ScratchRoot root;
    const struct {
        int reported;
        uint32_t payload;
        int result;
    } cases[] = {{4, 0, 0}, {3, 0, -1}, {5, 0, -1}, {9, 5, 0}, {4, 5, -1}, {-1, 0, -1}};
    for (const auto& c : cases) {
        StandIn bus(root, [&](const vornal::SpidevRequest&) {
            return c.reported < 0 ? answer(-1, EIO) : answer(c.reported, 0);
        });
        ASSERT_GE(spi_open(), 0);
        const uint8_t header[4] = {0x7F, 0, 0, 5};
        const uint8_t payload[5] = {1, 2, 3, 4, 5};
        EXPECT_EQ(spi_write_frame(header, c.payload ? payload : nullptr, c.payload), c.result) << c.reported;
        spi_close();
    }
    EXPECT_TRUE(logs.has("SPI write mismatch 3/4"));
    EXPECT_TRUE(logs.has("Failed to write (5)"));
}

// ---- the CIMaX+ driver against camsim as the chip ----

uint32_t g_fakeTicks = 0;
// Each look at the clock advances it by 10 ticks, so a wait's timeout depends on how many times it
// looks and not on real time.
uint32_t fastTicks() { return g_fakeTicks += 10; }

class Cimax : public ::testing::Test {
protected:
    // Selects the CIMaX+ driver before CIMAX_Init; board_ has already started camsim, without the
    // task, in the fixture's construction.
    void SetUp() override {
        libci_config.debug_mask = 0x30;
        use_cimax_driver();
        ASSERT_TRUE(board_.ready());
        ASSERT_EQ(CIMAX_Init(), 0) << logs_.text();
    }
    void TearDown() override { CIMAX_Term(); }
    // logs_ is declared before board_, so the capture is installed before camsim starts and
    // outlives the board.
    LogLines logs_;
    Board board_{{"--bridge", "cimax", "--card", "0=unknown", "--card", "1=smit-kora-ciplus"}, {}, false};
};

// Each case gives camsim one canned answer for the slot, then runs one driver call and checks the
// errno it maps to.
TEST_F(Cimax, EveryAnswerOfTheChipToItsErrno) {
    uint8_t buffer[64];
    uint8_t flag = 0;
    uint8_t cor = 0x0F;
    // Each helper returns a closure with the slot fixed, so the table can hold it as a
    // std::function.
    auto reset = [](uint8_t s) { return [s] { return CIMAX_CAMReset(s); }; };
    auto cis = [&](uint8_t s) { return [&, s] { return CIMAX_GetCIS(s, buffer, sizeof buffer); }; };
    auto corWrite = [&](uint8_t s, bool irq) { return [&, s, irq] { return CIMAX_WriteCor(s, 0x0200, &cor, irq, -1); }; };
    auto negotiate = [](uint8_t s) { return [s] { return CIMAX_Negotiate(s, 4096); }; };
    auto write = [](uint8_t s) { return [s] { static const uint8_t l[3] = {1, 0, 0x80}; return CIMAX_WriteLPDU(s, l, 3); }; };
    auto read = [&](uint8_t s, uint16_t max) { return [&, s, max] { return CIMAX_ReadLPDU(s, buffer, max); }; };
    auto available = [&](uint8_t s) { return [&, s] { return CIMAX_DataAvailable(s, &flag); }; };
    // Slot 0 is the chip's channel 1 (codes with 0x80), slot 1 channel 0.
    const struct {
        const char* name;
        uint8_t slot;
        const char* answer;
        std::function<int()> op;
        int result;
    } cases[] = {
        {"reset done", 0, "c0010000", reset(0), 0},
        {"reset on channel 0", 1, "40010000", reset(1), 0},
        {"no module", 0, "c9010000", reset(0), -ENOMEM},
        {"module not ready", 0, "ca0100020101", reset(0), -EACCES},
        {"command pending", 0, "d601000100", reset(0), -EBUSY},
        {"answer of the other channel", 0, "40010000", reset(0), -EAGAIN},
        {"invalid response code", 0, "7a010000", reset(0), -1},
        {"CIS", 0, "c101000312ab34", cis(0), 3},
        {"CIS refused", 0, "ca0100020203", cis(0), -EACCES},
        {"COR written", 0, "c2010000", corWrite(0, false), 0},
        {"COR check failed", 0, "ca0100020302", corWrite(0, false), -EACCES},
        {"COR answered as a reset", 0, "c0010000", corWrite(0, false), -EAGAIN},
        {"agreed 256", 0, "c30100020100", negotiate(0), 256},
        {"buffer not responding", 0, "ca0100020401", negotiate(0), -ENOTTY},
        {"buffer not ready", 0, "ca0100020403", negotiate(0), -ENOTTY},
        {"buffer length wrong", 0, "ca0100020402", negotiate(0), -EACCES},
        {"agreed size of one byte", 0, "c301000101", negotiate(0), -EAGAIN},
        {"LPDU written", 0, "c4010000", write(0), 0},
        {"read first", 0, "ce010000", write(0), -EXDEV},
        {"write busy", 0, "d4010000", write(0), -ENOTBLK},
        {"LPDU read", 0, "c6010003aabbcc", read(0, 64), 3},
        {"LPDU cut to the buffer", 0, "c6010004aabbccdd", read(0, 2), 2},
        {"LPDU not available", 0, "ca0100020601", read(0, 64), -EACCES},
        {"data status set", 0, "d701000180", available(0), 0},
        {"error code with high bits", 0, "ca010002f401", negotiate(0), -ENOTTY},
    };
    // Data status is asked of the chip only outside interrupt mode.
    board_.ctl("answer 0 c2010000");
    // Consumes the canned answer set just above; the 250 passed here is the time-out checked later
    // in the journal.
    ASSERT_EQ(CIMAX_WriteCor(0, 0x0200, &cor, false, 250), 0);
    for (const auto& c : cases) {
        // An answer camsim does not accept stops the test, because every case after it would meet
        // the wrong reply.
        ASSERT_EQ(board_.ctl(std::string("answer ") + std::to_string(c.slot) + " " + c.answer), "ok");
        EXPECT_EQ(c.op(), c.result) << c.name;
    }
    // Set by the "data status set" case.
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(logs_.has("CamB: CAMError received: CAM not ready"));
    EXPECT_TRUE(logs_.has("CamB: CAMError 0x0401 received"));
    EXPECT_TRUE(logs_.has("accessCAM: camChain MISMATCH (expected CamB)"));
    EXPECT_TRUE(logs_.has("CamB: LPDU too big (4)"));
    EXPECT_TRUE(logs_.has("CIMAX_WriteCor: Invalid response receive"));
    // The COR frame carried the time-out byte: (250 + 10) / 10 = 26.
    bool timeoutByte = false;
    // The COR frame is found as a module command 3 with 7 bytes, the one that carried the time-out
    // byte.
    for (const auto& j : board_.journal())
        if (j.value("op", "") == "module" && j["command"] == 3 && j["len"] == 7) timeoutByte = true;
    EXPECT_TRUE(timeoutByte);
    // Only slots 0 and 1 exist; slot 2 gets -ECHILD.
    EXPECT_EQ(CIMAX_CAMReset(2), -ECHILD);
}

TEST_F(Cimax, CardsCisNegotiationPresenceAndRateAsTheChipKnowsThem) {
    std::string hex;
    // camsim prints the card's CIS as one hex line, two digits a byte, so n bytes match 2n
    // characters.
    ASSERT_EQ(vornal::test::runCommand(vornal::test::python() + " " + vornal::test::sourceDir() +
                                           "/sim/camsim/camsim.py cis smit-kora-ciplus",
                                       &hex),
              0);
    hex = hex.substr(0, hex.find('\n'));
    uint8_t buffer[4096];
    const int n = CIMAX_GetCIS(1, buffer, sizeof buffer);
    ASSERT_EQ(n * 2, static_cast<int>(hex.size()));
    std::string got;
    for (int i = 0; i < n; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", buffer[i]);
        got += b;
    }
    EXPECT_EQ(got, hex);
    // A 10-byte buffer gets exactly 10 bytes and a logged "CIS too big".
    EXPECT_EQ(CIMAX_GetCIS(1, buffer, 10), 10);
    EXPECT_TRUE(logs_.has("CamA: CIS too big"));

    EXPECT_EQ(CIMAX_CAMReset(1), 0);
    uint8_t cor = 0x4F;
    EXPECT_EQ(CIMAX_WriteCor(1, 0x0300, &cor, true, -1), -EACCES);  // not the card's COR address
    EXPECT_EQ(CIMAX_WriteCor(1, 0x0200, &cor, true, -1), 0);
    EXPECT_EQ(CIMAX_Negotiate(1, 4096), 1024);  // the card's buffer
    EXPECT_EQ(CIMAX_ReadLPDU(1, buffer, 64), -EACCES);  // nothing to read

    // Presence follows the chip's events on the interrupt line.
    uint8_t present = 0;
    ASSERT_EQ(ci_driver.CAMDetect(0, &present), 0);
    EXPECT_EQ(present, 1);
    ASSERT_EQ(board_.ctl("extract 0"), "ok");
    // Presence changes reach the driver through the chip's interrupt events, so the test polls
    // instead of checking once.
    EXPECT_TRUE(vornal::test::waitFor([&] { return ci_driver.CAMDetect(0, &present) == 0 && present == 0; }));
    // Once the card is out, a reset gives -ENOMEM, the same as the canned "no module" answer.
    EXPECT_EQ(CIMAX_CAMReset(0), -ENOMEM);
    ASSERT_EQ(board_.ctl("insert 0 unknown"), "ok");
    EXPECT_TRUE(vornal::test::waitFor([&] { return ci_driver.CAMDetect(0, &present) == 0 && present == 1; }));

    // The rate registers: 81216 / register, 0 for a register of 0.
    const struct {
        int mbps;
        uint8_t value;
    } rates[] = {{72, 72}, {48, 48}, {0, 0}, {400, 255}};
    // A rate of 400 reads back as 255, the largest value a uint8_t holds.
    for (const auto& r : rates) {
        ASSERT_EQ(board_.ctl("rate 1 " + std::to_string(r.mbps)), "ok");
        uint8_t value = 1;
        EXPECT_EQ(ci_driver.GetBitrate(1, &value), 0);
        EXPECT_EQ(value, r.value) << r.mbps;
    }
    EXPECT_EQ(ci_driver.HWCheck(0, nullptr, 1), 0);
}

TEST_F(Cimax, GarbledAnswersAreTakenWithinTheirBuffers) {
    // Whatever the chip sends, no length passes a buffer (the sanitizers
    // watch); the results are errors or values within the callers' limits.
    ASSERT_EQ(board_.ctl("mutate 400"), "ok");
    uint8_t buffer[16];
    uint8_t flag = 0;
    uint8_t cor = 0x0F;
    // Forty rounds that alternate slot 0 and slot 1 through i & 1.
    for (int i = 0; i < 40; ++i) {
        const uint8_t s = static_cast<uint8_t>(i & 1);
        EXPECT_LE(CIMAX_GetCIS(s, buffer, sizeof buffer), static_cast<int>(sizeof buffer));
        EXPECT_LE(CIMAX_ReadLPDU(s, buffer, sizeof buffer), static_cast<int>(sizeof buffer));
        CIMAX_Negotiate(s, 1024);
        CIMAX_WriteCor(s, 0x0200, &cor, false, -1);
        CIMAX_DataAvailable(s, &flag);
        uint8_t reg[2];
        // A register read also goes through the garbled answers.
        CIMAX_ReadRegister(0x0207, reg, 2);
    }
    board_.ctl("mutate 0");
}

TEST_F(Cimax, AWaitingScriptEntryGivesUpAfterASecondOfTheTasksClock) {
    // camsim is set to fail the settle step, so the third script entry never sees its bit set and
    // can only time out.
    ASSERT_EQ(board_.ctl("fail settle"), "ok");
    // Counts camsim's journal reads of register 0x0202, the register the waiting entry polls.
    const auto settleReads = [this] {
        int n = 0;
        for (const auto& j : board_.journal())
            if (j.value("op", "") == "reg-read" && j["addr"] == 0x0202) ++n;
        return n;
    };
    // CIMAX_Init already read this register, so only reads after this count belong to the script.
    const int before = settleReads();  // the start-up's own
    const REG_OP script[] = {{0x020D, 0x03, REG_OP_WRITE}, {0x020D, 0x01, REG_OP_WRITE},
                             {0x0202, 0x20, REG_OP_WAIT_TO_BE_SET}};
    // The fake clock is installed only around the script and the previous source restored, so the
    // fixture's TearDown runs on the normal clock.
    const auto previous = vornal::set_tick_source(&fastTicks);  // 10 ticks a look
    const int r = cimax_run_script(script, 3);
    vornal::set_tick_source(previous);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(logs_.has("FAILED at REG_OP_WAIT_TO_BE_SET operation 2. Code -110"));
    // Simulated time, 10 ticks a look: it gives up on the look past 100
    // ticks (a second), not before, and without a second of the bus.
    const int reads = settleReads() - before;
    // At 10 ticks a look, the wait passes 100 ticks on about its tenth look; 10 to 12 reads allows
    // for the reads around that last look.
    EXPECT_GE(reads, 10);
    EXPECT_LE(reads, 12);
    // 9 is not one of the known REG_OP kinds, so the script stops at once with -1.
    const REG_OP bad[] = {{0x0000, 0, 9}};
    EXPECT_EQ(cimax_run_script(bad, 1), -1);
    EXPECT_TRUE(logs_.has("Invalid operation 0x09"));
}

TEST(CimaxTables, GapRemoverFromTheCamBitrateAndTheFirmwareChecksum) {
    const struct {
        uint8_t mbps;
        uint8_t value, divisor, shown;
    } cases[] = {{72, 50, 12, 72}, {100, 38, 9, 100}, {108, 34, 8, 108}, {13, 254, 63, 13},
                 {0, 50, 12, 72},  {200, 50, 12, 72}, {12, 50, 12, 72},  {109, 50, 12, 72}};
    for (const auto& c : cases) {
        const auto g = cimax_gap_remover_for(c.mbps);
        EXPECT_EQ(g.value, c.value) << int(c.mbps);
        EXPECT_EQ(g.divisor, c.divisor) << int(c.mbps);
        EXPECT_EQ(g.shown, c.shown) << int(c.mbps);
    }
    const uint8_t one[] = {0x01};
    const uint8_t two[] = {0x01, 0x00};
    // The checksum adds byte by byte: {0x01} gives 1 and {0x01, 0x00} gives 3. Seeding with the
    // first byte's result and adding the second byte gives 3 again, so the sum can be built in
    // pieces.
    EXPECT_EQ(cimax_checksum(0, one, 1), 0x0001);
    EXPECT_EQ(cimax_checksum(0, two, 2), 0x0003);
    EXPECT_EQ(cimax_checksum(cimax_checksum(0, one, 1), two + 1, 1), 0x0003);
    EXPECT_STREQ(cimax_error_text(0x999), "Unknown error code");
}

}  // namespace

namespace {

// ---- the CAMIF driver against camsim as the ECP5 with the core ----

class Camif : public ::testing::Test {
protected:
    // Same fixture order as Cimax, but with the CAMIF driver; slot 1 holds a card whose attribute
    // memory is all null tuples.
    void SetUp() override {
        libci_config.debug_mask = 0x30;
        use_camif_driver();
        ASSERT_TRUE(board_.ready());
        ASSERT_EQ(CAMIF_Init(), 0) << logs_.text();
    }
    void TearDown() override { CAMIF_Term(); }
    // Powers the slot's module and takes it through reset.
    void powerAndReset(uint8_t slot) {
        ASSERT_EQ(CAMIF_CAMPower(slot, true), 0);
        int r;
        while ((r = CAMIF_CAMReset(slot)) == -EBUSY) {
        }
        ASSERT_EQ(r, 0);
    }
    LogLines logs_;
    Board board_{{"--bridge", "camif", "--card", "0=unknown", "--card", "1=null-tuples"}, {}, false};
};

TEST_F(Camif, CisWalkPowerStepsNegotiationAndBitrate) {
    std::string hex;
    ASSERT_EQ(vornal::test::runCommand(vornal::test::python() + " " + vornal::test::sourceDir() +
                                           "/sim/camsim/camsim.py cis unknown",
                                       &hex),
              0);
    hex = hex.substr(0, hex.find('\n'));
    powerAndReset(0);
    // A second power-on of a powered slot gives -EPIPE.
    EXPECT_EQ(CAMIF_CAMPower(0, true), -EPIPE);  // already on
    uint8_t buffer[1024];
    const int n = CAMIF_GetCIS(0, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    std::string got;
    for (int i = 0; i < n; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", buffer[i]);
        got += b;
    }
    EXPECT_EQ(got, hex);
    // Unlike CIMAX_GetCIS, which cuts to the buffer, CAMIF fails with -EMLINK when a tuple does
    // not fit.
    EXPECT_EQ(CAMIF_GetCIS(0, buffer, 20), -EMLINK);  // a tuple beyond the buffer
    // An attribute memory of null tuples fills the buffer.
    powerAndReset(1);
    EXPECT_EQ(CAMIF_GetCIS(1, buffer, 64), -EMLINK);

    uint8_t cor = 0x0F;
    int r;
    // COR writes can be answered -EBUSY for a while, so they are retried like the reset.
    while ((r = CAMIF_WriteCor(0, 0x0200, &cor, false, -1)) == -EBUSY) {
    }
    ASSERT_EQ(r, 0);
    // The agreed size is the smaller of the asked size and the card's 1024: 4096 gives 1024, and
    // 256 gives 256.
    EXPECT_EQ(CAMIF_Negotiate(0, 4096), 1024);
    EXPECT_EQ(CAMIF_Negotiate(0, 256), 256);
    uint8_t available = 1;
    EXPECT_EQ(CAMIF_DataAvailable(0, &available), 0);
    EXPECT_EQ(available, 0);
    EXPECT_EQ(CAMIF_ReadLPDU(0, buffer, 256), 0);  // nothing waiting: size 0

    // Routing and the bitrate read back from the divisor.
    const struct {
        int mode;
        uint8_t divisor;
    } routes[] = {{0, 8}, {1, 12}};
    // Mode 0 uses divisor 8 and reads back 864 / 8 = 108; mode 1 uses 12, giving 72.
    for (const auto& c : routes) {
        EXPECT_EQ(CAMIF_Route_TS(0, c.mode), 0);
        uint8_t value = 0;
        EXPECT_EQ(CAMIF_GetBitrate(0, &value), 0);
        EXPECT_EQ(value, 864 / c.divisor) << c.mode;
    }
    // A rate of 0 reads back as 0, and the driver logs the sync loss seen below.
    ASSERT_EQ(board_.ctl("rate 0 0"), "ok");  // the sync is lost
    uint8_t value = 1;
    EXPECT_EQ(CAMIF_GetBitrate(0, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(logs_.has("CamA: TS Sync OK "));
    EXPECT_TRUE(logs_.has("CamA: TS Sync Lost (00)"));

    // Powering off twice: the second attempt gives -EPIPE, like the second power-on.
    EXPECT_EQ(CAMIF_CAMPower(0, false), 0);
    EXPECT_EQ(CAMIF_CAMPower(0, false), -EPIPE);
    EXPECT_EQ(ci_driver.HWCheck(0, nullptr, 1), 0);
    EXPECT_EQ(CAMIF_CAMReset(2), -ECHILD);
}

// The task's clock moved, for each thread, by its own sleeps (each still
// slept for real, so camsim's RDY can rise): the waits count their looks, not
// how long a loaded machine kept the thread off the CPU.
thread_local uint32_t g_sleptMs = 0;
// One tick for every 10 ms slept on this thread, since g_sleptMs is thread_local.
uint32_t sleptTicks() { return g_sleptMs / 10; }
// Sleeps for real first, so camsim has time to act, then counts the sleep toward this thread's
// clock.
void countedSleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_sleptMs += ms;
}
// Installs both sources for as long as the object lives and puts the previous ones back when it is
// destroyed.
struct SleepClock {
    SleepClock() : ticks(vornal::set_tick_source(&sleptTicks)), sleep(vornal::set_sleep_source(&countedSleep)) {}
    ~SleepClock() {
        vornal::set_tick_source(ticks);
        vornal::set_sleep_source(sleep);
    }
    vornal::tick_source ticks;
    vornal::sleep_source sleep;
};

TEST_F(Camif, AnEmptySlotAndALateReadyAnswerTheirCodes) {
    SleepClock clock;
    ASSERT_EQ(board_.ctl("extract 1"), "ok");
    uint8_t present = 1;
    EXPECT_TRUE(vornal::test::waitFor([&] { return ci_driver.CAMDetect(1, &present) == 0 && present == 0; }));
    uint8_t buffer[16];
    // A CIS read on the emptied slot gives -ENOMEM.
    EXPECT_EQ(CAMIF_GetCIS(1, buffer, sizeof buffer), -ENOMEM);

    // With slot 0's RDY held down, each reset waits out its time-out on the counted clock and
    // gives -EBUSY.
    ASSERT_EQ(board_.ctl("fail rdy 0"), "ok");
    ASSERT_EQ(CAMIF_CAMPower(0, true), 0);
    EXPECT_EQ(CAMIF_CAMReset(0), -EBUSY);
    EXPECT_EQ(CAMIF_CAMReset(0), -EBUSY);
    ASSERT_EQ(board_.ctl("fail none"), "ok");
    EXPECT_EQ(CAMIF_CAMReset(0), 0);
    int pulses = 0;
    // Three reset calls but only two 0x07 port-control writes: the power-on step and one reset
    // pulse, so the busy retries sent no new pulse.
    for (const auto& j : board_.journal())
        if (j.value("event", "") == "port-control" && j["slot"] == 0 && j["value"] == 0x07) ++pulses;
    EXPECT_EQ(pulses, 2);  // the power-on step and one reset pulse
}

TEST_F(Camif, GarbledReadsStayWithinTheirBuffers) {
    // The module is powered and reset before garbling starts, so the reads get past the presence
    // checks.
    powerAndReset(0);
    ASSERT_EQ(board_.ctl("mutate 400"), "ok");
    uint8_t buffer[64];
    uint8_t flag = 0;
    for (int i = 0; i < 30; ++i) {
        EXPECT_LE(CAMIF_GetCIS(0, buffer, sizeof buffer), static_cast<int>(sizeof buffer));
        EXPECT_LE(CAMIF_ReadLPDU(0, buffer, sizeof buffer), static_cast<int>(sizeof buffer));
        CAMIF_Negotiate(0, 1024);
        CAMIF_DataAvailable(0, &flag);
    }
    board_.ctl("mutate 0");
}

TEST(CamifTables, DivisorFromTheCamBitrateAndTheAcceptedFpgas) {
    const struct {
        uint8_t mbps, divisor, shown;
    } cases[] = {{72, 12, 72}, {100, 9, 100}, {13, 63, 13}, {108, 8, 108}, {0, 12, 72}, {200, 12, 72}};
    for (const auto& c : cases) {
        const auto d = camif_divisor_for(c.mbps);
        EXPECT_EQ(d.divisor, c.divisor) << int(c.mbps);
        EXPECT_EQ(d.shown, c.shown) << int(c.mbps);
        EXPECT_EQ(864 / d.divisor, c.mbps == 13 ? 13 : c.mbps == 100 ? 96 : c.shown) << int(c.mbps);
    }
    for (uint32_t id : {0x01113043u, 0x41113043u, 0x81112043u, 0x21111043u, 0x01112043u})
        EXPECT_TRUE(ecp5_accepted_id(id)) << std::hex << id;
    // The all-zero and all-ones ids are refused, and so is 0x01113042, which differs from an
    // accepted id only in its lowest bit.
    for (uint32_t id : {0x00000000u, 0xFFFFFFFFu, 0x01113042u}) EXPECT_FALSE(ecp5_accepted_id(id)) << std::hex << id;
}

}  // namespace

namespace {

// The module is brought up and its buffer agreed first, so each fault below hits an otherwise
// working slot.
TEST_F(Camif, EveryFaultOfTheCoreAndTheModuleToItsErrno) {
    powerAndReset(0);
    uint8_t cor = 0x0F;
    int r;
    while ((r = CAMIF_WriteCor(0, 0x0200, &cor, false, -1)) == -EBUSY) {
    }
    ASSERT_EQ(r, 0);
    ASSERT_EQ(CAMIF_Negotiate(0, 1024), 1024);
    uint8_t buffer[256];
    uint8_t flag = 0;
    static const uint8_t lpdu[] = {0x01, 0x00, 0x82, 0x01, 0x01};
    const struct {
        const char* fault;
        std::function<int()> op;
        int result;
    } cases[] = {
        {"busy 0", [] { return CAMIF_WriteLPDU(0, lpdu, sizeof lpdu); }, -ENOTBLK},
        {"we 0", [] { return CAMIF_WriteLPDU(0, lpdu, sizeof lpdu); }, -EFBIG},
        {"re 0", [&] { return CAMIF_ReadLPDU(0, buffer, sizeof buffer); }, -ETXTBSY},
        {"bigsize 0", [&] { return CAMIF_ReadLPDU(0, buffer, sizeof buffer); }, -EDOM},
        {"stuck", [&] { return CAMIF_DataAvailable(0, &flag); }, -ESRCH},
        {"core-error", [&] { return CAMIF_DataAvailable(0, &flag); }, -ENOENT},
    };
    // Each fault is cleared with "fail none" before the next, so exactly one fault is active for
    // each call.
    for (const auto& c : cases) {
        ASSERT_EQ(board_.ctl(std::string("fail ") + c.fault), "ok") << c.fault;
        EXPECT_EQ(c.op(), c.result) << c.fault;
        ASSERT_EQ(board_.ctl("fail none"), "ok");
    }
    EXPECT_TRUE(logs_.has("CamA: CAM busy ("));
    EXPECT_TRUE(logs_.has("CamA: CAM has set WE ("));
    EXPECT_TRUE(logs_.has("CamA: CAM has set RE"));
    EXPECT_TRUE(logs_.has("CamA: bad size (2000)"));
    EXPECT_TRUE(logs_.has("camif_read_io_memory: Command timed out"));
    EXPECT_TRUE(logs_.has("camif_read_status: CAMIF returned error"));
    // The module still answers once the faults are gone; pulled out, it is absent.
    EXPECT_EQ(CAMIF_WriteLPDU(0, lpdu, sizeof lpdu), 0);
    ASSERT_EQ(board_.ctl("extract 0"), "ok");
    // After extraction, a status read gives -ENOMEM.
    EXPECT_EQ(CAMIF_DataAvailable(0, &flag), -ENOMEM);
}

}  // namespace
