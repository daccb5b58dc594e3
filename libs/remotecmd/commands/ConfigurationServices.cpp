// A module's services section: the output services of the module
// (ServiciosSalidaGlobal), each with its PID orders (PIDsSalidaGlobal).  A
// Set merges the document's services with the stored ones: a listed service
// updates its row or becomes a new one, an unlisted one is marked deleted
// with its PID orders; nothing is deleted.
#include <syslog.h>

#include <cstdio>
#include <map>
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
using vornaldb::sq3::tPIDsSalidaGlobal;
using vornaldb::sq3::tServiciosSalidaGlobal;

namespace {

// Table names used only in the detail of a failed read.
const char* const SERVICES_TABLE = "ServiciosSalidaGlobal";
const char* const PID_ORDERS_TABLE = "PIDsSalidaGlobal";
// The language of a service that has none.
const char* const NO_LANGUAGE = "xxx";
// Largest inputSid or outputSid value a service element may carry.
constexpr long long LAST_SID = 65535;
// EstadoBorrado value of a row marked deleted; a claimed or new row gets 0.
constexpr int DELETED = 2;

using sections::textOf;
using sections::storedText;
// True for a NULL column or one whose text reads as 0; the Get shows only services whose SSU and
// EstadoBorrado are both zero or NULL.
bool zeroOrNull(const tSqlite3parent* column) { return textOf(column) == nullptr || sections::columnInt(column) == 0; }

using sections::print;

// One element of a service and its column.
struct ServiceField {
    // Matched against a service's child names without regard to letter case.
    const char* element;
    bool text;     // a text column; otherwise an integer one
    bool rendered; // written by the Get
    // Returns the row's current column, which may be null; set stores text converted to the
    // column's value type.
    tSqlite3parent* (*column)(tServiciosSalidaGlobal&);
    void (*set)(tServiciosSalidaGlobal&, const char* value);
};
// The setter receives a value of the member's pointee type built from the text, so one macro
// serves both integer and text columns.
#define SERVICE_FIELD(element, text, rendered, column, Setter)                                        \
    ServiceField {                                                                                     \
        element, text, rendered, [](tServiciosSalidaGlobal& r) -> tSqlite3parent* { return r.column; }, \
            [](tServiciosSalidaGlobal& r, const char* v) {                                            \
                r.set##Setter(std::remove_pointer_t<decltype(r.column)>(v));                          \
            }                                                                                          \
    }
// In the Get's order; serviceTypeDVB is read only.
const ServiceField SERVICE_FIELDS[] = {
    SERVICE_FIELD("inputId", false, true, fk_idEntrada, Fk_idEntrada),
    SERVICE_FIELD("outputId", false, true, fk_idSalidasLogicas, Fk_idSalidasLogicas),
    SERVICE_FIELD("inputSid", false, true, OSID, OSID),
    SERVICE_FIELD("outputSid", false, true, SID, SID),
    SERVICE_FIELD("forcedName", false, true, NombreForzado, NombreForzado),
    SERVICE_FIELD("inputName", true, true, NombreEntrada, NombreEntrada),
    SERVICE_FIELD("outputName", true, true, NombreSalida, NombreSalida),
    SERVICE_FIELD("forcedLcn", false, true, LCNForzado, LCNForzado),
    SERVICE_FIELD("olcn", false, true, OLCN, OLCN),
    SERVICE_FIELD("lcn", false, true, LCN, LCN),
    SERVICE_FIELD("simulcastLcn", false, true, SimulcastLCN, SimulcastLCN),
    SERVICE_FIELD("videoFormat", false, true, VideoFormat, VideoFormat),
    SERVICE_FIELD("cloned", false, true, DuplicadoClonado, DuplicadoClonado),
    SERVICE_FIELD("PMTPid", false, true, PMT_pid, PMT_pid),
    SERVICE_FIELD("PMTVersion", false, true, PMT_version, PMT_version),
    SERVICE_FIELD("decrypt", false, true, Descifrar, Descifrar),
    SERVICE_FIELD("priority", false, true, Prioridad, Prioridad),
    SERVICE_FIELD("languageAudio", true, true, IdiomaAudio, IdiomaAudio),
    SERVICE_FIELD("languageOthers", true, true, IdiomaOtros, IdiomaOtros),
    SERVICE_FIELD("serviceTypeDVB", false, false, Tipo, Tipo),
};
#undef SERVICE_FIELD

// One element of a PID order and its column: every one compared and
// stored as text.
struct PidField {
    // The child name whose text fills the slot of the same index in applyPidOrders.
    const char* element;
    tSqlite3parent* (*column)(tPIDsSalidaGlobal&);
};
#define PID_FIELD(element, column) \
    PidField { element, [](tPIDsSalidaGlobal& r) -> tSqlite3parent* { return r.column; } }
// Must stay in the order of PidValue: values[i] is filled from PID_FIELDS[i], so PID_FIELDS[3]
// ("PID") fills values[PID].
const PidField PID_FIELDS[] = {
    PID_FIELD("languageCode", AudioCode), PID_FIELD("streamId", StreamId),     PID_FIELD("type", Tipo),
    PID_FIELD("PID", PID),                PID_FIELD("orderBlock", OrdenBlock), PID_FIELD("orderDecrypt", OrdenDecrypt),
    PID_FIELD("orderEncrypt", OrdenEncrypt),
};
#undef PID_FIELD
// PID_VALUES is the count (7) and sizes the values array.
enum PidValue { LANGUAGE, STREAM_ID, TYPE, PID, ORDER_BLOCK, ORDER_DECRYPT, ORDER_ENCRYPT, PID_VALUES };

// The id as decimal text for %Q, so the LIKE compares text: 12 becomes "12".
std::string idText(int idSSG) { return std::to_string(idSSG); }

// The PID orders of every service of a module by idSSG: the rows one read
// per service would give, in one statement.
bool readPidGroups(sqlite3* db, const std::string& mac, std::map<long long, PidGroup>* groups) {
    // The MAC pattern comes from literalPattern, with backslash declared as LIKE's escape
    // character.
    std::unique_ptr<std::vector<tPIDsSalidaGlobal*>> rows(tPIDsSalidaGlobal::doSelect(
        db, " WHERE fk_idSSG IN (SELECT idSSG FROM ServiciosSalidaGlobal WHERE MAC LIKE %Q ESCAPE '\\') ",
        support::literalPattern(mac).c_str()));
    // Each group takes over its rows, keyed by fk_idSSG (NULL as 0) in read order; the outer
    // vector holding only the pointers is freed on return.
    for (tPIDsSalidaGlobal* row : *rows) (*groups)[sections::columnInt(row->fk_idSSG)].emplace_back(row);
    // Checked after the rows are grouped, so rows already read are still owned by the groups when
    // the read failed.
    return !vornaldb::sq3::lastReadFailed();
}

// A new service row before the document's values.
std::unique_ptr<tServiciosSalidaGlobal> newService(const std::string& mac, long long outputId, long long outputSid) {
    // A new service starts selected and live, with EstadoServicio 1, SSU 0 so the Get shows it,
    // and "xxx" for both languages.
    auto row = std::make_unique<tServiciosSalidaGlobal>();
    row->setMAC(tSqlite3parent(mac.c_str()));
    row->setOSID(tSqlite3int(0));
    row->setSID(tSqlite3int(outputSid));
    row->setNombreEntrada(tSqlite3parent(""));
    row->setNombreSalida(tSqlite3parent(""));
    row->setNombreForzado(tSqlite3int(0));
    row->setTipo(tSqlite3int(1));
    row->setVideoFormat(tSqlite3int(0));
    row->setFk_idEntrada(tSqlite3int(0));
    row->setFk_idSalidasLogicas(tSqlite3int(outputId));
    row->setSeleccionado(tSqlite3int(1));
    row->setDescifrar(tSqlite3int(0));
    row->setOLCN(tSqlite3int(0));
    row->setLCN(tSqlite3int(0));
    row->setLCNForzado(tSqlite3int(0));
    row->setSimulcastLCN(tSqlite3int(0));
    row->setDuplicadoClonado(tSqlite3int(0));
    row->setSSU(tSqlite3int(0));
    row->setPMT_pid(tSqlite3int(0));
    row->setPMT_version(tSqlite3int(0));
    row->setPrioridad(tSqlite3int(0));
    row->setIdiomaAudio(tSqlite3parent(NO_LANGUAGE));
    row->setIdiomaOtros(tSqlite3parent(NO_LANGUAGE));
    row->setEstadoBorrado(tSqlite3int(0));
    row->setEstadoServicio(tSqlite3int(1));
    return row;
}

}  // namespace

