// A module's outputs section: each logical output of the module
// (SalidasLogicasGlobal) with its modulator settings (RFEmitGlobal, codes
// written as labels) or its IP stream (IPOutGlobal).  A Set only changes
// rows that exist and never an output's type.
#include <syslog.h>

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <constants/platform.h>
#include <platform/log.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/tables/OutputTables.h>

#include "ConfigurationSections.h"
#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tIPOutGlobal;
using vornaldb::sq3::tRFEmitGlobal;
using vornaldb::sq3::tSalidasLogicasGlobal;

namespace {

// Table name used in the read-failure message of the outputs section.
const char* const OUTPUTS_TABLE = "SalidasLogicasGlobal";

// In each list a label's index is its stored code: code 2 in GUARD_INTERVALS is "1/8".
const char* const RF_MODES[] = {"TER", "CAB"};
const char* const OFDM_MODES[] = {"2K", "8K"};
const char* const BANDWIDTHS[] = {"8 MHz", "7 MHz", "6 MHz"};
const char* const GUARD_INTERVALS[] = {"1/32", "1/16", "1/8", "1/4"};
const char* const TERRESTRIAL_CONSTELLATIONS[] = {"QPSK", "16 QAM", "64 QAM"};
const char* const CABLE_CONSTELLATIONS[] = {"16 QAM", "32 QAM", "64 QAM", "128 QAM", "256 QAM"};
const char* const CODE_RATES[] = {"1/2", "2/3", "3/4", "5/6", "7/8"};
const char* const IQ_FORMATS[] = {"Normal", "Reversed"};

// A label list with its length, so labelOf and codeOf can check a code's range.
struct Labels {
    const char* const* words;
    size_t count;
};
template <size_t N>
constexpr Labels labels(const char* const (&words)[N]) {
    return {words, N};
}

// A stored code as its label (NULL as code 0); null for a code without one.
const char* labelOf(Labels list, const tSqlite3parent* column) {
    const long long code = sections::columnInt(column);
    // A code outside the list, such as 5 for CODE_RATES whose codes run 0 to 4, gives null and the
    // Get writes an element with no text.
    return code >= 0 && code < static_cast<long long>(list.count) ? list.words[code] : nullptr;
}
// Labels compare case-insensitively; -1 means the text is no label of the list.
int codeOf(Labels list, const std::string& label) {
    for (size_t i = 0; i < list.count; ++i)
        if (support::sameIgnoringCase(label, list.words[i])) return static_cast<int>(i);
    return -1;
}

using sections::textOf;
using sections::storedText;

using sections::print;

// One plain element of a row: its column and setter.
template <class Row>
struct PlainField {
    const char* element;
    // Returns the column pointer held in the row, so a NULL column comes back as null.
    tSqlite3parent* (*column)(Row&);
    // Null for a column the Set never writes; fieldNamed then never returns that field.
    void (*set)(Row&, const char* text);
};
// The setter builds a value of the column's own pointee type from the text and passes it to the
// row's set… method of the given stem.
#define PLAIN_FIELD(Row, element, column, Setter)                                                \
    PlainField<Row> {                                                                            \
        element, [](Row& r) -> tSqlite3parent* { return r.column; },                             \
            [](Row& r, const char* t) { r.set##Setter(std::remove_pointer_t<decltype(r.column)>(t)); } \
    }

// Whether a plain element's text parses: the destination address as an
// address, the others as numbers.
template <class Row>
bool parses(const PlainField<Row>& field, const std::string& text) {
    // Only the element named ipAddress is checked as an address; every other plain element here
    // must be a whole number.
    return std::string(field.element) == "ipAddress" ? sections::address(text) : sections::wholeNumber(text);
}

// The output row's elements: the Get writes outputId first, then these
// (outputType is never applied).
const PlainField<tSalidasLogicasGlobal> OUTPUT_FIELDS[] = {
    PLAIN_FIELD(tSalidasLogicasGlobal, "onid", ONID_Out, ONID_Out),
    PLAIN_FIELD(tSalidasLogicasGlobal, "tsid", TSID_Out, TSID_Out),
    {"outputType", [](tSalidasLogicasGlobal& r) -> tSqlite3parent* { return r.tipoSalida; }, nullptr},
    PLAIN_FIELD(tSalidasLogicasGlobal, "PATVersion", PAT_version, PAT_version),
    PLAIN_FIELD(tSalidasLogicasGlobal, "CATVersion", CAT_version, CAT_version),
    PLAIN_FIELD(tSalidasLogicasGlobal, "outputStatus", Activo, Activo),
};
// The IP stream's elements, written by the Get in this order and matched by name in a Set.
const PlainField<tIPOutGlobal> IP_FIELDS[] = {
    PLAIN_FIELD(tIPOutGlobal, "IPactive", Activo, Activo),
    PLAIN_FIELD(tIPOutGlobal, "idSAPGroup", fk_idSAPGroupGlobal, Fk_idSAPGroupGlobal),
    PLAIN_FIELD(tIPOutGlobal, "protocol", Protocol, Protocol),
    PLAIN_FIELD(tIPOutGlobal, "qos", QoS, QoS),
    PLAIN_FIELD(tIPOutGlobal, "bitrate", BitRate, BitRate),
    PLAIN_FIELD(tIPOutGlobal, "ipAddress", IP_address_dest, IP_address_dest),
    PLAIN_FIELD(tIPOutGlobal, "ipPort", IP_port_dest, IP_port_dest),
};
// The RF row's plain elements; its coded ones are in RF_CODES.
const PlainField<tRFEmitGlobal> RF_PLAIN[] = {
    PLAIN_FIELD(tRFEmitGlobal, "RFactive", Modo_Salida_Modulacion, Modo_Salida_Modulacion),
    PLAIN_FIELD(tRFEmitGlobal, "frequency", Frecuencia, Frecuencia),
    PLAIN_FIELD(tRFEmitGlobal, "symbolRate", Symbol_Rate, Symbol_Rate),
};
// An RF element stored as a code and exchanged as one of the labels in list; invalid is the error
// reported when the text is not one of them.
struct CodedField {
    const char* element;
    Labels list;
    const char* invalid;
    tSqlite3int* tRFEmitGlobal::*column;
    void (tRFEmitGlobal::*set)(tSqlite3int);
};
// mode and constellation are handled apart, because constellation's list depends on the mode.
const CodedField RF_CODES[] = {
    {"modeOFDM", labels(OFDM_MODES), "Invalid value for module/output/modeOFDM", &tRFEmitGlobal::Modo_OFDM,
     &tRFEmitGlobal::setModo_OFDM},
    {"bandwidth", labels(BANDWIDTHS), "Invalid value for module/output/bandwidth", &tRFEmitGlobal::Ancho_Banda,
     &tRFEmitGlobal::setAncho_Banda},
    {"guardInterval", labels(GUARD_INTERVALS), "Invalid value for module/output/guardInterval",
     &tRFEmitGlobal::Intervalo_Guarda, &tRFEmitGlobal::setIntervalo_Guarda},
    {"codeRate", labels(CODE_RATES), "Invalid value for module/output/codeRate", &tRFEmitGlobal::Code_Rate,
     &tRFEmitGlobal::setCode_Rate},
    {"formatIQ", labels(IQ_FORMATS), "Invalid value for module/output/formatIQ", &tRFEmitGlobal::Espectro_Salida,
     &tRFEmitGlobal::setEspectro_Salida},
};
#undef PLAIN_FIELD

// The text rule: the text replaces a different stored one (NULL as "").
template <class Row>
void applyText(const PlainField<Row>& field, Row& row, const std::string& text, bool* changed) {
    // storedText renders a NULL column as "", so an empty text over a NULL column leaves the row
    // unchanged.
    if (text == storedText(field.column(row))) return;
    field.set(row, text.c_str());
    *changed = true;
}

// The code rule: a code other than the stored one (NULL as 0) replaces it.
void applyCode(tRFEmitGlobal& row, tSqlite3int* tRFEmitGlobal::*column, void (tRFEmitGlobal::*set)(tSqlite3int),
               int code, bool* changed) {
    // Only a differing code sets changed, so an output whose values are sent back as they were is
    // not written.
    if (code == sections::columnInt(row.*column)) return;
    (row.*set)(tSqlite3int(code));
    *changed = true;
}

// Skips entries without a setter, so outputType is never matched in a Set and falls through as an
// unknown element.
template <class Row, size_t N>
const PlainField<Row>* fieldNamed(const PlainField<Row> (&fields)[N], const std::string& name) {
    for (const PlainField<Row>& field : fields)
        if (field.set != nullptr && support::sameIgnoringCase(name, field.element)) return &field;
    return nullptr;
}

// What one output element of a Set gathered.
struct OutputWalk {
    // Each flag marks one table whose row needs writing once the element is fully read.
    bool outputChanged = false;
    bool rfChanged = false;
    bool ipChanged = false;
    bool ok = true;
    // False until a mode element reads CAB; later constellations in this output use the cable
    // labels.
    bool cable = false;
    // The sent elements as " label: text" pairs, logged once the element has been read.
    std::string summary;
    void add(const std::string& label, const std::string& text) { summary += " " + label + ": " + text; }
};

template <class Row>
std::vector<Row*>* rowsOfOutput(sqlite3* db, const tSqlite3parent* outputKey) {
    // literalPattern makes the stored key match as literal text under LIKE with the backslash
    // escape.
    return Row::doSelect(db, " WHERE fk_idSalidasLogicasGlobal LIKE %Q ESCAPE '\\' ",
                         support::literalPattern(storedText(outputKey)).c_str());
}

}  // namespace

// On a failed read the outputs element is returned empty with an error added.
Node* CmdGetConfiguration::getModuleOutputsConfig(const std::string& mac) {
    Node* outputs = mResult.allocate_node("outputs", nullptr);
    support::Rows<tSalidasLogicasGlobal> rows(tSalidasLogicasGlobal::doSelect(
        mConfigDb, " WHERE MAC LIKE %Q ESCAPE '\\' ", support::literalPattern(mac).c_str()));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure(OUTPUTS_TABLE));
        return outputs;
    }
    for (tSalidasLogicasGlobal* row : *rows) {
        Node* output = mResult.allocate_node("output", nullptr);
        // outputId is taken from fk_idSalidasLogicas, the value a Set looks outputs up by.
        output->append_node(mResult.allocate_node("outputId", textOf(row->fk_idSalidasLogicas)));
        for (const auto& field : OUTPUT_FIELDS)
            output->append_node(mResult.allocate_node(field.element, textOf(field.column(*row))));
        const long long type = sections::columnInt(row->tipoSalida);
        // Type 1 is RF, but only when tipoSalida holds text, since columnInt would read NULL as 0;
        // types 2 and 3 are IP; any other type gets neither sub-element.
        if (row->tipoSalida != nullptr && row->tipoSalida->text != nullptr && type == 1) {
            support::Rows<tRFEmitGlobal> rf(rowsOfOutput<tRFEmitGlobal>(mConfigDb, row->idSalidasLogicasGlobal));
            // A failed read adds an error but the output is still written with what was returned.
            if (vornaldb::sq3::lastReadFailed()) mResult.addError(ERR_DB_ACCESS, sections::readFailure("RFEmitGlobal"));
            for (tRFEmitGlobal* settings : *rf) {
                Node* element = mResult.allocate_node("RF", nullptr);
                auto add = [&](const char* name, const char* text) {
                    element->append_node(mResult.allocate_node(name, text));
                };
                add("RFactive", textOf(settings->Modo_Salida_Modulacion));
                add("mode", labelOf(labels(RF_MODES), settings->ModoSalidaRF));
                add("frequency", textOf(settings->Frecuencia));
                // A nonzero ModoSalidaRF is cable, shown as CAB: it writes symbolRate and a cable
                // constellation; 0 or NULL writes the terrestrial set of OFDM mode, bandwidth,
                // guard interval, constellation and code rate.
                if (textOf(settings->ModoSalidaRF) != nullptr && sections::columnInt(settings->ModoSalidaRF) != 0) {
                    add("symbolRate", textOf(settings->Symbol_Rate));
                    add("constellation", labelOf(labels(CABLE_CONSTELLATIONS), settings->Constelacion));
                } else {
                    add("modeOFDM", labelOf(labels(OFDM_MODES), settings->Modo_OFDM));
                    add("bandwidth", labelOf(labels(BANDWIDTHS), settings->Ancho_Banda));
                    add("guardInterval", labelOf(labels(GUARD_INTERVALS), settings->Intervalo_Guarda));
                    add("constellation", labelOf(labels(TERRESTRIAL_CONSTELLATIONS), settings->Constelacion));
                    add("codeRate", labelOf(labels(CODE_RATES), settings->Code_Rate));
                }
                add("formatIQ", labelOf(labels(IQ_FORMATS), settings->Espectro_Salida));
                output->append_node(element);
            }
        } else if (type == 2 || type == 3) {
            support::Rows<tIPOutGlobal> ip(rowsOfOutput<tIPOutGlobal>(mConfigDb, row->idSalidasLogicasGlobal));
            if (vornaldb::sq3::lastReadFailed()) mResult.addError(ERR_DB_ACCESS, sections::readFailure("IPOutGlobal"));
            for (tIPOutGlobal* stream : *ip) {
                Node* element = mResult.allocate_node("IP", nullptr);
                for (const auto& field : IP_FIELDS)
                    element->append_node(mResult.allocate_node(field.element, textOf(field.column(*stream))));
                output->append_node(element);
            }
        }
        outputs->append_node(output);
    }
    return outputs;
}

