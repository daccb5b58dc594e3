// startOTAFirmwareUpgrade: a linkage descriptor stored for broadcast.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <platform/paths.h>
#include <remotecmd/commands/OtaLinkage.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;

namespace {

// The value of one hexadecimal digit in either letter case, or -1 for any other character, so that
// one bad digit refuses the whole descriptor.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A type name as the request gives it, the OUI its descriptor must carry and the file it is stored
// in; the file is held by reference, not copied.
struct OtaType {
    const char* name;
    uint32_t oui;
    const std::string& file;
};

// Two names share one OUI but are stored in different files, so the OUI alone cannot choose the
// file.
const OtaType OTA_TYPES[] = {
    {"headend", HEADEND_OUI, LINKAGE_FILE_HEADEND},
    {"ndscam", CAM_OUI, LINKAGE_FILE_CAM},
    {"ndstvcam", CAM_OUI, LINKAGE_FILE_TV_CAM},
};

}  // namespace

CmdStartOTAFirmwareUpgrade::CmdStartOTAFirmwareUpgrade(const Node* command) : Command(command) {}

CmdStartOTAFirmwareUpgrade::~CmdStartOTAFirmwareUpgrade() = default;

// Both fields are required; when either is missing, the error is reported and nothing is stored.
void CmdStartOTAFirmwareUpgrade::runCommand() {
    support::beginResult(mResult, "startOTAFirmwareUpgrade");

    const Node* type = support::child(mCommandNode, "type");
    if (type == nullptr) {
        mResult.addError(ERR_INVALID_COMMAND, "No 'type' field found.");
        return;
    }
    const Node* linkage = support::child(mCommandNode, "linkage");
    if (linkage == nullptr) {
        mResult.addError(ERR_INVALID_COMMAND, "No 'linkage' field found.");
        return;
    }
    // The c_str pointers of the temporary strings stay valid until the end of this full
    // expression, which covers the whole call.
    startOTAUpgrade(support::text(type).c_str(), support::text(linkage).c_str());
}

bool CmdStartOTAFirmwareUpgrade::startOTAUpgrade(const char* type, const char* linkage) {
    const size_t characters = std::strlen(linkage);
    const size_t length = characters / 2;
    // Each byte takes two digits, so an odd count is refused; the bounds are in bytes, for example
    // 40 digits make 20 bytes.
    if (characters % 2 != 0 || length < LINKAGE_MIN_BYTES || length > LINKAGE_MAX_BYTES) {
        mResult.addError(ERR_OTA_LINKAGE, "Incorrect linkage descriptor length");
        return false;
    }
    // Whatever is stored goes on air as a descriptor: no guessed bytes.
    std::vector<unsigned char> descriptor(length);
    for (size_t i = 0; i < length; ++i) {
        const int high = hexDigit(linkage[2 * i]);
        const int low = hexDigit(linkage[2 * i + 1]);
        if (high < 0 || low < 0) {
            mResult.addError(ERR_OTA_LINKAGE, "Invalid hexadecimal text");
            return false;
        }
        // For example, "7f" gives high 7 and low 15, so 7 * 16 + 15 = 127.
        descriptor[i] = static_cast<unsigned char>(high * 16 + low);
    }
    // Bytes 10, 11 and 12 read big-endian; for example, 0x12, 0x34 and 0x56 give 0x123456.
    const uint32_t oui = (uint32_t{descriptor[10]} << 16) | (uint32_t{descriptor[11]} << 8) | descriptor[12];

    // The first name equal to type, letter case aside, decides: a wrong OUI there is refused and
    // no later entry is tried.
    for (const OtaType& candidate : OTA_TYPES) {
        if (!support::sameIgnoringCase(type, candidate.name)) continue;
        if (oui != candidate.oui) {
            mResult.addError(ERR_OTA_LINKAGE, "Invalid OUI");
            return false;
        }
        return saveLinkageFile(candidate.file.c_str(), descriptor.data(), static_cast<unsigned int>(length));
    }
    // No name matched the type.
    mResult.addError(ERR_OTA_TYPE, "");
    return false;
}

bool CmdStartOTAFirmwareUpgrade::saveLinkageFile(const char* path, const unsigned char* data, unsigned int length) {
    const std::string file = vornal::rootedPath(path);
    // Created here or not at all: a file (or a link) that is there already is
    // an upgrade that runs.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // EEXIST means the file is already there, so an upgrade is running; any other open failure
        // is a start error.
        mResult.addError(errno == EEXIST ? ERR_OTA_RUNNING : ERR_OTA_START, "");
        return false;
    }
    size_t written = 0;
    // The loop resumes after a signal interrupts it and carries on after a partial write; it stops
    // on any other error or on a write of zero bytes.
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // A close that fails also counts as a failed write, and the file is removed.
    const bool closed = ::close(fd) == 0;
    if (written != length || !closed) {
        // Half a descriptor would be broadcast as a whole one.
        ::unlink(file.c_str());
        mResult.addError(ERR_OTA_START, "");
        return false;
    }
    return true;
}

}  // namespace vornal_remote_control
