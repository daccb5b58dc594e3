// The received-table store: repetitions, changes, versions, actual tables, EIT segments, ageing, generations, PMTs.
#include "stored_table_list.h"
#include "sitask_test_support.h"
#include <platform/ticks.h>

#include <gtest/gtest.h>

namespace {

using namespace vornal::sitask;
using sitest::bytes;
using sitest::longSection;
using sitest::shortSection;

// Simulated tick counter that the store reads through fakeTicks; SetUp puts it back to 1000 and
// tests move it forward to stamp last_update or to make tables stale.
uint32_t g_now = 1000;
uint32_t fakeTicks() { return g_now; }

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        // set_tick_source hands back the source it replaces, and TearDown puts that one back so
        // later tests read the normal clock.
        previous_ = vornal::set_tick_source(&fakeTicks);
        g_now = 1000;
    }
    void TearDown() override { vornal::set_tick_source(previous_); }

    // Parses and stores with the given aux words, as a handler does.
    stored_si_section* store(stored_si_table_structure_head& s, const std::string& section, uint16_t auxLow = 0,
                             uint16_t auxHigh = 0) {
        // The aux words are set after parsing so each test chooses them. The header stays in a
        // member so the test can read the flags and table that si_store_section wrote into it.
        header = parse_section_header(section);
        header.aux_low = auxLow;
        header.aux_high = auxHigh;
        // Returns nullptr when nothing new was kept: a repetition or a section of the wrong form.
        return si_store_section(s, section, header);
    }

    mpeg_section_data header;
    vornal::tick_source previous_ = nullptr;
};

// The stores of an input, as the table processor builds them.
stored_si_table_structure_head patStore() { return {SECTION_LONG_FORM, 0x00, 0x00FF0000, 0}; }
stored_si_table_structure_head sdtStore() { return {SECTION_LONG_FORM, 0x42, 0x0000FFFF, 0xFFFF0000}; }
// With NO_ACTUAL_TABLE, add_actual_table adds nothing, as BouquetsWithoutActualTable checks.
stored_si_table_structure_head batStore() { return {SECTION_LONG_FORM, NO_ACTUAL_TABLE, 0x0000FFFF, 0}; }
stored_si_table_structure_head pmtStore() { return {SECTION_LONG_FORM, NO_ACTUAL_TABLE, 0x00FFFFFF, 0xFFFF0000}; }
stored_si_table_structure_head eitStore() { return {SECTION_LONG_FORM, NO_ACTUAL_TABLE, 0x00FFFFFF, 0xFFFFFFFF}; }
// Form flags of 0 make this a short-form store, so long sections such as a PAT are refused.
stored_si_table_structure_head timeStore() { return {0, 0x73, 0x00FF0000, 0}; }

// fill changes only the body, so the same version and section number give another CRC, which the
// store treats as changed content.
std::string pat(uint8_t version, uint8_t number, uint8_t last, int fill = 0x11) {
    return longSection(0x00, 0x0456, version, number, last, bytes({0x00, 0x65, 0xF0, fill}));
}

// An EIT section: body starts with tsid, onid, segment_last_section_number, last_table_id.
std::string eit(uint16_t service, uint8_t number, uint8_t last, uint8_t segmentLast) {
    // The version is fixed at 1; the tests pass aux words 0x0456 and 0x2123, matching the tsid and
    // onid written into the body.
    return longSection(0x4E, service, 1, number, last, bytes({0x04, 0x56, 0x21, 0x23, segmentLast, 0x4E}));
}

