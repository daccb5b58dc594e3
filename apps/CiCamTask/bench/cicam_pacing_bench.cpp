// CA PMT pacing of a slot against the sender's timing rules, and the
// notifier's delivery to the module's main task (modulesim) beside one
// persistent Thrift connection.  Prints figures; asserts nothing.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <moduleipc/thrift_utils.h>
#include <platform/files.h>
#include <platform/paths.h>
#include <platform/ticks.h>
#include <testsupport/scratch.h>

#include "cm_CINotifySrv.h"
#include "slots/cam_slot.h"
#include "task/cicamtask.h"
#include "task/libci_config.h"

using namespace vornal::thrift::ci_module;

namespace {

// Guards g_sentAt, which record appends to from the slot threads while pacing and sentCount read
// it from the bench's own thread.
std::mutex g_mutex;
// Steady-clock stamps in nanoseconds, one per CA PMT handed to the send hook, in the order the
// hook was called.
std::vector<int64_t> g_sentAt;

// Installed as the CA PMT send hook by run; it sends nothing, only stamps the time of the call,
// and always returns 0.
int record(uint16_t, uint32_t, const uint8_t*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sentAt.push_back(vornal::steady_ns());
    return 0;
}

size_t sentCount() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sentAt.size();
}

// Connection and session numbers for ready; each call moves both on by one, so every pacing run
// starts on ids the slot did not use just before.
uint8_t g_tcid = 1;
int32_t g_ssnb = 1;

// Brings slot 0 to Ready on a fresh session; the restart time.
int64_t ready() {
    ++g_tcid;
    ++g_ssnb;
    // Extraction followed by insertion puts slot 0 through a full restart before the new
    // connection and application info are signalled.
    signal_cam_extracted(0);
    set_cam_to_inserted(0);
    signal_open_connection(0, g_tcid);
    signal_open_application_info(g_tcid, 1);
    // The stamp is taken just before CA support turns ready, so the first CA PMT's lateness is
    // measured from this point, not from the extraction.
    const int64_t restart = vornal::steady_ns();
    signal_ca_support_ready(g_tcid, g_ssnb, {0x100});
    return restart;
}

void pacing(const char* option, int32_t sdelay, int32_t idelay, int programs) {
    // Both options go into the shared config before ready, so the restart below already runs under
    // them.
    libci_config.sdelay = sdelay;
    libci_config.idelay = idelay;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sentAt.clear();
    }
    const int64_t restart = ready();
    // Every program gets the same two-stream CA PMT body, keyed 0 to programs - 1 in the map.
    std::map<int32_t, CAPMT> list;
    for (int p = 0; p < programs; ++p) {
        CAPMT c;
        c.nStreams = 2;
        c.CAPMTdata = std::string("\x00\x00\x01\x01\xF0\x00\x02\xE1\x00\xF0\x00\x04\xE1\x01\xF0\x00", 16);
        list[p] = c;
    }
    // The whole list is handed over at once, so the spacing between sends comes from the slot's
    // own pacing.
    new_capmt_list(0, g_ssnb, list);
    while (sentCount() < static_cast<size_t>(programs)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reference timing: sdelay, or 500 ms when it is 0; the gap is idelay only from 100 ms up,
    // otherwise 500 ms. For "idelay 100" with 10 programs the last send is due 500 + 100 x 9 =
    // 1400 ms after the restart.
    const int64_t first = sdelay ? sdelay : 500;
    const int64_t gap = idelay >= 100 ? idelay : 500;
    // The lock is held to the end of the function, so a late stamp from a slot thread waits until
    // the figures are printed.
    std::lock_guard<std::mutex> lock(g_mutex);
    double worstGap = 0, meanGap = 0;
    for (size_t i = 1; i < g_sentAt.size(); ++i) {
        // Each gap's excess over the reference, nanoseconds turned into milliseconds; a gap that
        // came early gives a negative value.
        const double d = (g_sentAt[i] - g_sentAt[i - 1]) / 1e6 - static_cast<double>(gap);
        worstGap = std::max(worstGap, d);
        meanGap += d;
    }
    // With one program there are no gaps, and both gap figures stay 0.
    if (g_sentAt.size() > 1) meanGap /= static_cast<double>(g_sentAt.size() - 1);
    // g_sentAt holds at least one stamp here, because the wait above ends only once programs
    // stamps have arrived.
    const double firstLate = (g_sentAt[0] - restart) / 1e6 - static_cast<double>(first);
    // drift is the last send's lateness against the whole schedule; the printed ratio (schedule +
    // drift) / schedule is 1.000 when the last CA PMT is exactly on time, and 1.050 when it comes
    // 70 ms late on a 1400 ms schedule.
    const double drift =
        (g_sentAt.back() - restart) / 1e6 - static_cast<double>(first + gap * (programs - 1));
    const double schedule = static_cast<double>(first + gap * (programs - 1));
    std::printf("%-12s %4d programs  first %+7.1f ms  gap mean %+6.2f ms worst %+6.2f ms  drift %+7.1f ms  "
                "last at %.3fx the reference\n",
                option, programs, firstLate, meanGap, worstGap, drift, (schedule + drift) / schedule);
}

