// modulesim: plays the tuner, the remultiplexer and the database manager of
// one module as far as its shared-memory blocks go, and serves and calls
// their loopback services (see services.h), so the headend programs and
// their tests can run without the real module processes.
//
//   modulesim [-d DESCRIPTION.json] [-p PERIOD_MS] [-k]
//       creates the blocks and runs until SIGTERM/SIGINT or the "stop"
//       command; -k keeps the blocks when it ends.
//       The description file (JSON) gives the counts of the module's inputs,
//       chains and outputs and a few names (see Description in simulator.h);
//       "rfemitBitrate": true leaves the RF outputs' bitrate to rfemit.
//       When the platform root has no alarm definitions, sample ones are
//       written there.
//   modulesim ctl COMMAND...
//       sends one command to the running simulator and prints its answer.
//
// Commands: ping | stop | freeze | thaw | release
//   alarm set|clear|mask|unmask KIND INDEX BIT
//   alarmid set|clear|mask|unmask KIND INDEX ALARM_ID
//   set KIND INDEX FIELD VALUE [FIELD VALUE]...  (held until "release"; a
//       FIELD is a name or u8@OFFSET, u16@OFFSET, u32@OFFSET of the payload)
//   get KIND INDEX FIELD             (answers "ok VALUE")
//   rfconfig takes "ack" after the slot to publish the configuration as taken over
//   lock RF_INDEX on|off | rj45 SPEED | camstatus CAM_INDEX STATUS
//   tuner RF_INDEX locks|nolock|deaf (takes and locks, takes without
//                                     locking, takes nothing at all)
//   tuned RF_INDEX                   (the configuration last taken, in hex)
//   rfconfig RF_INDEX 1|2 FIELD=VALUE...  (a new configuration of an RF
//       output in slot 1 or 2: in_use frequency inverted bandwidth mode guard
//       constellation code_rate windowing mpe_fec time_slicing interleaver
//       symbol_rate qam; fields not given keep the slot's values)
//   psimux | cinotify                (the notices each notify port took)
// KIND is module, rfin, ipin, cam, fta, rfmod, mptsout or sptsout.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <platform/files.h>
#include <platform/log.h>

#include "control.h"
#include "services.h"
#include "simulator.h"

namespace {

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [-d description.json] [-p period_ms] [-k]\n       %s ctl COMMAND...\n",
                 program, program);
    return 2;
}

int control(int argc, char** argv) {
    std::string command;
    for (int i = 2; i < argc; ++i) command += (i > 2 ? " " : "") + std::string(argv[i]);
    if (command.empty()) return usage(argv[0]);
    // The simulator answers on its next pass; a loaded machine can delay it
    // by seconds.
    std::string answer;
    if (!modulesim::sendCommand(command, 30000, answer)) {
        std::fprintf(stderr, "modulesim: no answer from the simulator\n");
        return 1;
    }
    std::printf("%s\n", answer.c_str());
    return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return control(argc, argv);

    std::string descriptionFile;
    long period = 100;
    bool keep = false;
    int opt;
    while ((opt = getopt(argc, argv, "d:p:kh")) != -1) {
        switch (opt) {
        case 'd': descriptionFile = optarg; break;
        case 'p': period = std::strtol(optarg, nullptr, 10); break;
        case 'k': keep = true; break;
        default: return usage(argv[0]);
        }
    }
    if (period < 1 || period > 10000) return usage(argv[0]);

    modulesim::Description description;
    if (!descriptionFile.empty()) {
        std::string text, why;
        if (!vornal::readFILEtoString(descriptionFile, text)) {
            std::fprintf(stderr, "modulesim: cannot read %s\n", descriptionFile.c_str());
            return 1;
        }
        if (!description.parse(text, why)) {
            std::fprintf(stderr, "modulesim: %s: %s\n", descriptionFile.c_str(), why.c_str());
            return 1;
        }
    }

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    vornal::createDirectory(modulesim::CONTROL_DIR, 0755);
    // Commands left by a previous run are not for this one.
    for (const auto& c : modulesim::pendingCommands()) vornal::DeleteFile(modulesim::CONTROL_DIR + "/" + c.first);

    modulesim::Simulator sim(description);
    std::string why;
    if (!sim.start(why)) {
        std::fprintf(stderr, "modulesim: %s\n", why.c_str());
        sim.removeBlocks();
        return 1;
    }
    // The processes' loopback services; a port that is taken is only logged.
    modulesim::Services services(description, sim.databaseManager());
    services.start(2000);
    services.announce();
    services.pushStatus();
    vornal::writeStringToFile(modulesim::READY_FILE, std::to_string(getpid()) + "\n");
    vornal::logSys(LOG_INFO, "modulesim: blocks created");

    while (!g_stop && !sim.stopRequested()) {
        for (const auto& c : modulesim::pendingCommands()) {
            std::string answer;
            if (!services.command(c.second, answer)) answer = sim.command(c.second);
            modulesim::answerCommand(c.first, answer);
        }
        sim.tick();
        services.pushStatus();
        usleep(static_cast<useconds_t>(period * 1000));
    }
    vornal::DeleteFile(modulesim::READY_FILE);
    if (!keep) sim.removeBlocks();
    return 0;
}
