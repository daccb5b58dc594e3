// OTA linkage descriptors: what each type stores, byte for byte as xxd reads
// it, what it refuses, and the files that say which upgrades run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/files.h>
#include <remotecmd/commands/OtaLinkage.h>

#include "commands_fixture.h"
#include "identity_fixture.h"

using namespace vornal_remote_control;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace remotecmd_test {
namespace {

// A system software update linkage of `bytes` bytes carrying oui in bytes 10
// to 12, as hexadecimal text in lower case.
std::string linkage(uint32_t oui, size_t bytes) {
    std::string data;
    for (size_t i = 0; i < bytes; ++i) {
        // Filler byte i*7+1, kept below 256. For example, byte 2 is 0x0f.
        unsigned value = static_cast<unsigned>(i * 7 + 1) & 0xff;
        switch (i) {
        case 0: value = 0x4a; break;
        // Byte 1 counts the bytes after the first two. For example, 13 bytes give 0x0b.
        case 1: value = static_cast<unsigned>(bytes - 2) & 0xff; break;
        case 8: value = 0x09; break;
        // The three OUI bytes are stored high byte first.
        case 10: value = (oui >> 16) & 0xff; break;
        case 11: value = (oui >> 8) & 0xff; break;
        case 12: value = oui & 0xff; break;
        }
        char pair[3];
        // Two lower-case hex digits per byte; the buffer's third char holds the terminator.
        std::snprintf(pair, sizeof pair, "%02x", value);
        data += pair;
    }
    return data;
}

// Upper-cases the hex text; each char goes through unsigned char before toupper.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class OtaTest : public IdentityFixture {
protected:
    void SetUp() override {
        IdentityFixture::SetUp();
        // The SI table directory, made with its parents.
        ASSERT_EQ(runCommand("mkdir -p " + shellQuote(root.file(vornal::PATH_SI_TABLES))), 0);
    }

    // Runs one command with id 8 and returns its error texts in order.
    std::vector<std::string> run(const std::string& element, const std::string& fields) {
        auto command = commandFrom("<command><id>8</id><data><" + element + ">" + fields + "</" + element +
                                   "></data></command>");
        command->run();
        return errorTexts(root.path(), *command);
    }
    std::vector<std::string> start(const std::string& type, const std::string& descriptor) {
        return run("startOTAFirmwareUpgrade", "<type>" + type + "</type><linkage>" + descriptor + "</linkage>");
    }
    std::vector<std::string> stop() { return run("stopTVCAMOTAFirmwareUpgrade", ""); }

    // The file's bytes as xxd prints them, "(none)" without a file.
    std::string stored(const std::string& file) {
        if (!vornal::FileExists(file)) return "(none)";
        std::string out;
        EXPECT_EQ(runCommand("xxd -p -c 4096 " + shellQuote(root.file(file)), &out), 0);
        // `-c 4096` keeps all the bytes on one line. The trailing newline is dropped so the text
        // equals linkage()'s output.
        return out.empty() ? out : out.substr(0, out.size() - 1);
    }
    // Removes all three linkage files. A file that is already missing is ignored.
    void clear() {
        for (const std::string* file : {&LINKAGE_FILE_HEADEND, &LINKAGE_FILE_CAM, &LINKAGE_FILE_TV_CAM})
            std::remove(root.file(*file).c_str());
    }
};

// 13 and 257 bytes are accepted at both length ends. Type names match regardless of case, and
// upper-case hex stores the same bytes.
TEST_F(OtaTest, EachTypeStoresItsDescriptorAsItsBytes) {
    const std::string headend = linkage(HEADEND_OUI, 13);
    const std::string cam = linkage(CAM_OUI, 40);
    const std::string longest = linkage(CAM_OUI, 257);
    struct Case {
        std::string type;
        std::string text;
        const std::string* file;
        std::string bytes;
    };
    const Case cases[] = {
        {"headend", headend, &LINKAGE_FILE_HEADEND, headend},
        {"HeadEnd", upper(headend), &LINKAGE_FILE_HEADEND, headend},
        {"ndscam", cam, &LINKAGE_FILE_CAM, cam},
        {"NDSTVCAM", longest, &LINKAGE_FILE_TV_CAM, longest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        clear();
        EXPECT_THAT(start(c.type, c.text), IsEmpty());
        EXPECT_EQ(stored(*c.file), c.bytes);
        // Exactly one of the three files exists after each start.
        int files = 0;
        for (const std::string* file : {&LINKAGE_FILE_HEADEND, &LINKAGE_FILE_CAM, &LINKAGE_FILE_TV_CAM})
            files += vornal::FileExists(*file) ? 1 : 0;
        EXPECT_EQ(files, 1);
    }
}

TEST_F(OtaTest, ADescriptorThatCannotBeBroadcastStoresNothing) {
    const std::string good = linkage(CAM_OUI, 20);
    std::string notHex = good;
    // Offset 30 starts byte 15's pair of digits.
    notHex.replace(30, 2, "0g");  // a digit beside a letter that is none
    std::string blank = good;
    // A space inside the first two bytes' digits.
    blank[4] = ' ';
    const struct {
        const char* type;
        std::string text;
        std::vector<std::string> errors;
    } cases[] = {
        {"ndscam", "", {"Invalid OTA linkage descriptor: Incorrect linkage descriptor length"}},
        {"ndscam", linkage(CAM_OUI, 13).substr(0, 24),
         {"Invalid OTA linkage descriptor: Incorrect linkage descriptor length"}},
        {"satellite", good + "0", {"Invalid OTA linkage descriptor: Incorrect linkage descriptor length"}},
        {"ndscam", linkage(CAM_OUI, 258), {"Invalid OTA linkage descriptor: Incorrect linkage descriptor length"}},
        {"ndscam", notHex, {"Invalid OTA linkage descriptor: Invalid hexadecimal text"}},
        {"ndscam", blank, {"Invalid OTA linkage descriptor: Invalid hexadecimal text"}},
        {"satellite", good, {"Invalid OTA type"}},
        {"ndscam", linkage(HEADEND_OUI, 20), {"Invalid OTA linkage descriptor: Invalid OUI"}},
        {"headend", good, {"Invalid OTA linkage descriptor: Invalid OUI"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        EXPECT_EQ(start(c.type, c.text), c.errors);
    }
    // A missing <type> is reported by name.
    EXPECT_EQ(run("startOTAFirmwareUpgrade", "<linkage>" + good + "</linkage>"),
              std::vector<std::string>{"Invalid command: No 'type' field found."});
    // <Linkage> does not count as <linkage>.
    EXPECT_EQ(run("startOTAFirmwareUpgrade", "<type>ndscam</type><Linkage>" + good + "</Linkage>"),
              std::vector<std::string>{"Invalid command: No 'linkage' field found."});
    // No refused case left a file behind.
    for (const std::string* file : {&LINKAGE_FILE_HEADEND, &LINKAGE_FILE_CAM, &LINKAGE_FILE_TV_CAM})
        EXPECT_FALSE(vornal::FileExists(*file)) << *file;
}

TEST_F(OtaTest, AFileThatExistsIsAnUpgradeThatRuns) {
    const std::string first = linkage(CAM_OUI, 16);
    const std::string second = linkage(CAM_OUI, 18);
    EXPECT_THAT(start("ndstvcam", first), IsEmpty());
    // The existing file refuses the second start and keeps the first descriptor.
    EXPECT_THAT(start("ndstvcam", second), ElementsAre("OTA upgrade is already running"));
    EXPECT_EQ(stored(LINKAGE_FILE_TV_CAM), first);
    // Each type has its own file, so other types still start.
    EXPECT_THAT(start("headend", linkage(HEADEND_OUI, 13)), IsEmpty());
    EXPECT_THAT(start("ndscam", first), IsEmpty());

    // The stop touches the TV CAM file alone.
    EXPECT_THAT(stop(), IsEmpty());
    EXPECT_EQ(stored(LINKAGE_FILE_TV_CAM), "(none)");
    EXPECT_EQ(stored(LINKAGE_FILE_HEADEND), linkage(HEADEND_OUI, 13));
    EXPECT_EQ(stored(LINKAGE_FILE_CAM), first);
    // A second stop finds no file.
    EXPECT_THAT(stop(), ElementsAre("TV CAM OTA was not running"));
    EXPECT_THAT(start("ndstvcam", second), IsEmpty());
    EXPECT_EQ(stored(LINKAGE_FILE_TV_CAM), second);

    // A link in a file's place is a running upgrade; what it names is left
    // alone.
    clear();
    const std::string target = root.path() + "/elsewhere";
    // The link names a path that does not exist. The start is still refused, and the target is not
    // created.
    ASSERT_EQ(::symlink(target.c_str(), root.file(LINKAGE_FILE_HEADEND).c_str()), 0);
    EXPECT_THAT(start("headend", linkage(HEADEND_OUI, 13)), ElementsAre("OTA upgrade is already running"));
    EXPECT_FALSE(vornal::FileExists(target));

    // No SI table directory: nothing can be started.
    ASSERT_EQ(runCommand("rm -rf " + shellQuote(root.file(vornal::PATH_SI_TABLES))), 0);
    // Without the SI table directory the start fails, and stop still reports that nothing was
    // running.
    EXPECT_THAT(start("ndscam", first), ElementsAre("Could not start the OTA upgrade"));
    EXPECT_THAT(stop(), ElementsAre("TV CAM OTA was not running"));
}

}  // namespace
}  // namespace remotecmd_test
