// Recognising a CAM: the CIS of camsim's cards through the parser, the
// matching strings, the published CAMProfile under overrides, CAIDs and the
// task's limits, the CAM information file, the vendor data, and the host
// identity and challenge answers of the board programs' stand-ins.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <fstream>
#include <random>
#include <sstream>

#include <platform/files.h>
#include <testsupport/testsupport.h>

#include "libci/driver/frame.h"
#include "libci/driver/module_info.h"
#include "profiles/cam_identity.h"
#include "profiles/cam_profiles.h"
#include "slots/cam_slot.h"
#include "task/libci_config.h"

using namespace vornal::thrift::ci_module;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs camsim's cis command for the named card and turns its hex output into bytes, two characters
// per byte. It stops at the first newline or at a last odd character. For example, the output
// "1402\n" gives {0x14, 0x02}. A failing command gives an empty vector, which every caller asserts
// against before parsing.
Bytes cardCis(const std::string& card) {
    std::string hex;
    const std::string command = vornal::test::python() + " " + vornal::test::sourceDir() +
                                "/sim/camsim/camsim.py cis " + card;
    if (vornal::test::runCommand(command, &hex) != 0) return {};
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads a whole file as raw bytes. A missing file inserts nothing and yields an empty string, so a
// comparison with expected text fails instead of throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds what one cis_parse call returns and sets. The result starts at -2, a value no test row
// expects.
struct Parsed {
    int result = -2;
    uint16_t address = 0;
    uint8_t value = 0;
    uint8_t ciPlus = 0;
    uint16_t flags = 0;
};

// Parses on slot 0 from an exact-size heap copy, so a read past it is seen.
Parsed parse(const Bytes& cis) {
    Parsed p;
    // Clears slot 0's CIS flags first, so the flags read back after the parse come from this call
    // alone.
    LLDrv_SetCISFlags(0, 0);
    // An empty CIS still gets a one-byte block, but the length passed to the parser is 0, so
    // nothing in the block may be read.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[cis.empty() ? 1 : cis.size()]);
    std::copy(cis.begin(), cis.end(), copy.get());
    p.result = cis_parse(0, copy.get(), cis.size(), &p.address, &p.value, &p.ciPlus);
    p.flags = LLDrv_GetCISFlags(0);
    return p;
}

// The fixture saves the global config and restores it afterwards. It sets up module information
// for two slots and installs the profile table loaded from the built-in profiles. The slot threads
// are started and stopped at once, so the tests call the slot code directly with no slot thread
// running.
class Identity : public testing::Test {
protected:
    void SetUp() override {
        saved_ = libci_config;
        start_slot_threads();
        stop_slot_threads();
        module_info_setup(2);
        set_profile_table(load_cam_profiles());
    }
    // Undoes SetUp in reverse. It drops the table and the module information, then reloads the
    // profiles with no stored list set. Last it restores the config, the detected hardware and the
    // stopped threads.
    void TearDown() override {
        set_profile_table(nullptr);
        module_info_setup(0);
        set_stored_profiles(nullptr);
        load_cam_profiles();
        libci_config = saved_;
        detected_ci_hardware = ciHardware::HW_IS_UNKNOWN;
        stop_slot_threads();
    }
    libci_config_t saved_;
};

// ---- the CIS parser on camsim's cards ----

struct CardRow {
    // The name of camsim's card. The fields after it up to ciPlus are what cis_parse returns and
    // sets for that card; strings are the four version-1 strings in the order module_info keeps
    // them.
    const char* card;
    int result;
    uint16_t address;
    uint8_t value;
    uint16_t flags;
    uint8_t ciPlus;
    const char* strings[4];
    // The manufacturer and card codes expected in the slot's module information after the parse.
    uint16_t manufacturer, cardId;
    const char* earlyProfile;  // the match-table entry found from the CIS alone, or ""
};

// Each row is one card. Its expected parse result, configuration register, flags and CI+ mark are
// checked, then the strings, codes and early match the parser left in slot 0's module information.
TEST_F(Identity, EachCardOfCamsimParsesAsItsCisSays) {
    const CardRow rows[] = {
        {"a2b-asi", 0, 0x0200, 0x0F, 0x1BF, 0, {"A2B", "DVB ASI MODULE", "", ""}, 0x0A2B, 0x0001, "A2B ASI Module"},
        // the second entry has more flags set and is chosen
        {"neotion-tntsat", 0, 0x03FE, 0x21, 0x1FF, 0, {"NEOTION", "CAM", "", ""}, 0x4A60, 0x0001, ""},
        {"smit-kora-ciplus", 0, 0x0200, 0x0F, 0x1FF, 1,
         {"SMIT", "DVB CA Module", "$compatible[ciplus=1 ciprof=1]$", ""}, 0xCAFE, 0xBABE, ""},
        {"smardtv-mediaguard", 0, 0x00FE, 0x0F, 0x1BF, 1, {"SmarDTV", "DVB CA Module", "", "$COMPATIBLE[CIPLUS=1]$"},
         0x0100, 0x0002, ""},
        {"unknown", 0, 0x0200, 0x0F, 0x1FF, 0, {"ACME", "Mystery CAM", "", ""}, 0x1234, 0x5678, ""},
        // no DVB subtuples: no candidate
        {"memory-card", -1, 0x0200, 0, 0, 0, {"Flash Co", "Memory Card 64MB", "", ""}, 0x00CE, 0x0001, ""},
        // a three-byte register address is refused
        {"cor-3-bytes", -1, 0, 0x0F, 0x1FF, 0, {"ACME", "Wide COR CAM", "", ""}, 0x1234, 0x0003, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.card);
        // Resets module information for every row, so the strings checked come from this card
        // alone and not from the card before it.
        module_info_setup(2);
        const Bytes cis = cardCis(row.card);
        ASSERT_FALSE(cis.empty());
        const Parsed p = parse(cis);
        EXPECT_EQ(p.result, row.result);
        EXPECT_EQ(p.address, row.address);
        EXPECT_EQ(p.value, row.value);
        EXPECT_EQ(p.flags, row.flags);
        EXPECT_EQ(p.ciPlus, row.ciPlus);
        const module_information* info = module_info(0);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->cis_manufacturer, row.strings[0]);
        EXPECT_EQ(info->cis_product, row.strings[1]);
        EXPECT_EQ(info->cis_info_1, row.strings[2]);
        EXPECT_EQ(info->cis_info_2, row.strings[3]);
        EXPECT_EQ(info->manufacturer_id, row.manufacturer);
        EXPECT_EQ(info->card_id, row.cardId);
        // A row with no early match expects an empty name, so a null match and an empty profile
        // name compare alike.
        EXPECT_EQ(info->match ? info->match->profile_name : "", row.earlyProfile);
        EXPECT_TRUE(info->changed);
    }
}

