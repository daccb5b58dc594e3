// The dvbNetworks section: the headend's DVB networks (RedesCabecera), with
// the version and date of the output NIT the headend carries now.
#include <sys/stat.h>
#include <syslog.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <constants/platform.h>
#include <constants/si_tables.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/settings/Log.h>

#include "ConfigurationSections.h"
#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tRedesCabecera;
using Values = vornaldb::sq3::shape::tRedesCabeceraValues;
using Flags = vornaldb::sq3::shape::tRedesCabeceraFlags;
using sections::Rule;

namespace {

// Table name used in the read-failure messages and passed to replaceRows as the table to rewrite.
const char* const NETWORKS_TABLE = "RedesCabecera";
// Nothing larger is a NIT file.
constexpr off_t NIT_FILE_MAX = 1 << 20;

// Int elements are parsed as whole numbers, Text goes to NetworkValues::name, and Mask is built
// from 0/1 flag children rather than from the element's own text.
enum class Kind { Int, Text, Mask };

// One element the Set accepts, tying the element name to its stored column and its modified flag.
struct NetworkField {
    const char* element;      // as the Set reads it
    const char* alias;        // a second name read into the same value, or null
    Kind kind;
    // Handed to sections::intChanges, which decides from it whether the value read, or the initial
    // one when the element was absent, replaces the stored column.
    Rule rule;
    vornaldb::tSqlite3parent* Values::*text;  // Kind::Text
    vornaldb::tSqlite3int* Values::*column;   // Kind::Int and Kind::Mask
    // Passed to setColumn with the column, so the row knows which columns to write.
    bool Flags::*modified;
    const char* changeKey;    // null: not in the change text
    // The value the Set holds before the element is read, so this is what an absent element
    // carries into intChanges.
    long long initial;
};

// In the order the Set applies them.  The Get names the template version
// nitPatronVersion and an earlier Set read versionNITPatron: both are read,
// the last met winning, so that a document sent back keeps it.
#define TEXT_FIELD(element, column, key) \
    {element, nullptr, Kind::Text, Rule::IfPresent, &Values::column, nullptr, &Flags::column##Modified, key, 0}
// column##Modified pairs every column with its flag of the same stem, so each column named here
// needs a matching …Modified flag in tRedesCabeceraFlags.
#define INT_FIELD(element, alias, rule, column, key, initial) \
    {element, alias, Kind::Int, rule, nullptr, &Values::column, &Flags::column##Modified, key, initial}
// Masks always use Rule::Always and start at 0, so a bit is only set when its flag is read as 1.
#define MASK_FIELD(element, column, key) \
    {element, nullptr, Kind::Mask, Rule::Always, nullptr, &Values::column, &Flags::column##Modified, key, 0}
// The position of each entry is its index in NetworkValues, and TIPO_NIT_PATRON, NIT_PATRON and
// VERSION_NIT_PATRON below depend on it: adding an entry before tipoNITPatron shifts those three.
const NetworkField NETWORK_FIELDS[] = {
    INT_FIELD("nid", nullptr, Rule::IfNot0, NID, "nid=", 0),
    INT_FIELD("onidOut", nullptr, Rule::IfNot0, ONID_Out, nullptr, 0),
    TEXT_FIELD("name", NombreRed, "name="),
    INT_FIELD("ciplusTVs", nullptr, Rule::IfNot0, CI_TV_Type, "ciplusTVs=", 0),
    INT_FIELD("cellID", nullptr, Rule::IfNot0, CellID, "cellID=", 0),
    INT_FIELD("forceServiceName", nullptr, Rule::Always, Force_ServiceName, "forcedServiceName=", 0),
    INT_FIELD("autoServiceList", nullptr, Rule::Always, Auto_Service_List, "autoServiceList=", 0),
    INT_FIELD("lcnOffset", nullptr, Rule::Always, LCN_Offset, "lcnOffset=", 0),
    INT_FIELD("lcnMode", nullptr, Rule::Always, LCN_Mode, "lcnMode=", 0),
    INT_FIELD("tipoNITPatron", nullptr, Rule::Always, Tipo_NIT_Patron, "tipoNITPatron=", 0),
    INT_FIELD("nitPatron", nullptr, Rule::Always, NIT_Patron, "nitPatron=", 0),
    INT_FIELD("versionNITPatron", "nitPatronVersion", Rule::Always, Version_NIT_Patron, "versionNITPatron=", 0),
    INT_FIELD("NITVersion", nullptr, Rule::Always, NIT_Version, "NIT_Version=", 0),
    INT_FIELD("NITVersionSource", nullptr, Rule::Always, NIT_Data_Source, "NIT_Data_Source=", 0),
    INT_FIELD("EITpfschedule", nullptr, Rule::Always, EITpfschedule, "EITpfschedule=", 0),
    INT_FIELD("lgCompVSecure", nullptr, Rule::Always, LG_comp_VSecure, "lgCompVSecure=", 0),
    MASK_FIELD("autoBlockPIDs", Block_PIDs, "autoBlockPIDsMask="),
    MASK_FIELD("autoDecryptPIDs", Decrypt_PIDs, "autoDecryptPIDsMask="),
    INT_FIELD("TTL", nullptr, Rule::IfNot0, TTL, "TTL=", 0),
    INT_FIELD("fixedPmtPid", nullptr, Rule::IfNotMinus1, Fixed_PMT_PID, "fixedPmtPid=", -1),
};
#undef TEXT_FIELD
#undef INT_FIELD
#undef MASK_FIELD
// Sizes the per-field arrays of NetworkValues.
constexpr size_t FIELD_COUNT = sizeof(NETWORK_FIELDS) / sizeof(NETWORK_FIELDS[0]);
// Counting from nid at 0, tipoNITPatron is entry 9, nitPatron 10 and versionNITPatron 11.
constexpr size_t TIPO_NIT_PATRON = 9;
constexpr size_t NIT_PATRON = 10;
constexpr size_t VERSION_NIT_PATRON = 11;

// The elements of a dvbNetwork as the Get writes them.
struct GetColumn {
    // Exactly one of text and column is set; the Get picks text when it is non-null.
    const char* element;
    vornaldb::tSqlite3parent* Values::*text;
    vornaldb::tSqlite3int* Values::*column;
};
#define GET_INT(element, column) {element, nullptr, &Values::column}
// Unlike NETWORK_FIELDS, this list writes the id, uses nitPatronVersion as the template version's
// name and leaves out the masks, which the Get expands bit by bit.
const GetColumn GET_COLUMNS[] = {
    GET_INT("id", idRed),
    GET_INT("nid", NID),
    GET_INT("onidOut", ONID_Out),
    {"name", &Values::NombreRed, nullptr},
    GET_INT("ciplusTVs", CI_TV_Type),
    GET_INT("cellID", CellID),
    GET_INT("forceServiceName", Force_ServiceName),
    GET_INT("autoServiceList", Auto_Service_List),
    GET_INT("lcnOffset", LCN_Offset),
    GET_INT("lcnMode", LCN_Mode),
    GET_INT("tipoNITPatron", Tipo_NIT_Patron),
    GET_INT("nitPatron", NIT_Patron),
    GET_INT("nitPatronVersion", Version_NIT_Patron),
    GET_INT("NITVersion", NIT_Version),
    GET_INT("NITVersionSource", NIT_Data_Source),
    GET_INT("EITpfschedule", EITpfschedule),
    GET_INT("lgCompVSecure", LG_comp_VSecure),
    GET_INT("TTL", TTL),
    GET_INT("fixedPmtPid", Fixed_PMT_PID),
};
#undef GET_INT

// The bits of a PID policy mask and their elements.
struct MaskBit {
    const char* element;
    // A stored mask of 5 shows text 1, subtitles 0 and data 1.
    long long bit;
};
const MaskBit MASK_BITS[] = {{"text", 0x1}, {"subtitles", 0x2}, {"data", 0x4}};

using sections::textOf;

// The output NIT's version_number (bits 1 to 5 of its sixth byte), "Not
// Found" when the file cannot be read or is too short to hold it.
std::string outputNitVersion(const std::string& path) {
    std::string bytes;
    // The read is capped at NIT_FILE_MAX; index 5 must exist, so fewer than six bytes also give
    // "Not Found".
    if (!vornal::readRegularFile(vornal::rootedPath(path), NIT_FILE_MAX, bytes) || bytes.size() < 6) return "Not Found";
    // A sixth byte of 0xC5 shifts to 0x62, and masking with 0x1F leaves 2, so "2" is returned.
    return std::to_string((static_cast<unsigned char>(bytes[5]) >> 1) & 0x1F);
}

// The NIT file's modification time in local time; false without a status.
bool outputNitDate(const std::string& path, std::string* date) {
    struct stat status {};
    // lstat reports on a symbolic link itself rather than on its target.
    if (::lstat(vornal::rootedPath(path).c_str(), &status) != 0) return false;
    struct tm local {};
    if (::localtime_r(&status.st_mtime, &local) == nullptr) return false;
    char text[32];
    // strftime returns 0 when the text does not fit, which is reported as no date; the format
    // gives a two-digit year.
    if (std::strftime(text, sizeof text, "%d-%m-%y %H:%M:%S", &local) == 0) return false;
    *date = text;
    return true;
}

// One dvbNetwork as the Set reads it.
struct NetworkValues {
    long long id = 0;
    bool hasChildren = false;
    // For a mask field, the bits whose flags were sent as 1.
    long long value[FIELD_COUNT];
    // Whether the element, or its alias, appeared at all; intChanges and the text comparison use
    // it.
    bool present[FIELD_COUNT];
    // For a mask field, the bits whose flags were sent at all, whether 0 or 1, so maskChanges can
    // tell an explicit 0 from an absent flag.
    long long maskPresent[FIELD_COUNT];
    std::string name;

    // Every value starts at its field's initial, so fixedPmtPid starts at -1 and the rest at 0.
    NetworkValues() {
        for (size_t i = 0; i < FIELD_COUNT; ++i) {
            value[i] = NETWORK_FIELDS[i].initial;
            present[i] = false;
            maskPresent[i] = 0;
        }
    }
};

}  // namespace

// On a failed read the section is returned empty with an error added; otherwise each row becomes
// one dvbNetwork element.
Node* CmdGetConfiguration::getDvbNetworksConfig() {
    Node* section = mResult.allocate_node("dvbNetworks", nullptr);
    // An empty clause selects every row of the table.
    support::Rows<tRedesCabecera> rows(tRedesCabecera::doSelect(mConfigDb, ""));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure(NETWORKS_TABLE));
        return section;
    }
    const std::string nitFile = vornal::PATH_SI_TABLE_FILES + vornal::SI_NIT_TABLE;
    // The NIT version and date are read once and repeated in every network, since they come from
    // the single output NIT file.
    const std::string version = outputNitVersion(nitFile);
    std::string date;
    // Without a date, OutputNITDate is left out of every network instead of being written empty.
    const bool dated = outputNitDate(nitFile, &date);
    for (tRedesCabecera* row : *rows) {
        Node* network = mResult.allocate_node("dvbNetwork", nullptr);
        for (const GetColumn& get : GET_COLUMNS) {
            const vornaldb::tSqlite3parent* column =
                get.text != nullptr ? row->*get.text : static_cast<vornaldb::tSqlite3parent*>(row->*get.column);
            network->append_node(mResult.allocate_node(get.element, textOf(column)));
        }
        for (auto mask : {std::make_pair("autoBlockPIDs", &Values::Block_PIDs),
                          std::make_pair("autoDecryptPIDs", &Values::Decrypt_PIDs)}) {
            Node* element = mResult.allocate_node(mask.first, nullptr);
            // columnInt turns a NULL column into 0, so a missing mask shows every bit as 0.
            const long long stored = sections::columnInt(row->*mask.second);
            for (const MaskBit& bit : MASK_BITS)
                element->append_node(mResult.allocate_node(bit.element, (stored & bit.bit) != 0 ? "1" : "0"));
            network->append_node(element);
        }
        network->append_node(mResult.allocate_node("OutputVersionNIT", version.c_str()));
        if (dated) network->append_node(mResult.allocate_node("OutputNITDate", date.c_str()));
        section->append_node(network);
    }
    return section;
}

// Works in two phases: every dvbNetwork is parsed, checked and merged with its stored row, and
// only then are the table's rows replaced, so any refusal returns 0 before anything is written.
int CmdSetConfiguration::setDvbNetworksConfig(const Node* section) {
    std::vector<std::unique_ptr<tRedesCabecera>> merged;
    bool changed = false;

    // Every network read and merged with its stored row before anything is
    // written: a refused value leaves the table as it was.
    for (const Node* child = section->first_node(); child != nullptr; child = child->next_sibling()) {
        // Text and comment nodes between elements are skipped; any other element name stops the
        // whole Set.
        if (child->type() != rapidxml::node_element) continue;
        if (!support::sameIgnoringCase(std::string(child->name(), child->name_size()), "dvbNetwork")) {
            mResult.addError(ERR_INVALID_COMMAND, "");
            vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %i, %s", static_cast<int>(ERR_INVALID_COMMAND),
                           "No dvbNetwork element found");
            logFramework(LOG_ERR, "%s", "No dvbNetwork element found");
            return 0;
        }
        NetworkValues values;
        std::string refused;
        // After a refusal the callback keeps recording hasChildren but reads nothing more, so the
        // first refusal is the one reported.
        sections::forEachChild(child, [&](const Node* node, const std::string& name, const std::string& text) {
            values.hasChildren = true;
            if (!refused.empty()) return;
            // The id is not in NETWORK_FIELDS; it chooses the row and is never merged as a column.
            if (support::sameIgnoringCase(name, "id")) {
                if (!sections::wholeNumber(text, &values.id)) refused = "dvbNetwork/id should be a number";
                return;
            }
            // Names match case-insensitively, on the element or its alias, and only the first
            // matching field takes the value.
            for (size_t i = 0; i < FIELD_COUNT; ++i) {
                const NetworkField& field = NETWORK_FIELDS[i];
                if (!support::sameIgnoringCase(name, field.element) &&
                    (field.alias == nullptr || !support::sameIgnoringCase(name, field.alias)))
                    continue;
                values.present[i] = true;
                if (field.kind == Kind::Text) {
                    values.name = text;
                } else if (field.kind == Kind::Mask) {
                    // The flags' names are exact; the bits add up over repeated masks.
                    for (const MaskBit& bit : MASK_BITS) {
                        const Node* flag = support::child(node, bit.element);
                        if (flag == nullptr) continue;
                        values.maskPresent[i] |= bit.bit;
                        long long on = 0;
                        // Each flag must be exactly 0 or 1; a 0 clears nothing, so across repeated
                        // masks a bit stays set once any flag sets it.
                        if (!sections::wholeNumber(support::text(flag), &on) || (on != 0 && on != 1)) {
                            refused = std::string("dvbNetwork/") + field.element + "/" + bit.element +
                                      " should be 0 or 1";
                            return;
                        }
                        if (on == 1) values.value[i] |= bit.bit;
                    }
                } else if (!sections::wholeNumber(text, &values.value[i])) {
                    refused = std::string("dvbNetwork/") + field.element + " should be a number";
                    return;
                }
                // Each check against the values read so far.
                const long long tipo = values.value[TIPO_NIT_PATRON];
                if (i == TIPO_NIT_PATRON && tipo != 0 && tipo != 1)
                    refused = "tipoNITPatron not allowed value detected";
                else if (i == NIT_PATRON && tipo == 0 && values.value[i] != 0 && values.value[i] != 1)
                    refused = "nitPatron not allowed value detected";
                else if (i == VERSION_NIT_PATRON && values.value[NIT_PATRON] == 0 && values.value[i] != 0)
                    refused = "versionNITPatron not allowed value detected";
                // Returning here stops the search, so an element never reaches a later field with
                // the same name.
                return;
            }
        });
        if (!refused.empty()) {
            reportError(ERR_INVALID_VALUE, refused);
            return 0;
        }
        // The id starts at 0, so a network with no id, or with id 0, is refused.
        if (!values.hasChildren || values.id == 0) {
            reportError(ERR_INVALID_COMMAND, "dvbNetwork has no id field");
            return 0;
        }

        const std::string id = std::to_string(values.id);
        support::Rows<tRedesCabecera> stored(
            tRedesCabecera::doSelect(mDb, " WHERE idRed LIKE %Q ESCAPE '\\' ", id.c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure(NETWORKS_TABLE));
            return 0;
        }
        sections::ChangeText changes;
        std::unique_ptr<tRedesCabecera> row;
        if (!stored->empty()) {
            // A stored network is copied so the merge changes the copy, not the selected rows.
            row = std::make_unique<tRedesCabecera>(*stored->front());
        } else {
            row = std::make_unique<tRedesCabecera>();
            // A new network gets its id, state 1 and an idRed entry in the change text, and counts
            // as a change even if no field differs.
            row->setColumn(row->idRed, row->idRedModified, tSqlite3int(values.id));
            row->setEstado(tSqlite3int(1));
            changes.add("idRed=", id);
            changed = true;
        }
        for (size_t i = 0; i < FIELD_COUNT; ++i) {
            const NetworkField& field = NETWORK_FIELDS[i];
            std::string fresh;
            if (field.kind == Kind::Text) {
                const char* now = textOf(row.get()->*field.text);
                // A stored NULL name compares as "", so sending an empty name over a NULL one
                // changes nothing.
                if (!values.present[i] || values.name == (now != nullptr ? now : "")) continue;
                row->setColumn(row.get()->*field.text, row.get()->*field.modified, tSqlite3parent(values.name.c_str()));
                fresh = values.name;
            } else {
                // Taken by reference because setColumn replaces the pointer held in the row.
                vornaldb::tSqlite3int*& column = row.get()->*field.column;
                long long value = values.value[i];
                if (field.kind == Kind::Mask) {
                    // maskChanges combines the stored mask with the sent bits, touching only the
                    // bits in maskPresent, and returns false when the result leaves the row as it
                    // was.
                    if (!sections::maskChanges(sections::columnInt(column), values.maskPresent[i], values.value[i],
                                               &value))
                        continue;
                } else if (!sections::intChanges(field.rule, value, values.present[i], column)) {
                    continue;
                }
                row->setColumn(column, row.get()->*field.modified, tSqlite3int(value));
                fresh = std::to_string(value);
            }
            // Every column that changes marks the row's state as 1 again.
            row->setEstado(tSqlite3int(1));
            changed = true;
            // Fields without a change key, such as onidOut, change the row but do not show in the
            // logged text.
            if (field.changeKey != nullptr) changes.add(field.changeKey, fresh);
        }
        // Logged for every network, with empty text when nothing in it changed.
        vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New network parameters: %s", changes.text().c_str());
        logFramework(LOG_NOTICE, "New network parameters: %s", changes.text().c_str());
        merged.push_back(std::move(row));
    }

    // The table holds exactly the document's networks.
    if (!sections::replaceRows(mDb, merged, &changed, NETWORKS_TABLE, "Could not delete dvbNetworks",
                               "Could not insert dvbNetwork",
                               [&](ErrorCode code, const std::string& detail) { reportError(code, detail); }))
        return 0;
    // The headend version is bumped only when some network was added, changed or removed by the
    // replacement.
    if (changed) mVersions.headend(vornal::TABLE_REDES_CABECERA);
    return 1;
}

}  // namespace vornal_remote_control
