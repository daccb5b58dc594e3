// The remote management daemon's process: command line, logging, daemon
// mode, the single-instance guard, then the loop.
#include <signal.h>
#include <sys/inotify.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <platform/instance.h>
#include <platform/log.h>
#include <remotecmd/settings/Cmdline.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/settings/RemoteAgentConfig.h>

#include "remoteagent.h"

namespace vornal {

using vornal_remote_control::logFramework;
using vornal_remote_control::RemoteAgentConfig;

const char REMOTEAGENT_NAME[] = "remoteagent";
const char REMOTEAGENT_VERSION[] = "1.5.1";

namespace {
void ignoreSignal(int) {}
}  // namespace

int runRemoteAgent(int argc, char** argv) {
    Cmdline cmdline(argc, argv);
    if (cmdline.version) {
        std::printf("\nVersion: %s\n", REMOTEAGENT_VERSION);
        std::fflush(stdout);
        return 0;
    }

    conf_log = 0;
    const int fd = inotify_init1(IN_NONBLOCK);
    setLogWatch(fd, configure_global_syslog(REMOTEAGENT_NAME, REMOTEAGENT_NAME, &conf_log, fd));

    if (cmdline.daemon) {
        logFramework(LOG_INFO, "Entering deamon mode...");
        if (daemon(1, 0) != 0) logFramework(LOG_ERR, "daemon: %s", std::strerror(errno));
    }

    InstanceGuardVoice voice;
    voice.log = [](int priority, const char* line) { logFramework(priority, "%s", line); };
    voice.printPid = true;
    ::EvitarMultiplesInstancias(cmdline.pidfile, REMOTEAGENT_NAME, voice);

    if (cmdline.once) RemoteAgentConfig::setRunOnlyOnce(true);
    // Results and replies reach standard output only when asked for: they
    // can carry passwords, and a service manager keeps standard output.
    RemoteAgentConfig::setShowXml(cmdline.showxml);

    // A connection the server closed must not end the process.
    struct sigaction quiet {};
    quiet.sa_handler = ignoreSignal;
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGPIPE, &quiet, nullptr);

    AgentState state;
    const int status = runMainLoop(state);
    if (fd >= 0) close(fd);
    return status;
}

}  // namespace vornal
