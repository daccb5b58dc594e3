// The EN 50221 host stack on camsim's simulated card (the bench plays the
// slot driver on camsim's link face): a card's start-up from its connection
// to CAM_Ready, an APDU round trip, and CA PMTs of 1 KB and 4 KB from
// APP_Send_CAPMT to camsim's journal, camsim answering at once; beside them
// the start-up of Debian's libdvben50221 stack (camsim_app_probe) on the same
// card.  Prints figures; asserts nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <platform/files.h>
#include <platform/log.h>

#include <testsupport/testsupport.h>

#include "../tests/camsim_link.h"
#include "libci/libci.h"
#include "libci/libci_internal.h"
#include "slots/cam_slot.h"
#include "task/libci_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from t to now on the steady clock, as a double.
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// camsim's directory for the run in progress, set by ourStack and probeStack; global because the
// captureless driver hooks and wait lambdas read it.
std::string g_dir;

using camsim_link::connectUnix;

// Returns the first line of camsim's reply without its newline, or "no camsim" when the control
// socket will not connect.
std::string ctl(const std::string& command) {
    const int fd = connectUnix(g_dir + "/ctl.sock", SOCK_STREAM);
    if (fd < 0) return "no camsim";
    const std::string line = command + "\n";
    std::string reply;
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char buf[256];
        ssize_t n;
        while (reply.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, n);
    }
    close(fd);
    return reply.substr(0, reply.find('\n'));
}