// Edge cases of the tuple walk: how the chain ends, an unsupported version-1 major version, and a
// configuration entry cut short.
TEST_F(Identity, TupleChainEdges) {
    const Bytes base = cardCis("unknown");
    ASSERT_FALSE(base.empty());
    const Bytes noEnd(base.begin(), base.end() - 3);  // without CISTPL_NO_LINK and CISTPL_END

    // a chain ending on a tuple whose link is 0xFF is accepted; one that
    // simply stops is not
    Bytes linkEnd = noEnd;
    // Appends one two-byte tuple of code 0x14 whose link byte is 0xFF, giving the chain an end
    // marker in place of the removed pair.
    linkEnd.insert(linkEnd.end(), {0x14, 0xFF});
    EXPECT_EQ(parse(linkEnd).result, 0);
    EXPECT_EQ(parse(noEnd).result, -1);
    // An empty buffer is refused like a chain that stops early.
    EXPECT_EQ(parse({}).result, -1);

    // a version-1 tuple of major version 4 leaves the stored strings alone
    module_info_setup(2);
    // Parses the unknown card first so that its strings, "ACME" and "Mystery CAM", are the stored
    // ones the next parse must leave untouched.
    ASSERT_EQ(parse(base).result, 0);
    Bytes v4 = cardCis("a2b-asi");
    // Walks tuples by code and link byte, with i advancing 2 plus the link. It sets the first body
    // byte of the first 0x15 tuple, the major version, to 4.
    for (size_t i = 0; i + 2 < v4.size(); i += 2 + v4[i + 1])
        if (v4[i] == 0x15) {
            v4[i + 2] = 4;
            break;
        }
    parse(v4);
    EXPECT_EQ(module_info(0)->cis_manufacturer, "ACME");
    EXPECT_EQ(module_info(0)->cis_product, "Mystery CAM");
    // The card's other tuples are still read: its manufacturer code replaces the one stored from
    // the unknown card, while its strings do not.
    EXPECT_EQ(module_info(0)->manufacturer_id, 0x0A2B);

    // an entry whose interrupt byte lies past its own tuple is no candidate,
    // though the byte is inside the buffer
    Bytes cut = base;
    // The same walk, stopping at the first 0x1B configuration entry.
    for (size_t i = 0; i + 2 < cut.size(); i += 2 + cut[i + 1]) {
        if (cut[i] != 0x1B) continue;
        const Bytes entry(cut.begin() + i, cut.begin() + i + 2 + cut[i + 1]);
        // INDX, IF, FS, power (3), IO: the tuple ends before the IRQ byte
        Bytes shortened = {0x1B, 7};
        // Seven body bytes are kept under a link of 7. The bytes from the IRQ byte on follow right
        // after, so the byte is still in the buffer but outside the tuple's stated length.
        shortened.insert(shortened.end(), entry.begin() + 2, entry.begin() + 9);
        shortened.insert(shortened.end(), entry.begin() + 9, entry.end());
        cut.erase(cut.begin() + i, cut.begin() + i + entry.size());
        cut.insert(cut.begin() + i, shortened.begin(), shortened.end());
        break;
    }
    EXPECT_EQ(parse(cut).result, -1);
}

