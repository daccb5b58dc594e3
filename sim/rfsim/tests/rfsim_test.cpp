// Tests of rfsim: its devices through the character-device access, its
// latch protocol, indications, failures and record.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <platform/chardev.h>

#include "control.h"
#include "model.h"
#include "testsupport/testsupport.h"

namespace {

// One address and value pair passed to the FPGA_READ and FPGA_WRITE ioctls; a read fills in value.
struct Record {
    uint32_t address;
    uint32_t value;
};

class Rfsim : public ::testing::Test {
protected:
    // The child runs the program named by the RFSIM environment variable and exits with 127 if
    // that cannot start. The parent retries "ping" until the control channel answers, and only
    // then opens /dev/fpga0.
    void SetUp() override {
        pid_ = fork();
        if (pid_ == 0) {
            const char* program = std::getenv("RFSIM");
            execl(program, program, nullptr);
            _exit(127);
        }
        std::string answer;
        ASSERT_TRUE(vornal::test::waitFor([&] { return rfsim::sendControl("ping", answer, 1000); }));
        fpga_ = chardev_open("/dev/fpga0", O_RDWR);
        ASSERT_GE(fpga_, 0);
    }
    // Stops the simulator with SIGTERM and expects it to exit normally with status 0.
    void TearDown() override {
        if (fpga_ >= 0) chardev_close(fpga_);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int write(uint32_t address, uint32_t value) {
        Record r{address, value};
        return chardev_ioctl(fpga_, rfsim::FPGA_WRITE, &r);
    }
    // Returns the value read; the ioctl result goes to result only when one is given.
    uint32_t read(uint32_t address, int* result = nullptr) {
        Record r{address, 0};
        const int rc = chardev_ioctl(fpga_, rfsim::FPGA_READ, &r);
        if (result) *result = rc;
        return r.value;
    }
    // A failed send is reported with the command text, but the answer is still returned.
    std::string control(const std::string& command) {
        std::string answer;
        EXPECT_TRUE(rfsim::sendControl(command, answer)) << command;
        return answer;
    }

    vornal::test::ScratchRoot root_;
    pid_t pid_ = -1;
    int fpga_ = -1;
};

TEST_F(Rfsim, CoreRegistersThroughTheLatchStartAndReportTheirIndications) {
    const uint32_t window = rfsim::WINDOW_BASE + rfsim::WINDOW_STRIDE;  // output 2
    // Puts the register number at +16 and the value's low and high halves at +18 and +20, then
    // pulses +8 with 16. For example, 0x000E0003 writes 0x0003 and then 0x000E.
    auto coreWrite = [&](uint32_t reg, uint32_t value) {
        write(window + 16, reg);
        write(window + 18, value & 0xFFFF);
        write(window + 20, value >> 16);
        write(window + 8, 16);
        write(window + 8, 0);
    };
    // Pulses +8 with 32, then joins the 16-bit halves at +22 and +24 into one 32-bit value.
    auto coreRead = [&](uint32_t reg) {
        write(window + 16, reg);
        write(window + 8, 32);
        write(window + 8, 0);
        return read(window + 22) | read(window + 24) << 16;
    };
    EXPECT_EQ(read(4), 0x0100u);
    EXPECT_EQ(read(22), 2u);
    coreWrite(260, 0x000E0003);
    EXPECT_EQ(coreRead(260), 0x000E0003u) << "a core register keeps a 32-bit value";
    EXPECT_EQ(read(window + 12) & 1, 0u) << "held in reset by bit 0 of 260";
    // Clearing bit 0 releases reset, so bit 0 at window+12 turns to 1.
    coreWrite(260, 0x000E0002);
    EXPECT_EQ(read(window + 12) & 1, 1u);
    EXPECT_EQ(control("started 2"), "ok 1");

    control("overflow 2 once");
    control("sync 2 bad");
    // The overflow and sync states together read as 0x6. Writing 0x6 back clears only the overflow
    // part, leaving 0x2.
    EXPECT_EQ(coreRead(12), 0x6u);
    coreWrite(12, 0x6);
    EXPECT_EQ(coreRead(12), 0x2u) << "the overflow is cleared by writing it back, the sync state lasts";
    control("underflow 2");
    EXPECT_EQ(coreRead(0) & 0x20, 0x20u);
    EXPECT_EQ(coreRead(128), 0x2u);

    control("nostart 2 on");
    // 894 is 0x37e, the value the core dump is expected to show.
    coreWrite(128, 894);
    EXPECT_EQ(coreRead(0) & 1, 0u) << "a core told never to start";

    const std::string core = control("dump core");
    EXPECT_NE(core.find("\ncore 2 W 260 0x000e0003\n"), std::string::npos) << core;
    EXPECT_NE(core.find("\ncore 2 W 128 0x0000037e"), std::string::npos) << core;
    const std::string fpga = control("dump fpga");
    EXPECT_NE(fpga.find("\nfpga R 4 0x0100\n"), std::string::npos) << fpga;
    // The fpga dump holds only fpga accesses, not core ones.
    EXPECT_EQ(fpga.find("core "), std::string::npos);
}

TEST_F(Rfsim, AnyAccessFailsWithTheChosenErrnoAndTheOtherDevicesAnswer) {
    // Names the device, the operation, the address and the errno to return.
    control("fail fpga read 22 100");
    int rc = 0;
    read(22, &rc);
    EXPECT_EQ(rc, -1);
    // errno is checked right after the failing call, before any later call can change it.
    EXPECT_EQ(errno, 100);
    EXPECT_EQ(read(4, &rc), 0x0100u);
    EXPECT_EQ(rc, 0) << "only the address named fails";
    control("fail clear");
    read(22, &rc);
    EXPECT_EQ(rc, 0);

    const int rf = chardev_open("/dev/rfemit0", O_RDWR);
    const int dac = chardev_open("/dev/dac0", O_RDWR);
    ASSERT_GE(rf, 0);
    ASSERT_GE(dac, 0);
    uint32_t word = 22;
    EXPECT_EQ(chardev_ioctl(rf, rfsim::RFEMIT_ATTENUATION, &word), 0);
    EXPECT_EQ(control("atten"), "ok 22");
    control("pll 0");
    EXPECT_EQ(chardev_ioctl(rf, rfsim::RFEMIT_PLL, &word), 0);
    control("dac 4 3");
    // DAC_STATUS returns 4 as the ioctl result and writes 3 into word.
    EXPECT_EQ(chardev_ioctl(dac, rfsim::DAC_STATUS, &word), 4);
    EXPECT_EQ(word, 3u) << "the re-acquisition count";
    control("fail dac status 5");
    EXPECT_EQ(chardev_ioctl(dac, rfsim::DAC_STATUS, &word), -1);
    EXPECT_EQ(errno, 5);
    chardev_close(rf);
    chardev_close(dac);

    const std::string record = control("dump rfemit dac");
    // The dump lists device entries in the order the calls were made, and a failed status shows as
    // its errno.
    EXPECT_EQ(record, "ok\nrfemit atten 22\nrfemit pll 0\ndac status 4 3\ndac status errno 5");
    // An unknown command gets an answer that starts with "error"; rfind at position 0 tests that
    // prefix.
    EXPECT_EQ(control("bogus").rfind("error", 0), 0u);
}

}  // namespace
