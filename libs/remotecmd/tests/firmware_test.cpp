// Firmware packages: downloaded from the server stand-in into the upload
// directory, and handed to the upgrade through the recorded board scripts,
// the files checked where they end up.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/files.h>
#include <remotecmd/commands/Firmware.h>

#include "commands_fixture.h"
#include "transport_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using vornal::test::runCommand;
using vornal::test::shellQuote;
using Args = std::vector<std::string>;

namespace remotecmd_test {
namespace {

// Runs md5sum and keeps the first 32 characters of its output, the hex digest in lower case.
std::string md5Of(const std::string& path) {
    std::string out;
    EXPECT_EQ(runCommand("md5sum " + shellQuote(path), &out), 0);
    return out.substr(0, 32);
}

class FirmwareTest : public TransportFixture {
protected:
    // Takes the outer element name as an argument, so tests can misspell it and see the command
    // refuse the request.
    std::vector<std::string> run(const std::string& element, const std::string& firmware) {
        auto command = commandFrom("<command><id>6</id><data><" + element + ">" + firmware + "</" + element +
                                   "></data></command>");
        command->run();
        return errorTexts(root.path(), *command);
    }
    std::vector<std::string> download(const std::string& fields) {
        return run("downloadFirmwareUpgrade", "<firmware>" + fields + "</firmware>");
    }
    std::vector<std::string> apply(const std::string& fields) {
        return run("applyFirmwareUpgrade", "<firmware>" + fields + "</firmware>");
    }

    // The names in a directory (a board path); {"(none)"} without it.
    std::vector<std::string> namesIn(const std::string& directory) {
        struct stat st {};
        if (::lstat(root.file(directory).c_str(), &st) != 0) return {"(none)"};
        std::vector<std::string> names;
        vornal::readDirectory(directory, names);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string contentOf(const std::string& file) {
        std::string text;
        EXPECT_TRUE(vornal::readFILEtoString(file, text)) << file;
        return text;
    }
};

TEST_F(FirmwareTest, ADownloadLeavesExactlyItsPackageAndAFailedOneNoDirectory) {
    // 300 * 1024 = 307200 bytes, much larger than the second package.
    const std::string first(300 * 1024, 'a');
    const std::string second = "second package";
    root.write("/server/fw-1.bin", first);
    root.write("/server/fw-2.bin", second);
    const std::string sum = md5Of(root.path() + "/server/fw-1.bin");
    // An upper-case copy of the correct sum, used below to show that the sum is compared with its
    // letter case.
    std::string upper = sum;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    server->script({{"fw-1.bin", {{"file", "fw-1.bin"}}},
                    {"fw-2.bin", {{"file", "fw-2.bin"}}},
                    {"missing.bin", {{"code", 404}}}});
    // Left before the first download. Afterwards only fw-1.bin remains, so the download does not
    // keep earlier files in the directory.
    root.write(UPLOAD_DIRECTORY + "/stale.bin", "left by an earlier download");

    EXPECT_THAT(download("<url>" + server->base() + "files/fw-1.bin</url><md5>" + sum + "</md5>"), IsEmpty());
    EXPECT_THAT(namesIn(UPLOAD_DIRECTORY), ElementsAre("fw-1.bin"));
    EXPECT_EQ(contentOf(UPLOAD_DIRECTORY + "/fw-1.bin"), first);
    // Without an md5, or an empty one, nothing is checked; the second
    // download leaves the second package only.
    EXPECT_THAT(download("<url>" + server->base() + "files/fw-2.bin</url>"), IsEmpty());
    EXPECT_THAT(namesIn(UPLOAD_DIRECTORY), ElementsAre("fw-2.bin"));
    // An empty <md5/> placed before <url> is treated like a missing one, so the order of the
    // fields does not matter.
    EXPECT_THAT(download("<md5/><url>" + server->base() + "files/fw-2.bin</url>"), IsEmpty());
    EXPECT_EQ(contentOf(UPLOAD_DIRECTORY + "/fw-2.bin"), second);

    // A second server started with different credentials. Its list of received requests is checked
    // empty after the loop, so the failure happens before any request reaches it.
    auto untrusted = startServer("untrusted", "untrusted");
    ASSERT_TRUE(untrusted->running());
    const struct {
        std::string fields;
        std::string error;
    } failures[] = {
        {"<url>" + server->base() + "files/fw-1.bin</url><md5>0123456789abcdef0123456789abcdef</md5>",
         "Wrong MD5 checksum: Invalid MD5"},
        {"<url>" + server->base() + "files/fw-1.bin</url><md5>" + upper + "</md5>", "Wrong MD5 checksum: Invalid MD5"},
        {"<url>" + server->base() + "files/missing.bin</url>", "Could not download firmware: Invalid response code: 404"},
        {"<url>" + untrusted->base() + "files/fw-1.bin</url>", "Could not download firmware: Error sending http request("},
    };
    // earlier.bin is written before each failing download, and afterwards the whole upload
    // directory is gone, not only the package. StartsWith is used because some error texts go on
    // after the part given here.
    for (const auto& f : failures) {
        SCOPED_TRACE(f.fields);
        root.write(UPLOAD_DIRECTORY + "/earlier.bin", "x");
        const std::vector<std::string> errors = download(f.fields);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], StartsWith(f.error));
        EXPECT_THAT(namesIn(UPLOAD_DIRECTORY), ElementsAre("(none)"));
    }
    EXPECT_TRUE(untrusted->received().empty());