// A pidOrder element of one stored row.
static Node* renderPidOrder(CommandResult& result, tPIDsSalidaGlobal& row) {
    // Children follow PID_FIELDS order; a NULL column gives an element without text.
    Node* order = result.allocate_node("pidOrder", nullptr);
    for (const PidField& field : PID_FIELDS) order->append_node(result.allocate_node(field.element, textOf(field.column(row))));
    return order;
}

// A failed read records an error but still returns the pidOrders element with whatever rows came
// back.
Node* CmdGetConfiguration::getServicePidOrdersConfig(int idSSG) {
    Node* orders = mResult.allocate_node("pidOrders", nullptr);
    support::Rows<tPIDsSalidaGlobal> rows(
        tPIDsSalidaGlobal::doSelect(mConfigDb, " WHERE fk_idSSG LIKE %Q ", idText(idSSG).c_str()));
    if (vornaldb::sq3::lastReadFailed()) mResult.addError(ERR_DB_ACCESS, sections::readFailure(PID_ORDERS_TABLE));
    for (tPIDsSalidaGlobal* row : *rows) orders->append_node(renderPidOrder(mResult, *row));
    return orders;
}

Node* CmdGetConfiguration::getModuleServicesConfig(const std::string& mac, int /*model*/) {
    Node* services = mResult.allocate_node("services", nullptr);
    // Built once and used by both reads so they select the same module.
    const std::string pattern = support::literalPattern(mac);
    support::Rows<tServiciosSalidaGlobal> rows(
        tServiciosSalidaGlobal::doSelect(mConfigDb, " WHERE MAC LIKE %Q ESCAPE '\\' ", pattern.c_str()));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure(SERVICES_TABLE));
        // On a failed read the empty services element is returned with the error recorded.
        return services;
    }
    // The PID orders of all the module's services in one read, by service:
    // the same rows as one read per service, without reading the table once
    // per service.
    support::Rows<tPIDsSalidaGlobal> orders(tPIDsSalidaGlobal::doSelect(
        mConfigDb, " WHERE fk_idSSG IN (SELECT idSSG FROM ServiciosSalidaGlobal WHERE MAC LIKE %Q ESCAPE '\\') ",
        pattern.c_str()));
    if (vornaldb::sq3::lastReadFailed()) {
        mResult.addError(ERR_DB_ACCESS, sections::readFailure(PID_ORDERS_TABLE));
        return services;
    }
    // Groups the orders by fk_idSSG, keeping read order within each service.
    std::map<long long, std::vector<tPIDsSalidaGlobal*>> byService;
    for (tPIDsSalidaGlobal* order : *orders) byService[sections::columnInt(order->fk_idSSG)].push_back(order);

    for (tServiciosSalidaGlobal* row : *rows) {
        if (!zeroOrNull(row->SSU) || !zeroOrNull(row->EstadoBorrado)) continue;
        Node* service = mResult.allocate_node("service", nullptr);
        // Only rendered fields are written, in table order, so serviceTypeDVB never appears.
        for (const ServiceField& field : SERVICE_FIELDS)
            if (field.rendered) service->append_node(mResult.allocate_node(field.element, textOf(field.column(*row))));
        Node* pidOrders = mResult.allocate_node("pidOrders", nullptr);
        // A service without orders still gets an empty pidOrders element.
        const auto found = byService.find(sections::columnInt(row->idSSG));
        if (found != byService.end())
            for (tPIDsSalidaGlobal* order : found->second) pidOrders->append_node(renderPidOrder(mResult, *order));
        service->append_node(pidOrders);
        services->append_node(service);
    }
    return services;
}