// v is taken by value, so the caller's order is kept; the index is p x size rounded down and
// clamped to the last element, so for 500 values p 0.5 picks index 250 and p 0.99 index 495.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Collects the number after each line's "steady_ns" key, in file order; a missing journal gives an
// empty vector, and a value std::stoll cannot parse throws, which main catches.
std::vector<int64_t> journalTimes(const std::string& path) {
    std::vector<int64_t> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        const auto at = l.find("\"steady_ns\":");
        // 12 is the length of the key with its quotes and colon, so parsing starts just after the
        // colon.
        if (at != std::string::npos) out.push_back(std::stoll(l.substr(at + 12)));
    }
    return out;
}

struct Delivery {
    double perSecond = 0;
    double p50 = 0;
};

// The i-th post is paired with the i-th journal entry, so the latencies rely on events arriving in
// posting order; only as many as both sides hold are counted.
Delivery report(const char* what, const std::vector<int64_t>& posted, const std::vector<int64_t>& arrived) {
    std::vector<double> latency;
    for (size_t i = 0; i < posted.size() && i < arrived.size(); ++i)
        latency.push_back((arrived[i] - posted[i]) / 1e6);
    if (arrived.empty()) {
        std::printf("%-34s nothing arrived\n", what);
        return {};
    }
    // The rate spans the first post to the last arrival, so it covers both the sending and the
    // delivery.
    const double seconds = (arrived.back() - posted.front()) / 1e9;
    Delivery d{static_cast<double>(latency.size()) / seconds, percentile(latency, 0.5)};
    std::printf("%-34s %5zu of %zu events  %8.0f events/s  p50 %7.2f ms  p99 %7.2f ms\n", what, latency.size(),
                posted.size(), d.perSecond, d.p50, percentile(latency, 0.99));
    return d;
}

