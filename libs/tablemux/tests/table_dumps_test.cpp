// Output table dumps in a scratch folder: files per version with their
// sections back to back (checked with cmp), the current links, the tables
// that are never dumped, and the cleanups under a test clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include <platform/paths.h>
#include <testsupport/testsupport.h>

#include "dvbpsi_peer.h"
#include "platform/dvbpsithrift.h"
#include "tablemux/table_dumps.h"

using namespace vornal;
using namespace vornal::thrift::dvb_tables;

namespace {

// Nanoseconds per second: DumpClock's steady time is counted in nanoseconds, while its unix time
// is in whole seconds.
constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kDay = 86400 * kSecond;
// Subtracting the remainder keeps the test's wall time a whole number of hours; 1800000000 is
// 500000 hours exactly, so kNow equals it.
constexpr int64_t kNow = 1800000000LL - 1800000000LL % 3600;  // system clock of the test, on the hour

// The lambdas capture this, so a DumpClock made here reads steady and unix live: tests move
// clock.steady after the dumps object exists. The TestClock must outlive every DumpClock it hands
// out.
struct TestClock {
    int64_t steady = 5 * kSecond;
    int64_t unix = kNow;
    DumpClock clock() {
        DumpClock c;
        c.steadyNs = [this] { return steady; };
        c.unixSeconds = [this] { return unix; };
        return c;
    }
};

// Generated sections of a PAT of the version, in two sections.
struct Pat {
    dvbpsi_psi_section_t* sections = nullptr;
    // libdvbpsi puts at most 100 programs in each generated section, so the default 150 programs
    // gives two sections and 3 programs gives one.
    explicit Pat(int version, int programs = 150) {
        PAT pat;
        pat.tsid = 1;
        pat.version = version;
        pat.currentNext = true;
        for (int i = 1; i <= programs; ++i) {
            PATProgram p;
            p.number = i;
            p.pid = 0x100 + i;
            pat.programs.push_back(p);
        }
        // The handle is needed only while generating; the section chain stays owned by Pat and is
        // freed in the destructor.
        dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
        dvbpsi_pat_t* t = t2dPAT(pat);
        sections = dvbpsi_pat_sections_generate(h, t, 100);
        dvbpsi_pat_delete(t);
        dvbpsi_delete(h);
    }
    ~Pat() { dvbpsi_DeletePSISections(sections); }
    // Each section runs from p_data to the payload end plus the 4 CRC bytes that follow it.
    // Sections are joined back to back, the layout a dump file is compared against.
    std::string bytes() const {
        std::string out;
        for (auto* s = sections; s != nullptr; s = s->p_next)
            out.append(reinterpret_cast<const char*>(s->p_data), (s->p_payload_end - s->p_data) + 4);
        return out;
    }
};

// One generated section of another table.
struct Other {
    dvbpsi_psi_section_t* sections = nullptr;
    // A section with an empty payload: the 8 header bytes end where the payload would start.
    // dvbpsi_BuildPSISection writes the header fields and the CRC into p_data.
    Other(int tableId, int extension, int version) {
        sections = dvbpsi_NewPSISection(1024);
        sections->i_table_id = static_cast<uint8_t>(tableId);
        sections->b_syntax_indicator = true;
        sections->b_private_indicator = false;
        sections->i_extension = static_cast<uint16_t>(extension);
        sections->i_version = static_cast<uint8_t>(version);
        sections->b_current_next = true;
        sections->i_number = sections->i_last_number = 0;
        sections->i_length = 9;
        sections->p_payload_start = sections->p_payload_end = sections->p_data + 8;
        sections->p_next = nullptr;
        dvbpsi_BuildPSISection(nullptr, sections);
    }
    ~Other() { dvbpsi_DeletePSISections(sections); }
};

// readlink does not add a terminator, so only the n bytes it returns are used. The result is ""
// when the path is missing or not a link.
std::string linkTarget(const std::string& path) {
    char buf[256];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// lstat looks at the link itself, so a dangling link such as current_gone.bin still counts as
// present.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Both access and modification times are set ageHours before kNow, the time the dumps read as now.
// For example, 721 puts the file 2595600 s in the past.
void touch(const std::string& path, int64_t ageHours) {
    std::ofstream(path) << "x";
    const struct timeval t[2] = {{static_cast<time_t>(kNow - ageHours * 3600), 0},
                                 {static_cast<time_t>(kNow - ageHours * 3600), 0}};
    utimes(path.c_str(), t);
}

class DumpsTest : public ::testing::Test {
protected:
    test::ScratchRoot root;
    const std::string board = "/tmp/vornal/outTables/RF1";
    std::string dir;
    TestClock clock;

    // Writing .keep creates the board folder inside the scratch root. dir is that real path, while
    // board is the name the dumps object is given.
    void SetUp() override {
        root.write(board + "/.keep", "");
        dir = rootedPath(board);
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
};

}  // namespace

TEST_F(DumpsTest, EachVersionLeavesItsFileAndTheLinkNamesTheLastOne) {
    OutputTableDumps dumps("RF1", board, clock.clock());
    Pat v3(3), v4(4, 120);
    ASSERT_NE(v3.sections->p_next, nullptr);  // two sections
    dumps.dumpTable(v3.sections);
    EXPECT_EQ(linkTarget(at("current_PAT.bin")), "table_PAT_3.bin");
    dumps.dumpTable(v4.sections);
    EXPECT_EQ(linkTarget(at("current_PAT.bin")), "table_PAT_4.bin");

    // cmp exits with 0 only when the dump file and the regenerated bytes match byte for byte.
    for (const auto& [file, pat] : {std::pair<std::string, const Pat*>{"table_PAT_3.bin", &v3}, {"table_PAT_4.bin", &v4}}) {
        std::ofstream(at("expected")) << pat->bytes();
        EXPECT_EQ(test::runCommand("cmp " + test::shellQuote(at(file)) + " " + test::shellQuote(at("expected"))), 0) << file;
    }

    // The same version again is written from the start.
    Pat shorter(4, 3);
    // Version 4 again, with 3 programs instead of 120. cmp only passes if the old, longer file was
    // truncated rather than overwritten in place.
    dumps.dumpTable(shorter.sections);
    std::ofstream(at("expected")) << shorter.bytes();
    EXPECT_EQ(test::runCommand("cmp " + test::shellQuote(at("table_PAT_4.bin")) + " " + test::shellQuote(at("expected"))), 0);
    unlink(at("expected").c_str());

    // Names by table; SDT other and EIT are never dumped.
    Other pmt(0x02, 0x0102, 0), cat(0x01, 0xFFFF, 31), nit(0x40, 0x3001, 2), sdt(0x42, 0x10, 1), sdtOther(0x46, 0x10, 1),
        eit(0x4E, 0x0102, 1), nitOther(0x41, 0x3002, 1);
    // The PMT's extension 0x0102 is 258, the number in its file and link names. The listing below
    // shows no files for table ids 0x46, 0x4E and 0x41.
    for (auto* t : {&pmt, &cat, &nit, &sdt, &sdtOther, &eit, &nitOther}) dumps.dumpTable(t->sections);
    EXPECT_EQ(linkTarget(at("current_PMT_258.bin")), "table_PMT_258_0.bin");
    EXPECT_EQ(linkTarget(at("current_CAT.bin")), "table_CAT_31.bin");
    EXPECT_EQ(linkTarget(at("current_NITact.bin")), "table_NITact_2.bin");
    EXPECT_EQ(linkTarget(at("current_SDTact.bin")), "table_SDTact_1.bin");
    std::string listing;
    test::runCommand("ls -A " + test::shellQuote(dir), &listing);
    EXPECT_EQ(listing,
              ".keep\ncurrent_CAT.bin\ncurrent_NITact.bin\ncurrent_PAT.bin\ncurrent_PMT_258.bin\ncurrent_SDTact.bin\n"
              "table_CAT_31.bin\ntable_NITact_2.bin\ntable_PAT_3.bin\ntable_PAT_4.bin\ntable_PMT_258_0.bin\n"
              "table_SDTact_1.bin\n");

    // Clearing one table takes its link only; clearing all takes every .bin.
    dumps.clearCurrentdumpedTable(0x02, 0x0102);
    EXPECT_FALSE(exists(at("current_PMT_258.bin")));
    EXPECT_TRUE(exists(at("table_PMT_258_0.bin")));
    // A file named just ".bin" and a non-.bin file show which names clearDumpedTables leaves
    // alone.
    std::ofstream(at(".bin")) << "hidden";
    std::ofstream(at("notes.txt")) << "kept";
    dumps.clearDumpedTables();
    test::runCommand("ls -A " + test::shellQuote(dir), &listing);
    EXPECT_EQ(listing, ".bin\n.keep\nnotes.txt\n");
}

TEST_F(DumpsTest, WithoutADirectoryNothingIsWrittenOrRemoved) {
    // With an empty directory nothing is written. The file placed in the board folder shows that
    // the cleanups remove nothing either.
    OutputTableDumps dumps("RF1", "", clock.clock());
    Pat pat(1);
    touch(at("table_PAT_1.bin"), 1000);
    dumps.dumpTable(pat.sections);
    clock.steady += 30 * kDay;
    dumps.clearOldDumpedTables();
    dumps.clearDumpedTables();
    EXPECT_TRUE(exists(at("table_PAT_1.bin")));
    EXPECT_FALSE(exists(at("current_PAT.bin")));
    // EIT has no table name, which fits it never being dumped.
    EXPECT_EQ(OutputTableDumps::getTablename(0x4E, 1), "");
}

TEST_F(DumpsTest, OldUnlinkedFilesGoAtTheWeeklyCleanup) {
    OutputTableDumps dumps("RF1", board, clock.clock());
    touch(at("table_PAT_1.bin"), 721);     // old, no link: goes
    touch(at("table_PAT_2.bin"), 721);     // old, linked: stays
    // Exactly 720 hours is kept, so only files strictly older than 720 hours are removed.
    touch(at("table_CAT_1.bin"), 720);     // exactly 720 hours: stays
    touch(at("table_SDTact_5.bin"), 2);    // recent: stays
    touch(at(".bin"), 5000);               // name starting with a dot: ignored
    touch(at("old.txt"), 5000);            // not a .bin: ignored
    ASSERT_EQ(symlink("table_PAT_2.bin", at("current_PAT.bin").c_str()), 0);
    ASSERT_EQ(symlink("table_gone_1.bin", at("current_gone.bin").c_str()), 0);  // target missing: ignored

    // Two days after construction nothing happens, however old the files.
    clock.steady += 2 * kDay;
    dumps.clearOldDumpedTables();
    EXPECT_TRUE(exists(at("table_PAT_1.bin")));

    clock.steady += 5 * kDay;  // seven days after construction
    dumps.clearOldDumpedTables();
    EXPECT_FALSE(exists(at("table_PAT_1.bin")));
    for (const char* kept : {"table_PAT_2.bin", "table_CAT_1.bin", "table_SDTact_5.bin", ".bin", "old.txt",
                             "current_PAT.bin", "current_gone.bin"})
        EXPECT_TRUE(exists(at(kept))) << kept;
    // lastCleanup holds the steady time of the cleanup that ran; the next one waits seven days
    // from it.
    EXPECT_EQ(dumps.lastCleanup(), clock.steady);

    // The next cleanup waits seven days from this one.
    touch(at("table_NITact_1.bin"), 800);
    clock.steady += 2 * kDay;
    dumps.clearOldDumpedTables();
    EXPECT_TRUE(exists(at("table_NITact_1.bin")));
    // This is one nanosecond short of seven days. The step that follows reaches seven days exactly
    // and runs the cleanup, so the boundary itself counts.
    clock.steady += 5 * kDay - 1;
    dumps.clearOldDumpedTables();
    EXPECT_TRUE(exists(at("table_NITact_1.bin")));
    clock.steady += 1;
    dumps.clearOldDumpedTables();
    EXPECT_FALSE(exists(at("table_NITact_1.bin")));
    EXPECT_TRUE(exists(at("table_PAT_2.bin")));
}
