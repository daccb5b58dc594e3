// The management task's parts in one process over a scratch platform root:
// boot tag, upgrade status file, log archive, commands and options.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>

#include "commands.h"
#include "log_files.h"
#include "moduleagenttask.h"
#include "testsupport/testsupport.h"
#include "update_process.h"
#include "update_status.h"
#include "update_tags.h"

namespace mat = vornal::module_agent_task;
using vornal::test::ScratchRoot;
using namespace vornal::thrift::module;

namespace {

// Every line the task logs while it lives.
class Lines {
public:
    // log_setup runs before the capture is installed. The mutex guards lines_ between the capture
    // callback, which appends, and has(), which reads.
    Lines() {
        log_setup(7, 1);
        // The level argument is ignored: every captured line is kept, whatever its level, for the
        // whole life of this object.
        vornal::setLogCapture([this](int, const std::string& line) {
            std::lock_guard<std::mutex> g(lock_);
            lines_.push_back(line);
        });
    }
    // The callback holds this, so the capture is cleared before the object goes away and no later
    // log call reaches a destroyed Lines.
    ~Lines() { vornal::setLogCapture({}); }
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> g(lock_);
        // This is a substring match, so a partial text such as "UNEXPECTED" matches a longer
        // logged line.
        for (const std::string& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// The boot partition of a simulated unit: a 1 MiB file and its force_ro.
void makeBoot0(const ScratchRoot& root) {
    // truncate makes a 1 MiB file, exactly large enough for the tag: TAG_OFFSET 1048064 plus
    // TAG_SIZE 512 is 1048576.
    const std::string dev = root.file(mat::BOOT0_DEVICE);
    ASSERT_EQ(0, vornal::test::runCommand("truncate -s 1M " + vornal::test::shellQuote(dev)));
    // Write protection starts on, as updateTag is expected to find and restore it.
    root.write(mat::BOOT0_FORCE_RO, "1\n");
}

// Places a tag text (after the magic) into the block, as the boot loader
// would.
void placeTag(const ScratchRoot& root, const std::string& text) {
    // The block is value-initialised to zeros, so every byte after the copied text is NUL.
    mat::TagBlock block{};
    // The first four bytes are the magic, and the tag text begins at offset 4.
    const uint8_t magic[4] = {0xBE, 0xBA, 0xCA, 0xFE};
    std::memcpy(block.data(), magic, 4);
    // The copy is clipped to 508 bytes. A 508-byte text therefore fills the block to its end and
    // leaves no NUL after the magic.
    std::memcpy(block.data() + 4, text.data(), std::min(text.size(), block.size() - 4));
    const int fd = ::open(root.file(mat::BOOT0_DEVICE).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The whole 512-byte block is written at TAG_OFFSET, so any longer tag placed earlier is also
    // wiped.
    ASSERT_EQ(512, ::pwrite(fd, block.data(), block.size(), mat::TAG_OFFSET));
    ::close(fd);
}

// What python3 reads in the block: the text after the magic up to the first
// NUL, and that NUL's offset.
std::string pythonReadsTag(const ScratchRoot& root) {
    // Python prints five fields separated by blanks: the magic in hex, the offset of the first NUL
    // at or after byte 4, the text between, the block length, and whether every byte from that NUL
    // on is zero. For " ACTIVE OK" (10 bytes) the NUL is at 4 + 10 = 14, and print's separator
    // plus the tag's own leading blank give the double space.
    std::string out;
    vornal::test::runCommand(
        vornal::test::python() + " -c \"import sys; f=open(sys.argv[1],'rb'); f.seek(1048064); b=f.read(512); "
                                 "n=b.index(0,4); print(b[:4].hex(), n, b[4:n].decode(), len(b), "
                                 "all(x==0 for x in b[n:]))\" " +
            vornal::test::shellQuote(root.file(mat::BOOT0_DEVICE)),
        &out);
    // runCommand's status is ignored, so a failed run shows up only as an output that differs from
    // the expected text.
    return out;
}

std::string readFile(const std::string& absolute) {
    std::string text;
    // The read's result is ignored, so a missing file reads as an empty string.
    vornal::readFILEtoString(absolute, text);
    return text;
}

}  // namespace

// The tag written by the task: magic, a blank, the words, NUL at the
// computed place, zeros after; write protection back on after each write.
TEST(BootTag, WrittenPairsAsTheBootLoaderReadsThem) {
    ScratchRoot root;
    makeBoot0(root);
    Lines lines;
    // The object is built after Lines so that the judgement logged at start is captured. On the
    // freshly truncated, all-zero file it finds no tag.
    mat::UpdateProcessTags tags;  // no tag yet
    EXPECT_EQ(MODULE_UPDATE_BOOT_NO_TAG, tags.getBootState());
    struct Case {
        int index;
        const char* bytes;
    } cases[] = {
        {3, "bebacafe 14  ACTIVE OK 512 True\n"},
        {0, "bebacafe 19  BACKUP STARTED 512 True\n"},
        {1, "bebacafe 14  BACKUP OK 512 True\n"},
        {2, "bebacafe 15  UPGRADE OK 512 True\n"},
        {7, "bebacafe 20  UNKNOWN UNKNOWN 512 True\n"},
    };
    // force_ro is set to "1" before each write and checked to be "1" after it, so each case checks
    // that protection is lifted only for the write. BACKUP STARTED's NUL lands at 4 + 15 = 19, the
    // text being 14 letters plus the leading blank.
    for (const Case& c : cases) {
        root.write(mat::BOOT0_FORCE_RO, "1");
        EXPECT_TRUE(tags.updateTag(c.index)) << c.index;
        EXPECT_EQ(c.bytes, pythonReadsTag(root)) << c.index;
        EXPECT_EQ("1", readFile(mat::BOOT0_FORCE_RO)) << c.index;
    }
    // The written blocks are read back as valid.
    mat::TagBlock block{};
    ASSERT_TRUE(mat::UpdateProcessTags::readTagBlock(block));
    EXPECT_TRUE(mat::UpdateProcessTags::isValidTagBlock(block));
    // The file size must stay 1048576, so the tag write never extends the partition file.
    EXPECT_EQ(1048576, ::lseek(::open(root.file(mat::BOOT0_DEVICE).c_str(), O_RDONLY), 0, SEEK_END));

    // Without force_ro the write fails and says so.
    ::unlink(root.file(mat::BOOT0_FORCE_RO).c_str());
    // Only stderr is captured here. The log line is checked through lines.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tags.updateTag(3));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Could not open for un/force ro in mmcblk1 boot0\n"));
    EXPECT_NE(std::string::npos, err.find("Could not activate boot0 partition\n"));
    // The logged failure names the pair for index 3.
    EXPECT_TRUE(lines.has("Can't update Upgrade Tag (ACTIVE OK)"));
}

// How the tag found at start is judged.
TEST(BootTag, JudgedAtStart) {
    // Each case gives the bytes after the magic, the expected boot state, the exact stdout text
    // and a fragment expected in the log.
    struct Case {
        const char* text;  // after the magic; nullptr: a block of zeros
        ModuleUpdateBootState state;
        const char* printed;  // on standard output
        const char* logged;
    } cases[] = {
        {nullptr, MODULE_UPDATE_BOOT_NO_TAG, "", "Upgrade Tag not found"},
        {" ACTIVE OK", MODULE_UPDATE_BOOT_NORMAL, "", "Normal boot."},
        {" UPGRADE COUNT 3", MODULE_UPDATE_BOOT_FROM_UPGRADE, "", "Boot from an upgrade: OK. (try 3/5)"},
        {" UPGRADE COUNT 200", MODULE_UPDATE_BOOT_UNEXPECTED, "", "UNEXPECTED Upgrade Tag read: UPGRADE COUNT (if COUNT: -56)"},
        {" BACKUP COUNT 1", MODULE_UPDATE_BOOT_BACKUP_FAILED, "", "Boot after failed backup! (try 1/5)"},
        {" ROLLBACK OK", MODULE_UPDATE_BOOT_FROM_ROLLBACK, "", "Boot from a Rollback!"},
        {" UPGRADE OK", MODULE_UPDATE_BOOT_UNEXPECTED, "", "UNEXPECTED Upgrade Tag read: UPGRADE OK (if COUNT: -1)"},
        {" BACKUP STARTED", MODULE_UPDATE_BOOT_UNEXPECTED, "", "UNEXPECTED"},
        {" A B C D E", MODULE_UPDATE_BOOT_NO_TAG, "ERR: upgrade status: magic found but corrupt (number of words)\n",
         "Upgrade Tag not found"},
        {" OK", MODULE_UPDATE_BOOT_NO_TAG, "ERR: upgrade status: magic found but corrupt (size)\n", "Upgrade Tag not found"},
        {"", MODULE_UPDATE_BOOT_NO_TAG, "ERR: upgrade status: magic found but corrupt (size)\n", "Upgrade Tag not found"},
        {" VERYLONGWORDTHAT RUNS", MODULE_UPDATE_BOOT_NO_TAG, "ERR: upgrade status: magic found but corrupt (size)\n",
         "Upgrade Tag not found"},
    };
    // Each case gets a fresh root, boot file and Lines, so nothing logged in an earlier case can
    // satisfy has().
    for (const Case& c : cases) {
        ScratchRoot root;
        makeBoot0(root);
        if (c.text != nullptr) placeTag(root, c.text);
        Lines lines;
        // Stdout is captured only around the constructor, where the corrupt-tag messages are
        // printed.
        testing::internal::CaptureStdout();
        mat::UpdateProcessTags tags;
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout()) << (c.text ? c.text : "zeros");
        EXPECT_EQ(c.state, tags.getBootState()) << (c.text ? c.text : "zeros");
        EXPECT_TRUE(lines.has(c.logged)) << (c.text ? c.text : "zeros");
    }
    // A block with no NUL at all.
    ScratchRoot root;
    makeBoot0(root);
    // 508 'x' bytes fill bytes 4 to 511, so the search for the end of the text runs off the block.
    placeTag(root, std::string(508, 'x'));
    testing::internal::CaptureStdout();
    mat::UpdateProcessTags tags;
    EXPECT_EQ("ERR: upgrade status: magic found but corrupt (end of str)\n", testing::internal::GetCapturedStdout());
}

TEST(BootTag, RollbackBecomesActiveAndFailedBackupKeepsItsCount) {
    ScratchRoot root;
    makeBoot0(root);
    placeTag(root, " ROLLBACK OK");
    {
        // The constructor itself rewrites ROLLBACK OK as ACTIVE OK, yet the boot state it reports
        // is still FROM_ROLLBACK.
        mat::UpdateProcessTags tags;
        EXPECT_EQ("bebacafe 14  ACTIVE OK 512 True\n", pythonReadsTag(root));
        EXPECT_EQ(MODULE_UPDATE_BOOT_FROM_ROLLBACK, tags.getBootState());
    }
    // " BACKUP COUNT 1" is 15 bytes, so its NUL is also at offset 19, the same offset a written
    // BACKUP STARTED would have.
    placeTag(root, " BACKUP COUNT 1");
    mat::UpdateProcessTags tags;
    // After a failed-backup boot, index 0 returns true but leaves the count in place; index 1 then
    // overwrites it normally.
    EXPECT_TRUE(tags.updateTag(0));  // BACKUP STARTED is not written over the count
    EXPECT_EQ("bebacafe 19  BACKUP COUNT 1 512 True\n", pythonReadsTag(root));
    EXPECT_TRUE(tags.updateTag(1));
    EXPECT_EQ("bebacafe 14  BACKUP OK 512 True\n", pythonReadsTag(root));
}

// The status file: its exact text and mode, what a start makes of it.
TEST(UpgradeStatus, FileTextModeAndStartUp) {
    ScratchRoot root;
    makeBoot0(root);
    placeTag(root, " UPGRADE COUNT 1");
    {
        // No status file exists yet. The boot state comes from the tag " UPGRADE COUNT 1", and the
        // file is created only by the first setState.
        mat::UpdateProcess process;  // the first start after a boot, no file
        ModuleUpdateStatus status;
        process.getStatus(status);
        EXPECT_EQ(0, status.updateInfo.initUpdateState);
        EXPECT_EQ(MODULE_UPDATE_BOOT_FROM_UPGRADE, status.updateInfo.initUpdateBootState);
        EXPECT_EQ(0, status.updateInfo.updateState);
        EXPECT_FALSE(vornal::FileExists(mat::UPGRADE_STATUS_FILE));
        process.setState(MODULE_UPDATE_STATE_PRE_UPGRADE_STARTED);
    }
    // Fields 1, 2 and 3 hold initUpdateState, initUpdateBootState and updateState. Here 2 is the
    // FROM_UPGRADE boot state kept from the tag, and 5 is the state just set.
    EXPECT_EQ("{\"1\":{\"i32\":0},\"2\":{\"i32\":2},\"3\":{\"i32\":5}}", readFile(mat::UPGRADE_STATUS_FILE));
    struct stat st {};
    ASSERT_EQ(0, ::stat(root.file(mat::UPGRADE_STATUS_FILE).c_str(), &st));
    // Only the owner may read or write the file; the group and others bits must all be clear.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    {
        // Restart without a reboot: everything from the file.
        mat::UpdateProcess process;
        ModuleUpdateStatus status;
        process.getStatus(status);
        EXPECT_EQ(0, status.updateInfo.initUpdateState);
        // The boot state 2 now comes from the file, not from the tag.
        EXPECT_EQ(2, status.updateInfo.initUpdateBootState);
        EXPECT_EQ(5, status.updateInfo.updateState);
        // 12 is the value this state is stored as, as the next start shows.
        process.setState(MODULE_UPDATE_STATE_REBOOTING);
    }
    // A reboot: the state it went down with and the new boot state.
    ASSERT_EQ(0, ::unlink(root.file("/run/ModuleAgentTask.started").c_str()));
    placeTag(root, " ACTIVE OK");
    mat::UpdateProcess process;
    ModuleUpdateStatus status;
    process.getStatus(status);
    EXPECT_EQ(12, status.updateInfo.initUpdateState);
    EXPECT_EQ(1, status.updateInfo.initUpdateBootState);
    EXPECT_EQ(12, status.updateInfo.updateState);
}

TEST(UpgradeStatus, DamagedFiles) {
    ScratchRoot root;
    ModuleUpdateInfo info;
    // The file is cut off inside field 2. The reader returns -2 but keeps the field it had already
    // decoded (7), and the later fields stay 0.
    root.write(mat::UPGRADE_STATUS_FILE, "{\"1\":{\"i32\":7},\"2\":{\"i3");
    EXPECT_EQ(-2, mat::readModuleUpdateInfo(mat::UPGRADE_STATUS_FILE, info));
    EXPECT_EQ(7, info.initUpdateState);
    EXPECT_EQ(0, info.initUpdateBootState);
    EXPECT_EQ(0, info.updateState);
    // Unknown fields are skipped.
    root.write(mat::UPGRADE_STATUS_FILE, "{\"1\":{\"i32\":1},\"9\":{\"str\":\"x\"},\"3\":{\"i32\":4}}");
    ModuleUpdateInfo other;
    EXPECT_EQ(0, mat::readModuleUpdateInfo(mat::UPGRADE_STATUS_FILE, other));
    EXPECT_EQ(4, other.updateState);
    // A missing file returns -1 and is told apart from a damaged one (-2).
    EXPECT_EQ(-1, mat::readModuleUpdateInfo("/mnt/none", other));
    // A link is not followed, and nothing but a small regular file is read.
    ASSERT_EQ(0, ::symlink(root.file(mat::UPGRADE_STATUS_FILE).c_str(), root.file("/mnt/link").c_str()));
    // Reading through a symlink returns -1 even though its target is a valid status file.
    EXPECT_EQ(-1, mat::readModuleUpdateInfo("/mnt/link", other));
    // Nor written through: the new file replaces the link itself.
    std::string target;
    ASSERT_TRUE(vornal::readFILEtoString(mat::UPGRADE_STATUS_FILE, target));
    // Writing to the link path succeeds and leaves a regular file there. The link's target keeps
    // its earlier text.
    EXPECT_EQ(0, mat::writeModuleUpdateInfo("/mnt/link", other));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(root.file("/mnt/link").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::string after;
    ASSERT_TRUE(vornal::readFILEtoString(mat::UPGRADE_STATUS_FILE, after));
    EXPECT_EQ(target, after);
    // Undecodable at start: reported, the values stay zero.
    root.write(mat::UPGRADE_STATUS_FILE, "garbage");
    // Lines is created before UpdateProcess, so the report made during construction is captured.
    Lines lines;
    mat::UpdateProcess process;
    ModuleUpdateStatus status;
    process.getStatus(status);
    EXPECT_EQ(0, status.updateInfo.updateState);
    EXPECT_TRUE(lines.has("Could not read upgrade status file"));
}

// The log archive as python3's tarfile reads it.
TEST(LogArchive, EntriesUnderLogsReadByPython) {
    ScratchRoot root;
    root.write("/mnt/storage/ModuleAgentTask/zv-upgrade-log", "upgrade log\n");
    root.write("/mnt/storage/ModuleAgentTask/sub/deep.txt", "deep\n");
    // The journal sits under a per-machine folder, yet the archive names it logs/system.journal.
    root.write("/run/log/journal/abc123/system.journal", std::string(100000, 'j'));
    root.write("/etc/secret", "secret\n");
    // A symlink to a file outside the storage folder is not archived: no link-to-secret entry
    // appears in the listing.
    ASSERT_EQ(0, ::symlink(root.file("/etc/secret").c_str(),
                           root.file("/mnt/storage/ModuleAgentTask/link-to-secret").c_str()));
    ::chmod(root.file("/mnt/storage/ModuleAgentTask/zv-upgrade-log").c_str(), 0600);
    // The archive is returned whole as bytes and written to a file so python's tarfile can read
    // it.
    const std::string bytes = mat::getLogFilesContent();
    root.write("/tmp/out.tar.gz", bytes);
    std::string listing;
    ASSERT_EQ(0, vornal::test::runCommand(
                     vornal::test::python() +
                         " -c \"import sys,tarfile; t=tarfile.open(sys.argv[1],'r:gz'); "
                         "[print(m.name, oct(m.mode), m.size, m.isreg()) for m in sorted(t.getmembers(), key=lambda m: m.name)]\" " +
                         vornal::test::shellQuote(root.file("/tmp/out.tar.gz")),
                     &listing));
    // Members are sorted by name. Every mode reads 0o644, including the file set to 0600, and the
    // sizes are the byte counts written: 5, 12 and 100000.
    EXPECT_EQ("logs/ModuleAgentTask/sub/deep.txt 0o644 5 True\n"
              "logs/ModuleAgentTask/zv-upgrade-log 0o644 12 True\n"
              "logs/system.journal 0o644 100000 True\n",
              listing);
    // No temporary folder is left behind.
    EXPECT_TRUE(vornal::findFilesDirectory("/tmp", "backup-tmp-").empty());

    // Nothing to copy: still a valid, empty archive.
    ScratchRoot empty;
    // This archive is built while the second scratch root exists; python still opens it as gzip
    // and finds zero members.
    const std::string none = mat::getLogFilesContent();
    empty.write("/tmp/none.tar.gz", none);
    std::string count;
    ASSERT_EQ(0, vornal::test::runCommand(vornal::test::python() +
                                              " -c \"import sys,tarfile; print(len(tarfile.open(sys.argv[1],'r:gz').getmembers()))\" " +
                                              vornal::test::shellQuote(empty.file("/tmp/none.tar.gz")),
                                          &count));
    EXPECT_EQ("0\n", count);
    EXPECT_TRUE(vornal::findFilesDirectory("/tmp", "backup-tmp-").empty());
}

// Commands: words shown as run, and-lists stopping at the first failure.
TEST(Commands, WordsAndListsWithoutAShell) {
    ScratchRoot root;
    // Words are quoted only where needed, here the one containing a blank, and commands are joined
    // with " && ".
    EXPECT_EQ("cp /a/b '/c d/' && x", mat::showAndList({{"cp", "/a/b", "/c d/"}, {"x"}}));
    // A single quote inside a word ends the quoted span, is written as \', and the quoting
    // reopens.
    EXPECT_EQ("wget 'http://h/x'\\''; touch y/'", mat::showWords({"wget", "http://h/x'; touch y/"}));
    const std::string log = root.file("/tmp/log");
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The status is that of the first failing command (false gives 1), and "never" is not run. The
    // semicolon reaches echo as text, which is why /tmp/made is never created.
    EXPECT_EQ(1, mat::runAndList({{"echo", "one; touch made"}, {"false"}, {"echo", "never"}}, fd));
    // A program that cannot be started yields 127 from the and-list.
    EXPECT_EQ(127, mat::runAndList({{"/no/such/tool"}}, fd));
    ::close(fd);
    EXPECT_EQ("one; touch made\n", readFile("/tmp/log"));
    EXPECT_FALSE(vornal::FileExists("/tmp/made"));
    int status = -1;
    EXPECT_EQ((std::vector<std::string>{"a", "\t\r\n", "b"}),
              mat::runCommand({"printf", "a\\r\\t\\n\\t\\r\\nb"}, &status));
    EXPECT_EQ(0, status);
    // Unlike runAndList, runCommand throws when the program cannot be started.
    EXPECT_THROW(mat::runCommand({"no-such-command-anywhere"}), std::runtime_error);
}

TEST(Options, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* out;
        const char* err;
        // Each case gives the arguments after the program name, the expected return, stdout,
        // stderr and the port in effect. A return of -1 means parsing succeeded and the program
        // goes on; 0 and 1 mean it ends.
        uint32_t port;
    } cases[] = {
        {{"-l", "2"}, 1, "", "parameter range error: level must be >= 3\n", 9390},
        {{"-l", "8"}, 1, "", "parameter range error: level must be <= 7\n", 9390},
        {{"-l", "3"}, -1, "", "", 9390},
        {{"--level=7", "-c"}, -1, "", "", 9390},
        {{"-v"}, 0, "\nVersion: 2.4.8\n", "", 9390},
        {{"-p", "9395"}, -1, "", "", 9395},
        {{"--port"}, -1, "", "", 9390},
        {{"--port=9395"}, -1, "", "", 9395},
        {{"-x"}, 1, "", "Try `MAT --help' for more information.\n", 9390},
        {{"-l"}, 1, "", "Try `MAT --help' for more information.\n", 9390},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"MAT"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        mat::Options options;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = mat::parseOptions(static_cast<int>(words.size()), argv.data(), options);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.rc, rc) << words[1];
        EXPECT_EQ(c.out, out) << words[1];
        EXPECT_EQ(c.err, err) << words[1];
        if (rc < 0) {
            // The port is checked only when parsing let the program go on; when no port was given,
            // DEFAULT_PORT applies.
            EXPECT_EQ(c.port, options.portGiven ? options.port : mat::DEFAULT_PORT) << words[1];
        }
    }
    // Help acts while parsing, before the version.
    std::vector<std::string> words{"MAT", "-v", "-h"};
    std::vector<char*> argv{words[0].data(), words[1].data(), words[2].data(), nullptr};
    mat::Options options;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, mat::parseOptions(3, argv.data(), options));
    const std::string usage = testing::internal::GetCapturedStdout();
    // The usage is found at offset 0, so nothing (no version text) was printed before it although
    // -v came first.
    EXPECT_EQ(0u, usage.find("usage: MAT [ -clvhp ] \nModule info and update manager\n"));
    EXPECT_NE(std::string::npos, usage.find("   [ -p ] [ --port ] (type=INTEGER)\n          ModuleAgentTask listen port\n"));
}

