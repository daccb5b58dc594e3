/*
 * Checks the shared constant groups against their expected contents. Each X-macro list is expanded
 * into a list of name and pointer pairs, and the tests check member counts, declaration order,
 * which members share a value, a sample of values from every header, and names built by
 * concatenation. Two objects built during static initialisation show that the header strings
 * already hold their values by then. The charset tables are checked by index. Both address
 * patterns are run through std::regex and through POSIX extended regcomp, and each case must give
 * the same answer in both.
 */
#include <constants/constants.h>

#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entry = std::pair<std::string, const std::string*>;
using List = std::vector<Entry>;

// Turns each X(name, value) into {"name", &vornal::name}. The value argument is dropped, so every
// entry reads the real object; for TEXT_UNDEFINED_LANGUAGE that object is the copy of
// TEXT_UNDEFINED. The comma after each entry fits the braced list.
#define VORNAL_TEST_ENTRY(name, value) {#name, &vornal::name},
const List kPlatform{VORNAL_PLATFORM_CONSTANTS(VORNAL_TEST_ENTRY)};
const List kCountries{VORNAL_COUNTRY_CONSTANTS(VORNAL_TEST_ENTRY)};
const List kMethods{VORNAL_SLAVE_METHOD_CONSTANTS(VORNAL_TEST_ENTRY)};
const List kWizardKeys{VORNAL_WIZARD_KEY_CONSTANTS(VORNAL_TEST_ENTRY)};
#undef VORNAL_TEST_ENTRY

// Built during static initialisation of this unit, from constants defined in
// a header: they must already hold their values.
const std::string kLanguageAtStart = vornal::TEXT_UNDEFINED_LANGUAGE;
// Gives "/tmp/vornal/BBDDTablas/" + "EntradasGlobal". If PATH_TABLE_MARKERS were still empty at
// this point, the result would be only "EntradasGlobal".
const std::string kMarkerAtStart = vornal::PATH_TABLE_MARKERS + "EntradasGlobal";

// Keeps list order, so names[i] is the i-th member declared in the X-macro.
std::vector<std::string> namesOf(const List& list) {
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e.first);
    return names;
}

// Values held by more than one member of a list, with the members holding them.
std::map<std::string, std::set<std::string>> sharedValues(const List& list) {
    // Groups member names by the string they point to. std::set keeps the names sorted, so the
    // comparison at the equality check does not depend on declaration order.
    std::map<std::string, std::set<std::string>> byValue;
    for (const auto& e : list) byValue[*e.second].insert(e.first);
    std::map<std::string, std::set<std::string>> shared;
    for (const auto& [value, names] : byValue)
        if (names.size() > 1) shared[value] = names;
    return shared;
}

// Adding or removing any constant changes one of these counts.
TEST(ConstantGroups, HoldTheirNumberOfMembers) {
    EXPECT_EQ(kPlatform.size(), 141u);
    EXPECT_EQ(kCountries.size(), 249u);
    EXPECT_EQ(kMethods.size(), 32u);
    EXPECT_EQ(kWizardKeys.size(), 105u);
    EXPECT_EQ(vornal::TASK_NAMES.size(), 10u);
    EXPECT_EQ(vornal::CHARSET_SELECTOR_NAMES.size(), 33u);
    EXPECT_EQ(vornal::CHARSET_ISO8859_NAMES.size(), 17u);
}

// Index 31 after index 29 keeps TEXT_UNDEFINED_LANGUAGE declared after the string it copies.
TEST(ConstantGroups, PlatformGroupKeepsItsDeclarationOrder) {
    const auto names = namesOf(kPlatform);
    const std::vector<std::pair<size_t, std::string>> positions{
        {0, "DT_MODELO"},         {3, "DT_MAC"},
        {9, "FILE_HOSTNAME"},     {17, "MODEL_XTQ_210"},
        {29, "TEXT_UNDEFINED"},   {31, "TEXT_UNDEFINED_LANGUAGE"},
        {32, "TABLE_ENTRADAS"},   {67, "TABLE_BITRATE_BANDERA"},
        {74, "DB_CONFIG_LOCAL"},  {96, "DB_CONFIG_LOCAL_ALT"},
        {106, "SYS_CLASS_NET"},   {122, "TEXT_SAP_DEFAULT_GROUP"},
        {128, "FILE_WEB_MODULE_JSON"}, {140, "PUSH_CHANNEL_MAPPING"},
    };
    for (const auto& [pos, name] : positions) {
        // ASSERT_LT leaves the test if the list has shrunk, so names[pos] is never read past its
        // end.
        ASSERT_LT(pos, names.size());
        EXPECT_EQ(names[pos], name) << "at " << pos;
    }
}