// A fixed seed of 59 makes every run feed the same inputs. No result is checked: the exact-size
// copies in parse let a memory checker such as AddressSanitizer report any read past a buffer.
TEST_F(Identity, RandomAndMutatedCisFindNothingOutOfBounds) {
    std::mt19937 random(59);
    std::vector<Bytes> cards;
    for (const char* c : {"a2b-asi", "neotion-tntsat", "smit-kora-ciplus", "smardtv-mediaguard", "memory-card"})
        cards.push_back(cardCis(c));
    for (const Bytes& card : cards) {
        ASSERT_FALSE(card.empty());
        // n runs from 0 to the full size, so the empty prefix and the whole card are both parsed.
        for (size_t n = 0; n <= card.size(); ++n) parse(Bytes(card.begin(), card.begin() + n));
    }
    for (int round = 0; round < 20000; ++round) {
        Bytes b = cards[round % cards.size()];
        const int edits = 1 + random() % 6;
        // Each round makes one to six random byte edits on a copy of a real card. A separate
        // buffer of up to 299 random bytes is also parsed.
        for (int e = 0; e < edits; ++e) b[random() % b.size()] = static_cast<uint8_t>(random());
        parse(b);
        Bytes noise(random() % 300);
        for (auto& x : noise) x = static_cast<uint8_t>(random());
        parse(noise);
    }
}

// Per the rows, a text counts only when "ciplus" sits inside a closed "$compatible[...]$" section.
// Case does not matter and the value is not read. A bare "ciplus" with no "=" does not count.
TEST_F(Identity, CiPlusTextAndProfileStrings) {
    const std::pair<const char*, bool> ciplus[] = {
        {"$COMPATIBLE[CIPLUS=1]$", true},
        {"$compatible[ciplus=1 ciprof=1]$", true},
        {"xx $compatible[ciplus=0]$ yy", true},  // the value is not looked at
        {"$compatible[]$ciplus=1", false},
        {"$compatible[ciplus=1", false},
        {"$compatible[ciplus]$ ciplus=1 ", false},
        {"", false},
    };
    for (const auto& [text, want] : ciplus) EXPECT_EQ(ciplus_compatible(text), want) << text;

    struct Match {
        const char* subject;
        const char* pattern;
        bool substring;
        bool want;
    };
    // The pattern is a list of alternatives split by newlines. Without substring, the subject must
    // equal a whole alternative; with substring, an alternative found inside the subject is
    // enough. An empty pattern never matches, but an empty first alternative, as in "\nX", matches
    // an empty subject.
    const Match matches[] = {
        {"Beta", "Alpha\nBeta", false, true},      {"Betamax", "Alpha\nBeta", false, false},
        {"Betamax", "Alpha\nBeta", true, true},    {"", "", false, false},
        {"anything", "", true, false},             {"", "\nX", false, true},
        {"Videoguard CA v2", "Videoguard CA\nNDS CI Module", true, true},
    };
    for (const auto& m : matches)
        EXPECT_EQ(profile_string_match(m.subject, m.pattern, m.substring), m.want) << m.subject << "|" << m.pattern;
}

TEST_F(Identity, ApplicationInformationMatchesAndClearsTheProfile) {
    // The SMIT card has no match from its CIS alone, so the profile can only come from the
    // application information.
    ASSERT_EQ(parse(cardCis("smit-kora-ciplus")).result, 0);
    module_information& info = *module_info_for_update(0);
    EXPECT_EQ(info.match, nullptr);
    // The three fields are the manufacturer, the manufacturer code and the application name. A
    // match returns 1, sets the entry and marks the information changed.
    EXPECT_EQ(app_info_update({0xCAFE, 0xBABE, "Kora Italia Professional CAM v3"}, info), 1);
    ASSERT_NE(info.match, nullptr);
    EXPECT_EQ(info.match->profile_name, "KOra Italia Pro CAM");
    EXPECT_EQ(info.match->nds_api, 1);
    EXPECT_TRUE(info.changed);
    // the same CIS with another manufacturer code matches nothing
    EXPECT_EQ(app_info_update({0xCAFE, 0x0001, "Kora Italia Professional CAM v3"}, info), 0);
    EXPECT_EQ(info.match, nullptr);
}

// ---- the published profile ----

