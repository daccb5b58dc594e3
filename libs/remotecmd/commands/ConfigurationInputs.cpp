// A module's inputs section: each input of the module (EntradasGlobal) with
// its tuning from the table of its type: satellite (NimGlobal), terrestrial
// (NimCOFDMGlobal), cable (NimQAMGlobal) or IP (IptvOttGlobal).  A Set only
// changes rows that exist; a changed satellite row is completed by the
// tuning unit (ConfigurationTuning.cpp).
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <constants/platform.h>
#include <platform/log.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/tables/InputTables.h>

#include "ConfigurationSections.h"
#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tEntradasGlobal;
using vornaldb::sq3::tIptvOttGlobal;
using vornaldb::sq3::tNimCOFDMGlobal;
using vornaldb::sq3::tNimGlobal;
using vornaldb::sq3::tNimQAMGlobal;

namespace {

// How an element meets its column.
enum class Kind {
    Plain,           // the stored text; written as received when the texts differ (NULL as "")
    Number,          // a leading decimal integer; written as a number when the numbers differ (NULL as 0)
    NumberCompared,  // compared as a Number, written as received
    Word,            // a code written as its word, a word read as its code
    Auto,            // a number, "auto" standing for -2
};

// A code stored in a column and the word the document uses for it.
struct Word {
    int code;
    const char* word;
};
// Words are matched in vector order, ignoring case; codes are looked up by exact value.
struct WordTable {
    std::vector<Word> words;
    const char* fallback;  // what the Get writes for a code without a word ("" for none)
};

// A code missing from a table with an empty fallback is rendered as empty text. That empty value,
// sent back, matches no word, so the Set refuses it with the field's invalid detail; a stored
// polarity of 2 is one such case.
const WordTable POLARITIES{{{0, "13V"}, {1, "18V"}}, ""};
const WordTable BANDS{{{0, "0Khz"}, {1, "22Khz"}}, ""};
// Here an unknown code renders as "auto", which reads back as 0, so a stored ModoPLS of 5 sent
// back unchanged is rewritten to 0.
const WordTable PLS_MODES{{{0, "auto"}, {1, "root"}, {2, "gold"}}, "auto"};
const WordTable BANDWIDTHS{{{0, "6 MHz"}, {1, "7 MHz"}, {2, "8 MHz"}}, ""};
const WordTable HIERARCHIES{{{0, "High Priority"}, {1, "Low Priority"}}, ""};
const WordTable PREAMP_POWERS{{{0, "Nothing"}, {1, "24V"}, {2, "12V"}}, ""};
// Likewise, a code outside this table renders as "Automatic" and reads back as 99.
const WordTable CONSTELLATIONS{
    {{0, "16 QAM"}, {1, "32 QAM"}, {2, "64 QAM"}, {3, "128 QAM"}, {4, "256 QAM"}, {99, "Automatic"}}, "Automatic"};
// The stored value of an Auto column that the document writes as "auto", in both directions. The
// test ignores case, so "AUTO" also reads as -2.
constexpr int AUTO = -2;

// One element of an input and its column in Row's table.
template <class Row>
struct Field {
    const char* element;
    Kind kind;
    const WordTable* words;  // Kind::Word
    const char* invalid;     // the detail of a word outside the table
    tSqlite3parent* (*column)(Row&);
    void (*set)(Row&, const char* text);
};

// Builds a Field from two capture-less lambdas, which convert to the function pointers. column
// names the row's member and Setter the suffix of its set method. The value handed to the setter
// is the member's pointee type constructed from the text.
#define INPUT_FIELD(Row, element, kind, words, invalid, column, Setter)                          \
    Field<Row> {                                                                                 \
        element, kind, words, invalid, [](Row& r) -> tSqlite3parent* { return r.column; },       \
            [](Row& r, const char* t) { r.set##Setter(std::remove_pointer_t<decltype(r.column)>(t)); } \
    }

// The input row's elements after inputId and active, in the Get's order.
const Field<tEntradasGlobal> INPUT_FIELDS[] = {
    INPUT_FIELD(tEntradasGlobal, "type", Kind::Number, nullptr, nullptr, tipoEntrada, TipoEntrada),
    INPUT_FIELD(tEntradasGlobal, "onid", Kind::Number, nullptr, nullptr, ONID, ONID),
    INPUT_FIELD(tEntradasGlobal, "tsid", Kind::Number, nullptr, nullptr, TSID, TSID),
    INPUT_FIELD(tEntradasGlobal, "decryptsitask", Kind::Number, nullptr, nullptr, DescifrarSITASK, DescifrarSITASK),
    INPUT_FIELD(tEntradasGlobal, "passworddecryptsitask", Kind::Plain, nullptr, nullptr, ClaveDescifrarSITASK,
                ClaveDescifrarSITASK),
};
// The one element whose value is masked as *** in the change summary.
const char* const PASSWORD_ELEMENT = "passworddecryptsitask";

// The tuning groups, in the Get's order.
const Field<tNimGlobal> SATELLITE_FIELDS[] = {
    INPUT_FIELD(tNimGlobal, "frequency", Kind::Plain, nullptr, nullptr, fe, Fe),
    INPUT_FIELD(tNimGlobal, "diseqc", Kind::Plain, nullptr, nullptr, DiSEqC, DiSEqC),
    INPUT_FIELD(tNimGlobal, "lnb", Kind::Plain, nullptr, nullptr, fk_idLNBlistGlobal, Fk_idLNBlistGlobal),
    INPUT_FIELD(tNimGlobal, "standby", Kind::Plain, nullptr, nullptr, STANDBY, STANDBY),
    INPUT_FIELD(tNimGlobal, "polarity", Kind::Word, &POLARITIES, "Invalid value for module/input/polarity", Polaridad,
                Polaridad),
    INPUT_FIELD(tNimGlobal, "band", Kind::Word, &BANDS, "Invalid value for module/input/band", banda_FI, Banda_FI),
    INPUT_FIELD(tNimGlobal, "frecOscillator", Kind::Plain, nullptr, nullptr, FrecOscilador, FrecOscilador),
    INPUT_FIELD(tNimGlobal, "PLSmode", Kind::Word, &PLS_MODES, "Invalid value for module/input/PLSmode", ModoPLS,
                ModoPLS),
    INPUT_FIELD(tNimGlobal, "scramblingID", Kind::NumberCompared, nullptr, nullptr, ScramblingID, ScramblingID),
    INPUT_FIELD(tNimGlobal, "streamID", Kind::Auto, nullptr, nullptr, StreamID, StreamID),
};
// frequency and standby also appear in the other tuning tables. Each lookup is made in one table,
// so the input's type decides which column they reach.
const Field<tNimCOFDMGlobal> TERRESTRIAL_FIELDS[] = {
    INPUT_FIELD(tNimCOFDMGlobal, "frequency", Kind::Plain, nullptr, nullptr, Frequency, Frequency),
    INPUT_FIELD(tNimCOFDMGlobal, "bandwidth", Kind::Word, &BANDWIDTHS, "Invalid value for module/input/bandwidth",
                Bandwidth, Bandwidth),
    INPUT_FIELD(tNimCOFDMGlobal, "hierarchy", Kind::Word, &HIERARCHIES, "Invalid value for module/input/hierarchy",
                Hierarchy, Hierarchy),
    INPUT_FIELD(tNimCOFDMGlobal, "PLPID", Kind::Auto, nullptr, nullptr, PLP_ID, PLP_ID),
    INPUT_FIELD(tNimCOFDMGlobal, "autoScan", Kind::Plain, nullptr, nullptr, trackingStatusEn, TrackingStatusEn),
    INPUT_FIELD(tNimCOFDMGlobal, "preAmpPower", Kind::Word, &PREAMP_POWERS,
                "Invalid value for module/input/previousFeed", AlimentacionPrevio, AlimentacionPrevio),
    INPUT_FIELD(tNimCOFDMGlobal, "standby", Kind::Plain, nullptr, nullptr, STANDBY, STANDBY),
    INPUT_FIELD(tNimCOFDMGlobal, "onidScan", Kind::Plain, nullptr, nullptr, ONID_Tracking, ONID_Tracking),
    INPUT_FIELD(tNimCOFDMGlobal, "tsidScan", Kind::Plain, nullptr, nullptr, TSID_Tracking, TSID_Tracking),
};
const Field<tNimQAMGlobal> CABLE_FIELDS[] = {
    INPUT_FIELD(tNimQAMGlobal, "frequency", Kind::Plain, nullptr, nullptr, Frequency, Frequency),
    INPUT_FIELD(tNimQAMGlobal, "symbolRate", Kind::NumberCompared, nullptr, nullptr, SymbolRate, SymbolRate),
    INPUT_FIELD(tNimQAMGlobal, "constellation", Kind::Word, &CONSTELLATIONS,
                "Invalid value for module/input/constellation", Constelacion, Constelacion),
    INPUT_FIELD(tNimQAMGlobal, "standby", Kind::Plain, nullptr, nullptr, STANDBY, STANDBY),
};
// IpPort and Protocol compare as numbers but keep the sent text: a stored 1234 with "1234" sent
// writes nothing, while "1235" is written as sent.
const Field<tIptvOttGlobal> IP_FIELDS[] = {
    INPUT_FIELD(tIptvOttGlobal, "IpAddress", Kind::Plain, nullptr, nullptr, IpAddress, IpAddress),
    INPUT_FIELD(tIptvOttGlobal, "IpPort", Kind::NumberCompared, nullptr, nullptr, IpPort, IpPort),
    INPUT_FIELD(tIptvOttGlobal, "Protocol", Kind::NumberCompared, nullptr, nullptr, Protocol, Protocol),
    INPUT_FIELD(tIptvOttGlobal, "Url", Kind::Plain, nullptr, nullptr, Url, Url),
    INPUT_FIELD(tIptvOttGlobal, "standby", Kind::Plain, nullptr, nullptr, STANDBY, STANDBY),
};
#undef INPUT_FIELD

using sections::textOf;
using sections::storedText;

using sections::print;

// What the Get writes for a column: null for an element without content.
template <class Row>
const char* rendered(const Field<Row>& field, Row& row) {
    // Word columns are looked up by their integer code, Auto columns show "auto" for -2, and every
    // other kind gives the stored text as it is.
    const tSqlite3parent* column = field.column(row);
    switch (field.kind) {
    case Kind::Word: {
        const long long code = sections::columnInt(column);
        for (const Word& word : field.words->words)
            if (word.code == code) return word.word;
        return field.words->fallback;
    }
    case Kind::Auto:
        // The null test comes first, so a NULL column stays an element without content instead of
        // being compared as a number.
        if (textOf(column) != nullptr && sections::columnInt(column) == AUTO) return "auto";
        return textOf(column);
    default:
        return textOf(column);
    }
}

// The document's number of an element under its kind; false for a word
// outside its table or a number that does not parse.
template <class Row>
bool numberOf(const Field<Row>& field, const std::string& text, long long* number) {
    // Word names are matched ignoring case, so "18v" gives 1 for polarity. Any other kind falls to
    // wholeNumber, after the Auto word is tried.
    if (field.kind == Kind::Word) {
        for (const Word& word : field.words->words)
            if (support::sameIgnoringCase(text, word.word)) {
                *number = word.code;
                return true;
            }
        return false;
    }
    if (field.kind == Kind::Auto && support::sameIgnoringCase(text, "auto")) {
        *number = AUTO;
        return true;
    }
    return sections::wholeNumber(text, number);
}

// A field applied to its row by its kind's rule; *changed when the column
// took the value, false for a word outside its table.
template <class Row>
bool apply(const Field<Row>& field, Row& row, const std::string& text, bool* changed) {
    // *changed is only ever set to true, never cleared, so a caller can pass one flag for many
    // fields. Plain compares texts; every other kind compares numbers. On a difference, Number,
    // Word and Auto write the number's decimal text, so "22khz" writes "1" and "auto" writes "-2",
    // while NumberCompared writes the text sent.
    const tSqlite3parent* column = field.column(row);
    if (field.kind == Kind::Plain) {
        if (text == storedText(column)) return true;
        field.set(row, text.c_str());
        *changed = true;
        return true;
    }
    long long number = 0;
    if (!numberOf(field, text, &number)) return false;
    // columnInt gives the stored number. An unchanged value leaves the row untouched and *changed
    // as it was.
    if (number == sections::columnInt(column)) return true;
    field.set(row, field.kind == Kind::NumberCompared ? text.c_str() : std::to_string(number).c_str());
    *changed = true;
    return true;
}

// A linear, case-insensitive search that returns the first match or null; N is the array's length.
template <class Row, size_t N>
const Field<Row>* fieldNamed(const Field<Row> (&fields)[N], const std::string& name) {
    for (const Field<Row>& field : fields)
        if (support::sameIgnoringCase(name, field.element)) return &field;
    return nullptr;
}

// Whether a name is one of the section's elements (inputId and active
// aside): those go to the change summary.
bool summarised(const std::string& name) {
    // Looks in every table, not just the one for the input's type, so a tuning element of another
    // type is still listed in the summary though the Set never applies it.
    return fieldNamed(INPUT_FIELDS, name) != nullptr || fieldNamed(SATELLITE_FIELDS, name) != nullptr ||
           fieldNamed(TERRESTRIAL_FIELDS, name) != nullptr || fieldNamed(CABLE_FIELDS, name) != nullptr ||
           fieldNamed(IP_FIELDS, name) != nullptr;
}

// The tuning rows of one input in its type's table.
template <class Row>
std::vector<Row*>* tuningRows(sqlite3* db, const tSqlite3parent* inputKey) {
    // Selects the rows whose foreign key matches the input's stored key text literally. Every
    // caller wraps or frees the returned vector.
    return Row::doSelect(db, " WHERE fk_idEntradasGlobal LIKE %Q ESCAPE '\\' ",
                         support::literalPattern(storedText(inputKey)).c_str());
}

// Indexed by input type 0 to 3, in the same order as the switches on tipoEntrada and on the
// document's type.
const char* const TUNING_TABLES[] = {"NimGlobal", "NimCOFDMGlobal", "NimQAMGlobal", "IptvOttGlobal"};

}  // namespace

// Each input row of the module becomes an input element holding inputId, active, the five input
// fields as stored text, then the tuning elements of its type. Several tuning rows are appended
// one after another into the same element, and a type outside 0 to 3 adds none.
Node* CmdGetConfiguration::getModuleInputsConfig(const std::string& mac) {
    Node* inputs = mResult.allocate_node("inputs", nullptr);
    support::Rows<tEntradasGlobal> rows(
        tEntradasGlobal::doSelect(mConfigDb, " WHERE MAC LIKE %Q ESCAPE '\\' ", support::literalPattern(mac).c_str()));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure("EntradasGlobal"));
        return inputs;
    }
    for (tEntradasGlobal* row : *rows) {
        Node* input = mResult.allocate_node("input", nullptr);
        input->append_node(mResult.allocate_node("inputId", textOf(row->fk_idEntrada)));
        input->append_node(mResult.allocate_node("active", textOf(row->Activo)));
        for (const auto& field : INPUT_FIELDS) input->append_node(mResult.allocate_node(field.element, textOf(field.column(*row))));
        // Row is recovered from the vector pointer's element type. A failed tuning read adds an
        // error, but the input is still appended with its own fields and later inputs are still
        // read.
        auto groups = [&](auto* read, const auto& fields, const char* table) {
            using Row = std::remove_pointer_t<typename std::remove_pointer_t<decltype(read)>::value_type>;
            support::Rows<Row> tuning(read);
            if (vornaldb::sq3::lastReadFailed()) {
                mResult.addError(ERR_DB_ACCESS, sections::readFailure(table));
                return;
            }
            for (Row* group : *tuning)
                for (const auto& field : fields)
                    input->append_node(mResult.allocate_node(field.element, rendered(field, *group)));
        };
        switch (sections::columnInt(row->tipoEntrada)) {
        case 0: groups(tuningRows<tNimGlobal>(mConfigDb, row->idEntradasGlobal), SATELLITE_FIELDS, TUNING_TABLES[0]); break;
        case 1: groups(tuningRows<tNimCOFDMGlobal>(mConfigDb, row->idEntradasGlobal), TERRESTRIAL_FIELDS, TUNING_TABLES[1]); break;
        case 2: groups(tuningRows<tNimQAMGlobal>(mConfigDb, row->idEntradasGlobal), CABLE_FIELDS, TUNING_TABLES[2]); break;
        case 3: groups(tuningRows<tIptvOttGlobal>(mConfigDb, row->idEntradasGlobal), IP_FIELDS, TUNING_TABLES[3]); break;
        default: break;
        }
        inputs->append_node(input);
    }
    return inputs;
}