TEST(ConstantGroups, OnlyTheKnownPairsShareAValue) {
    using Shared = std::map<std::string, std::set<std::string>>;
    // Exactly these four values are shared in the platform group. Any new duplicate, or a change
    // to one side of a pair, fails here.
    EXPECT_EQ(sharedValues(kPlatform),
              (Shared{{"xxx", {"TEXT_UNDEFINED", "TEXT_UNDEFINED_LANGUAGE"}},
                      {"/dev/", {"DEV_DIR_PSU", "DEV_DIR_ZPW"}},
                      {"/vornal/DB/config_local.sqlite", {"DB_CONFIG_LOCAL", "DB_CONFIG_LOCAL_ALT"}},
                      {"/tmp/vornal/temp_local.sqlite", {"DB_TEMP_LOCAL", "DB_TEMP_LOCAL_ALT"}}}));
    EXPECT_TRUE(sharedValues(kCountries).empty());
    EXPECT_TRUE(sharedValues(kMethods).empty());
    EXPECT_TRUE(sharedValues(kWizardKeys).empty());

    // Equal values across groups, each a constant of its own.
    EXPECT_EQ(vornal::PATH_SI_TABLES, vornal::PATH_SI_TABLE_FILES);
    // Equal strings held in two separate objects, so changing one does not change the other.
    EXPECT_NE(&vornal::PATH_SI_TABLES, &vornal::PATH_SI_TABLE_FILES);
    // "MAC" and "AUS" appear in two groups each, which is why the shared-value checks run per
    // group.
    EXPECT_EQ(vornal::COUNTRY_MAC, vornal::KEY_MAC);
    EXPECT_EQ(vornal::COUNTRY_AUS, vornal::TEXT_AUS);
}

TEST(ConstantGroups, CountryConstantsAreNamedAfterTheirCode) {
    for (const auto& [name, value] : kCountries) {
        // For example, COUNTRY_FRA must hold "FRA". The pattern requires exactly three upper-case
        // letters.
        EXPECT_EQ(name, "COUNTRY_" + *value);
        EXPECT_TRUE(std::regex_match(*value, std::regex("[A-Z]{3}"))) << name;
    }
    // Together with the count of 249, these pin where the list begins and ends.
    EXPECT_EQ(kCountries.front().first, "COUNTRY_AFG");
    EXPECT_EQ(kCountries.back().first, "COUNTRY_ZWE");
}