// Journal lines containing text.
size_t journalCount(const std::string& text) {
    // The whole journal is reread on every call; a missing journal counts 0.
    std::ifstream in(g_dir + "/journal");
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Polls done every 200 us; returns false once limitMs have passed without it coming true.
bool waitUntil(const std::function<bool()>& done, double limitMs = 10000) {
    const auto start = Clock::now();
    while (!done()) {
        if (msSince(start) > limitMs) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// ---- the slot driver between the physical layer and camsim's link face ----

int frameOpen(uint32_t) { return camsim_link::open(g_dir, 1); }
// frameClose and frameWrite pass straight to camsim's link face, like frameOpen above, which
// ignores its argument.
int frameClose() { return camsim_link::close(); }
int frameWrite(uint8_t slot, uint8_t* lpdu, uint32_t length) { return camsim_link::write(slot, lpdu, length); }

// Resets are not passed on to camsim.
void frameReset(uint8_t, bool) {}

// Slot 0's state from the task status, as an int for comparison.
int camState() {
    vornal::thrift::ci_module::CiCamTaskStatus s;
    get_cam_task_status(0, s);
    return static_cast<int>(s.camStatus.state);
}

// For an even count this picks the upper of the two middle values, index 10 of 20; an empty vector
// gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// camsim with one slot and a buffer of 1024 in g_dir; the caller sets g_dir first and waits for
// the ready file itself.
pid_t startCamsim() {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(PYTHON_PATH, PYTHON_PATH, CAMSIM_PATH, "serve", "--dir", g_dir.c_str(), "--slots", "1", "--buffer",
              "1024", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void stopCamsim(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

void ourStack(const vornal::test::ScratchRoot& root) {
    g_dir = root.path() + "/stack";
    mkdir(g_dir.c_str(), 0700);
    const pid_t cam = startCamsim();
    // camsim must both write its ready file and answer "ok" to the app command before the stack is
    // started.
    if (!waitUntil([] { return vornal::FileExists(g_dir + "/ready"); }) || ctl("app 0 caids=0b00") != "ok") {
        std::printf("  camsim did not start\n");
        stopCamsim(cam);
        return;
    }
    // The driver hooks are set before libci_init is called.
    libci_config.drv_open = &frameOpen;
    libci_config.drv_close = &frameClose;
    libci_config.drv_write = &frameWrite;
    libci_config.drv_reset = &frameReset;
    // Log output is swallowed during the timed run; the capture is removed at the end.
    vornal::setLogCapture([](int, const std::string&) {});
    // The clock starts before libci_init, so the start-up figure includes the stack's own
    // initialisation.
    const auto start = Clock::now();
    if (libci_init(nullptr, 1, 1) != 0) {
        std::printf("  libci_init failed\n");
        stopCamsim(cam);
        return;
    }
    // Reaching CAM_Ready is taken as camState returning 3.
    const bool ready = waitUntil([] { return camState() == 3; });
    const double toReady = msSince(start);
    // Only decides the "(no ca_info_enq)" note; the start-up figure is already taken.
    const bool caInfo = waitUntil([] { return journalCount("\"9f8030\"") > 0; });
    std::printf("  start-up: connection to CAM_Ready %s %8.2f ms%s\n", ready ? "" : "(not reached)", toReady,
                caInfo ? "" : " (no ca_info_enq)");

    // APDU round trip: the card's profile_enq, the host's profile_reply
    std::vector<double> trips;
    for (int i = 0; i < 20; ++i) {
        // Each trip counts host_profile lines first and ends when a new one appears, so earlier
        // entries never satisfy the wait; a failed command or a 10 s timeout ends the series
        // early, and trips.size() shows how many ran.
        const size_t before = journalCount("host_profile");
        const auto t = Clock::now();
        if (ctl("apdu 0 00010041 9f801000") != "ok") break;
        if (!waitUntil([&] { return journalCount("host_profile") > before; })) break;
        trips.push_back(msSince(t));
    }
    std::printf("  APDU round trip (profile_enq -> profile_reply, %zu runs): median %8.2f ms\n", trips.size(),
                median(trips));

    for (size_t size : {1024u, 4096u}) {
        std::vector<uint8_t> pmt(size);
        // The payload bytes run 0, 1, 2 and so on, wrapping at 256.
        for (size_t i = 0; i < size; ++i) pmt[i] = static_cast<uint8_t>(i);
        std::vector<double> runs;
        for (int i = 0; i < 20; ++i) {
            const size_t before = journalCount("\"ca_pmt\"");
            const auto t = Clock::now();
            // Timed with the same before-and-after counting as the APDU trips, on "ca_pmt" lines.
            if (APP_Send_CAPMT(0xFFFF, static_cast<uint32_t>(size), pmt.data()) != 0) break;
            if (!waitUntil([&] { return journalCount("\"ca_pmt\"") > before; })) break;
            runs.push_back(msSince(t));
        }
        std::printf("  CA PMT of %4zu bytes, APP_Send_CAPMT to camsim's journal (%zu runs): median %8.2f ms\n",
                    size, runs.size(), median(runs));
    }
    libci_end();
    vornal::setLogCapture({});
    stopCamsim(cam);
}

void probeStack(const vornal::test::ScratchRoot& root) {
    g_dir = root.path() + "/probe";
    mkdir(g_dir.c_str(), 0700);
    const std::string ts = g_dir + "/stream.ts";
    // A 0.5 s transport stream for the probe to play, written into g_dir.
    if (vornal::test::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=5 -f lavfi -i sine -t 0.5 "
                                 "-c:v mpeg2video -c:a mp2 -f mpegts " + ts) != 0) {
        std::printf("  ffmpeg failed\n");
        return;
    }
    const pid_t cam = startCamsim();
    if (!waitUntil([] { return vornal::FileExists(g_dir + "/ready"); }) || ctl("app 0 caids=0b00") != "ok") {
        std::printf("  camsim did not start\n");
        stopCamsim(cam);
        return;
    }
    // The probe polls on for a fixed 0.5 s once it has sent its CA PMT: the
    // start-up is timed to the CA PMT in camsim's journal, the whole run apart.
    const auto start = Clock::now();
    // The clock starts before the fork, so the probe's own start-up is included, as libci_init is
    // in ourStack.
    const pid_t probe = fork();
    if (probe == 0) {
        // The probe's standard output goes to /dev/null so it does not mix with the printed
        // figures.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execl(APP_PROBE_PATH, APP_PROBE_PATH, g_dir.c_str(), ts.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Up to 20 s for the probe's CA PMT to show in the journal.
    const bool sent = waitUntil([] { return journalCount("\"ca_pmt\"") > 0; }, 20000);
    const double toCaPmt = msSince(start);
    int status = -1;
    waitpid(probe, &status, 0);
    const double total = msSince(start);
    std::printf("  start-up: connection to the CA PMT in camsim's journal %s %8.2f ms\n", sent ? "" : "(not reached)",
                toCaPmt);
    std::printf("  (the probe's whole run, with its fixed 0.5 s of polling after the CA PMT: %8.2f ms, exit %d)\n",
                total, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    stopCamsim(cam);
}

}  // namespace

int main() {
    std::printf("EN 50221 host stack on camsim's card (the bench as the slot driver, the card answering at once)\n");
    // One scratch root serves both runs, each in its own subfolder.
    vornal::test::ScratchRoot root;
    std::printf("this stack:\n");
    ourStack(root);
    std::printf("libdvben50221's stack (camsim_app_probe), same card:\n");
    probeStack(root);
    return 0;
}