// The bench's scratch root and modulesim: gone when the bench ends, however it ends.
struct Scratch {
    std::string root;
    pid_t sim = -1;
    // Runs when main's local leaves scope, after a normal return and after the catch alike, so
    // modulesim is stopped and the scratch root removed either way.
    ~Scratch() {
        if (sim > 0) {
            kill(sim, SIGTERM);
            waitpid(sim, nullptr, 0);
        }
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
};

int run(Scratch& scratch) {
    route_thrift_messages_to_log();
    scratch.root = vornal::test::makeScratchFolder("cicam-bench-");
    if (scratch.root.empty()) return 1;
    // Set before the slot threads start and before the fork, so modulesim inherits the same root.
    setenv("HEADEND_ROOT", scratch.root.c_str(), 1);
    set_capmt_send(&record);
    start_slot_threads();

    std::printf("CA PMT pacing (reference: first CA PMT 500 ms after the restart, or sdelay; then 500 ms apart, or "
                "idelay)\n");
    for (int n : {1, 10}) pacing("no options", 0, 0, n);
    for (int n : {1, 10}) pacing("sdelay 1000", 1000, 0, n);
    for (int n : {1, 10, 50}) pacing("idelay 100", 0, 100, n);
    // Both options go back to 0 so the notification runs below are not paced.
    libci_config.sdelay = libci_config.idelay = 0;

    // The main task: modulesim journalling every notification.
    const pid_t sim = fork();
    // The child only execs modulesim; _exit keeps a failed exec from running the parent's cleanup
    // inside the child.
    if (sim == 0) {
        execl(MODULESIM_PATH, "modulesim", "-p", "20", static_cast<char*>(nullptr));
        _exit(127);
    }
    scratch.sim = sim;
    const std::string ready = vornal::rootedPath("/tmp/vornal/modulesim/ready");
    // Up to 6000 polls of 10 ms, about 60 s, for modulesim's ready file; the bench goes on even if
    // it never appears.
    for (int i = 0; i < 6000 && access(ready.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string journal = vornal::rootedPath("/tmp/vornal/modulesim/ci-notify.journal");

    std::printf("\nNotifications to the main task (reference: one persistent connection)\n");
    constexpr size_t kEvents = 500;
    std::vector<int64_t> posted;
    for (size_t i = 0; i < kEvents; ++i) {
        posted.push_back(vornal::steady_ns());
        // The failure flag alternates between true and false from one event to the next.
        signal_ci_failure(0, i % 2 == 0);
    }
    // Until everything arrived, or nothing more did for 3 s (lost events).
    auto collect = [&](size_t wanted) {
        std::vector<int64_t> times;
        size_t last = 0;
        // quiet goes back to 0 whenever the count grows, so the loop ends after 60 polls of 50 ms,
        // 3 s, with no new entry, or as soon as wanted entries are present.
        for (int quiet = 0; quiet < 60; ++quiet) {
            times = journalTimes(journal);
            if (times.size() >= wanted) break;
            if (times.size() != last) quiet = 0;
            last = times.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return times;
    };
    std::vector<int64_t> arrived = collect(kEvents);
    // The journal keeps growing over both runs, so the persistent run waits for before + kEvents
    // entries and then drops the first before of them.
    const size_t before = arrived.size();
    const Delivery notifier = report("notifier, one connection per event", posted, arrived);

    {
        CiCamTaskStatus status;
        get_cam_task_status(0, status);
        // One client is built once and reused for all kEvents calls, which is what makes this the
        // one-connection reference.
        vornal::thrift::utils::SimpleClient<cm_CINotifySrvClient> client("127.0.0.1", 9520, false, 1000, 1000, 1000);
        std::vector<int64_t> persistent;
        for (size_t i = 0; i < kEvents; ++i) {
            persistent.push_back(vornal::steady_ns());
            client.notifyCAMStatusChanged(status);
        }
        arrived = collect(before + kEvents);
        arrived.erase(arrived.begin(), arrived.begin() + static_cast<long>(std::min(arrived.size(), before)));
        const Delivery reference = report("one persistent connection", persistent, arrived);
        // The ratios are printed only when both rates and the reference median are positive, which
        // keeps the divisions away from zero.
        if (notifier.perSecond > 0 && reference.perSecond > 0 && reference.p50 > 0) {
            std::printf("notifier against the persistent connection: %.2fx its events per second, %.2fx its p50 "
                        "latency\n",
                        notifier.perSecond / reference.perSecond, notifier.p50 / reference.p50);
        }
    }

    stop_slot_threads();
    return 0;
}

}  // namespace

int main() {
    Scratch scratch;
    try {
        return run(scratch);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cicam_pacing_bench: %s\n", e.what());
        // Slot threads started by run are stopped here as well when it throws; Scratch's
        // destructor still stops modulesim and removes the root.
        stop_slot_threads();
        return 1;
    }
}