TEST(ConstantValues, SampleOfEveryGroup) {
    using namespace vornal;
    const std::vector<std::pair<const std::string*, std::string>> cases{
        // platform
        {&DT_MODELO, "/sys/firmware/devicetree/base/vornal/modelo"},
        {&SYS_FPGA_SOC_VARIANT, "/sys/class/fpga/fpga0/soc_variant"},
        {&FILE_DETECTED_SLOT, "/tmp/vornal/detected-slot"},
        {&MODEL_WQY_230, "WQY-230"},
        {&TEXT_NO_MAC, "XX:XX:XX:XX:XX"},
        {&TEXT_UNDEFINED_LANGUAGE, "xxx"},
        {&TABLE_RFEMIT_GLOBAL, "rfemit_global"},
        {&TABLE_DISEQC, "DISEqC"},
        {&KEY_CODTIMEZONE, "codtimezone"},
        {&DB_TEMP_MORVAND, "/tmp/vornal/temp_morvand.sqlite"},
        {&DB_CONFIG_GLOBAL, "/vornal/DB/config_global.sqlite"},
        {&CMD_SET_GENERA_TOT, "/usr/bin/set_genera_tot.sh &"},
        {&MARK_STOP_CONTROLADOR, "/tmp/vornal/Stop_Controlador"},
        {&TEXT_SAP_DEFAULT_GROUP, ""},
        {&FILE_SAP_CONFIG, "vornal/datosWeb/SAP/sap.cfg"},
        {&FILE_WEB_MODULE_JSON, "tmp/vornal/web/modulejson.json"},
        {&MARK_QUORVIA_CM_UPDATED, "/tmp/vornal/quorviaCmUpdated"},
        {&URL_PUSH, "http://127.0.0.1:15002/api/push"},
        // countries
        {&COUNTRY_FRA, "FRA"},
        {&COUNTRY_HTI, "HTI"},
        {&COUNTRY_NCL, "NCL"},
        // SI tables
        {&SI_NIT_TABLE_AUX, "NIT_table_aux"},
        {&PATH_NIT_FILES, "/vornal/datosWeb/NIT_files/"},
        {&CHARSET_UTF8_TRANSLIT, "UTF-8//TRANSLIT"},
        {&TEXT_VORNAL, "VORNAL"},
        // table placeholder and module database names
        {&TEXT_NO_TABLE, "NO_TABLE"},
        {&TEXT_CONF_DB, "ConfDB"},
        {&TEXT_SI_DB, "SIDB"},
        // controller name
        {&TEXT_CONTROLADOR, "controlador"},
        // slave methods
        {&METHOD_CHANGES, "Changes"},
        {&METHOD_GENERATE_JSON_WEB, "Generate_JSON_WEB"},
        {&METHOD_GET_FPGA_SOC, "get_FPGA_SOC"},
        {&METHOD_CONFIGURE_SAP, "configureSAP"},
        // wizard keys
        {&KEY_MODULOS, "Modulos"},
        {&KEY_WIZARD_CODTIMEZONE, "Codtimezone"},
        {&KEY_NETWORK_NETWORK_FORCE_SERVICENAME, "network_network_Force_servicename"},
        {&KEY_CELL_ID, "Cell_ID"},
        // firmware announcement
        {&FILE_OTA_DOWNLOAD_FW, "/tmp/vornal/ota_downloadFw"},
        {&TEXT_FIELD_SEPARATOR, "_::_"},
        // customer variant
        {&TEXT_AU, "AU"},
        {&TEXT_AUSTRALIA_SYDNEY, "Australia/Sydney"},
    };
    // Compares the object each pointer addresses, so a constant defined twice, or one bound to the
    // wrong literal, shows up here.
    for (const auto& [constant, expected] : cases) EXPECT_EQ(*constant, expected);

    EXPECT_EQ(kMethods.front().first, "METHOD_CHANGES");
    EXPECT_EQ(kMethods.back().first, "METHOD_CONFIGURE_SAP");
    EXPECT_EQ(kWizardKeys.front().first, "KEY_MODULOS");
    EXPECT_EQ(kWizardKeys.back().first, "KEY_CELL_ID");
    // The index is the controller loop's state number, so state 3 must name
    // GENERA_SENALIACION_SALIDA.
    EXPECT_EQ(TASK_NAMES[0], "BUSCAR_MODULOS");
    EXPECT_EQ(TASK_NAMES[3], "GENERA_SENALIACION_SALIDA");
    EXPECT_EQ(TASK_NAMES[9], "SLEEP_CONTROLADOR");
}

// Passes only if the header strings were built before this unit's own objects.
TEST(ConstantValues, AreReadyDuringStaticInitialisation) {
    EXPECT_EQ(kLanguageAtStart, "xxx");
    EXPECT_EQ(kMarkerAtStart, "/tmp/vornal/BBDDTablas/EntradasGlobal");
}

TEST(ConstantValues, NamesBuiltFromThem) {
    using namespace vornal;
    // "/vornal/datosWeb/tablasSI/" + "DVB_SI_Tables_" + ".zip". No separator is added between the
    // parts.
    EXPECT_EQ(PATH_SI_TABLES + ARCHIVE_SI_TABLES_PREFIX + ARCHIVE_ZIP_SUFFIX,
              "/vornal/datosWeb/tablasSI/DVB_SI_Tables_.zip");
    // Network id 12 is appended in decimal with no padding or separator, giving NIT_table12.
    EXPECT_EQ(PATH_NIT_FILES + SI_NIT_TABLE + std::to_string(12), "/vornal/datosWeb/NIT_files/NIT_table12");
    EXPECT_EQ(DEV_DIR_PSU + PREFIX_PSU_DEVICE + "0", "/dev/psu0");
    // "id" fills the identifier segment of the push URL.
    EXPECT_EQ(URL_PUSH + "/id/" + PUSH_V1 + "/" + PUSH_OVERVIEW, "http://127.0.0.1:15002/api/push/id/v1/overview");

    // Chassis network prefixes: three characters for the interfaces, seven for
    // the hosts, the latter starting with the former.
    EXPECT_EQ(PREFIX_NET_INTERFACE.size(), 3u);
    EXPECT_EQ(PREFIX_SLOT_HOST.size(), 7u);
    // compare returns 0 when the first three characters of "zvnslot" equal "zvn".
    EXPECT_EQ(PREFIX_SLOT_HOST.compare(0, 3, PREFIX_NET_INTERFACE), 0);
    EXPECT_EQ(PREFIX_SLOT_HOST + TEXT_CONTROLLER_SLOT, "zvnslot1");
}