// Returns 1 for an empty section or when every input element went through without failure, else 0.
// Inputs are handled one at a time, each with its own updates, so inputs already written before a
// refusal stay written.
int CmdSetConfiguration::setModuleInputsConfig(const std::string& mac, const Node* section) {
    print("Processing: Inputs" + mac);
    // A module without inputs is rendered as an empty element: sent back,
    // it asks nothing, whatever the tables hold.
    if (!sections::hasChildElements(section)) return 1;

    support::Rows<tEntradasGlobal> inputs(
        tEntradasGlobal::doSelect(mDb, " WHERE MAC LIKE %Q ESCAPE '\\' ", support::literalPattern(mac).c_str()));
    // A module with no stored input is reported as a database error, just as a failed read is.
    if (vornaldb::sq3::lastReadFailed() || inputs->empty()) {
        reportError(ERR_DB_ACCESS, "No module inputs found");
        return 0;
    }
    // Returns the int 0, so each call site can return refuse(...) directly.
    auto refuse = [&](const std::string& detail) {
        reportError(ERR_MODULE_INPUT, detail);
        return 0;
    };

    for (const Node* element = section->first_node(); element != nullptr; element = element->next_sibling()) {
        if (element->type() != rapidxml::node_element) continue;
        if (!support::sameIgnoringCase(std::string(element->name(), element->name_size()), "input")) {
            mResult.addError(ERR_INVALID_COMMAND, "No input element found");
            vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %i, %s", static_cast<int>(ERR_INVALID_COMMAND),
                           "No input element found");
            logFramework(LOG_ERR, "%s", "No input element found");
            return 0;
        }
        const Node* idElement = support::child(element, "inputId");
        if (idElement == nullptr) return refuse("Input has no inputId field");
        // inputId and type are read by their leading integer. type must then lie in 0 to 3, and it
        // selects the tuning table below.
        const long long inputId = sections::leadingInt(support::text(idElement));
        print("Input: inputId = " + std::to_string(inputId));
        const Node* typeElement = support::child(element, "type");
        if (typeElement == nullptr) return refuse("Input has no type field");
        const long long type = sections::leadingInt(support::text(typeElement));
        if (type < 0 || type > 3) {
            mResult.addError(ERR_MODULE_INPUT, "Input type should be 0, 1, 2 or 3");
            vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %i, %s", static_cast<int>(ERR_MODULE_INPUT),
                           "Input Input type should be 0, 1, 2 or 3");
            logFramework(LOG_ERR, "Error %i, %s", static_cast<int>(ERR_MODULE_INPUT),
                         "Input Input type should be 0, 1, 2 or 3");
            return 0;
        }
        // Picks the first stored input of the module whose fk_idEntrada equals inputId
        // numerically.
        tEntradasGlobal* input = nullptr;
        for (tEntradasGlobal* row : *inputs)
            if (sections::columnInt(row->fk_idEntrada) == inputId) {
                input = row;
                break;
            }
        auto notFound = [&]() {
            print("Input could not be found");
            return refuse("Input could not be found");
        };
        if (input == nullptr) return notFound();

        // The first row of the type's table that points to the input.
        std::unique_ptr<std::vector<tNimGlobal*>> satellite;
        std::unique_ptr<std::vector<tNimCOFDMGlobal*>> terrestrial;
        std::unique_ptr<std::vector<tNimQAMGlobal*>> cable;
        std::unique_ptr<std::vector<tIptvOttGlobal*>> ip;
        // On every exit from this input's iteration, including refusals, hands whichever vector
        // was loaded to its table's freeVector. Being declared last, it is destroyed first, and
        // release() leaves the unique_ptrs with nothing to delete.
        struct Release {
            std::unique_ptr<std::vector<tNimGlobal*>>& a;
            std::unique_ptr<std::vector<tNimCOFDMGlobal*>>& b;
            std::unique_ptr<std::vector<tNimQAMGlobal*>>& c;
            std::unique_ptr<std::vector<tIptvOttGlobal*>>& d;
            ~Release() {
                if (a) tNimGlobal::freeVector(a.release());
                if (b) tNimCOFDMGlobal::freeVector(b.release());
                if (c) tNimQAMGlobal::freeVector(c.release());
                if (d) tIptvOttGlobal::freeVector(d.release());
            }
        } release{satellite, terrestrial, cable, ip};
        bool empty = true;
        // The table is chosen by the document's type, not the stored tipoEntrada. The type element
        // is also applied through INPUT_FIELDS below, so a different type rewrites tipoEntrada.
        switch (type) {
        case 0: satellite.reset(tuningRows<tNimGlobal>(mDb, input->idEntradasGlobal)); empty = satellite->empty(); break;
        case 1: terrestrial.reset(tuningRows<tNimCOFDMGlobal>(mDb, input->idEntradasGlobal)); empty = terrestrial->empty(); break;
        case 2: cable.reset(tuningRows<tNimQAMGlobal>(mDb, input->idEntradasGlobal)); empty = cable->empty(); break;
        default: ip.reset(tuningRows<tIptvOttGlobal>(mDb, input->idEntradasGlobal)); empty = ip->empty(); break;
        }
        // Checked after the switch, since lastReadFailed reflects the select just made.
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure(TUNING_TABLES[type]));
            return 0;
        }
        // An input without a tuning row in the chosen table is refused as not found.
        if (empty) return notFound();

        bool inputChanged = false;
        bool tuningChanged = false;
        bool frequencyGiven = false;
        bool oscillatorGiven = false;
        int givenOscillator = 0;
        std::string summary;
        const char* invalid = nullptr;
        std::string notANumber;  // the detail of a number that does not parse
        // The walk stops at the first bad value, and no update is issued for this input before the
        // refusal below.
        for (const Node* child = element->first_node(); child != nullptr && invalid == nullptr && notANumber.empty();
             child = child->next_sibling()) {
            if (child->type() != rapidxml::node_element) continue;
            const std::string name(child->name(), child->name_size());
            const std::string text = support::text(child);
            if (support::sameIgnoringCase(name, "active")) {
                long long active = 0;
                print("Input: active = " + text);
                // Only 0 and 1 are accepted. The column is set only when its text differs, so a
                // stored "1" with 1 sent is left as it is.
                if (!sections::wholeNumber(text, &active) || (active != 0 && active != 1)) {
                    invalid = "Invalid value for module/input/active";
                    break;
                }
                if (std::to_string(active) != storedText(input->Activo)) input->setActivo(tSqlite3int(active));
                inputChanged = true;  // the server may send an input again to have it applied again
                continue;
            }
            // inputId and unknown names end here and stay out of the summary.
            if (!summarised(name)) continue;
            summary += " " + name + ": " + (support::sameIgnoringCase(name, PASSWORD_ELEMENT) ? "***" : text);
            // Set when either element is present, even with an unchanged value, and passed on to
            // the satellite completion.
            if (support::sameIgnoringCase(name, "frequency") || support::sameIgnoringCase(name, "standby"))
                frequencyGiven = true;
            if (const auto* field = fieldNamed(INPUT_FIELDS, name)) {
                // Every input field is Number or Plain, and Plain never fails, so a failure here
                // is a number that did not parse.
                if (!apply(*field, *input, text, &inputChanged) && field->kind != Kind::Word)
                    notANumber = "Invalid value for module/input/" + name;
                continue;
            }
            // A child of another type than the input's is not acted on.
            bool changed = false;
            // Applies the named field of the input's type to the first tuning row. A bad word
            // takes the field's own detail, and a bad number takes the generic one.
            auto tuning = [&](const auto& fields, auto& rows) {
                const auto* field = fieldNamed(fields, name);
                if (field == nullptr) return;
                if (apply(*field, *rows->front(), text, &changed)) return;
                if (field->kind == Kind::Word) invalid = field->invalid;
                else notANumber = "Invalid value for module/input/" + name;
            };
            switch (type) {
            case 0: tuning(SATELLITE_FIELDS, satellite); break;
            case 1: tuning(TERRESTRIAL_FIELDS, terrestrial); break;
            case 2: tuning(CABLE_FIELDS, cable); break;
            default: tuning(IP_FIELDS, ip); break;
            }
            // An oscillator that changed the column is the one the satellite
            // completion starts from.
            if (changed && type == 0 && support::sameIgnoringCase(name, "frecOscillator")) {
                oscillatorGiven = true;
                givenOscillator = static_cast<int>(sections::leadingInt(text));
            }
            tuningChanged = tuningChanged || changed;
        }
        // Only one of the two can be set, since the walk ends on the first bad value.
        if (invalid != nullptr) return refuse(invalid);
        if (!notANumber.empty()) return refuse(notANumber);

        // Logged whatever changed, with the password masked.
        vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New INPUT parameters: %s", summary.c_str());
        logFramework(LOG_NOTICE, "New INPUT parameters: %s", summary.c_str());
        print("New INPUT parameters: " + summary);

        // A failed input update does not stop the tuning write, but the input still returns 0
        // after it.
        bool inputWritten = true;
        if (inputChanged) {
            input->setEstado(tSqlite3int(1));
            if (input->update(mDb)) {
                // Each table's version is marked only after its update succeeded.
                mVersions.module(vornal::TABLE_ENTRADAS_GLOBAL, mac);
            } else {
                reportError(ERR_DB_ACCESS, "Could not update eg");
                inputWritten = false;
            }
        }
        if (tuningChanged) {
            // Sets Estado to 1, updates the row and marks the table's version; used for every type
            // except satellite.
            auto write = [&](auto& row, const char* failure, const std::string& version) {
                row.setEstado(tSqlite3int(1));
                if (!row.update(mDb)) {
                    reportError(ERR_DB_ACCESS, failure);
                    return false;
                }
                mVersions.module(version, mac);
                return true;
            };
            bool written = true;
            switch (type) {
            case 0:
                // The satellite row goes through completeSatelliteRow, whose nonzero result counts
                // as written. The oscillator is passed only when the document changed that column;
                // otherwise null is passed.
                written = completeSatelliteRow(*satellite->front(), frequencyGiven,
                                               oscillatorGiven ? &givenOscillator : nullptr) != 0;
                if (written) mVersions.module(vornal::TABLE_NIM_GLOBAL, mac);
                break;
            case 1: written = write(*terrestrial->front(), "Could not update nimCOFDM", vornal::TABLE_NIM_COFDM_GLOBAL); break;
            case 2: written = write(*cable->front(), "Could not update nimQAM", vornal::TABLE_NIM_QAM_GLOBAL); break;
            default: written = write(*ip->front(), "Could not update iptvOtt", vornal::TABLE_IPTV_OTT_GLOBAL); break;
            }
            if (!written) return 0;
        }
        if (!inputWritten) return 0;
    }
    return 1;
}

}  // namespace vornal_remote_control
