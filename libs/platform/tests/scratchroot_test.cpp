// The tests' scratch root: nested roots each remove their own folder and
// hand the platform root back to the outer one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/boardtools.h"
#include "platform/files.h"
#include "testsupport/scratch.h"
#include "testsupport/testsupport.h"

namespace {

bool present(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string currentRoot() {
    const char* root = std::getenv("HEADEND_ROOT");
    return root != nullptr ? root : "";
}

TEST(ScratchRoot, NestedRootsLeaveNothingBehind) {
    const std::string before = currentRoot();
    std::string outerPath, innerPath;
    {
        vornal::test::ScratchRoot outer;
        outerPath = outer.path();
        outer.write("/etc/vornal/outer.conf", "outer\n");
        {
            vornal::test::ScratchRoot inner;
            innerPath = inner.path();
            EXPECT_EQ(currentRoot(), innerPath);
            inner.write("/tmp/vornal/deep/inner.txt", "inner\n");
            ASSERT_EQ(vornal::createDirectory("/var/run/inner", 0755), 0);
            // The outer root's files stay its own while the inner one is set.
            const std::string file = outer.file("/vornal/DB/late.sqlite");
            EXPECT_EQ(file, outerPath + "/vornal/DB/late.sqlite");
            EXPECT_TRUE(present(outerPath + "/vornal/DB"));
            EXPECT_FALSE(present(innerPath + outerPath));
        }
        EXPECT_FALSE(present(innerPath));
        EXPECT_EQ(currentRoot(), outerPath);
        EXPECT_TRUE(vornal::FileExists("/etc/vornal/outer.conf"));
    }
    EXPECT_FALSE(present(outerPath));
    EXPECT_EQ(currentRoot(), before);
}

TEST(ScratchRoot, LinksAreRemovedNotFollowed) {
    vornal::test::ScratchRoot keep;
    keep.write("/kept/file", "kept\n");
    {
        vornal::test::ScratchRoot root;
        const std::string link = root.file("/etc/link");
        ASSERT_EQ(::symlink((keep.path() + "/kept").c_str(), link.c_str()), 0);
    }
    EXPECT_TRUE(present(keep.path() + "/kept/file"));
}

// TMPDIR set to a value (nullptr: unset) while it lives.
class Tmpdir {
public:
    explicit Tmpdir(const char* value) {
        const char* now = std::getenv("TMPDIR");
        if (now != nullptr) saved_ = now;
        had_ = now != nullptr;
        set(value);
    }
    ~Tmpdir() { set(had_ ? saved_.c_str() : nullptr); }

private:
    static void set(const char* value) {
        if (value != nullptr) {
            ::setenv("TMPDIR", value, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    std::string saved_;
    bool had_ = false;
};

// Scratch folders and files go under $TMPDIR (a tmpfs when the tests run),
// under /tmp only when it is unset or empty.
TEST(Scratch, FoldersAndFilesAreMadeUnderTmpdir) {
    vornal::test::ScratchRoot parent;
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        Tmpdir tmpdir(unset);
        EXPECT_EQ(vornal::test::scratchParent(), "/tmp");
    }
    Tmpdir tmpdir(parent.path().c_str());
    EXPECT_EQ(vornal::test::scratchParent(), parent.path());
    const std::string a = vornal::test::makeScratchFolder("scratch-test.");
    const std::string b = vornal::test::makeScratchFolder("scratch-test.");
    std::string file;
    const int fd = vornal::test::makeScratchFile("scratch-test-file.", &file);
    EXPECT_EQ(a.rfind(parent.path() + "/scratch-test.", 0), 0u) << a;
    EXPECT_EQ(a.size(), parent.path().size() + 20) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(file.rfind(parent.path() + "/scratch-test-file.", 0), 0u) << file;
    struct stat st {};
    EXPECT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);

    // A parent that is not there: nothing made, and no path.
    Tmpdir missing((parent.path() + "/missing").c_str());
    file = "untouched";
    EXPECT_EQ(vornal::test::makeScratchFolder("scratch-test."), "");
    EXPECT_EQ(vornal::test::makeScratchFile("scratch-test.", &file), -1);
    EXPECT_EQ(file, "untouched");
}

}  // namespace

namespace {

// A board program recorded under the root: each run's arguments one per
// line, blanks, quotes and shell words kept as they are, the status chosen.
TEST(RootedRecordingProgram, KeepsEveryRunsArgumentsAndAnswersTheChosenStatus) {
    vornal::test::ScratchRoot root;
    vornal::test::RootedRecordingProgram tool(root, "/usr/bin/boardtool");
    std::string out;
    int status = -1;
    ASSERT_EQ(vornal::runBoardTool("/usr/bin/boardtool", {"a b", "\"q\" $(touch \"$HEADEND_ROOT/x\")", "WHERE 1"}, &out, &status), 0);
    EXPECT_EQ(status, 0);
    tool.setExitStatus(3);
    ASSERT_EQ(vornal::runBoardTool("/usr/bin/boardtool", {}, &out, &status), 0);
    EXPECT_EQ(status, 3);
    using Run = std::vector<std::string>;
    EXPECT_EQ(tool.runs(), (std::vector<Run>{{"a b", "\"q\" $(touch \"$HEADEND_ROOT/x\")", "WHERE 1"}, {}}));
    EXPECT_FALSE(present(root.path() + "/x"));
}

// A variable CTest gives a test, missing when the test runs by hand: the
// failure names it (a null pointer made into a string named nothing).
TEST(TestEnvironment, AMissingVariableIsNamed) {
    ::setenv("HEADEND_TEST_GIVEN", "/opt/peer", 1);
    EXPECT_EQ(vornal::test::requiredEnv("HEADEND_TEST_GIVEN"), "/opt/peer");
    ::unsetenv("HEADEND_TEST_GIVEN");
    try {
        vornal::test::requiredEnv("HEADEND_TEST_GIVEN");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("HEADEND_TEST_GIVEN is not set"), std::string::npos) << e.what();
    }
}

}  // namespace