operatorProfile op(std::set<int16_t> caids, const char* name = "", const char* ca = "", int8_t programs = 0,
                   int8_t pids = 0, int8_t bitrate = 0) {
    // Builds an operator profile. Empty names and zero limits count as unset: the rows show a
    // single remaining operator falling back to the stored profile's names and limits where its
    // own are unset.
    operatorProfile o;
    o.caids = std::move(caids);
    o.sp_name = name;
    o.sp_ca = ca;
    o.max_programs = programs;
    o.max_pids = pids;
    o.max_bitrate = bitrate;
    return o;
}

storedCamProfile stored(std::map<OperatorIDs, operatorProfile> operators) {
    // The stored profile's names and limits, 8 programs, 32 PIDs and 64 for the bitrate, are what
    // each row expects unless an operator or override replaces them.
    storedCamProfile p;
    p.profile_name = "Test Pro";
    p.profile_manufacturer_name = "Maker";
    p.profile_ca_operator = "Stored CA";
    p.cis_manufacturer_name = "ACME";
    p.cis_module_name = "Mystery CAM";
    p.app_info_match_str = "Mystery";
    p.max_programs = 8;
    p.max_pids = 32;
    p.max_bitrate = 64;
    p.operators = std::move(operators);
    return p;
}

struct ProfileRow {
    // announced holds the CAIDs the CAM reports, and filter asks match_cam_profile to narrow the
    // operators by them. hardware, forcedBitrate and unlimited set the globals for the row. The
    // rest is the expected published CAMProfile.
    const char* name;
    storedCamProfile profile;
    std::vector<int32_t> announced;
    bool filter;
    ciHardware hardware;
    int32_t forcedBitrate;
    bool unlimited;
    const char* model;
    const char* caOperator;
    std::vector<std::pair<int, int>> operators;  // {operatorID, caid}
    int16_t programs, streams, bitrate;
};

// Applies the change to a copy, so the shared profile two stays the same for every row that uses
// it.
storedCamProfile with(storedCamProfile p, const std::function<void(storedCamProfile&)>& change) {
    change(p);
    return p;
}

