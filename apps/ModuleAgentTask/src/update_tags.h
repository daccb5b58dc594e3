#pragma once
// The upgrade tag on the module's boot partition: a 512-byte block shared
// with the boot loader, read and judged once at start, written on behalf of
// the upgrade steps.
#include <array>
#include <cstdint>
#include <string>

#include "module_types.h"

namespace vornal {
namespace module_agent_task {

// Where the block lives (paths under the platform root).
extern const char* const BOOT0_DEVICE;          // "/dev/mmcblk1boot0"
extern const char* const BOOT0_FORCE_RO;        // "/sys/block/mmcblk1boot0/force_ro"
constexpr off_t TAG_OFFSET = 1048064;           // the last 512 bytes of the first MiB
constexpr size_t TAG_SIZE = 512;

using TagBlock = std::array<uint8_t, TAG_SIZE>;

class UpdateProcessTags {
public:
    // Reads and judges the tag; never fails.
    UpdateProcessTags();

    thrift::module::ModuleUpdateBootState getBootState() const { return bootState_; }

    // Writes the pair of index: 0 BACKUP STARTED, 1 BACKUP OK, 2 UPGRADE OK,
    // 3 ACTIVE OK, others UNKNOWN UNKNOWN.  After a boot that followed a failed
    // backup, index 0 writes nothing and counts as done.
    bool updateTag(int index);

    // What was read at start.
    const char* firstWord() const { return word0_; }
    const char* secondWord() const { return word1_; }
    int8_t count() const { return count_; }
    bool afterFailedBackup() const { return afterFailedBackup_; }

    // The block's lower-level steps, also for the tests.
    static bool readTagBlock(TagBlock& block);
    static bool writeTagBlock(const TagBlock& block);
    static bool setBoot0ForceRo(char value);
    static bool writeTag(const std::string& first, const std::string& second, int count);
    static bool isValidTagBlock(const TagBlock& block);
    // Word n (0 first word, 1 second, 2 count text) of a valid block.
    static std::string getTagWord(const TagBlock& block, int n);

private:
    bool readTag();

    char word0_[16] = {};
    char word1_[16] = {};
    int8_t count_ = -1;
    bool afterFailedBackup_ = false;
    thrift::module::ModuleUpdateBootState bootState_ = thrift::module::ModuleUpdateBootState::MODULE_UPDATE_BOOT_NO_TAG;
};

}  // namespace module_agent_task
}  // namespace vornal
