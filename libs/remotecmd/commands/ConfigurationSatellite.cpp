// The lnbList and diseqcs sections: the LNB types (LNBlistGlobal) and the
// DiSEqC positions (DiSEqCGlobal) of the satellite inputs.
#include <syslog.h>

#include <cstdio>
#include <memory>
#include <string>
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
using vornaldb::sq3::tDiSEqCGlobal;
using vornaldb::sq3::tLNBlistGlobal;

namespace {

// The stored Type code is an index into this array: 0 is universal, 3 is quattro. sections::wordOf
// and sections::codeOf translate between the code and the word.
const char* const LNB_TYPES[] = {"universal", "quad", "twin", "quattro"};
// Used by both LNB and DiSEqC rows. Code 0, Ku, selects the two-oscillator form in getLnbsConfig.
const char* const SATELLITE_BANDS[] = {"Ku", "C", "Ka"};
// The index is the Polarizacion code of an LNB row.
const char* const LNB_POLARIZATIONS[] = {"lineal", "circular left right", "circular right left"};
// The index is the Polaridad code of a DiSEqC row.
const char* const DISEQC_POLARITIES[] = {"vertical", "horizontal", "right", "left"};

using sections::textOf;

// A structural failure: 101, logged with the bare message.
void structural(CommandResult& result, const char* detail, const char* message) {
    // detail goes into the reply and message only into the logs. For a wrong element name the
    // reply detail is empty.
    result.addError(ERR_INVALID_COMMAND, detail);
    vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %i, %s", static_cast<int>(ERR_INVALID_COMMAND), message);
    logFramework(LOG_ERR, "%s", message);
}

// A text element: present, and its text.
struct Given {
    // Tells an element sent empty apart from one not sent. textChanges gets both the flag and the
    // text.
    bool present = false;
    std::string text;
    // A repeated element overwrites the earlier text, so the last one wins.
    void set(const std::string& value) {
        present = true;
        text = value;
    }
};

// The three codes default to 0. An lnb without type, oscSatelliteBand or polarization is therefore
// compared and written as code 0 (universal, Ku, lineal).
struct LnbValues {
    // Set by any child element, even one of an unknown name, so an lnb with only unknown children
    // still fails for its id, not for being empty.
    bool hasChildren = false;
    int type = 0, band = 0, polarization = 0;
    Given id, name, orbit, bands, high, low, bandFreq;
};

// Every number and code starts at -1, the marker for an element not sent. For id this means a sent
// -1 is treated as no id.
struct DiseqcValues {
    bool hasChildren = false;
    long long id = -1, position = -1, polarity = -1, band = -1, oscillator = -1;
    Given name, orbit;
};

}  // namespace

// Reads LNBlistGlobal from mConfigDb. A failed read returns the empty lnbList with ERR_DB_ACCESS
// added.
Node* CmdGetConfiguration::getLnbsConfig() {
    Node* section = mResult.allocate_node("lnbList", nullptr);
    support::Rows<tLNBlistGlobal> rows(tLNBlistGlobal::doSelect(mConfigDb, ""));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure("LNBlistGlobal"));
        return section;
    }
    for (tLNBlistGlobal* row : *rows) {
        Node* lnb = mResult.allocate_node("lnb", nullptr);
        // Each element is appended straight to the current lnb, so the reply order is the order of
        // these calls.
        auto add = [&](const char* element, const char* text) { lnb->append_node(mResult.allocate_node(element, text)); };
        add("id", textOf(row->idLNBlistGlobal));
        add("type", sections::wordOf(LNB_TYPES, row->Type));
        add("name", textOf(row->Nombre));
        add("orbit", textOf(row->Orbita));
        // A Ku-band LNB by its two oscillators, any other by its one and its
        // polarization.
        if (sections::columnInt(row->BandaSatelite) == 0) {
            // Band code 0 (or NULL, if columnInt reads it as 0) writes the low and high
            // oscillators and the band count. FrecBanda and Polarizacion are left out.
            add("oscSatelliteBand", "Ku");
            add("oscLowFreq", textOf(row->FrecBaja));
            add("oscHighFreq", textOf(row->FrecAlta));
            add("oscNumBands", textOf(row->NumBandas));
        } else {
            // Any other band writes its word, the single oscillator and the polarization word.
            // FrecAlta, FrecBaja and NumBandas are left out.
            add("oscSatelliteBand", sections::wordOf(SATELLITE_BANDS, row->BandaSatelite));
            add("oscBandaFreq", textOf(row->FrecBanda));
            add("polarization", sections::wordOf(LNB_POLARIZATIONS, row->Polarizacion));
        }
        section->append_node(lnb);
    }
    return section;
}

