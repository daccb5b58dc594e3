// Commands without a shell, private folders and small files.
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <platform/boardtools.h>
#include <platform/files.h>
#include <platform/paths.h>

namespace vornal {
namespace module_agent_task {

namespace {

// Files read whole here hold a word or a line.
constexpr off_t MAX_SMALL_FILE = 64 * 1024;

// Opens the rooted path without following a final link, so the checks that follow apply to the
// file that is actually read. It refuses anything that is not a regular file or that is larger
// than MAX_SMALL_FILE, then reads until end of file.
bool readSmallFile(const std::string& path, std::string& text) {
    const int fd = ::open(rootedPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_SMALL_FILE) {
        ::close(fd);
        return false;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // The cap is checked again for each chunk because the file can grow after fstat. A chunk
        // that would pass 65536 bytes ends the loop, and the chunks already read are kept; a file
        // of exactly 64 KiB fits in sixteen 4096-byte reads.
        if (n > 0 && out.size() + static_cast<size_t>(n) <= static_cast<size_t>(MAX_SMALL_FILE)) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    text = std::move(out);
    return true;
}

// True only for a non-empty word made of letters, digits and the listed punctuation, which
// showWords writes unquoted. The cast to unsigned char keeps std::isalnum defined for bytes above
// 127.
bool plainWord(const std::string& w) {
    if (w.empty()) return false;
    for (char c : w) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_' ||
              c == ':' || c == '=' || c == ',' || c == '+' || c == '@' || c == '%'))
            return false;
    }
    return true;
}

}  // namespace

std::string showWords(const Words& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        if (plainWord(w)) {
            out += w;
            continue;
        }
        // Any other word, including the empty one, is wrapped in single quotes, and each quote
        // inside becomes '\'' (close, escaped quote, reopen), so "it's" is shown as 'it'\''s'.
        out += '\'';
        for (char c : w) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        out += '\'';
    }
    return out;
}

std::string showAndList(const AndList& list) {
    std::string out;
    for (const Words& w : list) {
        if (!out.empty()) out += " && ";
        out += showWords(w);
    }
    return out;
}

// Stops at the first program that fails and returns its status, so for {a},{b} where a exits with
// 2 the result is 2 and b never runs. A spawn failure or a negative wait result both become 127.
int runAndList(const AndList& list, int out) {
    for (const Words& words : list) {
        const pid_t pid = spawnProgram(words, -1, out, out);
        const int status = pid < 0 ? 127 : waitProgram(pid);
        if (status != 0) return status < 0 ? 127 : status;
    }
    return 0;
}

// Creates the pipe with O_CLOEXEC so spawned programs do not inherit stray descriptors. The parent
// closes its write end at once, which lets read see end of file when the child exits.
std::vector<std::string> runCommand(const Words& words, int* status) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Error executing command");
    const pid_t pid = spawnProgram(words, -1, fds[1], -1);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        throw std::runtime_error("Error executing command");
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            // A command's answer here is a few lines; more is not kept.
            if (text.size() < 1024 * 1024) text.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fds[0]);
    const int rc = waitProgram(pid);
    if (status != nullptr) *status = rc;
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits the text at each '\n' and trims trailing '\n', '\r' and '\t' from each line. For
    // "abc\r\n\n" the result is "abc" followed by "\n", because a line made only of those
    // characters has nothing to keep and stays as it is. A last line without a newline is kept,
    // and empty output gives no lines.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        start = end == std::string::npos ? text.size() : end + 1;
        const size_t keep = line.find_last_not_of("\n\r\t");
        if (keep != std::string::npos) line.erase(keep + 1);
        lines.push_back(line);
    }
    return lines;
}

// When a headend root is set, /tmp is first created with mode 01777. mkdtemp then replaces the
// trailing XXXXXX in place and creates the folder with mode 0700, or returns null, which gives "".
std::string makePrivateFolder(const std::string& prefix) {
    if (!headendRoot().empty()) createDirectory("/tmp", 01777);
    std::string folder = rootedPath("/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return "";
    return folder;
}

bool readFirstLine(const std::string& path, std::string& line) {
    std::string text;
    if (!readSmallFile(path, text)) return false;
    // When there is no '\n', find returns npos and substr keeps the whole text.
    line = text.substr(0, text.find('\n'));
    return true;
}

bool readUpToNul(const std::string& path, std::string& text) {
    std::string raw;
    if (!readSmallFile(path, raw)) return false;
    text = raw.substr(0, raw.find('\0'));
    return true;
}

}  // namespace module_agent_task
}  // namespace vornal