TEST(CharsetNames, IndexedBySelectorByte) {
    using vornal::CHARSET_ISO8859_NAMES;
    using vornal::CHARSET_SELECTOR_NAMES;
    const std::map<size_t, std::string> selector{
        {0x00, ""},           {0x01, "ISO-8859-5"},   {0x07, "ISO-8859-11"}, {0x08, ""},
        {0x09, "ISO-8859-13"}, {0x0B, "ISO-8859-15"}, {0x11, "UTF-16"},      {0x12, "KSC5601-1987"},
        {0x13, "GB2312"},     {0x14, "BIG-5"},        {0x15, "UTF-8"},       {0x20, "NULL"}};
    for (size_t i = 0; i < CHARSET_SELECTOR_NAMES.size(); ++i) {
        const auto it = selector.find(i);
        // Indices 0x0C to 0x10 and 0x16 to 0x1F must be empty. Only indices in the map or in these
        // ranges are checked.
        const bool empty = (i >= 0x0C && i <= 0x10) || (i >= 0x16 && i <= 0x1F);
        if (it != selector.end()) {
            EXPECT_EQ(CHARSET_SELECTOR_NAMES[i], it->second) << "selector " << i;
        } else if (empty) {
            EXPECT_EQ(CHARSET_SELECTOR_NAMES[i], "") << "selector " << i;
        }
    }
    for (size_t n = 1; n <= 15; ++n) {
        // n = 12 expects "" and every other n expects "ISO-8859-n", for example n = 9 gives
        // "ISO-8859-9".
        const std::string expected = n == 12 ? "" : "ISO-8859-" + std::to_string(n);
        EXPECT_EQ(CHARSET_ISO8859_NAMES[n], expected);
    }
    EXPECT_EQ(CHARSET_ISO8859_NAMES[0], "");
    EXPECT_EQ(CHARSET_ISO8859_NAMES[16], "NULL");
}

// The patterns hold for both regular-expression dialects a user may pick.
bool posixMatch(const std::string& pattern, const std::string& text) {
    regex_t re;
    // A pattern that does not compile records a failure and returns false, so every true case
    // fails as well. regfree is called only after a successful compile.
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "pattern does not compile: " << pattern;
        return false;
    }
    // REG_NOSUB means no match offsets are needed, so regexec gets a count of 0 and no array.
    // regexec searches the text, but the ^ and $ anchors make this a whole-string match.
    const bool matched = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return matched;
}

void expectPattern(const std::string& pattern, const std::vector<std::pair<std::string, bool>>& cases) {
    // The default ECMAScript grammar is used, and regex_match requires the whole text to match. A
    // pattern that does not compile throws here and fails the test.
    const std::regex ecma(pattern);
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(std::regex_match(text, ecma), valid) << '"' << text << '"';
        EXPECT_EQ(posixMatch(pattern, text), valid) << '"' << text << "\" (POSIX)";
    }
}

TEST(AddressPatterns, IpAddress) {
    // The C++ literal "\\." becomes the single escape \. inside the repeated group, so the pattern
    // holds one backslash.
    EXPECT_EQ(std::count(vornal::RE_IP_ADDRESS.begin(), vornal::RE_IP_ADDRESS.end(), '\\'), 1);
    expectPattern(vornal::RE_IP_ADDRESS, {
        {"192.168.1.254", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"10.0.99.100", true},
        {"256.1.1.1", false},
        {"1.2.3.300", false},
        {"01.2.3.4", false},
        {"1.2.3.00", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1a2b3c4", false},
        {"1x2.3.4.5", false},
        {" 1.2.3.4", false},
        {"1.2.3.4\n", false},
        {"", false},
    });
}

TEST(AddressPatterns, MacAddress) {
    // TEXT_NO_MAC fails twice over: it has five groups, and X is not a hex digit. "0:1A:..." fails
    // because each group needs exactly two digits.
    expectPattern(vornal::RE_MAC_ADDRESS, {
        {"00:1a:2B:3c:4D:ff", true},
        {"FF:FF:FF:FF:FF:FF", true},
        {vornal::TEXT_NO_MAC, false},
        {"00:1A:2B:3C:4D", false},
        {"00:1A:2B:3C:4D:5E:6F", false},
        {"00-1A-2B-3C-4D-5E", false},
        {"001A2B3C4D5E", false},
        {"00:1A:2B:3C:4D:5G", false},
        {"0:1A:2B:3C:4D:5E", false},
        {"00:1A:2B:3C:4D:5E\n", false},
        {"", false},
    });
}

}  // namespace
