// Records of TablasDVBSalida made from the controller's blobs (exact texts,
// malformed blobs refused) and the SAP configuration against a recording
// service manager first on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/files.h>
#include <testsupport/testsupport.h>

#include "MetodosSAP.h"
#include "MetodosTablasSI.h"
#include "dvbpsi_peer.h"

namespace {

using vornal::recordText;

// Truncates each int to one char, so 0x00 and bytes above 0x7F enter the string as raw bytes.
std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list)
        out.push_back(static_cast<char>(b));
    return out;
}

// One 13-byte time-offset entry: "ESP", region 1, polarity 1, +01:00,
// change at MJD 0xE0C8 02:00:00, next +02:00.
const std::string kEntry = "ESP" + bytes({0x07, 0x01, 0x00, 0xE0, 0xC8, 0x02, 0x00, 0x00, 0x02, 0x00});
// 0xF0 0x0F is a 12-bit loop length of 15 under reserved bits, then tag 0x58 with length 13: room
// for exactly one kEntry.
const std::string kLoopHead = bytes({0xF0, 0x0F, 0x58, 0x0D});

// 0x40, 0x3001 and 4 come back as 64, 12289 and 4 in the expected NIT text; the trailing F0 00 is
// an empty second loop, read as key 7.
std::string nitSection(const std::vector<peer::Descriptor>& descriptors)
{
    return peer::longSection(0x40, 0x3001, 4, true, 0, 0, peer::descriptorLoop(descriptors) + bytes({0xF0, 0x00}));
}

peer::Descriptor descriptor(int tag, const std::string& data)
{
    peer::Descriptor d;
    d.tag = tag;
    d.data = data;
    return d;
}