TEST_F(Store, ParseSectionHeader) {
    const std::string section = longSection(0x42, 0x1234, 7, 2, 3, bytes({1, 2, 3}));
    const mpeg_section_data h = parse_section_header(section);
    EXPECT_EQ(0x1234, h.table_id_extension);
    EXPECT_EQ(0x42, h.table_id);
    EXPECT_EQ(7, h.version);
    EXPECT_EQ(2, h.section_number);
    EXPECT_EQ(3, h.last_section_number);
    EXPECT_EQ(section.size(), h.size);
    EXPECT_EQ(SECTION_LONG_FORM, h.flags);
    // The CRC is the last four bytes of the section, read big-endian.
    const uint32_t crc = static_cast<uint8_t>(section[section.size() - 4]) << 24 |
                         static_cast<uint8_t>(section[section.size() - 3]) << 16 |
                         static_cast<uint8_t>(section[section.size() - 2]) << 8 |
                         static_cast<uint8_t>(section[section.size() - 1]);
    EXPECT_EQ(crc, h.crc);
    // Version, table_id and extension packed high to low: 0x07, 0x42 and 0x1234 give 0x07421234.
    EXPECT_EQ(0x07421234U, h.key_word());
    // A short section has no extension, version or CRC field: all three read as 0 and
    // SECTION_LONG_FORM is not set.
    const mpeg_section_data s = parse_section_header(shortSection(0x73, bytes({1, 2, 3, 4, 5}), true));
    EXPECT_EQ(0, s.table_id_extension);
    EXPECT_EQ(0, s.version);
    EXPECT_EQ(0U, s.crc);
    EXPECT_EQ(0, s.flags);
}

TEST_F(Store, RepetitionChangeAndNewVersion) {
    auto s = patStore();
    // The placeholder's version 0xFF differs from any five-bit version, so the first real section
    // takes it over.
    add_actual_table(s);
    ASSERT_EQ(1U, s.tables.size());
    stored_si_table_structure& t = s.tables.front();
    EXPECT_EQ(TABLE_PLACEHOLDER, t.state);
    EXPECT_EQ(0xFF, t.version);

    ASSERT_NE(nullptr, store(s, pat(3, 0, 1)));
    EXPECT_EQ(SECTION_LONG_FORM | SECTION_TABLE_RESET, header.flags);  // the placeholder was taken over
    EXPECT_EQ(TABLE_COLLECTING, t.state);
    g_now = 1100;
    ASSERT_NE(nullptr, store(s, pat(3, 1, 1)));
    // Sections 0 and 1 with last_section_number 1 make up all the expected sections.
    EXPECT_EQ(TABLE_COMPLETE, t.state);
    EXPECT_EQ(2, t.found_sections);
    // The store-wide completion flag stays set until age_tables clears it.
    EXPECT_NE(0, s.flags & STORE_TABLE_COMPLETED);

    // The same section again: nothing new, the table refreshed.
    g_now = 1200;
    // A repetition returns nullptr, yet header.table still names the table and its last_update
    // moves to the current tick.
    EXPECT_EQ(nullptr, store(s, pat(3, 0, 1)));
    EXPECT_EQ(&t, header.table);
    EXPECT_EQ(TABLE_COMPLETE, t.state);
    EXPECT_EQ(1200U, t.last_update);

    // Same number and version, another CRC: everything dropped, collecting again.
    stored_si_section* changed = store(s, pat(3, 0, 1, 0x22));
    ASSERT_NE(nullptr, changed);
    EXPECT_NE(0, header.flags & SECTION_TABLE_RESET);
    EXPECT_EQ(TABLE_COLLECTING, t.state);
    EXPECT_EQ(1, t.found_sections);
    EXPECT_EQ(1U, t.sections.size());

    // Version 4: reset; complete again only with all its sections, in order of section number.
    ASSERT_NE(nullptr, store(s, pat(4, 1, 1)));
    EXPECT_EQ(4, t.version);
    EXPECT_EQ(TABLE_COLLECTING, t.state);
    ASSERT_NE(nullptr, store(s, pat(4, 0, 1)));
    EXPECT_EQ(TABLE_COMPLETE, t.state);
    ASSERT_EQ(2U, t.sections.size());
    // Byte 6 of a long section is section_number: table_id, two length bytes, two extension bytes
    // and the version byte come before it.
    EXPECT_EQ(0, static_cast<uint8_t>(t.sections.front().data[6]));
    EXPECT_EQ(&t, t.sections.back().table);

    // A new last_section_number is a new table content as well.
    ASSERT_NE(nullptr, store(s, pat(4, 0, 2)));
    EXPECT_EQ(3, t.expected_sections);
    EXPECT_EQ(1, t.found_sections);
}