// Same pattern as getLnbsConfig. Every diseqc gets all seven elements, whatever its band.
Node* CmdGetConfiguration::getDiseqcsConfig() {
    Node* section = mResult.allocate_node("diseqcs", nullptr);
    support::Rows<tDiSEqCGlobal> rows(tDiSEqCGlobal::doSelect(mConfigDb, ""));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure("DiSEqCGlobal"));
        return section;
    }
    for (tDiSEqCGlobal* row : *rows) {
        Node* diseqc = mResult.allocate_node("diseqc", nullptr);
        auto add = [&](const char* element, const char* text) {
            diseqc->append_node(mResult.allocate_node(element, text));
        };
        add("id", textOf(row->idDiSEqCGlobal));
        add("position", textOf(row->Posicion));
        add("name", textOf(row->Nombre));
        add("orbit", textOf(row->Orbita));
        add("polarity", sections::wordOf(DISEQC_POLARITIES, row->Polaridad));
        add("satelliteBand", sections::wordOf(SATELLITE_BANDS, row->BandaSatelite));
        add("freqOscillator", textOf(row->FrecOscilador));
        section->append_node(diseqc);
    }
    return section;
}

// Walks the lnb children in document order. Each is checked, merged onto its stored row by id and
// collected in merged. Nothing is written until every lnb has passed; then replaceRows writes them
// together. Any refusal returns 0 before the write.
int CmdSetConfiguration::setLnbsConfig(const Node* section) {
    std::vector<std::unique_ptr<tLNBlistGlobal>> merged;
    bool changed = false;
    for (const Node* child = section->first_node(); child != nullptr; child = child->next_sibling()) {
        // Text and comment nodes between the lnb elements are skipped.
        if (child->type() != rapidxml::node_element) continue;
        // Any other element name refuses the section as a structural error 101.
        if (!support::sameIgnoringCase(std::string(child->name(), child->name_size()), "lnb")) {
            structural(mResult, "", "No lnb element found");
            return 0;
        }
        LnbValues values;
        const char* refused = nullptr;
        // hasChildren is set before the refused check, so it records children even after a
        // refusal.
        sections::forEachChild(child, [&](const Node*, const std::string& name, const std::string& text) {
            values.hasChildren = true;
            if (refused != nullptr) return;
            auto is = [&](const char* element) { return support::sameIgnoringCase(name, element); };
            // For type, oscSatelliteBand and polarization, the code is assigned inside the
            // condition. A valid word both stores the code and ends the chain.
            if (is("id")) values.id.set(text);
            else if (is("name")) values.name.set(text);
            else if (is("orbit")) values.orbit.set(text);
            else if (is("oscNumBands")) values.bands.set(text);
            else if (is("oscHighFreq")) values.high.set(text);
            else if (is("oscLowFreq")) values.low.set(text);
            else if (is("oscBandaFreq")) values.bandFreq.set(text);
            else if (is("type") && (values.type = sections::codeOf(LNB_TYPES, text)) < 0)
                refused = "Invalid value for LNB/type";
            else if (is("oscSatelliteBand") && (values.band = sections::codeOf(SATELLITE_BANDS, text)) < 0)
                refused = "Invalid value for LNB/oscBandaSatelite";
            else if (is("polarization") && (values.polarization = sections::codeOf(LNB_POLARIZATIONS, text)) < 0)
                refused = "Invalid value for LNB/polarization";
            // The numbers are stored as given: they must be numbers.
            for (const char* number : {"id", "orbit", "oscNumBands", "oscHighFreq", "oscLowFreq", "oscBandaFreq"})
                if (refused == nullptr && is(number) && !sections::wholeNumber(text)) refused = "Invalid value for LNB";
        });
        // A bad value is refused with 101 as it stands; this skips structural's extra logging.
        if (refused != nullptr) {
            reportError(ERR_INVALID_COMMAND, refused);
            return 0;
        }
        // An lnb with no id element is refused, even when its other children are valid.
        if (!values.hasChildren || !values.id.present) {
            structural(mResult, "lnb has no id field", "lnb has no id field");
            return 0;
        }
        // The id text goes through support::literalPattern with ESCAPE '\\', so the LIKE match is
        // on the id as sent.
        support::Rows<tLNBlistGlobal> stored(tLNBlistGlobal::doSelect(
            mDb, " WHERE idLNBlistGlobal LIKE %Q ESCAPE '\\' ", support::literalPattern(values.id.text).c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("LNBlistGlobal"));
            return 0;
        }
        std::unique_ptr<tLNBlistGlobal> row;
        // An existing row is copied with every stored value, and only the fields that differ are
        // replaced below.
        if (!stored->empty()) {
            row = std::make_unique<tLNBlistGlobal>(*stored->front());
        } else {
            // A new row takes the sent id text and zero defaults, except NumBandas 1 and EstadoLNB
            // 1. It counts as a change even if no field then differs.
            row = std::make_unique<tLNBlistGlobal>();
            row->idLNBlistGlobal = new tSqlite3int(values.id.text.c_str());
            row->setType(tSqlite3int(0));
            row->setNombre(tSqlite3parent(""));
            row->setOrbita(tSqlite3int(0));
            row->setBandaSatelite(tSqlite3int(0));
            row->setPolarizacion(tSqlite3int(0));
            row->setNumBandas(tSqlite3int(1));
            row->setFrecAlta(tSqlite3int(0));
            row->setFrecBaja(tSqlite3int(0));
            row->setFrecBanda(tSqlite3int(0));
            row->setEstadoLNB(tSqlite3int(1));
            changed = true;
        }
        bool rowChanged = false;
        // The code is always passed as present. An absent type, band or polarization replaces a
        // stored non-zero code with 0 whenever intChanges reports a difference.
        auto code = [&](int value, const tSqlite3parent* column, auto setter) {
            if (!sections::intChanges(sections::Rule::Always, value, true, column)) return;
            (row.get()->*setter)(tSqlite3int(value));
            rowChanged = true;
        };
        // A Given that is not present leaves its column as stored. kind picks the column class by
        // its type.
        auto text = [&](const Given& given, const tSqlite3parent* column, auto setter, auto kind) {
            if (!sections::textChanges(given.present, given.text, column)) return;
            (row.get()->*setter)(decltype(kind)(given.text.c_str()));
            rowChanged = true;
        };
        // Every field is applied on the copy. rowChanged records whether any of them differed.
        code(values.type, row->Type, &tLNBlistGlobal::setType);
        text(values.name, row->Nombre, &tLNBlistGlobal::setNombre, tSqlite3parent(""));
        text(values.orbit, row->Orbita, &tLNBlistGlobal::setOrbita, tSqlite3int(""));
        code(values.band, row->BandaSatelite, &tLNBlistGlobal::setBandaSatelite);
        code(values.polarization, row->Polarizacion, &tLNBlistGlobal::setPolarizacion);
        text(values.bands, row->NumBandas, &tLNBlistGlobal::setNumBandas, tSqlite3int(""));
        text(values.high, row->FrecAlta, &tLNBlistGlobal::setFrecAlta, tSqlite3int(""));
        text(values.low, row->FrecBaja, &tLNBlistGlobal::setFrecBaja, tSqlite3int(""));
        text(values.bandFreq, row->FrecBanda, &tLNBlistGlobal::setFrecBanda, tSqlite3int(""));
        // EstadoLNB is set to 1 only when a field changed, so an unchanged stored row keeps its
        // state.
        if (rowChanged) {
            row->setEstadoLNB(tSqlite3int(1));
            changed = true;
        }
        // Built from the values sent, not the merged row. Absent text shows empty and absent codes
        // show 0.
        const std::string line = "type=" + std::to_string(values.type) + " Nombre=" + values.name.text +
                                 " Orbita=" + values.orbit.text + " BandaSatelite=" + std::to_string(values.band) +
                                 " Polarizacion=" + std::to_string(values.polarization) +
                                 " NumBandas =" + values.bands.text + " FrecAlta=" + values.high.text +
                                 " FrecBaja=" + values.low.text + " FrecBanda=" + values.bandFreq.text + "\n";
        // The same line is printed to stdout and flushed, besides the two logs below.
        std::printf("New LNB parameters %s", line.c_str());
        std::fflush(stdout);
        vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New LNB parameters: %s", line.c_str());
        logFramework(LOG_NOTICE, "New LNB parameters: %s", line.c_str());
        // Rows are collected in document order, including unchanged ones.
        merged.push_back(std::move(row));
    }
    // changed, set by any new or altered lnb, goes to replaceRows by pointer. Its failures come
    // back through the lambda.
    if (!sections::replaceRows(mDb, merged, &changed, "LNBlistGlobal", "Could not delete lnb", "Could not insert lnb",
                               [&](ErrorCode code, const std::string& detail) { reportError(code, detail); }))
        return 0;
    // The LNB list version is bumped only when changed is still set after the write.
    if (changed) mVersions.headend(vornal::TABLE_LNB_LIST_GLOBAL);
    return 1;
}

