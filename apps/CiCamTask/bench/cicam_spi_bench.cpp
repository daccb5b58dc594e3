// SPI messages and bytes that each CI bridge driver puts on the bus per
// operation and per start-up, as counted by camsim on the far side of the
// bus, with the time they take on a 12 MHz bus.  Prints figures; asserts
// nothing.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <platform/files.h>
#include <platform/ticks.h>

#include <testsupport/testsupport.h>

#include "libci/driver/camif.h"
#include "libci/driver/ci_driver.h"
#include "libci/driver/cimax.h"
#include "libci/driver/frame.h"

namespace {

// Used only to turn byte counts into bus time in row.
constexpr double BUS_HZ = 12e6;

// Counts as camsim reports them; both stay 0 when its reply cannot be parsed.
struct Counters {
    long messages = 0;
    long bytes = 0;
};

class Camsim {
public:
    // Forks camsim on the bridge named by bridge, with the two --card settings for slots 0 and 1,
    // then waits for its ready file; ready() tells whether it appeared.
    Camsim(const std::string& root, const std::string& bridge) : dir_(root + "/camsim") {
        mkdir(dir_.c_str(), 0700);
        pid_ = fork();
        if (pid_ == 0) {
            execl(PYTHON_PATH, PYTHON_PATH, CAMSIM_PATH, "serve", "--dir", dir_.c_str(), "--root", root.c_str(),
                  "--bridge", bridge.c_str(), "--card", "0=unknown", "--card", "1=smit-kora-ciplus",
                  static_cast<char*>(nullptr));
            // _exit keeps a failed exec from running the parent's cleanup inside the child.
            _exit(127);
        }
        ready_ = vornal::test::waitFor([this] { return vornal::FileExists(dir_ + "/ready"); });
    }
    // The child is stopped and reaped whether or not it became ready.
    ~Camsim() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    // Sends one command line on camsim's control socket and reads until a newline or the end of
    // the stream; a failed connect or write gives an empty reply.
    std::string ctl(const std::string& command) const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = dir_ + "/ctl.sock";
        // The zero-initialised address and the size - 1 bound keep sun_path terminated.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        std::string reply;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string line = command + "\n";
            if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                char buf[256];
                ssize_t n;
                while (reply.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
                    reply.append(buf, n);
            }
        }
        if (fd >= 0) close(fd);
        return reply;
    }
    // The counts since the last call.
    Counters take() const {
        Counters c;
        // Sends the reset command and reads both numbers from a reply of the form {"messages": N,
        // "bytes": N}.
        std::sscanf(ctl("counters reset").c_str(), "{\"messages\": %ld, \"bytes\": %ld}", &c.messages, &c.bytes);
        return c;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Bus time is bytes x 8 / BUS_HZ in microseconds: 1500 bytes give 12000 bits and 1000.0 us.
void row(const char* what, const Counters& c) {
    std::printf("  %-28s %7ld messages %9ld bytes %10.1f us on the bus\n", what, c.messages, c.bytes,
                c.bytes * 8 / BUS_HZ * 1e6);
}

// Runs op, lets the bridge's own thread take any event it caused, and
// prints what went over the bus.
void measure(const Camsim& sim, const char* what, const std::function<void()>& op) {
    // The first take throws away whatever was counted before op.
    sim.take();
    op();
    // 50 ms gives the bridge's thread time to handle any event op caused before the counts are
    // taken.
    vornal::sleep_ms(50);
    row(what, sim.take());
}

// Outputs of the measured calls, shared by the lambdas; their contents are never read.
uint8_t g_buffer[4096];
uint8_t g_flag;
const uint8_t CREATE_TC[] = {0x01, 0x00, 0x82, 0x01, 0x01};  // T_create_T_C on connection 1

void cimax() {
    vornal::test::ScratchRoot root;
    Camsim sim(root.path(), "cimax");
    if (!sim.ready()) {
        std::printf("camsim did not start\n");
        return;
    }
    std::printf("CIMaX+ bridge (mode 3, 12 MHz; module commands on slot 1)\n");
    use_cimax_driver();
    // Clears the counts from before the detection, so the next row shows the detection's traffic
    // alone.
    sim.take();
    const bool detected = ecp5_detect();
    row("ECP5 detection", sim.take());
    // The CIMaX+ start-up counts as failed when the ECP5 probe found a device, as well as when
    // CIMAX_Init fails.
    if (detected || CIMAX_Init() != 0) {
        std::printf("  start-up failed\n");
        return;
    }
    row("start-up (CIMAX_Init)", sim.take());
    uint8_t cor = 0x4F;
    measure(sim, "CAMDetect", [] { ci_driver.CAMDetect(1, &g_flag); });
    measure(sim, "CAMReset", [] { CIMAX_CAMReset(1); });
    measure(sim, "GetCIS", [] { CIMAX_GetCIS(1, g_buffer, sizeof g_buffer); });
    // cor is captured by reference and outlives the call, which writes it as the COR value.
    measure(sim, "WriteCor", [&] { CIMAX_WriteCor(1, 0x0200, &cor, true, -1); });
    measure(sim, "Negotiate", [] { CIMAX_Negotiate(1, 4096); });
    measure(sim, "WriteLPDU (+ its event)", [] { CIMAX_WriteLPDU(1, CREATE_TC, sizeof CREATE_TC); });
    measure(sim, "DataAvailable (interrupt)", [] { CIMAX_DataAvailable(1, &g_flag); });
    measure(sim, "ReadLPDU", [] { CIMAX_ReadLPDU(1, g_buffer, 1024); });
    measure(sim, "GetBitrate", [] { ci_driver.GetBitrate(1, &g_flag); });
    measure(sim, "Route_TS", [] { CIMAX_Route_TS(1, 1); });
    measure(sim, "HWCheck", [] { ci_driver.HWCheck(1, nullptr, 1); });
    measure(sim, "PowerCycle", [] { ci_driver.PowerCycle(); });
    CIMAX_Term();
}

void camif() {
    vornal::test::ScratchRoot root;
    Camsim sim(root.path(), "camif");
    if (!sim.ready()) {
        std::printf("camsim did not start\n");
        return;
    }
    std::printf("CAMIF core in the ECP5 (mode 0, 12 MHz; module on slot 1)\n");
    use_camif_driver();
    sim.take();
    const bool detected = ecp5_detect();
    row("ECP5 detection", sim.take());
    // Here the probe must find the ECP5 before CAMIF_Init is tried.
    if (!detected || CAMIF_Init() != 0) {
        std::printf("  start-up failed\n");
        return;
    }
    row("start-up (CAMIF_Init)", sim.take());
    uint8_t cor = 0x4F;
    measure(sim, "CAMDetect", [] { ci_driver.CAMDetect(1, &g_flag); });
    measure(sim, "CAMPower on", [] { CAMIF_CAMPower(1, true); });
    measure(sim, "CAMReset", [] {
        // CAMIF_CAMReset answers -EBUSY while RDY is still awaited within its window, so it is
        // called again until it settles; all retries land in this one row.
        while (CAMIF_CAMReset(1) == -EBUSY) {
        }
    });
    measure(sim, "GetCIS", [] { CAMIF_GetCIS(1, g_buffer, 1024); });
    measure(sim, "WriteCor", [&] {
        // CAMIF_WriteCor is retried the same way while it waits for FR.
        while (CAMIF_WriteCor(1, 0x0200, &cor, true, -1) == -EBUSY) {
        }
    });
    measure(sim, "Negotiate", [] { CAMIF_Negotiate(1, 4096); });
    measure(sim, "WriteLPDU (+ its interrupt)", [] { CAMIF_WriteLPDU(1, CREATE_TC, sizeof CREATE_TC); });
    measure(sim, "DataAvailable", [] { CAMIF_DataAvailable(1, &g_flag); });
    measure(sim, "ReadLPDU", [] { CAMIF_ReadLPDU(1, g_buffer, 1024); });
    measure(sim, "GetBitrate", [] { CAMIF_GetBitrate(1, &g_flag); });
    measure(sim, "Route_TS", [] { CAMIF_Route_TS(1, 1); });
    measure(sim, "HWCheck", [] { ci_driver.HWCheck(1, nullptr, 1); });
    measure(sim, "CAMPower off", [] { CAMIF_CAMPower(1, false); });
    CAMIF_Term();
}

}  // namespace

int main() {
    std::printf("SPI traffic per driver operation and start-up, counted by camsim;\n"
                "bus time = bytes x 8 / 12 MHz (transfer time only, no gaps)\n\n");
    cimax();
    std::printf("\n");
    camif();
    return 0;
}
