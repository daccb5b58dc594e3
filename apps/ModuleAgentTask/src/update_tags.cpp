// The boot-partition upgrade tag.
#include "update_tags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <platform/log.h>
#include <platform/paths.h>

namespace vornal {
namespace module_agent_task {

using thrift::module::ModuleUpdateBootState;

const char* const BOOT0_DEVICE = "/dev/mmcblk1boot0";
const char* const BOOT0_FORCE_RO = "/sys/block/mmcblk1boot0/force_ro";

namespace {

const char* const TAG = "UpdateProcessTags";
const char* const MMC = "mmcblk1";
const uint8_t MAGIC[4] = {0xBE, 0xBA, 0xCA, 0xFE};
constexpr int MAX_TRIES = 5;

// The device (a block device on the board, a regular file under a
// simulated root), never through a link.
int openDevice(int flags) {
    // O_SYNC makes each pwrite return only after the data has reached the device; O_NOFOLLOW
    // refuses a link in the last path step.
    const int fd = ::open(rootedPath(BOOT0_DEVICE).c_str(), flags | O_SYNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // Anything other than a block device or regular file (for example a directory or FIFO) is
    // refused.
    if (::fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool UpdateProcessTags::readTagBlock(TagBlock& block) {
    const int fd = openDevice(O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "Could not open (RD) %sboot0\n", MMC);
        return false;
    }
    // A short read counts as failure, so callers only ever see a whole block.
    const ssize_t n = ::pread(fd, block.data(), block.size(), TAG_OFFSET);
    ::close(fd);
    if (n != static_cast<ssize_t>(block.size())) {
        std::fprintf(stderr, "Could not read qz upgrade partition\n");
        return false;
    }
    return true;
}

bool UpdateProcessTags::setBoot0ForceRo(char value) {
    const int fd = ::open(rootedPath(BOOT0_FORCE_RO).c_str(), O_WRONLY | O_SYNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "Could not open for un/force ro in %s boot0\n", MMC);
        return false;
    }
    // The attribute takes one character: '0' makes boot0 writable and '1' makes it read-only
    // again.
    const bool written = ::pwrite(fd, &value, 1, 0) == 1;
    ::close(fd);
    if (!written) {
        std::fprintf(stderr, "Could not write un/force ro in %s boot0\n", MMC);
        return false;
    }
    return true;
}

bool UpdateProcessTags::writeTagBlock(const TagBlock& block) {
    bool ok = false;
    if (!setBoot0ForceRo('0')) {
        std::fprintf(stderr, "Could not activate boot0 partition\n");
    } else {
        const int fd = openDevice(O_WRONLY);
        if (fd < 0) {
            std::fprintf(stderr, "Could not open (WR) %sboot0\n", MMC);
        } else {
            // Only a write of the whole block at TAG_OFFSET counts as success.
            ok = ::pwrite(fd, block.data(), block.size(), TAG_OFFSET) == static_cast<ssize_t>(block.size());
            if (!ok) std::fprintf(stderr, "Could not write qz upgrade partition\n");
            ::close(fd);
        }
    }
    // Protected again whatever happened above.
    if (!setBoot0ForceRo('1')) std::fprintf(stderr, "Could not deactivate boot0 partition\n");
    return ok;
}

bool UpdateProcessTags::writeTag(const std::string& first, const std::string& second, int count) {
    // The text begins with a blank, which isValidTagBlock counts and getTagWord skips. For
    // example, " ACTIVE OK" puts the NUL at index 4+10=14, and " BACKUP STARTED" puts it at 19.
    std::string text = " " + first + " " + second;
    if (second == "COUNT") text += " " + std::to_string(count);
    // The zero-filled block supplies the NUL after the text and zeros everything past it.
    TagBlock block{};
    std::memcpy(block.data(), MAGIC, sizeof MAGIC);
    // The text and its NUL must fit; what the task writes always does.
    if (sizeof MAGIC + text.size() + 1 > block.size()) return false;
    std::memcpy(block.data() + sizeof MAGIC, text.data(), text.size());
    return writeTagBlock(block);
}

bool UpdateProcessTags::isValidTagBlock(const TagBlock& block) {
    // Without the magic the block is simply not a tag and nothing is printed; the messages below
    // are only for a block whose magic is present.
    if (std::memcmp(block.data(), MAGIC, sizeof MAGIC) != 0) return false;
    size_t nul = 4;
    while (nul < block.size() && block[nul] != 0) nul++;
    // The NUL must lie at 14..22, so the text after the magic is 10..18 bytes long; block[4]==0 is
    // the empty text, with its NUL at index 4.
    if (block[4] == 0 || (nul < block.size() && (nul < 14 || nul > 22))) {
        std::printf("ERR: upgrade status: magic found but corrupt (size)\n");
        return false;
    }
    if (nul >= block.size()) {
        std::printf("ERR: upgrade status: magic found but corrupt (end of str)\n");
        return false;
    }
    int blanks = 0;
    for (size_t i = 4; i < nul; i++) blanks += block[i] == ' ';
    // The leading blank counts, so two or three blanks means two or three words: " ACTIVE OK" has
    // 2 and " UPGRADE COUNT 3" has 3.
    if (blanks != 2 && blanks != 3) {
        std::printf("ERR: upgrade status: magic found but corrupt (number of words)\n");
        return false;
    }
    return true;
}

std::string UpdateProcessTags::getTagWord(const TagBlock& block, int n) {
    // Index 5 skips the magic and the leading blank. For example, n=1 on " ACTIVE OK" stops at the
    // blank at 11 and then returns "OK".
    size_t at = 5;
    for (int word = 0;; word++) {
        size_t end = at;
        while (end < block.size() && block[end] != 0 && block[end] != ' ') end++;
        if (word == n) return std::string(reinterpret_cast<const char*>(block.data()) + at, end - at);
        // When the text ends before word n, the result is "".
        if (end >= block.size() || block[end] == 0) return "";
        at = end + 1;
    }
}

bool UpdateProcessTags::readTag() {
    TagBlock block{};
    if (!readTagBlock(block) || !isValidTagBlock(block)) return false;
    // Words of a valid block are at most 15 characters (its NUL lies at 22 at
    // the latest).
    const std::string w0 = getTagWord(block, 0).substr(0, sizeof word0_ - 1);
    const std::string w1 = getTagWord(block, 1).substr(0, sizeof word1_ - 1);
    const std::string w2 = getTagWord(block, 2);
    std::memcpy(word0_, w0.c_str(), w0.size() + 1);
    std::memcpy(word1_, w1.c_str(), w1.size() + 1);
    count_ = -1;
    if (w1 == "COUNT" && !w2.empty())
        count_ = static_cast<int8_t>(static_cast<uint8_t>(std::strtoul(w2.c_str(), nullptr, 10)));
    return true;
}

UpdateProcessTags::UpdateProcessTags() {
    afterFailedBackup_ = false;
    if (!readTag()) {
        log_function(6, TAG, "Upgrade Tag not found");
        bootState_ = ModuleUpdateBootState::MODULE_UPDATE_BOOT_NO_TAG;
        return;
    }
    log_function(6, TAG, "Upgrade Tag read: %s %s (if COUNT: %d)", word0_, word1_, static_cast<int>(count_));
    const std::string w0 = word0_, w1 = word1_;
    // A count read from the tag is from 0 to 127 only when it was a COUNT tag with a number in
    // that range; any other value fails this test and the tag is treated as unexpected.
    const bool counted = count_ >= 0;  // 0..127 as a signed byte
    if (w0 == "ACTIVE" && w1 == "OK") {
        log_function(6, TAG, "Normal boot.");
        bootState_ = ModuleUpdateBootState::MODULE_UPDATE_BOOT_NORMAL;
    } else if (w0 == "UPGRADE" && w1 == "COUNT" && counted) {
        log_function(6, TAG, "Boot from an upgrade: OK. (try %d/%d)", static_cast<int>(count_), MAX_TRIES);
        bootState_ = ModuleUpdateBootState::MODULE_UPDATE_BOOT_FROM_UPGRADE;
    } else if (w0 == "ROLLBACK" && w1 == "OK") {
        log_function(4, TAG, "Boot from a Rollback!");
        // A rollback tag is rewritten to "ACTIVE OK" so the next boot reads as normal, and
        // bootState_ still reports this boot as a rollback.
        if (!writeTag("ACTIVE", "OK", 0)) log_function(3, TAG, "Can't update Upgrade Tag (ACTIVE OK)");
        bootState_ = ModuleUpdateBootState::MODULE_UPDATE_BOOT_FROM_ROLLBACK;
    } else if (w0 == "BACKUP" && w1 == "COUNT" && counted) {
        log_function(4, TAG, "Boot after failed backup! (try %d/%d)", static_cast<int>(count_), MAX_TRIES);
        afterFailedBackup_ = true;
        bootState_ = ModuleUpdateBootState::MODULE_UPDATE_BOOT_BACKUP_FAILED;
    } else {
        log_function(3, TAG, "UNEXPECTED Upgrade Tag read: %s %s (if COUNT: %d)", word0_, word1_,
                     static_cast<int>(count_));
        bootState_ = ModuleUpdateBootState::MODULE_UPDATE_BOOT_UNEXPECTED;
    }
}

bool UpdateProcessTags::updateTag(int index) {
    static const char* const PAIRS[4][2] = {{"BACKUP", "STARTED"}, {"BACKUP", "OK"}, {"UPGRADE", "OK"}, {"ACTIVE", "OK"}};
    // After a failed backup the "BACKUP COUNT" tag is kept, because "BACKUP STARTED" is not
    // written over it; indexes 1 to 3 are still written.
    if (index == 0 && afterFailedBackup_) return true;
    // An index outside 0..3 writes "UNKNOWN UNKNOWN", whose NUL falls at 20, so it still passes
    // isValidTagBlock.
    const char* first = index >= 0 && index < 4 ? PAIRS[index][0] : "UNKNOWN";
    const char* second = index >= 0 && index < 4 ? PAIRS[index][1] : "UNKNOWN";
    if (writeTag(first, second, 0)) {
        log_function(7, "UpdateProcess", "Upgrade Tag: %s %s", first, second);
        return true;
    }
    log_function(3, "UpdateProcess", "Can't update Upgrade Tag (%s %s)", first, second);
    return false;
}

}  // namespace module_agent_task
}  // namespace vornal
