/*
 * Checks that rootedPath places absolute paths under HEADEND_ROOT. RootEnv sets or unsets the
 * variable for one case and puts the previous value back when destroyed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/paths.h"

namespace {

class RootEnv {
public:
    explicit RootEnv(const char* value) {
        const char* prev = std::getenv("HEADEND_ROOT");
        had_ = prev != nullptr;
        // The value is copied because a later setenv may overwrite the string getenv returned.
        if (had_) prev_ = prev;
        if (value) ::setenv("HEADEND_ROOT", value, 1);
        else ::unsetenv("HEADEND_ROOT");
    }
    ~RootEnv() {
        if (had_) ::setenv("HEADEND_ROOT", prev_.c_str(), 1);
        else ::unsetenv("HEADEND_ROOT");
    }

private:
    bool had_ = false;
    std::string prev_;
};

TEST(RootedPath, PlacesPlatformPathsUnderTheRoot) {
    const std::string model = "/sys/firmware/devicetree/base/vornal/modelo";
    struct Case {
        const char* root;
        std::string path;
        std::string expected;
    } cases[] = {
        {"/tmp/x", model, "/tmp/x" + model},
        {"/tmp/x/", model, "/tmp/x" + model},
        {nullptr, model, model},
        {"", model, model},
        {"/tmp/x", "relative/file", "relative/file"},
        {"/tmp/x", "/tmp/x/sys/a", "/tmp/x/sys/a"},      // already rooted: unchanged
        {"/tmp/x", "/tmp/xy/sys/a", "/tmp/x/tmp/xy/sys/a"},
        {"/tmp/x", "/tmp/vornal/BBDDTablas/", "/tmp/x/tmp/vornal/BBDDTablas/"},
    };
    for (const auto& c : cases) {
        RootEnv env(c.root);
        EXPECT_EQ(vornal::rootedPath(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
    }
}

}  // namespace
