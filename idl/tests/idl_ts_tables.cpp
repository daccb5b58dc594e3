// Constant tables of the CI, scrambling and language definitions against
// fixtures typed from the reference tables (idl/tests/fixtures), and the
// packaging of the bindings libraries.

#include "cam_profiles_constants.h"
#include "languagedescriptors_constants.h"
#include "scrambling_constants.h"

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include "bindings_packaging.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace ci = vornal::thrift::ci_module;
namespace ld = vornal::thrift::languagedescriptors;
namespace gen = vornal::thrift::general;
using vornal::test::runCommand;
using vornal::test::shellQuote;

namespace {

// Only spaces and tabs are stripped, from both ends. An empty or all-blank string gives "" because
// find_first_not_of returns npos. For example, "  ab \t" gives b = 2 and a last non-blank index of
// 3, so substr(2, 2) is "ab".
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// n separators give n + 1 fields, empty ones included.
std::vector<std::string> split(const std::string& s, char sep) {
    // Starting with one empty field means an input with no separator, or an empty input, still
    // yields exactly one field. For example, "a,,b" split on ',' gives {"a", "", "b"}.
    std::vector<std::string> out(1);
    for (char ch : s) {
        if (ch == sep)
            out.emplace_back();
        else
            out.back() += ch;
    }
    return out;
}

// Data lines of a fixture (comments and blank lines left out).
std::vector<std::string> fixtureLines(const std::string& name) {
    // Fixtures are located from the source tree, not the build directory. A missing file records a
    // non-fatal failure. The loop then reads nothing and an empty vector comes back, so the
    // callers' size checks also report the problem.
    std::ifstream f(vornal::test::sourceDir() + "/idl/tests/fixtures/" + name);
    EXPECT_TRUE(f.good()) << name;
    std::vector<std::string> out;
    std::string line;
    // Only a '#' in the first column marks a comment. Indented '#' lines and lines holding only
    // blanks are kept as data.
    while (std::getline(f, line))
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

// Cells of a table row "| a | b | ... |".
std::vector<std::string> cells(const std::string& line) {
    // "| a | b |" splits into "", "a", "b", "". Starting at index 1 and stopping before the last
    // part drops the empty pieces outside the outer bars. Each inner cell is then trimmed.
    auto parts = split(line, '|');
    std::vector<std::string> out;
    for (size_t i = 1; i + 1 < parts.size(); ++i) out.push_back(trim(parts[i]));
    return out;
}

// A quoted text cell ("" when the cell is empty), with \n for a line feed.
std::string text(const std::string& cell) {
    // An empty cell stands for an empty string and needs no quotes. A non-empty cell without a
    // quote pair records a failure, but its first and last characters are still cut off.
    if (cell.empty()) return "";
    EXPECT_TRUE(cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') << cell;
    std::string s = cell.substr(1, cell.size() - 2), out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only the two-character sequence backslash-n becomes a line feed. Any other backslash,
        // including a trailing lone one, is copied unchanged.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// "0xCAFE (-13570)" or "0x0100": the 16 bits as a signed value.
int16_t code16(const std::string& cell) {
    // Only the hex text before the first space is parsed, so the parenthesised decimal is never
    // read. std::stoul in base 16 accepts the 0x prefix. For example, "0xCAFE" gives 51966, and
    // narrowing it to int16_t gives 51966 - 65536 = -13570.
    return static_cast<int16_t>(std::stoul(cell.substr(0, cell.find(' ')), nullptr, 16));
}

std::string unquoteName(const std::string& s) {
    std::string t = trim(s);
    // A leading backquote makes the function drop both the first and the last character, taking
    // the last to be the closing backquote. Names without a backquote are only trimmed.
    if (t.size() >= 2 && t.front() == '`') t = t.substr(1, t.size() - 2);
    return t;
}

// Names of the enumerations as the reference tables give them.
const std::map<std::string, int>& operatorIds() {
    // Value 12 has no entry, so the ids are not contiguous. EnumerationsMatchTheReference compares
    // this map with the generated name table, so the generated enumeration must have the same gap.
    static const std::map<std::string, int> m = {
        {"OPERATOR_BISS", 0},           {"OPERATOR_CANAL_PLUS", 1},
        {"OPERATOR_KORA_ITALIA", 2},    {"OPERATOR_TNTSAT", 3},
        {"OPERATOR_FRANSAT", 4},        {"OPERATOR_OSN", 5},
        {"OPERATOR_FOXTEL", 6},         {"OPERATOR_DIGITURK", 7},
        {"OPERATOR_KORA_NZ", 8},        {"OPERATOR_MOVISTAR_PLUS", 9},
        {"OPERATOR_KORA_DEUTSCHLAND", 10}, {"OPERATOR_SKYLINK", 11},
        {"OPERATOR_VIASAT", 13},        {"OPERATOR_DSTV", 14},
        {"OPERATOR_TIVUSAT_MEDIASET", 15}, {"OPERATOR_COSMOTE_TV", 16},
        {"OPERATOR_KABELIO", 17}};
    return m;
}

const std::map<std::string, int>& profileFlags() {
    // Maps the flag names to the values 0 through 15. The map serves both to check the generated
    // enumeration and to translate the flag names in the limits fixture.
    static const std::map<std::string, int> m = {
        {"CP_QUERY_OK", 0},
        {"CP_MMI_ON_FAIL", 1},
        {"CP_NEED_EXTENDED_CA_PMT_WAIT", 2},
        {"CP_PCAM_WAIT", 3},
        {"CP_PLUS_API_PRESENT", 4},
        {"CP_NDS_API_PRESENT", 5},
        {"CP_OTA_CAPABLE", 6},
        {"CP_BOOTLOADER_MODE", 7},
        {"CP_NO_RESOURCES", 8},
        {"CP_CA_DESCRIPTOR_ON_EMPTY_CAPMT", 9},
        {"CP_USE_ONLY_FULL_MATCHING_CAIDS", 10},
        {"CP_CAM_AUTOSELECTION_NOT_ALLOWED", 11},
        {"CP_BISS_CA_DESC_ON_FTA_SERV", 12},
        {"CP_CA_DESC_FROM_JUST_ONE_CAT", 13},
        {"CP_EXSET_MULTIPRO_MODE", 14},
        {"CP_UNSTABLE_WITH_NULL_PACKETS", 15}};
    return m;
}

// Inverts the generated value-to-name table so it can be compared with the name-keyed maps. If two
// values shared one name, the higher value would win, because std::map iterates in ascending key
// order.
std::map<std::string, int> generatedNames(const std::map<int, const char*>& valuesToNames) {
    std::map<std::string, int> m;
    for (const auto& p : valuesToNames) m[p.second] = p.first;
    return m;
}

// Three fixtures are read in order. The identity rows create the profiles, then the limits rows
// and the operator rows edit them by their 1-based row number. The identity fixture must therefore
// be read first.
std::vector<ci::storedCamProfile> expectedProfiles() {
    std::vector<ci::storedCamProfile> rows;
    for (const auto& line : fixtureLines("cam_profiles_ident.txt")) {
        const auto c = cells(line);
        EXPECT_EQ(c.size(), 11u) << line;
        // A row with the wrong cell count fails and is skipped, so parsing goes on. A later lookup
        // of that row number goes through at() and throws if the row was never created.
        if (c.size() != 11) continue;
        // Row numbers must run 1, 2, 3 and so on without gaps, because the other two fixtures
        // address profiles by position in rows.
        EXPECT_EQ(std::stoul(c[0]), rows.size() + 1);
        ci::storedCamProfile p;
        p.profile_name = text(c[1]);
        p.profile_manufacturer_name = text(c[2]);
        p.profile_ca_operator = text(c[3]);
        p.cis_module_name = text(c[4]);
        p.cis_manufacturer_name = text(c[5]);
        p.cis_product_info_1 = text(c[6]);
        p.cis_product_info_2 = text(c[7]);
        p.app_info_match_str = text(c[8]);
        p.app_manufacturer = code16(c[9]);
        p.app_manufacturer_code = code16(c[10]);
        rows.push_back(p);
    }
    for (const auto& line : fixtureLines("cam_profiles_limits.txt")) {
        const auto c = cells(line);
        EXPECT_EQ(c.size(), 7u) << line;
        if (c.size() != 7) continue;
        // c[0] is 1-based. For 0, the subtraction wraps to a huge size_t, and at() throws
        // std::out_of_range for it and for any number past the identity rows.
        auto& p = rows.at(std::stoul(c[0]) - 1);
        // "none" stands for the empty set. Otherwise the cell holds comma-separated names, which
        // may be backquoted. An unknown name throws from map::at.
        if (c[1] != "none")
            for (const auto& f : split(c[1], ','))
                p.flags.insert(static_cast<ci::ProfileFlags>(profileFlags().at(unquoteName(f))));
        // The values are narrowed to int8_t, so signed values from the fixture stay signed. For
        // example, -128 stays -128, which the catalogue test checks for row 27.
        p.max_programs = static_cast<int8_t>(std::stoi(c[2]));
        p.max_pids = static_cast<int8_t>(std::stoi(c[3]));
        p.max_bitrate = static_cast<int8_t>(std::stoi(c[4]));
        if (c[5] != "none")
            for (const auto& o : split(c[5], ','))
                p.operators[static_cast<ci::OperatorIDs>(operatorIds().at(unquoteName(o)))];
        if (c[6] != "none") {
            std::smatch m;
            // Only one override form is understood: a max_bitrate cap for PLATFORM_XTQ. Any other
            // text is reported as a failure.
            if (std::regex_match(c[6], m, std::regex("`PLATFORM_XTQ`: max_bitrate (\\d+)")))
                p.overrides[ci::PLATFORM_XTQ].max_bitrate = static_cast<int8_t>(std::stoi(m[1]));
            else
                ADD_FAILURE() << "override " << c[6];
        }
    }
    for (const auto& line : fixtureLines("cam_profiles_operators.txt")) {
        const auto c = cells(line);
        EXPECT_EQ(c.size(), 8u) << line;
        if (c.size() != 8) continue;
        auto& p = rows.at(std::stoul(c[0]) - 1);
        const auto id = static_cast<ci::OperatorIDs>(operatorIds().at(unquoteName(c[1])));
        // Each operator row must name an operator already listed for that profile in the limits
        // fixture. Otherwise this count check fails.
        EXPECT_EQ(p.operators.count(id), 1u) << line;
        auto& op = p.operators[id];
        for (const auto& caid : split(c[2], ','))
            op.caids.insert(static_cast<int16_t>(std::stoul(trim(caid), nullptr, 16)));
        op.sp_name = text(c[3]);
        op.sp_ca = text(c[4]);
        op.max_programs = static_cast<int8_t>(std::stoi(c[5]));
        op.max_pids = static_cast<int8_t>(std::stoi(c[6]));
        op.max_bitrate = static_cast<int8_t>(std::stoi(c[7]));
    }
    return rows;
}

}  // namespace

TEST(CamProfiles, EnumerationsMatchTheReference) {
    // Comparing whole maps checks names, values and entry count at once. A renamed, added or
    // renumbered enumerator fails here.
    EXPECT_EQ(generatedNames(ci::_OperatorIDs_VALUES_TO_NAMES), operatorIds());
    EXPECT_EQ(generatedNames(ci::_ProfileFlags_VALUES_TO_NAMES), profileFlags());
    EXPECT_EQ(generatedNames(ci::_platformIDs_VALUES_TO_NAMES),
              (std::map<std::string, int>{{"PLATFORM_QELO", 0}, {"PLATFORM_XTQ", 1}}));
}

TEST(CamProfiles, CatalogueEqualsTheReferenceRowByRow) {
    const auto& actual = ci::g_cam_profiles_constants.CAM_PROFILES;
    const auto expected = expectedProfiles();
    // Both sizes are asserted before the loop, so indexing by i cannot run past either vector.
    ASSERT_EQ(expected.size(), 27u);
    ASSERT_EQ(actual.size(), 27u);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(actual[i], expected[i]);
        // Also the containers operator== compares only as a whole.
        EXPECT_EQ(actual[i].operators.size(), expected[i].operators.size());
        EXPECT_EQ(actual[i].overrides.size(), expected[i].overrides.size());
        // The fixtures never set forbiddenOperators, so every override must leave it empty.
        for (const auto& o : actual[i].overrides)
            EXPECT_TRUE(o.second.forbiddenOperators.empty());
    }
    // A few facts that matching relies on.
    EXPECT_EQ(actual[4].app_info_match_str, "PCAM\nPowerCam_HD");
    EXPECT_EQ(actual[8].cis_product_info_1, "\n$compatible[ciplus=1 ciprof=1]$");
    // Index 26 is row 27. -128 is the int8_t minimum, so this check pins the field's width and
    // signedness.
    EXPECT_EQ(actual[26].max_pids, -128);
    // The cast to uint16_t turns the signed storage back into the hex pattern: -13570 + 65536 =
    // 51966 = 0xCAFE.
    EXPECT_EQ(static_cast<uint16_t>(actual[7].app_manufacturer), 0xCAFE);
    EXPECT_EQ(static_cast<uint16_t>(actual[7].app_manufacturer_code), 0xBABE);
}

TEST(ScramblingConstants, DefaultCatParams) {
    const auto& m = gen::g_scrambling_constants.DEFAULT_CAT_PARAMS;
    ASSERT_EQ(m.size(), 3u);
    // SIMULCRYPT must have no default entry. Only the three DRM types listed below do.
    EXPECT_EQ(m.count(gen::SIMULCRYPT), 0u);
    struct Row { gen::DRMType drm; bool inuse; int caid, emm, ecm; };
    for (const Row& r : {Row{gen::SAMSUNG_LYNK, true, 0x0112, 0x22, 0x21},
                         Row{gen::PHILIPS_VSECURE, false, 0x4B08, 0xFFFF, 0xFFFF},
                         Row{gen::LG_PRO_IDIOM, false, 0xFFFF, 0xFFFF, 0xFFFF}}) {
        // The trace prints the DRM enum value, so a failing row can be identified.
        SCOPED_TRACE(r.drm);
        const auto& p = m.at(r.drm);
        EXPECT_EQ(p.inuse, r.inuse);
        EXPECT_EQ(p.caid, r.caid);
        EXPECT_EQ(p.emmPID, r.emm);
        EXPECT_EQ(p.ecmPID, r.ecm);
    }
}

TEST(LanguageTable, EqualsTheReferenceEntryByEntry) {
    const auto& table = ld::g_languagedescriptors_constants.ISO639_LANGUAGES;
    const auto lines = fixtureLines("iso639_languages.txt");
    // Both sides are asserted to have 172 entries before the fixture lines and the map iterator
    // are walked in step.
    ASSERT_EQ(lines.size(), 172u);
    ASSERT_EQ(table.size(), 172u);
    auto it = table.begin();
    int keyDiffers = 0;
    for (const auto& line : lines) {
        // Fixture lines have no outer bars, so split() is used directly rather than cells(). The
        // five fields are the key, the English name, the native name, the ISO 639-1 code and a
        // comma-separated list of 639-2 codes.
        const auto f = split(line, '|');
        ASSERT_EQ(f.size(), 5u) << line;
        SCOPED_TRACE("key '" + f[0] + "'");
        // Same keys in the same (byte-wise ascending) order.
        ASSERT_NE(it, table.end());
        EXPECT_EQ(it->first, f[0]);
        const auto& e = it->second;
        EXPECT_EQ(e.englishLanguage, f[1]);
        EXPECT_EQ(e.nativeLanguage, f[2]);
        EXPECT_EQ(e.iso639_1, f[3]);
        // split() on an empty field yields {""}, not an empty vector. A fixture entry with no
        // codes therefore has to match a one-element list holding an empty string.
        EXPECT_EQ(e.iso639_2T, split(f[4], ','));
        EXPECT_TRUE(e.__isset.englishLanguage && e.__isset.nativeLanguage && e.__isset.iso639_1 &&
                    e.__isset.iso639_2T);
        // Counts the keys whose first listed code differs from the key itself. The exact count of
        // 24 ties the fixture and the generated table together.
        if (e.iso639_2T.empty() || e.iso639_2T.front() != it->first) ++keyDiffers;
        ++it;
    }
    EXPECT_EQ(keyDiffers, 24);
}

TEST(LanguageTable, LookupsAndPrintedForm) {
    const auto& table = ld::g_languagedescriptors_constants.ISO639_LANGUAGES;
    // std::map orders keys byte-wise, so the empty key sorts before all others and "aar" follows
    // it.
    EXPECT_EQ(table.begin()->first, "");
    EXPECT_EQ(std::next(table.begin())->first, "aar");
    EXPECT_EQ(table.rbegin()->first, "zul");
    // Only one code per language is a key, and keys are lowercase. For example, "fre" is present
    // while "fra" and "ENG" are not.
    for (const char* missing : {"xyz", "ENG", "fra", "deu", "zho"}) EXPECT_EQ(table.count(missing), 0u);
    EXPECT_EQ(table.at("fre").englishLanguage, "French");
    // The Arabic-script names are presentation forms.
    EXPECT_EQ(table.at("ara").nativeLanguage, "\xEF\xBB\x89\xEF\xBA\xAE\xEF\xBA\x92\xEF\xBB\xB3");
    // The strings are compared as raw UTF-8 bytes, so any change of character form in the
    // generated table fails.
    EXPECT_EQ(table.at("per").nativeLanguage,
              "\xEF\xBB\x91\xEF\xBA\x8D\xEF\xBA\xAE\xEF\xBA\xB3\xDB\x8C");
    std::ostringstream s;
    // The generated operator<< prints strings unquoted and lists in brackets. An empty native name
    // therefore shows as "nativeLanguage=," with nothing after the equals sign.
    s << table.at("gla");
    EXPECT_EQ(s.str(),
              "iso639_lang_t(englishLanguage=Gaelic (Scots), nativeLanguage=, iso639_1=gd, "
              "iso639_2T=[gla, gae, gdh])");
}


// The shared helper checks each named library's file, soname and needed entries. A library missing
// from this list is not checked.
TEST(BindingsLibraries, FileSonameAndNeeded) {
    for (const char* name :
         {"sitask", "remuxerinput", "remuxeroutput", "remuxercore", "remuxercam", "cm_ci",
          "ci_common", "mmi", "cam_profiles", "cam_operators", "cm_vornalapi", "simulcrypt",
          "scrambling", "spts", "m_OPSIMux", "languagedescriptors", "m_PSIMux"})
        vornal::test::idl::expectBindingsLibraryPackaging(name);
}