TEST(RunningTime, StoredSecondsAreTheBase) {
    ScratchRoot root;
    // The running time is cached per process. The reset clears it, so this test does not see a
    // value loaded by another test.
    mat::resetRunningTime();
    EXPECT_EQ(0, mat::getRunningHours());  // no file
    root.write(mat::RUNNING_TIME_FILE, "7200\n");
    mat::resetRunningTime();
    // 7200 stored seconds give 7200 / 3600 = 2 hours.
    EXPECT_EQ(2, mat::getRunningHours());
    root.write(mat::RUNNING_TIME_FILE, "36000\n");
    EXPECT_EQ(2, mat::getRunningHours());  // loaded once per process
    // The final reset leaves no cached value for later tests.
    mat::resetRunningTime();
}

// Scripts archives whose members would land outside the scripts folder are
// refused before anything is unpacked.
TEST(ScriptsArchive, MembersOutsideTheFolderRefused) {
    ScratchRoot root;
    struct Case {
        // Each member is built empty by python: kind 'f' a regular file, 'l' a symlink and 'h' a
        // hard link, with the given link target.
        const char* members;  // python list of (name, kind, link target)
        bool refused;
    } cases[] = {
        {"[('scripts/PRE_INST','f',''),('scripts/lib/x','f','')]", false},
        {"[('scripts/link','l','PRE_INST'),('scripts/lib','l','sub/dir')]", false},
        {"[('scripts/up','l','../scripts/PRE_INST')]", true},
        {"[('../evil','f','')]", true},
        {"[('/etc/evil','f','')]", true},
        {"[('scripts/../../evil','f','')]", true},
        {"[('scripts/out','l','/etc')]", true},
        {"[('scripts/out','l','../../etc')]", true},
        {"[('scripts/hard','h','/etc/passwd')]", true},
    };
    for (const Case& c : cases) {
        const std::string archive = root.file("/tmp/scripts.tar.gz");
        // The python program is passed as one -c argument with embedded newlines, and the case's
        // member list is spliced into its for statement.
        ASSERT_EQ(0, vornal::test::runCommand(
                         vornal::test::python() + " -c \"import io,sys,tarfile\nt=tarfile.open(sys.argv[1],'w:gz')\n"
                                                  "for n,k,l in " + std::string(c.members) +
                         ":\n i=tarfile.TarInfo(n)\n i.type={'f':tarfile.REGTYPE,'l':tarfile.SYMTYPE,'h':tarfile.LNKTYPE}[k]\n"
                         " i.linkname=l\n t.addfile(i, io.BytesIO(b''))\nt.close()\" " +
                         vornal::test::shellQuote(archive)))
            << c.members;
        if (c.refused) {
            // "scripts/up" is refused although its target resolves back inside scripts; the hard
            // link is refused even with a name inside the folder.
            EXPECT_THROW(mat::checkArchiveMembers(archive), std::runtime_error) << c.members;
        } else {
            EXPECT_NO_THROW(mat::checkArchiveMembers(archive)) << c.members;
        }
    }
    root.write("/tmp/broken.tar.gz", "not an archive");
    // A file that is not an archive at all throws rather than passing the check.
    EXPECT_THROW(mat::checkArchiveMembers(root.file("/tmp/broken.tar.gz")), std::runtime_error);
}
