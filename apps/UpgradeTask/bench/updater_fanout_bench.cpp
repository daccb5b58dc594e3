// One upgrade command to ten modules at once.  Each module is a python3-thrift
// management service on 127.0.0.(2+i) that answers the backup command after
// i * 5/9 seconds (0 to 5 s).  Per round: the step's time beside the slowest
// module's delay (the parallel ideal), and the updater's CPU time while it
// waits (all its threads).
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <platform/log.h>
#include <testsupport/scratch.h>

#include "management.h"
#include "slots.h"
#include "updater_config.h"

namespace {

const int MODULES = 10;
const int ROUNDS = 3;
const double SLOWEST_S = 5.0;

// User plus system time of the whole process, summed over all its threads; time spent by child
// processes is not included.
double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts one fake module and returns its pid once it has written to its stdout, or -1 if it fails
// to report within 60 s.
pid_t startFake(const std::string& address, const std::string& behaviour, const std::string& log) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::setenv("HEADEND_PY_BINDINGS", FANOUT_BENCH_PY_BINDINGS, 1);
        ::execl(FANOUT_BENCH_PYTHON, FANOUT_BENCH_PYTHON, FANOUT_BENCH_FAKE, address.c_str(), "9390",
                behaviour.c_str(), log.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed above, so a child that exits early gives end-of-file here
    // instead of a 60 s wait.
    pollfd p{fds[0], POLLIN, 0};
    char buf[8] = {};
    // Any output of at least one byte, read up to six bytes, counts as ready; its content is not
    // checked.
    const bool ready = ::poll(&p, 1, 60000) == 1 && ::read(fds[0], buf, 6) > 0;
    ::close(fds[0]);
    if (!ready) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace

int main() {
    log_setup(3, 1);
    const std::string dir = vornal::test::makeScratchFolder("updater-fanout");
    if (dir.empty()) return 1;

    vornal::updater::Slots slots;
    std::vector<pid_t> fakes;
    for (int i = 0; i < MODULES; i++) {
        const std::string address = "127.0.0." + std::to_string(2 + i);
        // Delays are spread evenly from 0 to 5 s: i=0 gives 0, i=3 gives about 1.667, and i=9
        // gives 5.0.
        const double delay = SLOWEST_S * i / (MODULES - 1);
        const std::string behaviour = dir + "/" + address + ".json";
        std::ofstream(behaviour) << "{\"id\": {\"swVersion\": \"2.0.1\"}, \"delay\": {\"updateRunBackup\": " << delay
                                 << "}}";
        const pid_t pid = startFake(address, behaviour, dir + "/" + address + ".log");
        if (pid < 0) {
            std::fprintf(stderr, "module %s did not start\n", address.c_str());
            for (pid_t p : fakes) ::kill(p, SIGKILL);
            return 1;
        }
        fakes.push_back(pid);
        // Slot i maps to host 127.0.0.(2+i) and is marked upgradable, so the backup command
        // reaches it.
        auto& m = slots.modules()[static_cast<uint32_t>(i)];
        m.slot = static_cast<uint32_t>(i);
        m.host = address;
        m.upgradable = true;
    }

    vornal::updater::UpdaterConfig config;
    std::printf("%d modules answering after 0 to %.1f s (python3-thrift)\n", MODULES, SLOWEST_S);
    std::printf("%-8s %12s %12s %14s %10s\n", "round", "step (s)", "slowest (s)", "overhead (ms)", "CPU (ms)");
    int status = 0;
    for (int round = 1; round <= ROUNDS; round++) {
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        // Includes the controller and does not restrict to it, so all ten modules are sent the
        // backup command.
        const int rc = vornal::updater::management_send_command(slots, config, vornal::updater::CMD_BACKUP, 1, 0);
        const double step = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpuSeconds() - cpu0;
        // Overhead is the step time minus the 5 s of the slowest module; for example, a step of
        // 5.012 s prints 12.0 ms.
        std::printf("%-8d %12.3f %12.3f %14.1f %10.1f%s\n", round, step, SLOWEST_S, (step - SLOWEST_S) * 1000,
                    cpu * 1000, rc == 0 ? "" : "  (not every module succeeded)");
        // Any round with a failing module makes the program exit with 1.
        if (rc != 0) status = 1;
    }
    std::printf("reference: the step ends with the slowest module, and waiting costs no more CPU than the calls\n");
    for (pid_t p : fakes) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    (void)!std::system(("rm -rf '" + dir + "'").c_str());
    return status;
}