TEST_F(Store, ActualTableFirst) {
    const std::string actual = longSection(0x42, 0x0456, 1, 0, 0, bytes({0x21, 0x23, 0xFF}));
    const std::string actualNext = longSection(0x42, 0x0457, 2, 0, 0, bytes({0x21, 0x23, 0xFF}));
    const std::string other = longSection(0x46, 0x0999, 1, 0, 0, bytes({0x21, 0x23, 0xFF}));
    const std::string otherNetwork = longSection(0x46, 0x0999, 1, 0, 0, bytes({0x31, 0x23, 0xFF}));
    {
        // Without a placeholder the first table of any table_id is the one actual sections go into.
        auto s = sdtStore();
        // aux_high carries the original_network_id, 0x2123 in both sections.
        ASSERT_NE(nullptr, store(s, other, 0, 0x2123));
        ASSERT_NE(nullptr, store(s, actual, 0, 0x2123));
        ASSERT_EQ(1U, s.tables.size());
        EXPECT_EQ(0x42, s.tables.front().table_id);
        EXPECT_EQ(0x0456, s.tables.front().table_id_extension);
    }
    {
        auto s = sdtStore();
        add_actual_table(s);
        ASSERT_NE(nullptr, store(s, other, 0, 0x2123));
        ASSERT_NE(nullptr, store(s, actual, 0, 0x2123));
        // A new tsid for the actual table_id replaces the content of the first table instead of
        // adding one.
        ASSERT_NE(nullptr, store(s, actualNext, 0, 0x2123));  // another transport stream: still the first table
        ASSERT_NE(nullptr, store(s, otherNetwork, 0, 0x3123));  // another original_network_id: a table of its own
        ASSERT_EQ(3U, s.tables.size());
        EXPECT_EQ(0x42, s.tables.front().table_id);
        EXPECT_EQ(0x0457, s.tables.front().table_id_extension);
        EXPECT_EQ(0x2123, std::next(s.tables.begin())->aux_high);
        EXPECT_EQ(0x3123, s.tables.back().aux_high);
        // The flags are those of the last store, the section that opened a table for a new
        // original_network_id.
        EXPECT_NE(0, header.flags & SECTION_NEW_TABLE);
    }
}

TEST_F(Store, SectionOfTheWrongFormIsNotStored) {
    auto s = patStore();
    // A short section offered to a long-form store.
    EXPECT_EQ(nullptr, store(s, shortSection(0x00, bytes({1, 2, 3, 4, 5}), false)));
    EXPECT_TRUE(s.tables.empty());
    auto t = timeStore();
    EXPECT_EQ(nullptr, store(t, pat(1, 0, 0)));
    EXPECT_TRUE(t.tables.empty());
}

// Time sections carry no version or CRC, so each one replaces the previous content.
TEST_F(Store, TimeSectionsAreNeverRepetitions) {
    auto s = timeStore();
    add_actual_table(s);
    const std::string tot = shortSection(0x73, bytes({0xE4, 0xA5, 0x12, 0x00, 0x00, 0xF0, 0x00}), true);
    const std::string tdt = shortSection(0x70, bytes({0xE4, 0xA5, 0x12, 0x00, 0x00}), false);
    ASSERT_NE(nullptr, store(s, tot));
    // The same TOT twice is stored again with a reset, and only one section is held.
    ASSERT_NE(nullptr, store(s, tot));
    EXPECT_NE(0, header.flags & SECTION_TABLE_RESET);
    EXPECT_EQ(TABLE_COMPLETE, s.tables.front().state);
    EXPECT_EQ(1U, s.tables.front().sections.size());
    // The TDT's table_id 0x70 differs from the actual 0x73, so it opens a second table.
    ASSERT_NE(nullptr, store(s, tdt));
    ASSERT_EQ(2U, s.tables.size());
    EXPECT_EQ(0x70, s.tables.back().table_id);
}