TEST_F(Identity, PublishedProfilesUnderOverridesCaidsAndLimits) {
    // Foxtel has one CAID, its own names and 3 programs. Viasat has two CAIDs, no names and a
    // limit of 24 PIDs.
    const auto two = stored({{OPERATOR_FOXTEL, op({0x096C}, "Foxtel Pro", "Foxtel VG", 3)},
                             {OPERATOR_VIASAT, op({0x093E, 0x090F}, "", "", 0, 24, 0)}});
    // Makes a change that adds an XTQ platform override forbidding the given operators and setting
    // a bitrate. A bitrate of 0 leaves the profile's 64, as the forbidding rows show.
    const auto forbidding = [](std::set<OperatorIDs> ids, int8_t bitrate) {
        return [ids, bitrate](storedCamProfile& p) {
            platformOverrides o;
            o.forbiddenOperators = ids;
            o.max_bitrate = bitrate;
            p.overrides[platformIDs::PLATFORM_XTQ] = o;
        };
    };
    const auto unstable = [](storedCamProfile& p) { p.flags.insert(ProfileFlags::CP_UNSTABLE_WITH_NULL_PACKETS); };
    const auto CX = ciHardware::HW_IS_CIMAX_PLUS, CF = ciHardware::HW_IS_CAMIF_LATTICE;
    // Traced example for the narrowed row: announced {0x096C, 0x0100} keeps only Foxtel. Its names
    // and 3 programs replace the stored ones, while its unset PIDs and bitrate fall back to 32 and
    // 64. In the other rows, operators are listed with each operator's CAIDs ascending, so 0x090F
    // comes before 0x093E.
    const ProfileRow rows[] = {
        {"no filter: every operator, CAIDs ascending", two, {0x096C}, false, CF, 0, false, "Test Pro", "Stored CA",
         {{OPERATOR_FOXTEL, 0x096C}, {OPERATOR_VIASAT, 0x090F}, {OPERATOR_VIASAT, 0x093E}}, 8, 32, 64},
        {"the platform forbids the only operator",
         with(stored({{OPERATOR_FOXTEL, op({0x096C})}}), forbidding({OPERATOR_FOXTEL}, 0)), {}, false, CF, 0, false,
         "Test Pro", "Stored CA", {}, 8, 32, 64},
        {"a forbidden operator of two", with(two, forbidding({OPERATOR_VIASAT}, 0)), {}, false, CF, 0, false,
         "Test Pro", "Stored CA", {{OPERATOR_FOXTEL, 0x096C}}, 8, 32, 64},
        {"narrowed to one operator: its names and limits", two, {0x096C, 0x0100}, true, CF, 0, false, "Foxtel Pro",
         "Foxtel VG", {{OPERATOR_FOXTEL, 0x096C}}, 3, 32, 64},
        {"one operator left without names keeps the stored ones", two, {0x090F}, true, CF, 0, false, "Test Pro",
         "Stored CA", {{OPERATOR_VIASAT, 0x090F}}, 8, 24, 64},
        {"no announced CAID is known: every operator goes, no override", two, {0x0500}, true, CF, 0, false,
         "Test Pro", "Stored CA", {}, 8, 32, 64},
        {"no CAIDs announced: nothing is narrowed", two, {}, true, CF, 0, false, "Test Pro", "Stored CA",
         {{OPERATOR_FOXTEL, 0x096C}, {OPERATOR_VIASAT, 0x090F}, {OPERATOR_VIASAT, 0x093E}}, 8, 32, 64},
        {"a CAID from 0x8000 up matches the same announced code",
         stored({{OPERATOR_BISS, op({static_cast<int16_t>(0xCAFE), 0x2600})}}), {0xCAFE}, true, CF, 0, false,
         "Test Pro", "Stored CA", {{OPERATOR_BISS, 0xCAFE}}, 8, 32, 64},
        {"override bitrate", with(two, forbidding({}, 60)), {}, false, CF, 0, false, "Test Pro", "Stored CA",
         {{OPERATOR_FOXTEL, 0x096C}, {OPERATOR_VIASAT, 0x090F}, {OPERATOR_VIASAT, 0x093E}}, 8, 32, 60},
        {"unstable with null packets on the CIMaX+ bridge: 72 over the override",
         with(with(two, forbidding({}, 60)), unstable), {}, false, CX, 0, false, "Test Pro", "Stored CA",
         {{OPERATOR_FOXTEL, 0x096C}, {OPERATOR_VIASAT, 0x090F}, {OPERATOR_VIASAT, 0x093E}}, 8, 32, 72},
        {"unstable on the CAMIF bridge: the override stays", with(with(two, forbidding({}, 60)), unstable), {},
         false, CF, 0, false, "Test Pro", "Stored CA",
         {{OPERATOR_FOXTEL, 0x096C}, {OPERATOR_VIASAT, 0x090F}, {OPERATOR_VIASAT, 0x093E}}, 8, 32, 60},
        {"a forced bitrate wins over the override and the cap", with(with(two, forbidding({}, 60)), unstable), {},
         false, CX, 50, false, "Test Pro", "Stored CA",
         {{OPERATOR_FOXTEL, 0x096C}, {OPERATOR_VIASAT, 0x090F}, {OPERATOR_VIASAT, 0x093E}}, 8, 32, 50},
        {"unlimited: programs and streams 255, the bitrate from the profile", two, {0x096C}, true, CF, 0, true,
         "Foxtel Pro", "Foxtel VG", {{OPERATOR_FOXTEL, 0x096C}}, 255, 255, 64},
        {"limits widened with their sign", with(stored({}), [](storedCamProfile& p) { p.max_programs = -1; }), {},
         false, CF, 0, false, "Test Pro", "Stored CA", {}, -1, 32, 64},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row installs a one-entry stored list and reloads the table from it, so table entry
        // 0 is built from this row's profile.
        const std::vector<storedCamProfile> list = {row.profile};
        set_stored_profiles(&list);
        const cam_match_table* table = load_cam_profiles();
        ASSERT_EQ(table->entries.size(), 1u);
        detected_ci_hardware = row.hardware;
        libci_config.bitrate = row.forcedBitrate;
        libci_config.unlimited = row.unlimited ? 1 : 0;
        cam_slot& s = cam_slots[0];
        s.status.camStatus.CAInfo.caids = row.announced;
        // Clears the published profile so its fields and its isset mark can only come from this
        // call.
        s.status.camStatus.insertedCAM = CAMProfile();
        module_information info;
        info.match = &table->entries[0];
        // The result is the address of the stored profile inside list, not a copy of it.
        EXPECT_EQ(match_cam_profile(0, info, row.filter), &list[0]);
        const CAMProfile& p = s.status.camStatus.insertedCAM;
        EXPECT_TRUE(s.status.camStatus.__isset.insertedCAM);
        EXPECT_TRUE(p.supported);
        EXPECT_EQ(p.model, row.model);
        EXPECT_EQ(p.manufacturer, "Maker");
        EXPECT_EQ(p.profile_ca_operator, row.caOperator);
        std::vector<std::pair<int, int>> ops;
        for (const auto& o : p.operators) ops.emplace_back(o.operatorID, o.caid);
        EXPECT_EQ(ops, row.operators);
        EXPECT_EQ(p.max_programs, row.programs);
        EXPECT_EQ(p.max_streams, row.streams);
        EXPECT_EQ(p.max_bitrate_mbps, row.bitrate);
    }
}

