/*
 * Implements the file-based command channel between "modulesim ctl" and the running simulator.
 * sendCommand writes a uniquely named command file and then polls for its answer file. The
 * simulator's loop lists finished command files with pendingCommands and replies through
 * answerCommand, which also removes the command. Each side writes under a temporary name and then
 * renames, so the other side only ever sees complete files.
 */
#include "control.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include <platform/files.h>

namespace modulesim {

const std::string CONTROL_DIR = "/tmp/vornal/modulesim";
const std::string READY_FILE = CONTROL_DIR + "/ready";
const std::string REMUXER_INPUT_JOURNAL = CONTROL_DIR + "/remuxer-input.journal";
const std::string CI_NOTIFY_JOURNAL = CONTROL_DIR + "/ci-notify.journal";

namespace {

// True when s ends with tail. The size check keeps the compare offset from underflowing for names
// shorter than the tail.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> pendingCommands() {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> entries;
    if (!vornal::readDirectory(CONTROL_DIR, entries)) return out;
    for (const auto& e : entries) {
        // Skips the ".tmp" files a sender is still writing, and all ".answer" files, so only
        // finished commands are returned.
        if (!endsWith(e, ".cmd")) continue;
        std::string text;
        // A file that cannot be read is left out on this pass and tried again on the next one.
        if (vornal::readFILEtoString(CONTROL_DIR + "/" + e, text)) out.emplace_back(e, text);
    }
    return out;  // names carry a sequence: sorted order is arrival order
}

void answerCommand(const std::string& file, const std::string& answer) {
    // Drops the four characters of ".cmd", so the answer lands under the name sendCommand polls
    // for. The file name must end in ".cmd".
    const std::string base = file.substr(0, file.size() - 4);
    vornal::writeStringToFile(CONTROL_DIR + "/" + base + ".answer.tmp", answer + "\n");
    vornal::moveFile(CONTROL_DIR + "/" + base + ".answer.tmp", CONTROL_DIR + "/" + base + ".answer");
    vornal::DeleteFile(CONTROL_DIR + "/" + file);
}

bool sendCommand(const std::string& command, int timeoutMs, std::string& answer) {
    vornal::createDirectory(CONTROL_DIR, 0755);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char name[96];
    // The microsecond count is zero-padded to 20 digits so that names sort by send time, and the
    // pid keeps two senders in the same microsecond apart. For example, 123456 µs and pid 42 give
    // "c00000000000000123456-42".
    std::snprintf(name, sizeof name, "c%020lld-%d", static_cast<long long>(
                                                       std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                  static_cast<int>(getpid()));
    const std::string base = CONTROL_DIR + "/" + name;
    if (!vornal::writeStringToFile(base + ".tmp", command) || !vornal::moveFile(base + ".tmp", base + ".cmd"))
        return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        // The read only succeeds once the renamed answer exists. The answer is deleted before
        // returning so answers do not pile up in the folder.
        if (vornal::readFILEtoString(base + ".answer", answer)) {
            vornal::DeleteFile(base + ".answer");
            while (!answer.empty() && answer.back() == '\n') answer.pop_back();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // On time-out the command is withdrawn, so a later pass of the simulator does not run it with
    // nobody waiting for the answer.
    vornal::DeleteFile(base + ".cmd");
    return false;
}

}  // namespace modulesim