TEST_F(Store, EitCompleteness) {
    auto s = eitStore();
    // Present/following: sections 0 and 1, segment_last_section_number 1.
    ASSERT_NE(nullptr, store(s, eit(101, 0, 1, 1), 0x0456, 0x2123));
    stored_si_table_structure& pf = s.tables.front();
    EXPECT_EQ(TABLE_COLLECTING, pf.state);
    // false while sections are missing; it also answers false for a table that is already
    // complete.
    EXPECT_FALSE(check_if_eit_is_complete(pf));
    ASSERT_NE(nullptr, store(s, eit(101, 1, 1, 1), 0x0456, 0x2123));
    EXPECT_EQ(TABLE_COMPLETE, pf.state);
    EXPECT_FALSE(check_if_eit_is_complete(pf));  // already complete

    // Sections 0 and 8, each the last of its segment: complete by segments at the sweep.
    ASSERT_NE(nullptr, store(s, eit(102, 0, 15, 0), 0x0456, 0x2123));
    ASSERT_NE(nullptr, store(s, eit(102, 8, 15, 8), 0x0456, 0x2123));
    stored_si_table_structure& segments = s.tables.back();
    EXPECT_EQ(TABLE_COLLECTING, segments.state);
    // The completion flag left by the earlier stores is cleared, so the sweep starts without it.
    s.flags = static_cast<uint8_t>(s.flags & ~STORE_TABLE_COMPLETED);
    // Nothing is dropped here: no tick has passed since the sections arrived, well within the
    // limit of 500.
    age_eit_tables(s, 500);
    EXPECT_EQ(TABLE_COMPLETE, segments.state);
    EXPECT_EQ(2, segments.found_sections);
    EXPECT_EQ(16, segments.expected_sections);

    // A segment missing a section is not complete; one service per table (service id and aux words).
    ASSERT_NE(nullptr, store(s, eit(103, 0, 15, 2), 0x0456, 0x2123));
    ASSERT_NE(nullptr, store(s, eit(103, 2, 15, 2), 0x0456, 0x2123));
    EXPECT_FALSE(check_if_eit_is_complete(s.tables.back()));
    // Only aux_low differs, yet it opens a fourth table.
    ASSERT_NE(nullptr, store(s, eit(103, 0, 15, 2), 0x0457, 0x2123));
    EXPECT_EQ(4U, s.tables.size());

    // Ageing drops what was not refreshed within the limit.
    g_now += 501;
    ASSERT_EQ(nullptr, store(s, eit(101, 0, 1, 1), 0x0456, 0x2123));  // repetition refreshes
    age_eit_tables(s, 500);
    ASSERT_EQ(1U, s.tables.size());
    EXPECT_EQ(101, s.tables.front().table_id_extension);
}