// A profile flag sets the slot's extended CA-PMT wait when the profile is stored. A second match
// that publishes the same profile leaves the slot alone, while a change such as the CI+ mark
// stores it again.
TEST_F(Identity, AProfileMatchedAgainUnchangedIsNotStoredAgain) {
    auto p = stored({{OPERATOR_FOXTEL, op({0x096C})}});
    p.flags.insert(ProfileFlags::CP_NEED_EXTENDED_CA_PMT_WAIT);
    const std::vector<storedCamProfile> list = {p};
    set_stored_profiles(&list);
    const cam_match_table* table = load_cam_profiles();
    module_information info;
    info.match = &table->entries[0];
    cam_slot& s = cam_slots[1];
    s.status.camStatus.CAInfo.caids = {0x096C};
    match_cam_profile(1, info, false);
    EXPECT_EQ(s.extendedCaPmtWait, 1);
    s.extendedCaPmtWait = 7;  // left alone unless the profile is stored again
    // With the filter on and the one announced CAID being Foxtel's, the published profile comes
    // out the same as before.
    match_cam_profile(1, info, true);
    EXPECT_EQ(s.extendedCaPmtWait, 7);
    info.ci_plus = 1;
    match_cam_profile(1, info, true);
    EXPECT_EQ(s.extendedCaPmtWait, 1);
    EXPECT_TRUE(s.status.camStatus.insertedCAM.ci_plus);
}

// ---- the CAM information file, vendor data ----

TEST_F(Identity, InformationFileOfAMatchedCamWithManyCaidsEqualsTheGoldenFile) {
    // The information files are expected under the scratch root's var/tmp, which must exist before
    // anything is written there.
    vornal::test::ScratchRoot root;
    mkdir((root.path() + "/var").c_str(), 0755);
    mkdir((root.path() + "/var/tmp").c_str(), 0755);
    ASSERT_EQ(parse(cardCis("smit-kora-ciplus")).result, 0);
    EXPECT_EQ(app_info_update({0xCAFE, 0xBABE, "Kora Italia Professional CAM"}, *module_info_for_update(0)), 1);

    // Goes through insertion, a transport connection numbered 3 on slot 0, and the application
    // information, in the order a real CAM would.
    set_cam_to_inserted(0);
    signal_open_connection(0, 3);
    signal_open_application_info(3, 1);  // its profile waits for the CAIDs
    EXPECT_FALSE(vornal::FileExists(root.path() + "/var/tmp/CAMinfo0.txt"));
    std::vector<uint16_t> caids;
    // Makes nineteen CAIDs from 0x0960 to 0x0972, then puts 0x09CD at position 5. That gives
    // twenty CAIDs, not in ascending order, for the golden file.
    for (uint16_t c = 0x0960; c < 0x0960 + 19; ++c) caids.push_back(c);
    caids.insert(caids.begin() + 5, 0x09CD);
    signal_ca_support_ready(3, 2, caids);
    EXPECT_EQ(readFile(root.path() + "/var/tmp/CAMinfo0.txt"),
              readFile(vornal::test::sourceDir() + "/apps/CiCamTask/tests/golden/CAMinfo0.txt"));
    EXPECT_EQ(cam_slots[0].status.camStatus.insertedCAM.model, "KOra Italia Pro CAM");
    EXPECT_TRUE(cam_slots[0].status.camStatus.insertedCAM.ci_plus);

    // without CAIDs and profile: the nine lines only; a link in the file's
    // place is left alone
    module_information unknown;
    // With neither a CAID list nor a profile, only the nine CIS and application lines are written,
    // all empty or zero.
    write_cam_info_file(1, unknown, nullptr, nullptr);
    EXPECT_EQ(readFile(root.path() + "/var/tmp/CAMinfo1.txt"),
              "CIS Manufacturer Name: \"\"\nCIS Module Name: \"\"\nCIS Product Info 1: \"\"\n"
              "CIS Product Info 2: \"\"\nCIS Manufacturer ID: 0x0000\nCIS Card ID: 0x0000\nAppInfo Name: \"\"\n"
              "AppInfo Manufacturer: 0x0000\nAppInfo Manufacturer Code: 0x0000\n");
    root.write("/var/tmp/victim", "keep");
    unlink((root.path() + "/var/tmp/CAMinfo1.txt").c_str());
    ASSERT_EQ(symlink((root.path() + "/var/tmp/victim").c_str(), (root.path() + "/var/tmp/CAMinfo1.txt").c_str()),
              0);
    const std::vector<uint16_t> none;
    // This call passes an empty but present CAID list, unlike the nullptr above.
    write_cam_info_file(1, unknown, &none, nullptr);
    EXPECT_EQ(readFile(root.path() + "/var/tmp/victim"), "keep");
}