// Each output element is matched to a stored output of the module, read and checked, then its
// changed rows are written before the next output is read.
int CmdSetConfiguration::setModuleOutputsConfig(const std::string& mac, const Node* section) {
    print("Processing: Outputs" + mac);
    // A module without outputs is rendered as an empty element: sent back,
    // it asks nothing, whatever the tables hold.
    if (!sections::hasChildElements(section)) return 1;

    support::Rows<tSalidasLogicasGlobal> outputs(
        tSalidasLogicasGlobal::doSelect(mDb, " WHERE MAC LIKE %Q ESCAPE '\\' ", support::literalPattern(mac).c_str()));
    // Having no outputs for the module is refused the same way as a failed read.
    if (vornaldb::sq3::lastReadFailed() || outputs->empty()) {
        reportError(ERR_DB_ACCESS, "No module outputs found");
        return 0;
    }
    for (const Node* element = section->first_node(); element != nullptr; element = element->next_sibling()) {
        if (element->type() != rapidxml::node_element) continue;
        if (!support::sameIgnoringCase(std::string(element->name(), element->name_size()), "output")) {
            reportError(ERR_INVALID_COMMAND, "No output element found");
            return 0;
        }
        // The outputId element's name is looked up exactly, unlike the case-insensitive names
        // elsewhere.
        const Node* idElement = support::child(element, "outputId");
        if (idElement == nullptr) {
            reportError(ERR_MODULE_OUTPUT, "Output has no outputId field");
            return 0;
        }
        // leadingInt keeps the leading digits of the text, and the output is found by comparing
        // them with each row's fk_idSalidasLogicas.
        const long long outputId = sections::leadingInt(support::text(idElement));
        print("Output: outputId = " + std::to_string(outputId));
        tSalidasLogicasGlobal* output = nullptr;
        for (tSalidasLogicasGlobal* row : *outputs)
            if (sections::columnInt(row->fk_idSalidasLogicas) == outputId) {
                output = row;
                break;
            }
        if (output == nullptr) {
            reportError(ERR_MODULE_OUTPUT, "Output could not be found");
            return 0;
        }
        // An RF output has its modulator row; any other type is taken for IP.
        const bool rfOutput = sections::columnInt(output->tipoSalida) == 1;
        // Only the table the output's type needs is read; the other gets an empty vector, so both
        // Rows objects own one.
        support::Rows<tRFEmitGlobal> rf(rfOutput ? rowsOfOutput<tRFEmitGlobal>(mDb, output->idSalidasLogicasGlobal)
                                                 : new std::vector<tRFEmitGlobal*>());
        // Kept before the IP select, which could change the failure flag, so an RF output is
        // judged on its own read.
        const bool rfFailed = vornaldb::sq3::lastReadFailed();
        support::Rows<tIPOutGlobal> ip(rfOutput ? new std::vector<tIPOutGlobal*>()
                                                : rowsOfOutput<tIPOutGlobal>(mDb, output->idSalidasLogicasGlobal));
        if ((rfOutput && rfFailed) || (!rfOutput && vornaldb::sq3::lastReadFailed())) {
            reportError(ERR_DB_ACCESS, sections::readFailure(rfOutput ? "RFEmitGlobal" : "IPOutGlobal"));
            return 0;
        }
        // Only the first row is used later, so the table this type needs must hold at least one
        // row.
        if (rfOutput ? rf->empty() : ip->empty()) {
            reportError(ERR_MODULE_OUTPUT, "Output could not be found");
            return 0;
        }

        OutputWalk walk;
        for (const Node* child = element->first_node(); child != nullptr; child = child->next_sibling()) {
            if (child->type() != rapidxml::node_element) continue;
            const std::string name(child->name(), child->name_size());
            // Plain elements are applied in document order; the first that fails to parse stops
            // the element.
            if (const auto* field = fieldNamed(OUTPUT_FIELDS, name)) {
                if (!parses(*field, support::text(child))) {
                    reportError(ERR_MODULE_OUTPUT, std::string("Invalid value for module/output/") + field->element);
                    walk.ok = false;
                    break;
                }
                applyText(*field, *output, support::text(child), &walk.outputChanged);
                walk.add(field->element, support::text(child));
            } else if (support::sameIgnoringCase(name, "RF")) {
                // RF elements are ignored for IP outputs, and IP elements for RF ones.
                if (!rfOutput) continue;  // no modulator row to apply it to
                // Only the first modulator row is read and written, even if the select returned
                // more.
                tRFEmitGlobal& row = *rf->front();
                for (const Node* item = child->first_node(); item != nullptr; item = item->next_sibling()) {
                    if (item->type() != rapidxml::node_element) continue;
                    const std::string itemName(item->name(), item->name_size());
                    const std::string text = support::text(item);
                    auto is = [&](const char* wanted) { return support::sameIgnoringCase(itemName, wanted); };
                    const char* invalid = nullptr;
                    if (const auto* plain = fieldNamed(RF_PLAIN, itemName)) {
                        if (!parses(*plain, text)) {
                            reportError(ERR_MODULE_OUTPUT,
                                        std::string("Invalid value for module/output/RF/") + plain->element);
                            walk.ok = false;
                            break;
                        }
                        applyText(*plain, row, text, &walk.rfChanged);
                        walk.add(plain->element, text);
                    } else if (is("mode")) {
                        // Any mode text other than CAB, in any case, sets the terrestrial code 0.
                        walk.cable = support::sameIgnoringCase(text, "CAB");
                        applyCode(row, &tRFEmitGlobal::ModoSalidaRF, &tRFEmitGlobal::setModoSalidaRF,
                                  walk.cable ? 1 : 0, &walk.rfChanged);
                        walk.add("modoSalidaRF", text);
                    } else if (is("constellation")) {
                        // The list follows walk.cable, not the stored mode: a constellation of
                        // "256 QAM" sent with no earlier CAB mode is looked up among the
                        // terrestrial labels and refused.
                        const int code = codeOf(walk.cable ? labels(CABLE_CONSTELLATIONS)
                                                           : labels(TERRESTRIAL_CONSTELLATIONS),
                                                text);
                        if (code < 0) {
                            invalid = walk.cable ? "Invalid value for module/output/constellation DVBC"
                                                 : "Invalid value for module/output/constellation DVBT";
                        } else {
                            applyCode(row, &tRFEmitGlobal::Constelacion, &tRFEmitGlobal::setConstelacion, code,
                                      &walk.rfChanged);
                            walk.add("constellation", text);
                        }
                    } else {
                        // An RF element that matches no coded field is ignored.
                        for (const CodedField& coded : RF_CODES) {
                            if (!is(coded.element)) continue;
                            const int code = codeOf(coded.list, text);
                            if (code < 0) {
                                invalid = coded.invalid;
                            } else {
                                applyCode(row, coded.column, coded.set, code, &walk.rfChanged);
                                walk.add(coded.element, text);
                            }
                            break;
                        }
                    }
                    if (invalid != nullptr) {
                        reportError(ERR_MODULE_OUTPUT, invalid);
                        walk.ok = false;
                        // The error is reported and walk.ok stops the output, but the loop over
                        // the output's other elements goes on.
                        break;  // the rest of this RF element is skipped
                    }
                }
            } else if (support::sameIgnoringCase(name, "IP")) {
                if (rfOutput) continue;  // no IP row to apply it to
                for (const Node* item = child->first_node(); item != nullptr; item = item->next_sibling()) {
                    if (item->type() != rapidxml::node_element) continue;
                    const auto* field = fieldNamed(IP_FIELDS, std::string(item->name(), item->name_size()));
                    // Unknown IP elements are skipped.
                    if (field == nullptr) continue;
                    if (!parses(*field, support::text(item))) {
                        reportError(ERR_MODULE_OUTPUT, std::string("Invalid value for module/output/IP/") + field->element);
                        walk.ok = false;
                        break;
                    }
                    applyText(*field, *ip->front(), support::text(item), &walk.ipChanged);
                    walk.add(field->element, support::text(item));
                }
            }
        }
        // Nothing of this output is written, but outputs earlier in the section have already been
        // updated.
        if (!walk.ok) return 0;

        vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New OUTPUT parameters: %s", walk.summary.c_str());
        logFramework(LOG_NOTICE, "New OUTPUT parameters: %s", walk.summary.c_str());
        print("New OUTPUT parameters: " + walk.summary);

        // Each changed table is written, state set to 1, and its module version bumped; a failure
        // is reported but the other writes still go ahead, and the Set then returns 0.
        bool written = true;
        if (walk.outputChanged) {
            output->setEstado(tSqlite3int(1));
            if (output->update(mDb)) {
                mVersions.module(vornal::TABLE_SALIDAS_LOGICAS_GLOBAL, mac);
            } else {
                reportError(ERR_DB_ACCESS, "Could not update sg");
                written = false;
            }
        }
        // Generic, so one body writes both the RF and the IP row and bumps the version named for
        // its table.
        auto writeRow = [&](auto& row, const tSqlite3parent* key, const char* failure, const std::string& version) {
            row.setEstado(tSqlite3int(1));
            if (row.update(mDb)) {
                mVersions.module(version, mac);
                return;
            }
            reportError(ERR_DB_ACCESS, failure);
            print(std::string(failure) + " " + storedText(key));
            written = false;
        };
        if (walk.rfChanged)
            writeRow(*rf->front(), rf->front()->idRFEmitGlobal, "Could not update rfog", vornal::TABLE_RFEMIT_GLOBAL);
        if (walk.ipChanged)
            writeRow(*ip->front(), ip->front()->idIPOutGlobal, "Could not update ipog", vornal::TABLE_IP_OUT_GLOBAL);
        if (!written) return 0;
    }
    return 1;
}

}  // namespace vornal_remote_control