TEST_F(Store, AgeTablesAndTheGenerationRule) {
    // Each case builds a store, advances the clock by advance, then checks age_tables' result, the
    // table count and the state of the front table.
    struct Case {
        const char* name;
        std::function<void(stored_si_table_structure_head&)> setup;
        uint32_t advance;
        bool fresh;
        size_t tablesLeft;
        uint8_t actualState;
    };
    // ASSERT needs a function returning void, hence this lambda rather than an assertion inside
    // the setups.
    auto storeIn = [this](stored_si_table_structure_head& s, const std::string& section) {
        ASSERT_NE(nullptr, store(s, section));
    };
    const std::string sdtActual = longSection(0x42, 0x0456, 1, 0, 0, bytes({0x21, 0x23, 0xFF}));
    // last_section_number 1 with only section 0 leaves the table incomplete.
    const std::string sdtHalf = longSection(0x42, 0x0456, 1, 0, 1, bytes({0x21, 0x23, 0xFF}));
    const std::string sdtOther = longSection(0x46, 0x0999, 1, 0, 0, bytes({0x21, 0x23, 0xFF}));
    const std::string sdtOtherHalf = longSection(0x46, 0x0998, 1, 0, 1, bytes({0x21, 0x23, 0xFF}));
    // With a limit of 400, an advance of 400 still counts as fresh and 401 is stale; a stale
    // complete actual table is kept while the sweep reports false.
    const std::vector<Case> cases = {
        {"empty store", [](auto&) {}, 0, true, 0, 0},
        {"placeholder only: incomplete, kept", [](auto& s) { add_actual_table(s); }, 0, false, 1, TABLE_PLACEHOLDER},
        {"actual complete and fresh",
         [&](auto& s) {
             add_actual_table(s);
             storeIn(s, sdtActual);
         },
         400, true, 1, TABLE_COMPLETE},
        {"actual complete and stale: kept",
         [&](auto& s) {
             add_actual_table(s);
             storeIn(s, sdtActual);
         },
         401, false, 1, TABLE_COMPLETE},
        {"actual incomplete: back to a placeholder",
         [&](auto& s) {
             add_actual_table(s);
             storeIn(s, sdtHalf);
         },
         0, false, 1, TABLE_PLACEHOLDER},
        {"other tables: stale and incomplete ones dropped",
         [&](auto& s) {
             add_actual_table(s);
             storeIn(s, sdtActual);
             storeIn(s, sdtOther);
             storeIn(s, sdtOtherHalf);
         },
         401, false, 1, TABLE_COMPLETE},
        {"other tables: fresh complete one kept",
         [&](auto& s) {
             add_actual_table(s);
             storeIn(s, sdtActual);
             storeIn(s, sdtOther);
         },
         100, true, 2, TABLE_COMPLETE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = sdtStore();
        g_now = 1000;
        c.setup(s);
        g_now += c.advance;
        // The returned flag reports whether the store is fresh, as the cases expect.
        EXPECT_EQ(c.fresh, age_tables(s, 400));
        ASSERT_EQ(c.tablesLeft, s.tables.size());
        if (c.tablesLeft > 0) {
            EXPECT_EQ(c.actualState, s.tables.front().state);
            EXPECT_EQ(0x42, s.tables.front().table_id);
        }
        // The first sweep after construction sets the generation to 0 whatever it finds.
        EXPECT_EQ(0, s.generation);  // the first sweep after construction
        EXPECT_EQ(0, s.flags & STORE_TABLE_COMPLETED);
    }

    // The generation moves once per sweep after a change, wraps at 128, and clear_tables resets it.
    auto s = sdtStore();
    add_actual_table(s);
    // No sweep has run yet.
    EXPECT_EQ(NO_GENERATION, s.generation);
    age_tables(s, 400);
    EXPECT_EQ(0, s.generation);
    storeIn(s, sdtActual);
    // The table completed while the store's generation was 0 and carries that number.
    EXPECT_EQ(0, s.tables.front().generation);
    age_tables(s, 400);
    EXPECT_EQ(1, s.generation);  // a table completed
    age_tables(s, 400);
    EXPECT_EQ(1, s.generation);  // nothing happened
    // The next change moves 127 to 128, which wraps to 0.
    s.generation = 127;
    storeIn(s, sdtOtherHalf);
    age_tables(s, 400);  // the incomplete other table goes
    EXPECT_EQ(0, s.generation);
    clear_tables(s);
    EXPECT_TRUE(s.tables.empty());
    EXPECT_EQ(NO_GENERATION, s.generation);
    // An empty store counts as fresh, and this first sweep after clearing sets the generation to
    // 0.
    EXPECT_TRUE(age_tables(s, 400));
    EXPECT_EQ(0, s.generation);
}

TEST_F(Store, BouquetsWithoutActualTable) {
    auto s = batStore();
    // The store has no actual table_id, so add_actual_table leaves it empty.
    add_actual_table(s);  // no actual table id: nothing
    EXPECT_TRUE(s.tables.empty());
    ASSERT_NE(nullptr, store(s, longSection(0x4A, 0x0C01, 1, 0, 0, bytes({0xF0, 0x00}))));
    ASSERT_NE(nullptr, store(s, longSection(0x4A, 0x0C02, 1, 0, 0, bytes({0xF0, 0x00}))));
    EXPECT_EQ(2U, s.tables.size());
    EXPECT_TRUE(age_tables(s, 400));
    g_now += 401;
    // Both bouquets go stale after 401 ticks and are dropped, and the sweep still reports true.
    EXPECT_TRUE(age_tables(s, 400));
    EXPECT_TRUE(s.tables.empty());
}

TEST_F(Store, PmtSectionsGoToRegisteredPrograms) {
    auto s = pmtStore();
    // The PAT handler registers program 101 on PID 0x1000.
    mpeg_section_data reg;
    reg.table_id_extension = 101;
    reg.table_id = 0x02;
    reg.version = 0xFF;
    reg.aux_high = 0x1000;
    reg.flags = SECTION_LONG_FORM;
    // new_table registers program 101 as a placeholder: version 0xFF, last_update 0, and
    // SECTION_NEW_TABLE set on reg.
    stored_si_table_structure* t = new_table(s, reg, TABLE_PLACEHOLDER);
    EXPECT_NE(0, reg.flags & SECTION_NEW_TABLE);
    EXPECT_EQ(0xFF, t->version);
    EXPECT_EQ(0U, t->last_update);

    // The PMT PID travels in aux_high; it must match the PID registered for the program.
    auto storePmt = [&](const std::string& section, uint16_t pid) {
        header = parse_section_header(section);
        header.aux_high = pid;
        return si_store_pmt_section(s, section, header);
    };
    const std::string v1 = longSection(0x02, 101, 1, 0, 0, bytes({0xE1, 0x00, 0xF0, 0x00}));
    const std::string v2 = longSection(0x02, 101, 2, 3, 5, bytes({0xE1, 0x00, 0xF0, 0x00}));
    // Program 102 has no registered table, so nothing is stored and header.table is null.
    EXPECT_EQ(nullptr, storePmt(longSection(0x02, 102, 1, 0, 0, bytes({0xE1, 0x00, 0xF0, 0x00})), 0x1000));
    EXPECT_EQ(nullptr, header.table);
    EXPECT_EQ(nullptr, storePmt(v1, 0x1001));  // another PID
    // table_id 0x03 does not match the registered table_id 0x02.
    EXPECT_EQ(nullptr, storePmt(longSection(0x03, 101, 1, 0, 0, bytes({0})), 0x1000));

    g_now = 2000;
    // A single PMT section completes the table at once and stamps the current tick.
    ASSERT_NE(nullptr, storePmt(v1, 0x1000));
    EXPECT_EQ(t, header.table);
    EXPECT_EQ(TABLE_COMPLETE, t->state);
    EXPECT_EQ(1, t->version);
    EXPECT_EQ(2000U, t->last_update);
    g_now = 2100;
    EXPECT_EQ(nullptr, storePmt(v1, 0x1000));  // the same section again
    EXPECT_EQ(t, header.table);
    EXPECT_EQ(2100U, t->last_update);
    // Section 3 of last 5 still leaves one section held and one expected.
    ASSERT_NE(nullptr, storePmt(v2, 0x1000));  // any section number: the last one received is kept
    EXPECT_EQ(1U, t->sections.size());
    EXPECT_EQ(2, t->version);
    EXPECT_EQ(1, t->expected_sections);
    EXPECT_EQ(v2, t->sections.front().data);
    // delete_table removes the registered table from the store.
    delete_table(s, t);
    EXPECT_TRUE(s.tables.empty());
}

TEST_F(Store, CountsAreEightBit) {
    auto s = batStore();
    // Section numbers 0 to 255 with last_section_number 255: 256 sections in all.
    for (int n = 0; n < 256; ++n) {
        ASSERT_NE(nullptr, store(s, longSection(0x4A, 0x0C01, 1, static_cast<uint8_t>(n), 255, bytes({0xF0, 0x00}))));
        if (n == 0) {
            // 255 + 1 = 256 does not fit the eight-bit count and reads as 0.
            EXPECT_EQ(0, s.tables.front().expected_sections);
        }
        if (n < 255) {
            EXPECT_EQ(TABLE_COLLECTING, s.tables.front().state);
        }
    }
    EXPECT_EQ(TABLE_COMPLETE, s.tables.front().state);
    // found_sections wrapped the same way: 256 reads as 0, yet the table was still marked complete
    // and holds all 256 sections.
    EXPECT_EQ(0, s.tables.front().found_sections);
    EXPECT_EQ(256U, s.tables.front().sections.size());
}

}  // namespace
