// The cached slot: read from the marker under the platform root, kept after.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/moduleslot.h"

TEST(ModuleSlot, ReadOnceFromTheMarker) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("moduleslot." + std::to_string(::getpid()));
    fs::create_directories(root / "tmp/vornal");
    std::ofstream(root / "tmp/vornal/detected-slot") << "3\n";
    ::setenv("HEADEND_ROOT", root.c_str(), 1);
    // The root was set just above; the value read here is kept in a static by this first call in
    // the process, so every later check expects 3.
    EXPECT_EQ(get_cached_module_slot(), 3);
    std::ofstream(root / "tmp/vornal/detected-slot") << "7\n";
    // Rewriting the marker changes nothing, because the slot is not read again after the first
    // call.
    EXPECT_EQ(get_cached_module_slot(), 3);
    fs::remove_all(root);
    // Even with the marker and its root removed, the kept slot is still answered.
    EXPECT_EQ(get_cached_module_slot(), 3);
    ::unsetenv("HEADEND_ROOT");
}
