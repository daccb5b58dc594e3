// The management service.
#include "handler.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include <headendcommon/userlog.h>
#include <moduleipc/thrift_utils.h>
#include <platform/log.h>
#include <platform/moduleutils.h>

#include "log_files.h"
#include "moduleagenttask.h"

namespace vornal {
namespace module_agent_task {

// The two device-tree properties are NUL-terminated text and are read with readUpToNul; the
// version file is read with readFirstLine.
const char* const MODEL_FILE = "/sys/firmware/devicetree/base/vornal/modelo";
const char* const HW_VERSION_FILE = "/sys/firmware/devicetree/base/vornal/hw_version";
const char* const SW_VERSION_FILE = "/etc/vornal/version/current_version";

namespace {
const char* const TAG = "UpdateProcess";
}

// A tool that cannot be started throws, and the exception is caught here. Any output other than
// exactly two lines ending in "OK" also gives "" and a level-3 log. The exit status is not
// checked.
std::string getSerialNumber() {
    try {
        const std::vector<std::string> lines = runCommand({"SERIAL"});
        if (lines.size() == 2 && lines[1] == "OK") return lines[0];
    } catch (const std::exception&) {
    }
    log_function(3, TAG, "Could not get serial number");
    return "";
}

ModuleAgentTaskSrvHandler::ModuleAgentTaskSrvHandler(UpdateProcess& process)
    : serialNumber_(getSerialNumber()), process_(process) {}

// readUpToNul leaves its target untouched on failure, so the model is cleared explicitly.
// hwVersion and swVersion keep whatever they held when they cannot be read. An empty serial number
// is looked up again on each call until it succeeds, and the running hours are narrowed to
// int32_t.
void ModuleAgentTaskSrvHandler::getId(thrift::module::ModuleId& id) {
    log_function(6, TAG, "getId");
    if (!readUpToNul(MODEL_FILE, id.model)) {
        log_function(4, TAG, "Model could not be read");
        id.model = "";
    }
    if (serialNumber_.empty()) serialNumber_ = getSerialNumber();
    id.serialNumber = serialNumber_;
    if (!readUpToNul(HW_VERSION_FILE, id.hwVersion)) log_function(4, TAG, "HW version could not be read");
    if (!readFirstLine(SW_VERSION_FILE, id.swVersion)) log_function(4, TAG, "SW version could not be read");
    id.lifetimeHours = static_cast<int32_t>(getRunningHours());
}

bool ModuleAgentTaskSrvHandler::resetFactoryDefaults() {
    log_function(5, TAG, "Resetting to Factory Defaults");
    if (launchFactoryReset()) return true;
    log_function(3, TAG, "Could not run resetFactoryDefaults");
    return false;
}

// The module id that getId fills in replaces any moduleId the process put in the status.
void ModuleAgentTaskSrvHandler::updateGetStatus(thrift::module::ModuleUpdateStatus& status) {
    process_.getStatus(status);
    getId(status.moduleId);
}

// Each update step is passed straight to UpdateProcess, and its result is returned unchanged.
bool ModuleAgentTaskSrvHandler::updateStopServices() { return process_.stopServices(); }
bool ModuleAgentTaskSrvHandler::updateRunBackup() { return process_.runBackup(); }
bool ModuleAgentTaskSrvHandler::updateRunPreUpgrade() { return process_.runPreUpgrade(); }
bool ModuleAgentTaskSrvHandler::updateRunUpgrade() { return process_.runUpgrade(); }
bool ModuleAgentTaskSrvHandler::updateRunPostUpgrade() { return process_.runPostUpgrade(); }
bool ModuleAgentTaskSrvHandler::updateReboot() { return process_.reboot(); }
bool ModuleAgentTaskSrvHandler::updateFinish() { return process_.runFinish(); }
bool ModuleAgentTaskSrvHandler::updateRunIntegrityCheck() { return process_.runIntegrityCheck(); }
bool ModuleAgentTaskSrvHandler::updateSetActiveOK() { return process_.setActiveOK(); }
bool ModuleAgentTaskSrvHandler::updateSetBackupOK() { return process_.setBackupOK(); }

// The timestamp is logged as local time with strftime into a 64-byte buffer. If localtime_r fails,
// the text stays "". The result is only whether timeSet succeeded. hwclock --systohc then copies
// the system clock to the hardware clock, and its exit status and exceptions are ignored.
bool ModuleAgentTaskSrvHandler::setTime(int64_t timestamp) {
    const time_t t = static_cast<time_t>(timestamp);
    char text[64] = "";
    tm when{};
    // ctime's text, without its overflow on years beyond four digits.
    if (localtime_r(&t, &when) != nullptr) std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &when);
    log_function(5, TAG, "setTime(%ld) received: %s", static_cast<long>(timestamp), text);
    const bool set = timeSet(t);
    try {
        int status = 0;
        runCommand({"hwclock", "--systohc"}, &status);
    } catch (const std::exception&) {
        // Its outcome does not count.
    }
    return set;
}

void ModuleAgentTaskSrvHandler::getLogFiles(std::string& bytes) {
    // Served, the archive goes out from its file as the peer takes it, never
    // held whole; called otherwise, its bytes are read.
    uint64_t size = 0;
    const int fd = openLogArchive(&size);
    bytes.clear();
    // When the served reply is streamed from the file, bytes stays empty. Otherwise readLogArchive
    // reads the file into bytes and closes the descriptor.
    if (thrift::utils::LoopbackServer::replyResultFromFile(fd, size)) return;
    bytes = readLogArchive(fd);
}

void ModuleAgentTaskSrvHandler::getModuleMACs(std::vector<std::string>& macs) {
    macs.clear();
    // Only interfaces 0 and 1 are queried, and one whose MAC cannot be read is skipped, so the
    // result has zero to two entries, each as uppercase hex pairs joined by colons.
    for (int index = 0; index <= 1; index++) {
        uint8_t mac[6] = {};
        if (get_mac(index, mac) != 0) continue;
        // Eighteen bytes hold 17 characters plus the terminating NUL.
        char text[18];
        std::snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4],
                      mac[5]);
        macs.push_back(text);
    }
}

bool isAllowedPeer(const std::string& address) {
    // Only the IPv4 loopback literal is accepted without a lookup. Any other address is compared
    // with the master's name as resolved on each call.
    if (address == "127.0.0.1") return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(USER_LOG_MASTER_HOST.c_str(), nullptr, &hints, &found) != 0) return false;
    bool allowed = false;
    for (addrinfo* a = found; a != nullptr && !allowed; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        } else if (a->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
        }
        // Addresses are compared as inet_ntop text. An entry of another family leaves the text
        // empty, and the loop stops at the first match.
        allowed = address == text;
    }
    ::freeaddrinfo(found);
    return allowed;
}

// The handler is shared with the processor, and the server filters connections through
// isAllowedPeer. The function returns only when the server does not start; otherwise pause keeps
// this thread idle while the server runs.
void serveModuleAgentTaskSrv(uint32_t port, UpdateProcess& process) {
    auto handler = std::make_shared<ModuleAgentTaskSrvHandler>(process);
    auto processor = std::make_shared<thrift::module::ModuleAgentTaskSrvProcessor>(handler);
    thrift::utils::SimpleServer server(processor, port, isAllowedPeer);
    log_function(6, TAG, "Starting ModuleAgentTaskSrv thrift server on port %d", static_cast<int>(port));
    server.start();
    if (!server.waitForStart(-1)) return;
    // Serves until the process ends.
    for (;;) ::pause();
}

}  // namespace module_agent_task
}  // namespace vornal