// Every stored service with a zero or NULL SSU is first marked deleted. Each service element then
// claims a stored row by outputId and outputSid, or inserts a new one, and applies its fields and
// PID orders. Finally every stored row is written, and rows still marked deleted take their PID
// orders with them. The first invalid element or failed write returns 0.
int CmdSetConfiguration::setModuleServicesConfig(const std::string& mac, const Node* section) {
    print("Processing: Services");
    support::Rows<tServiciosSalidaGlobal> stored(
        tServiciosSalidaGlobal::doSelect(mDb, " WHERE MAC LIKE %Q ESCAPE '\\' ", support::literalPattern(mac).c_str()));
    if (vornaldb::sq3::lastReadFailed()) {
        reportError(ERR_DB_ACCESS, sections::readFailure(SERVICES_TABLE));
        return 0;
    }
    // The PID orders of the module's services, read once: one read per
    // service would read the whole table once per service.
    std::map<long long, PidGroup> pidOrdersOf;
    // One read fills pidOrdersOf, which applyPidOrders then shares for each service.
    if (!readPidGroups(mDb, mac, &pidOrdersOf)) {
        reportError(ERR_DB_ACCESS, sections::readFailure(PID_ORDERS_TABLE));
        return 0;
    }
    // The rows as read: a version is raised for a row whose values differ
    // from these once the section is done, not for one marked and claimed
    // again.
    std::vector<std::unique_ptr<tServiciosSalidaGlobal>> asRead;
    // Copied before the deletion marks, so the final comparison sees the values as read.
    for (const tServiciosSalidaGlobal* row : *stored) asRead.push_back(std::make_unique<tServiciosSalidaGlobal>(*row));
    // Every stored service is deleted unless an element claims it; one that
    // the Get leaves out (a non-zero SSU) cannot be claimed and keeps its
    // state.
    for (tServiciosSalidaGlobal* row : *stored)
        if (zeroOrNull(row->SSU)) row->setEstadoBorrado(tSqlite3int(DELETED));
    bool hasChildren = false;
    sections::forEachChild(section, [&](const Node*, const std::string&, const std::string&) { hasChildren = true; });
    // An empty section over no stored rows has nothing to do; an empty section over stored rows
    // falls through and leaves them all marked deleted.
    if (!hasChildren && stored->empty()) return 1;

    for (const Node* element = section->first_node(); element != nullptr; element = element->next_sibling()) {
        if (element->type() != rapidxml::node_element) continue;
        if (!support::sameIgnoringCase(std::string(element->name(), element->name_size()), "service")) {
            reportError(ERR_INVALID_COMMAND, "No service element found");
            return 0;
        }
        // outputId and outputSid are required because together they identify the row to claim.
        const Node* idElement = support::child(element, "outputId");
        if (idElement == nullptr) {
            reportError(ERR_INVALID_COMMAND, "Service has no outputId field");
            return 0;
        }
        // Only leading digits count: "12abc" gives 12, while "abc" gives 0 and is refused below.
        const long long outputId = sections::leadingInt(support::text(idElement));
        if (outputId < 1) {
            reportError(ERR_INVALID_COMMAND, "Service outputId should be greater than 0");
            return 0;
        }
        const Node* sidElement = support::child(element, "outputSid");
        if (sidElement == nullptr) {
            reportError(ERR_INVALID_COMMAND, "Service has no outputSid field");
            return 0;
        }
        const long long outputSid = sections::leadingInt(support::text(sidElement));
        if (outputSid < 1) {
            reportError(ERR_INVALID_COMMAND, "Service outputSid should be greater than 0");
            return 0;
        }

        // Claims the first stored row whose output id and SID are both non-NULL and equal to the
        // element's.
        tServiciosSalidaGlobal* row = nullptr;
        for (tServiciosSalidaGlobal* candidate : *stored)
            if (textOf(candidate->fk_idSalidasLogicas) != nullptr && textOf(candidate->SID) != nullptr &&
                sections::columnInt(candidate->fk_idSalidasLogicas) == outputId &&
                sections::columnInt(candidate->SID) == outputSid) {
                row = candidate;
                break;
            }
        // Owns a new row until the end of this element's iteration.
        std::unique_ptr<tServiciosSalidaGlobal> fresh;
        if (row == nullptr) {
            fresh = newService(mac, outputId, outputSid);
            row = fresh.get();
        }

        bool changed = false;
        bool failed = false;
        const Node* pidOrders = nullptr;
        std::string summary;
        // Stops at the first refused field.
        for (const Node* child = element->first_node(); child != nullptr && !failed; child = child->next_sibling()) {
            if (child->type() != rapidxml::node_element) continue;
            const std::string name(child->name(), child->name_size());
            // Not const, because an empty language is replaced below.
            std::string text = support::text(child);
            if (support::sameIgnoringCase(name, "pidOrders")) {
                pidOrders = child;
                continue;
            }
            const ServiceField* field = nullptr;
            for (const ServiceField& candidate : SERVICE_FIELDS)
                if (support::sameIgnoringCase(name, candidate.element)) field = &candidate;
            // Unknown elements are ignored; outputId is skipped because it was already used to
            // claim the row.
            if (field == nullptr || support::sameIgnoringCase(name, "outputId")) continue;
            // Every known field goes into the log, changed or not.
            summary += name + ": " + text + " ";
            const tSqlite3parent* column = field->column(*row);
            if (field->text) {
                // An empty language becomes "xxx", so it equals a new row's default and changes
                // nothing.
                if (text.empty() && (support::sameIgnoringCase(name, "languageAudio") ||
                                     support::sameIgnoringCase(name, "languageOthers")))
                    text = NO_LANGUAGE;
                if (text == storedText(column)) continue;
                field->set(*row, text.c_str());
                changed = true;
                continue;
            }
            long long value = 0;
            // A blank element reads as 0, while "1x" is refused.
            if (!sections::wholeNumber(text, &value)) {
                reportError(ERR_INVALID_VALUE, "service/" + name + " should be a number");
                failed = true;
                continue;
            }
            if (value > LAST_SID && support::sameIgnoringCase(name, "inputSid")) {
                reportError(ERR_INVALID_VALUE, "inputSid value cannot be greater than 65535");
                failed = true;
                continue;
            }
            if (value > LAST_SID && support::sameIgnoringCase(name, "outputSid")) {
                reportError(ERR_INVALID_VALUE, "outputSid value cannot be greater than 65535");
                failed = true;
                continue;
            }
            // Checked before the LCN rule, so lcn 0 over a stored 0 or NULL passes; only a change
            // to a value below 1 is refused, as when 0 arrives over a stored 5.
            if (value == sections::columnInt(column)) continue;
            if (support::sameIgnoringCase(name, "lcn") && value < 1) {
                mResult.addError(ERR_INVALID_VALUE, "LCN value cannot be 0");  // recorded only
                failed = true;
                continue;
            }
            // Stores canonical decimal text: " 007 " becomes "7".
            field->set(*row, std::to_string(value).c_str());
            changed = true;
        }

        bool written = true;
        // A new row is inserted whether or not any field changed, and raises its version here;
        // claimed rows are written in the final loop.
        if (fresh) {
            row->setEstadoServicio(tSqlite3int(1));
            row->setEstadoBorrado(tSqlite3int(0));
            if (row->insert(mDb)) {
                mVersions.module(vornal::TABLE_SERVICIOS_SALIDA_GLOBAL, mac);
            } else {
                reportError(ERR_DB_ACCESS, "Could not insert service");
                written = false;
            }
        } else if (changed) {
            // Only a claimed row that changed is flagged; an unchanged one keeps its
            // EstadoServicio.
            row->setEstadoServicio(tSqlite3int(1));
        }
        // Clears the deletion mark set above, so a claimed row survives the final loop.
        row->setEstadoBorrado(tSqlite3int(0));
        // Orders are applied only after a successful insert, and pidOrdersOf[idSSG] creates an
        // empty group for a new service.
        if (written && pidOrders != nullptr) {
            bool ordersChanged = false;
            const long long idSSG = sections::columnInt(row->idSSG);
            // A failure returns at once, so the stored rows' deletion marks are never written.
            if (applyPidOrders(static_cast<int>(idSSG), pidOrders, &ordersChanged, &pidOrdersOf[idSSG]) == 0)
                return 0;
            if (ordersChanged) mVersions.module(vornal::TABLE_PIDS_SALIDA_GLOBAL, mac);
        }
        vornal::logSys(LOG_NOTICE, "REMOTEAGENT::: New SERVICE parameters: %s", summary.c_str());
        logFramework(LOG_NOTICE, "New SERVICE parameters: %s", summary.c_str());
        // The element is logged even when it failed, then the section stops.
        if (failed || !written) return 0;
    }

    bool result = true;
    // asRead[i] is the copy of (*stored)[i], so the index pairs each row with its values as read.
    for (size_t i = 0; i < stored->size(); ++i) {
        tServiciosSalidaGlobal* row = (*stored)[i];
        // An unclaimed row is deselected, its LCN is cleared, and each of its PID orders is marked
        // deleted.
        if (sections::columnInt(row->EstadoBorrado) != 0 && zeroOrNull(row->SSU)) {
            row->setSeleccionado(tSqlite3int(0));
            row->setLCN(tSqlite3int(0));
            row->setEstadoServicio(tSqlite3int(1));
            for (const auto& order : pidOrdersOf[sections::columnInt(row->idSSG)]) {
                const tPIDsSalidaGlobal before(*order);
                order->setEstadoBorrado(tSqlite3int(DELETED));
                order->setEstadoPID(tSqlite3int(1));
                const bool modified = !order->sameValues(before);
                if (!order->update(mDb)) {
                    reportError(ERR_DB_ACCESS, "Could not update pidIt");
                    result = false;
                    // Stops this service's orders but not the loop; result false makes the section
                    // return 0 at the end.
                    break;
                }
                if (modified) mVersions.module(vornal::TABLE_PIDS_SALIDA_GLOBAL, mac);
            }
        }
        // A row marked and then claimed again with no change compares equal, so it raises no
        // version.
        const bool modified = !row->sameValues(*asRead[i]);
        if (!row->update(mDb)) {
            reportError(ERR_DB_ACCESS, "Could not update service");
            // A failed service update returns at once, leaving later rows unwritten.
            return 0;
        }
        if (modified) mVersions.module(vornal::TABLE_SERVICIOS_SALIDA_GLOBAL, mac);
    }
    return result ? 1 : 0;
}