// Follows setLnbsConfig: element check, value check, lookup by id, merge, and one replaceRows for
// all diseqc elements. Here the numbers are parsed into long long with -1 meaning not sent,
// instead of being kept as text.
int CmdSetConfiguration::setDiseqcsConfig(const Node* section) {
    std::vector<std::unique_ptr<tDiSEqCGlobal>> merged;
    bool changed = false;
    for (const Node* child = section->first_node(); child != nullptr; child = child->next_sibling()) {
        // Only element children are examined.
        if (child->type() != rapidxml::node_element) continue;
        if (!support::sameIgnoringCase(std::string(child->name(), child->name_size()), "diseqc")) {
            structural(mResult, "", "No diseqc element found");
            return 0;
        }
        DiseqcValues values;
        const char* refused = nullptr;
        sections::forEachChild(child, [&](const Node*, const std::string& name, const std::string& text) {
            values.hasChildren = true;
            if (refused != nullptr) return;
            auto is = [&](const char* element) { return support::sameIgnoringCase(name, element); };
            // id, position and freqOscillator are parsed as they are read. A non-number refuses
            // the diseqc, naming the element.
            if (is("id") && !sections::wholeNumber(text, &values.id)) refused = "Invalid value for diseqc/id";
            else if (is("position") && !sections::wholeNumber(text, &values.position))
                refused = "Invalid value for diseqc/position";
            else if (is("freqOscillator") && !sections::wholeNumber(text, &values.oscillator))
                refused = "Invalid value for diseqc/freqOscillator";
            else if (is("name")) values.name.set(text);
            else if (is("orbit") && !sections::wholeNumber(text)) refused = "Invalid value for diseqc/orbit";
            else if (is("orbit")) values.orbit.set(text);
            else if (is("polarity") && (values.polarity = sections::codeOf(DISEQC_POLARITIES, text)) < 0)
                refused = "Invalid value for diseqc/polarity";
            else if (is("satelliteBand") && (values.band = sections::codeOf(SATELLITE_BANDS, text)) < 0)
                refused = "Invalid value for diseqc/satelliteBand";
        });
        // The first refusal ends the whole Set with 101, and no diseqc is written.
        if (refused != nullptr) {
            reportError(ERR_INVALID_COMMAND, refused);
            return 0;
        }
        // A missing id and an id sent as -1 both end here, since -1 is the not-sent marker.
        if (!values.hasChildren || values.id == -1) {
            structural(mResult, "diseqc has no id field", "diseqc has no id field");
            return 0;
        }
        // The lookup uses the decimal form of the parsed id, not the text sent.
        const std::string id = std::to_string(values.id);
        support::Rows<tDiSEqCGlobal> stored(
            tDiSEqCGlobal::doSelect(mDb, " WHERE idDiSEqCGlobal LIKE %Q ESCAPE '\\' ", id.c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("DiSEqCGlobal"));
            return 0;
        }
        std::unique_ptr<tDiSEqCGlobal> row;
        // The first matching stored row is copied with all its values.
        if (!stored->empty()) {
            row = std::make_unique<tDiSEqCGlobal>(*stored->front());
        } else {
            // A new row uses the parsed id and zero defaults with Estado 1, and always counts as a
            // change.
            row = std::make_unique<tDiSEqCGlobal>();
            row->idDiSEqCGlobal = new tSqlite3int(values.id);
            row->setNombre(tSqlite3parent(""));
            row->setPosicion(tSqlite3int(0));
            row->setOrbita(tSqlite3int(0));
            row->setPolaridad(tSqlite3int(0));
            row->setBanda(tSqlite3int(0));
            row->setBandaSatelite(tSqlite3int(0));
            row->setFrecOscilador(tSqlite3int(0));
            row->setEstado(tSqlite3int(1));
            changed = true;
        }
        bool rowChanged = false;
        // Unlike the LNB lambda, this one takes the rule. IfNotMinus1 fields keep their stored
        // value when their element is not sent.
        auto number = [&](sections::Rule rule, long long value, bool present, const tSqlite3parent* column,
                          auto setter) {
            if (!sections::intChanges(rule, value, present, column)) return;
            (row.get()->*setter)(tSqlite3int(value));
            rowChanged = true;
        };
        auto text = [&](const Given& given, const tSqlite3parent* column, auto setter, auto kind) {
            if (!sections::textChanges(given.present, given.text, column)) return;
            (row.get()->*setter)(decltype(kind)(given.text.c_str()));
            rowChanged = true;
        };
        // A position of -1, whether not sent or sent as -1, leaves the stored one unchanged.
        number(sections::Rule::IfNotMinus1, values.position, true, row->Posicion, &tDiSEqCGlobal::setPosicion);
        text(values.name, row->Nombre, &tDiSEqCGlobal::setNombre, tSqlite3parent(""));
        text(values.orbit, row->Orbita, &tDiSEqCGlobal::setOrbita, tSqlite3int(""));
        // A code given is compared with the stored one, NULL counting as 0.
        if (values.polarity != -1 && values.polarity != sections::columnInt(row->Polaridad))
            number(sections::Rule::Always, values.polarity, true, row->Polaridad, &tDiSEqCGlobal::setPolaridad);
        // Like polarity, the band is written only when it is sent and differs from the stored code
        // read by columnInt.
        if (values.band != -1 && values.band != sections::columnInt(row->BandaSatelite))
            number(sections::Rule::Always, values.band, true, row->BandaSatelite, &tDiSEqCGlobal::setBandaSatelite);
        // freqOscillator follows the same -1 rule as position.
        number(sections::Rule::IfNotMinus1, values.oscillator, true, row->FrecOscilador,
               &tDiSEqCGlobal::setFrecOscilador);
        // Estado is set to 1 only when some field differed.
        if (rowChanged) {
            row->setEstado(tSqlite3int(1));
            changed = true;
        }
        // Logs the values as sent, with -1 for absent numbers and codes. The band= field is fixed
        // text.
        const std::string line = "position=" + std::to_string(values.position) + " name=" + values.name.text +
                                 " orbit=" + values.orbit.text + " polarity=" + std::to_string(values.polarity) +
                                 " band=-1 BandaSatelite=" + std::to_string(values.band) +
                                 " FrecOscilador =" + std::to_string(values.oscillator) + "\n";
        vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New DISEqC parameters: %s", line.c_str());
        logFramework(LOG_NOTICE, "New DISEqC parameters: %s", line.c_str());
        // Every diseqc is kept, changed or not, so the write holds the full list in document
        // order.
        merged.push_back(std::move(row));
    }
    // A failed delete or insert is reported through the lambda, and the Set returns 0.
    if (!sections::replaceRows(mDb, merged, &changed, "DiSEqCGlobal", "Could not delete diseqcs",
                               "Could not insert diseqc",
                               [&](ErrorCode code, const std::string& detail) { reportError(code, detail); }))
        return 0;
    // The DiSEqC version is bumped only when something differed or a row was new.
    if (changed) mVersions.headend(vornal::TABLE_DISEQC);
    return 1;
}

}  // namespace vornal_remote_control