TEST_F(Identity, VendorDataIsPublishedUnlessTheCamIsGone) {
    // The record is zero-initialised, so the serial text stays terminated and the unset fields are
    // zero.
    vendor_api_record r{};
    std::strcpy(r.camSerialText, "CAM-0042");
    r.smcSerial = 1234567;
    r.providerId = 0x0B00;
    r.camHwVersion = 0x80000001u;
    r.camFwVersion = 7;
    r.ssuState = 2;
    r.subscriptionHoursLeft = 200;
    r.ssuOui[0] = 0x00;
    r.ssuOui[1] = 0x01;
    r.ssuOui[2] = 0x5A;
    r.selectorLen = 3;
    std::memcpy(r.selectorData, "\x01\x02\x03", 3);
    std::memcpy(r.selectorMaskP, "\xff\xff\x00", 3);
    std::memcpy(r.selectorMaskN, "\x00\x00\xff", 3);
    cam_slots[0].status.camStatus.state = CAM_Ready;
    publish_vendor_api_data(0, r);
    const VornalAPIData& d = cam_slots[0].status.camStatus.vornalAPIData;
    EXPECT_TRUE(cam_slots[0].status.camStatus.__isset.vornalAPIData);
    EXPECT_EQ(d.camSerialNumber, "CAM-0042");
    // The smart card serial 1234567 is published as ten digits padded with zeros.
    EXPECT_EQ(d.smcSerialNumber, "0001234567");
    EXPECT_EQ(d.providerId, 0x0B00);
    // 0x80000001 is published as a positive 64-bit value, with no sign extension.
    EXPECT_EQ(d.camHwVersion, 0x80000001LL);
    EXPECT_EQ(d.ssu_state, 2);
    EXPECT_EQ(d.subscriptionHoursRemaining, 200);
    // The three OUI bytes 0x00, 0x01 and 0x5A are joined high byte first into 0x015A.
    EXPECT_EQ(d.ndsSSUData.oui, 0x015A);
    EXPECT_EQ(d.ndsSSUData.selector_data, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(d.ndsSSUData.selector_mask_n, std::string("\x00\x00\xff", 3));

    // With a selector length of 0, the selector strings come out empty while the OUI is still
    // published.
    r.selectorLen = 0;
    publish_vendor_api_data(0, r);
    EXPECT_EQ(cam_slots[0].status.camStatus.vornalAPIData.ndsSSUData.selector_mask_p, "");
    EXPECT_EQ(cam_slots[0].status.camStatus.vornalAPIData.ndsSSUData.oui, 0x015A);

    // Once the CAM is invalid, the published data is reset to its defaults but stays marked as
    // set.
    cam_slots[0].status.camStatus.state = CAM_Invalid;
    publish_vendor_api_data(0, r);
    EXPECT_TRUE(cam_slots[0].status.camStatus.__isset.vornalAPIData);
    EXPECT_EQ(cam_slots[0].status.camStatus.vornalAPIData, VornalAPIData());
}

// ---- SERIAL and ndsChallenge ----

// The board programs' stand-ins first on PATH, answering with reply files.
class BoardPrograms : public Identity {
protected:
    void SetUp() override {
        Identity::SetUp();
        path_ = std::getenv("PATH");
        const std::string sim = vornal::test::sourceDir() + "/sim";
        setenv("PATH", (sim + "/serial:" + sim + "/ndschallenge:" + path_).c_str(), 1);
        for (const char* name : {"SERIAL", "NDSCHALLENGE"}) {
            setenv((std::string(name) + "_RECORD").c_str(), (root_.path() + "/" + name + ".record").c_str(), 1);
            setenv((std::string(name) + "_REPLY").c_str(), (root_.path() + "/" + name + ".reply").c_str(), 1);
        }
    }
    void TearDown() override {
        // Restores PATH before the base fixture's teardown.
        setenv("PATH", path_.c_str(), 1);
        Identity::TearDown();
    }
    void reply(const std::string& name, const std::string& text) { root_.write("/" + name + ".reply", text); }
    std::string record(const std::string& name) { return readFile(root_.path() + "/" + name + ".record"); }
    vornal::test::ScratchRoot root_;
    std::string path_;
};

TEST_F(BoardPrograms, HostIdentityFromSerial) {
    // the hash of a host's serial never changes
    EXPECT_EQ(host_serial_hash("1234"), 1896804330024130854ULL);
    // The empty serial still hashes to a nonzero value, so 0 can stand for no serial at all.
    EXPECT_NE(host_serial_hash(""), 0u);
    // Per the rows, the serial is the first line and must be followed by a line reading exactly
    // "OK" and a newline. Text after that is ignored, and an unfinished "OK" line gives 0.
    const std::pair<const char*, uint64_t> cases[] = {
        {"1234\nOK\n", host_serial_hash("1234")},
        {"A5-77 serial\nOK\ntrailing", host_serial_hash("A5-77 serial")},
        {"OK\n", 0},
        {"1234\nOK", 0},
        {"", 0},
    };
    for (const auto& [out, want] : cases) {
        reply("SERIAL", out);
        EXPECT_EQ(read_host_serial_id(), want) << out;
    }
    EXPECT_EQ(record("SERIAL"), "\n\n\n\n\n");  // no arguments, five runs
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(read_host_serial_id(), 0u);
}

TEST_F(BoardPrograms, ChallengeAnswers) {
    struct Case {
        const char* output;
        Bytes want;
    };
    // The output's hex digits are read in pairs into the answer, in either case. Pairs beyond the
    // answer's size are ignored, and a lone last digit writes nothing.
    const Case cases[] = {
        {"a1B2c3D4\n", {0xA1, 0xB2, 0xC3, 0xD4}},
        {"A1B2", {0xA1, 0xB2, 0x55, 0x55}},           // short: the rest stays
        {"zz1yx", {0xFF, 0xFF, 0x55, 0x55}},          // not a digit: 0xF high, 0xFF low
        {"G1", {0xF1, 0x55, 0x55, 0x55}},
        {"0102030405060708", {0x01, 0x02, 0x03, 0x04}},
    };
    // The challenge bytes are passed as one argument of upper-case hex, "01AB", as the record
    // shows once for each of the five runs.
    const uint8_t challenge[] = {0x01, 0xAB};
    for (const auto& c : cases) {
        reply("NDSCHALLENGE", c.output);
        Bytes answer(4, 0x55);
        compute_nds_challenge_answer(challenge, sizeof challenge, answer.data(), answer.size());
        EXPECT_EQ(answer, c.want) << c.output;
    }
    EXPECT_EQ(record("NDSCHALLENGE"), "01AB\n01AB\n01AB\n01AB\n01AB\n");
    setenv("PATH", "/nonexistent", 1);
    Bytes answer(4, 0x55);
    compute_nds_challenge_answer(challenge, sizeof challenge, answer.data(), answer.size());
    // When the program cannot be run, the answer buffer is left as it was.
    EXPECT_EQ(answer, Bytes(4, 0x55));
}

// Run by the next test under strace.
TEST_F(BoardPrograms, RunBoth) {
    // The variable is set only by the command in NoShellIsStarted, so a normal run skips this
    // test.
    if (std::getenv("CICAM_STRACED") == nullptr) GTEST_SKIP() << "run under strace by NoShellIsStarted";
    reply("SERIAL", "77\nOK\n");
    reply("NDSCHALLENGE", "ABCD\n");
    uint8_t answer[2] = {};
    const uint8_t challenge[] = {0xFE, 0x01};
    EXPECT_EQ(read_host_serial_id(), host_serial_hash("77"));
    compute_nds_challenge_answer(challenge, 2, answer, 2);
    // Only the first byte is checked: "ABCD" fills both bytes, and 0xAB comes from its first pair.
    EXPECT_EQ(answer[0], 0xAB);
}

TEST(StandIns, NoShellIsStarted) {
    vornal::test::ScratchRoot root;
    const std::string trace = root.path() + "/trace";
    char self[4096] = {};
    // readlink writes no terminator, so the buffer is zeroed and one byte is held back for it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Leak checking is turned off for the traced run, since LeakSanitizer cannot work under
    // ptrace.
    const std::string command = "CICAM_STRACED=1 ASAN_OPTIONS=detect_leaks=0 strace -f -qq -s 512 -e trace=execve -o " + trace + " " + self +
                                " --gtest_filter=BoardPrograms.RunBoth >/dev/null 2>&1";
    // Its output is discarded; only the trace file and the exit status count.
    ASSERT_EQ(vornal::test::runCommand(command), 0);
    std::vector<std::string> runs;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        // Failed execve attempts are skipped, because a PATH search may try several directories
        // before one succeeds.
        if (line.find("execve(") == std::string::npos || line.find("= -1") != std::string::npos) continue;
        EXPECT_EQ(line.find("/sh\""), std::string::npos) << line;
        EXPECT_EQ(line.find("\"-c\""), std::string::npos) << line;
        if (line.find("/SERIAL\"") != std::string::npos || line.find("/ndsChallenge\"") != std::string::npos)
            runs.push_back(line.substr(line.find('['), line.find(']') - line.find('[') + 1));
    }
    const std::string sim = vornal::test::sourceDir() + "/sim";
    EXPECT_EQ(runs, (std::vector<std::string>{"[\"" + sim + "/serial/SERIAL\"]",
                                              "[\"" + sim + "/ndschallenge/ndsChallenge\", \"FE01\"]"}));
}

}  // namespace