// Reads the service's own orders, then raises the version under the MAC of the service row when
// that row is found.
int CmdSetConfiguration::setServicePidOrdersConfig(int idSSG, const Node* section) {
    bool changed = false;
    const int applied = applyPidOrders(idSSG, section, &changed, nullptr);
    if (changed) {
        support::Rows<tServiciosSalidaGlobal> service(
            tServiciosSalidaGlobal::doSelect(mDb, " WHERE idSSG LIKE %Q ", idText(idSSG).c_str()));
        if (!service->empty()) mVersions.module(vornal::TABLE_PIDS_SALIDA_GLOBAL, storedText(service->front()->MAC));
    }
    return applied;
}

// Marks every stored order of the service deleted, lets each pidOrder element claim one or insert
// a new one, then writes the stored rows. A given group is shared with setModuleServicesConfig,
// and an inserted order is appended to it. *changed is only ever set, never cleared. Returns 0 at
// the first invalid element or failed write.
int CmdSetConfiguration::applyPidOrders(int idSSG, const Node* section, bool* changed, PidGroup* group) {
    print("Processing: PIDs --->idSSG: " + idText(idSSG));
    PidGroup own;
    if (group == nullptr) {
        std::unique_ptr<std::vector<tPIDsSalidaGlobal*>> rows(
            tPIDsSalidaGlobal::doSelect(mDb, " WHERE fk_idSSG LIKE %Q ", idText(idSSG).c_str()));
        // The rows are taken over before the failure check, so they are owned whichever way the
        // read went.
        for (tPIDsSalidaGlobal* row : *rows) own.emplace_back(row);
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure(PID_ORDERS_TABLE));
            return 0;
        }
        group = &own;
    }
    // The rows stored when the call began: those inserted by it are not
    // matched.
    std::vector<tPIDsSalidaGlobal*> stored;
    // Copies as read, compared after the marking below to decide *changed.
    std::vector<std::unique_ptr<tPIDsSalidaGlobal>> asRead;
    for (const auto& row : *group) {
        stored.push_back(row.get());
        asRead.push_back(std::make_unique<tPIDsSalidaGlobal>(*row));
    }
    // Each stored order stays deleted, with EstadoPID 1, unless an element claims it.
    for (tPIDsSalidaGlobal* row : stored) {
        row->setEstadoBorrado(tSqlite3int(DELETED));
        row->setEstadoPID(tSqlite3int(1));
    }
    bool hasChildren = false;
    sections::forEachChild(section, [&](const Node*, const std::string&, const std::string&) { hasChildren = true; });
    if (!hasChildren && stored.empty()) return 1;

    bool result = true;
    for (const Node* element = section->first_node(); element != nullptr; element = element->next_sibling()) {
        if (element->type() != rapidxml::node_element) continue;
        if (!support::sameIgnoringCase(std::string(element->name(), element->name_size()), "pidOrder")) {
            reportError(ERR_INVALID_COMMAND, "No pidOrder element found");
            return 0;
        }
        // Absent elements stay "", which wholeNumber accepts as 0.
        std::string values[PID_VALUES];
        sections::forEachChild(element, [&](const Node*, const std::string& name, const std::string& text) {
            for (size_t i = 0; i < PID_VALUES; ++i)
                if (support::sameIgnoringCase(name, PID_FIELDS[i].element)) {
                    values[i] = text;
                    if (i == LANGUAGE) print("languageCode node_value: " + text);
                }
        });
        // languageCode is the only field allowed to be non-numeric.
        for (size_t i = 0; i < PID_VALUES; ++i)
            if (i != LANGUAGE && !sections::wholeNumber(values[i])) {
                reportError(ERR_INVALID_VALUE, std::string("pidOrder/") + PID_FIELDS[i].element + " should be a number");
                return 0;
            }
        tPIDsSalidaGlobal* match = nullptr;
        // A row matches on the same PID text, or on the same language, stream id and type
        // together; the texts are compared raw, so " 5" differs from "5". The first match wins,
        // and a row already claimed can match again.
        for (tPIDsSalidaGlobal* row : stored)
            if (storedText(row->PID) == values[PID] ||
                (storedText(row->AudioCode) == values[LANGUAGE] && storedText(row->StreamId) == values[STREAM_ID] &&
                 storedText(row->Tipo) == values[TYPE])) {
                match = row;
                break;
            }
        if (match != nullptr) {
            auto order = [&](tSqlite3parent* column, const std::string& value, auto set) {
                // Each order is compared as text and rewritten from the document's text only when
                // it differs.
                if (storedText(column) != value) (match->*set)(tSqlite3int(value.c_str()));
            };
            order(match->OrdenBlock, values[ORDER_BLOCK], &tPIDsSalidaGlobal::setOrdenBlock);
            order(match->OrdenDecrypt, values[ORDER_DECRYPT], &tPIDsSalidaGlobal::setOrdenDecrypt);
            order(match->OrdenEncrypt, values[ORDER_ENCRYPT], &tPIDsSalidaGlobal::setOrdenEncrypt);
            // A claimed row gets a cleared deletion mark and keeps the EstadoPID 1 set during
            // marking.
            match->setEstadoBorrado(tSqlite3int(0));
            continue;
        }
        // A new PID order takes its service row's module, input and output;
        // without a service row they stay NULL.
        tPIDsSalidaGlobal fresh;
        {
            // Read again for each new order, to copy the owner's MAC, input and output.
            support::Rows<tServiciosSalidaGlobal> service(
                tServiciosSalidaGlobal::doSelect(mDb, " WHERE idSSG LIKE %Q ", idText(idSSG).c_str()));
            if (vornaldb::sq3::lastReadFailed()) {
                reportError(ERR_DB_ACCESS, sections::readFailure(SERVICES_TABLE));
                return 0;
            }
            if (!service->empty()) {
                const tServiciosSalidaGlobal& owner = *service->front();
                if (textOf(owner.MAC) != nullptr) fresh.setMAC(tSqlite3parent(owner.MAC->text));
                if (textOf(owner.fk_idEntrada) != nullptr) fresh.setFk_idEntrada(tSqlite3int(owner.fk_idEntrada->text));
                if (textOf(owner.fk_idSalidasLogicas) != nullptr)
                    fresh.setFk_idSalidasLogicas(tSqlite3int(owner.fk_idSalidasLogicas->text));
            }
        }
        fresh.setFk_idSSG(tSqlite3int(idSSG));
        fresh.setOrdenBlock(tSqlite3int(values[ORDER_BLOCK].c_str()));
        fresh.setOrdenDecrypt(tSqlite3int(values[ORDER_DECRYPT].c_str()));
        fresh.setOrdenEncrypt(tSqlite3int(values[ORDER_ENCRYPT].c_str()));
        fresh.setTipo(tSqlite3int(values[TYPE].c_str()));
        fresh.setStreamId(tSqlite3int(values[STREAM_ID].c_str()));
        fresh.setAudioCode(tSqlite3parent(values[LANGUAGE].c_str()));
        fresh.setPID(tSqlite3int(values[PID].c_str()));
        fresh.setEstadoPID(tSqlite3int(1));
        fresh.setEstadoBorrado(tSqlite3int(0));
        if (fresh.insert(mDb)) {
            *changed = true;
            // The copy is not in this call's stored list, so a second element with the same values
            // inserts again here.
            group->push_back(std::make_unique<tPIDsSalidaGlobal>(fresh));  // a later call for the service sees it
        } else {
            reportError(ERR_DB_ACCESS, "Could not insert pidOrder");
            result = false;
        }
    }
    // After a failed insert the deletion marks are not written.
    if (!result) return 0;
    for (size_t i = 0; i < stored.size(); ++i) {
        tPIDsSalidaGlobal* row = stored[i];
        // Any difference from the copy as read counts, including the deletion mark on an order
        // that was live before.
        if (!row->sameValues(*asRead[i])) *changed = true;
        if (!row->update(mDb)) {
            reportError(ERR_DB_ACCESS, "Could not update pidOrder");
            return 0;
        }
    }
    return 1;
}

}  // namespace vornal_remote_control