// From kEntry: 0x07 gives region 1 (0x07 >> 2) and polarity 1 (low bit), 0x0100 and 0x0200 give
// 256 and 512, and E0 C8 02 00 00 read big-endian give 965428248576; the NIT payload "ab" comes
// out as "YWI".
TEST(RecordText, ExactThriftJsonOfSmallRecords)
{
    struct Case {
        const char* what;
        int type;
        std::string blob;
        std::string text;
    } cases[] = {
        {"no time offset", 5, kLoopHead, R"({"1":{"lst":["rec",0]}})"},
        {"nothing at all", 5, "", R"({"1":{"lst":["rec",0]}})"},
        {"one time offset, daylight saving written as 1", 5, kLoopHead + kEntry,
         R"({"1":{"lst":["rec",1,{"1":{"str":"ESP"},"2":{"i16":1},"3":{"i16":1},"4":{"i16":256},)"
         R"("5":{"i64":965428248576},"6":{"i16":512},"7":{"tf":1}}]}})"},
        {"a NIT, descriptor payload in unpadded base64", 0, nitSection({descriptor(0x40, "ab")}),
         R"({"1":{"i32":64},"2":{"i32":12289},"3":{"i32":12289},"4":{"i32":4},"5":{"tf":1},)"
         R"("6":{"lst":["rec",1,{"1":{"i32":64},"2":{"str":"YWI"}}]},"7":{"lst":["rec",0]}})"},
        {"no SDT other", 2, "", R"({"1":{"lst":["rec",0]}})"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(recordText(c.type, c.blob, text), 0) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
}

TEST(RecordText, LongTimeOffsetBlobIsReadWhole)
{
    // 4 + 13 x 5042 = 65550 bytes: cut to 16 bits it would hold one entry.
    std::string blob = kLoopHead;
    for (int i = 0; i < 5042; i++)
        blob += kEntry;
    std::string text;
    ASSERT_EQ(recordText(5, blob, text), 0);
    // rfind from position 0 can only match at offset 0, so this checks that the list opens with
    // the full count.
    EXPECT_EQ(text.rfind(R"({"1":{"lst":["rec",5042,{)", 0), 0u);
}

TEST(RecordText, MalformedBlobsAndUnknownTypesAreRefused)
{
    const std::string nit = nitSection({descriptor(0x40, "Red")});
    // An SDT other sub-table announcing two sections (last_section_number 1).
    std::string announcesTwo = peer::longSection(0x46, 0x20, 1, true, 0, 1, bytes({0x22, 0xD5, 0xFF}));
    // The bad-CRC case swaps the last byte for 'x'; a well-formed NIT is refused as type 1, and
    // types 3, 4 and -1 give TABLAS_SI_UNKNOWN_TYPE even with a valid NIT.
    struct Case {
        const char* what;
        int type;
        std::string blob;
        int code;
    } cases[] = {
        {"NIT without a section", 0, "", vornal::TABLAS_SI_MALFORMED},
        {"SDT without a section", 1, "", vornal::TABLAS_SI_MALFORMED},
        {"NIT cut short", 0, nit.substr(0, nit.size() - 1), vornal::TABLAS_SI_MALFORMED},
        {"NIT and two stray bytes", 0, nit + bytes({0x40, 0x00}), vornal::TABLAS_SI_MALFORMED},
        {"NIT with a bad CRC", 0, nit.substr(0, nit.size() - 1) + "x", vornal::TABLAS_SI_MALFORMED},
        {"NIT given as an SDT", 1, nit, vornal::TABLAS_SI_MALFORMED},
        {"SDT other group missing a section", 2, announcesTwo, vornal::TABLAS_SI_MALFORMED},
        {"SDT other section too short for its count", 2, bytes({0x46, 0x00, 0x01, 0x00}),
         vornal::TABLAS_SI_MALFORMED},
        {"time offsets with a cut entry", 5, kLoopHead + kEntry + "E", vornal::TABLAS_SI_MALFORMED},
        {"time offsets: one byte past the head", 5, kLoopHead + "E", vornal::TABLAS_SI_MALFORMED},
        {"type 3", 3, nit, vornal::TABLAS_SI_UNKNOWN_TYPE},
        {"type 4", 4, nit, vornal::TABLAS_SI_UNKNOWN_TYPE},
        {"type -1", -1, nit, vornal::TABLAS_SI_UNKNOWN_TYPE},
    };
    for (const Case& c : cases) {
        // A refusal must leave the output untouched, so no partial record reaches the caller.
        std::string text = "untouched";
        EXPECT_EQ(recordText(c.type, c.blob, text), c.code) << c.what;
        EXPECT_EQ(text, "untouched") << c.what;
    }
}

// A recording service manager first on PATH for the test's life.
class SapConfiguration : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        root_.write("/stand-in/systemctl", "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$HEADEND_ROOT/tmp/systemctl.tmp\"\n"
                                           "mv \"$HEADEND_ROOT/tmp/systemctl.tmp\" \"$HEADEND_ROOT/tmp/systemctl\"\n");
        chmod(root_.file("/stand-in/systemctl").c_str(), 0755);
        root_.write("/etc/.keep", "");
        root_.write("/tmp/.keep", "");
        setenv("PATH", (root_.file("/stand-in") + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

    // What the stand-in was called with, once it ran ("(not run)" when it
    // did not within the bound).
    std::string recorded(int boundMs = 5000)
    {
        // The command starts in the background and may land after the call returns, so this polls
        // every 25 ms, 200 tries at the default 5000 ms.
        for (int i = 0; i < boundMs / 25 && !vornal::FileExists("/tmp/systemctl"); i++)
            usleep(25 * 1000);
        std::string args = "(not run)";
        // If no record appeared, args keeps "(not run)"; deleting the record keeps the next call's
        // record apart.
        vornal::readFILEtoString("/tmp/systemctl", args);
        vornal::DeleteFile("/tmp/systemctl");
        return args;
    }

    std::string sapFile()
    {
        std::string text = "(none)";
        vornal::readFILEtoString("/etc/sap.cfg", text);
        return text;
    }

    vornal::test::ScratchRoot root_;
    std::string oldPath_;
};

// Only mode 1 with a positive count restarts; mode 0 or 2, or a count of 0 or -1, stop. The file
// is written byte for byte in every case, and the NUL-holding case needs its explicit length 8.
TEST_F(SapConfiguration, WritesTheFileAndRestartsOrStopsTheService)
{
    struct Case {
        int mode, announcements;
        std::string file;
        const char* command;
    } cases[] = {
        {1, 3, "program udp://239.1.1.1:1234 \"Uno\"\n", "[restart][sapserver.service]"},
        {1, 0, "program a\n", "[stop][sapserver.service]"},
        {0, 5, std::string("bin\0ary\xff", 8), "[stop][sapserver.service]"},
        {2, 1, "mode two\n", "[stop][sapserver.service]"},
        {1, -1, "negative\n", "[stop][sapserver.service]"},
        {1, 1, "", "[restart][sapserver.service]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vornal::configurarServidorSAP(c.mode, c.announcements,
                                                std::vector<uint8_t>(c.file.begin(), c.file.end())),
                  0)
            << c.mode << " " << c.announcements;
        EXPECT_EQ(sapFile(), c.file) << c.mode << " " << c.announcements;
        EXPECT_EQ(recorded(), c.command) << c.mode << " " << c.announcements;
    }
    EXPECT_FALSE(vornal::FileExists("/etc/sap.cfg.new"));
}

TEST_F(SapConfiguration, AnUnwritableFileKeepsTheOldOneAndRunsNothing)
{
    const std::string old = "program old\n";
    ASSERT_EQ(vornal::configurarServidorSAP(1, 1, std::vector<uint8_t>(old.begin(), old.end())), 0);
    recorded();
    // The file cannot be made beside the configuration.
    root_.write("/etc/sap.cfg.new/held", "");
    const std::string next = "program new\n";
    EXPECT_EQ(vornal::configurarServidorSAP(1, 1, std::vector<uint8_t>(next.begin(), next.end())),
              vornal::SAP_FILE_NOT_WRITTEN);
    EXPECT_EQ(sapFile(), old);
    EXPECT_TRUE(vornal::FileExists("/etc/sap.cfg.new/held"));
    // No folder at all.
    vornal::removeDirectory("/etc");
    // With /etc removed, even mode 0 with no bytes fails to write.
    EXPECT_EQ(vornal::configurarServidorSAP(0, 0, {}), vornal::SAP_FILE_NOT_WRITTEN);
    // The command is launched in the background: a late one is waited for
    // as long as a launched one is given to arrive.
    EXPECT_EQ(recorded(), "(not run)");
    // The stand-in still records: the folder back, the next call runs.
    root_.write("/etc/.keep", "");
    EXPECT_EQ(vornal::configurarServidorSAP(1, 1, std::vector<uint8_t>(next.begin(), next.end())), 0);
    EXPECT_EQ(recorded(), "[restart][sapserver.service]");
}

TEST_F(SapConfiguration, AServiceManagerMissingFromPathStillCountsAsStarted)
{
    // With no systemctl found, the call still returns 0 and writes the file: a command that cannot
    // start is not reported.
    setenv("PATH", root_.file("/nowhere").c_str(), 1);
    EXPECT_EQ(vornal::configurarServidorSAP(1, 1, {'x'}), 0);
    EXPECT_EQ(sapFile(), "x");
}

}  // namespace