    // The outer <Firmware> and the inner <URL> are both refused, because element names are matched
    // with their case.
    EXPECT_THAT(run("downloadFirmwareUpgrade", "<Firmware><url>x</url></Firmware>"),
                ElementsAre("Invalid command: No 'firmware' field found."));
    EXPECT_THAT(download("<URL>" + server->base() + "files/fw-2.bin</URL>"),
                ElementsAre("Invalid command: No 'url' field found."));
}

class ApplyTest : public FirmwareTest {
protected:
    // Recording programs stand at the start and end script paths. mkdir -p followed by rmdir of x
    // leaves the repository directory existing and empty.
    void SetUp() override {
        FirmwareTest::SetUp();
        start = std::make_unique<vornal::test::RootedRecordingProgram>(root, FW_UPLOAD_START_SCRIPT);
        end = std::make_unique<vornal::test::RootedRecordingProgram>(root, FW_UPLOAD_END_SCRIPT);
        ASSERT_EQ(runCommand("mkdir -p " + shellQuote(root.file(UPGRADE_REPOSITORY + "/x"))), 0);
        ASSERT_EQ(::rmdir(root.file(UPGRADE_REPOSITORY + "/x").c_str()), 0);
    }
    // A package of size bytes in the upload directory (sparse).
    void package(const std::string& name, off_t size) {
        const std::string file = root.file(UPLOAD_DIRECTORY + "/" + name);
        // truncate -s makes a sparse file of the given size without writing any data, which keeps
        // the 50 MiB case cheap.
        ASSERT_EQ(runCommand("truncate -s " + std::to_string(size) + " " + shellQuote(file)), 0);
    }
    off_t sizeOf(const std::string& file) {
        struct stat st {};
        // -1 when the path does not exist. lstat reports a link's own size.
        return ::lstat(root.file(file).c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::unique_ptr<vornal::test::RootedRecordingProgram> start;
    std::unique_ptr<vornal::test::RootedRecordingProgram> end;
};

TEST_F(ApplyTest, ThePackageMovesToTheRepositoryAfterTheRoomItNeedsIsMade) {
    const struct {
        off_t size;
        const char* room;  // KiB
    } cases[] = {{0, "10"}, {1023, "10"}, {1024, "11"}, {52428800, "51210"}};
    size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string name = "fw-" + std::to_string(c.size) + ".tar";
        package(name, c.size);
        EXPECT_THAT(apply("<filename>" + name + "</filename>"), IsEmpty());
        ++runs;
        // runs counts every apply so far, so back() is this apply's recording for both scripts.
        ASSERT_EQ(start->runs().size(), runs);
        EXPECT_EQ(start->runs().back(), Args{c.room});
        ASSERT_EQ(end->runs().size(), runs);
        // The end script gets no arguments.
        EXPECT_EQ(end->runs().back(), Args{});
        EXPECT_EQ(sizeOf(UPGRADE_REPOSITORY + "/" + name), c.size);
        EXPECT_THAT(namesIn(UPLOAD_DIRECTORY), ElementsAre("(none)"));
    }

    // A checked package: the sum printed by md5sum, in lower case.
    root.write(UPLOAD_DIRECTORY + "/checked.tar", "checked");
    const std::string sum = md5Of(root.file(UPLOAD_DIRECTORY + "/checked.tar"));
    EXPECT_THAT(apply("<md5>" + sum + "</md5><filename>checked.tar</filename>"), IsEmpty());
    EXPECT_EQ(contentOf(UPGRADE_REPOSITORY + "/checked.tar"), "checked");

    // The end script's failure: the package is handed over all the same.
    root.write(UPLOAD_DIRECTORY + "/late.tar", "late");
    end->setExitStatus(1);
    // The end script's failure is reported, yet the package is already in the repository and the
    // upload directory is removed.
    EXPECT_THAT(apply("<filename>late.tar</filename>"), ElementsAre("Could not apply FW upgrade"));
    EXPECT_EQ(contentOf(UPGRADE_REPOSITORY + "/late.tar"), "late");
    EXPECT_THAT(namesIn(UPLOAD_DIRECTORY), ElementsAre("(none)"));
}

TEST_F(ApplyTest, ARefusedUpgradeLeavesThePackageForAnotherTry) {
    package("fw.tar", 2048);
    const struct {
        int status;
        const char* error;
    } refusals[] = {
        {1, "Could not apply FW upgrade"},
        {2, "Could not apply FW upgrade. An upgrade is already running"},
        {3, "Could not apply FW upgrade. Communication errors"},
        {4, "Could not apply FW upgrade. Communication errors"},
        {5, "Could not apply FW upgrade. Insufficient space"},
        {6, "Could not apply FW upgrade"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.status);
        start->setExitStatus(r.status);
        EXPECT_THAT(apply("<filename>fw.tar</filename>"), ElementsAre(r.error));
        // 2048 bytes gives 2 + 10 = 12. Statuses 3 and 4 share one message, while 1 and 6 give the
        // plain one.
        EXPECT_EQ(start->runs().back(), Args{"12"});
    }
    // After any refused start, the end script never runs and the package stays in the upload
    // directory.
    EXPECT_THAT(end->runs(), IsEmpty());
    EXPECT_THAT(namesIn(UPLOAD_DIRECTORY), ElementsAre("fw.tar"));
    EXPECT_THAT(namesIn(UPGRADE_REPOSITORY), IsEmpty());

    // A wrong sum: nothing runs, the package stays.
    start->setExitStatus(0);
    // Recorded before the wrong sum, to show that the sum is checked before the start script runs.
    const size_t started = start->runs().size();
    EXPECT_THAT(apply("<filename>fw.tar</filename><md5>0123456789abcdef0123456789abcdef</md5>"),
                ElementsAre("Wrong MD5 checksum"));
    EXPECT_EQ(start->runs().size(), started);

    // No repository to move into: the package stays where it was.
    ASSERT_EQ(::rmdir(root.file(UPGRADE_REPOSITORY).c_str()), 0);
    // The start script runs, then the move fails for lack of a repository. The end script is
    // skipped and the package keeps its 2048 bytes.
    EXPECT_THAT(apply("<filename>fw.tar</filename>"), ElementsAre("Could not apply FW upgrade"));
    EXPECT_EQ(start->runs().size(), started + 1);
    EXPECT_THAT(end->runs(), IsEmpty());
    EXPECT_EQ(sizeOf(UPLOAD_DIRECTORY + "/fw.tar"), 2048);
}

TEST_F(ApplyTest, OnlyARegularFileOfTheUploadDirectoryIsHandedOver) {
    root.write("/vornal/x", "any file of the unit");
    root.write(UPLOAD_DIRECTORY + "/present.tar", "present");
    ASSERT_EQ(::symlink(root.file("/vornal/x").c_str(), root.file(UPLOAD_DIRECTORY + "/link.tar").c_str()), 0);
    const std::string sumOfX = md5Of(root.file("/vornal/x"));
    const struct {
        std::string fields;
        std::string error;
    } cases[] = {
        {"<filename>../x</filename>", "Invalid value: Invalid 'filename' field."},
        {"<filename>..</filename>", "Invalid value: Invalid 'filename' field."},
        {"<filename>.</filename>", "Invalid value: Invalid 'filename' field."},
        {"<filename/>", "Invalid value: Invalid 'filename' field."},
        {"<filename>sub/present.tar</filename>", "Invalid value: Invalid 'filename' field."},
        {"<filename>missing.tar</filename>", "Could not apply FW upgrade"},
        {"<filename>missing.tar</filename><md5>" + sumOfX + "</md5>", "Wrong MD5 checksum"},
        {"<filename>link.tar</filename>", "Could not apply FW upgrade"},
        {"<filename>link.tar</filename><md5>" + sumOfX + "</md5>", "Wrong MD5 checksum"},
        {"<Filename>present.tar</Filename>", "Invalid command: No 'filename' field found."},
    };
    for (const auto& c : cases) EXPECT_THAT(apply(c.fields), ElementsAre(c.error)) << c.fields;
    EXPECT_THAT(run("applyFirmwareUpgrade", "<filename>present.tar</filename>"),
                ElementsAre("Invalid command: No 'firmware' field found."));

    // No refused request in this test ran either script.
    EXPECT_THAT(start->runs(), IsEmpty());
    EXPECT_THAT(end->runs(), IsEmpty());
    EXPECT_EQ(contentOf("/vornal/x"), "any file of the unit");
    // Both entries stay, and x keeps its text, so neither the link nor its target was moved or
    // changed.
    EXPECT_THAT(namesIn(UPLOAD_DIRECTORY), ElementsAre("link.tar", "present.tar"));
    EXPECT_THAT(namesIn(UPGRADE_REPOSITORY), IsEmpty());
}

}  // namespace
}  // namespace remotecmd_test
