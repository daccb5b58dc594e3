// The web status of the outputs and streams: "OUTRF", "OUTMPTS", "OUTSPTS"
// with the IPOut rows of the IP outputs, "INStreams" and "OUTStreams".
#include <memory>
#include <vector>

#include <zvkdb/DbLog.h>
#include <zvkdb/Tables.h>

#include "GenerarWebJSON.h"

namespace vornal {

namespace webjson {

// The destination of an IP output, taken from its first IPOut row. No database, a failed query
// (its error logged) or no row leaves the default DestinoIP. A null address column gives the text
// "NULL" and a null port gives 0, through textoColumna and numeroColumna.
DestinoIP destinoSalidaIP(vornaldb::CDB* db, unsigned outputId)
{
    DestinoIP destination;
    if (db == nullptr)
        return destination;
    // freeVector releases the vector and its rows on every return path.
    std::unique_ptr<std::vector<vornaldb::tIPOut*>, void (*)(std::vector<vornaldb::tIPOut*>*)> rows(
        vornaldb::tIPOut::selectByFk_idSalidasLogicas(db, static_cast<int>(outputId)),
        vornaldb::tIPOut::freeVector);
    if (!rows) {
        ZVKDB_LOG_DB_ERROR(0, *db);
        return destination;
    }
    if (rows->empty())
        return destination;
    destination.ip = textoColumna(rows->front()->IP_address_dest.text);
    destination.port = numeroColumna(rows->front()->IP_port_dest.text);
    return destination;
}

namespace {

// One object per service, in ascending service id since the map is ordered; the two error flags
// are copied as they are.
nlohmann::json serviceEntries(const std::map<int32_t, vornalAlarm::OutServiceStatus>& services)
{
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& s : services)
        entries.push_back({{"id", static_cast<int>(s.first)},
                           {"descramblingAlarm", s.second.descramblingError},
                           {"selectionAlarm", s.second.selectionError}});
    return entries;
}

// The twelve members RF and MPTS outputs share.
template <class Record>
nlohmann::json multiplexOutput(const Record& out, const vornalAlarm::vectorAlarm& definitions)
{
    // Record may be any type with these members, so RF and MPTS outputs share one layout; a type
    // missing one of them fails to compile. The services map becomes the nested outputServices
    // array.
    return {{"id", static_cast<int>(out.id)},
            {"bitrate", static_cast<int>(out.bitrate)},
            {"currentFree", static_cast<int>(out.currentFree)},
            {"avgFree", static_cast<int>(out.avgFree)},
            {"minFree", static_cast<int>(out.minFree)},
            {"maxFree", static_cast<int>(out.maxFree)},
            {"inactiveSeconds", static_cast<int>(out.inactiveSeconds)},
            {"nominalSeconds", static_cast<int>(out.nominalSeconds)},
            {"impairedSeconds", static_cast<int>(out.impairedSeconds)},
            {"noLinkSeconds", static_cast<int>(out.noLinkSeconds)},
            {"Alarm", alarmEntries(out.alarms, definitions)},
            {"outputServices", serviceEntries(out.services)}};
}

// A reference to the destination stored under key, or to one static default DestinoIP when there
// is none. The default is static so the returned reference stays valid after return, and find is
// used because the map is const and must not gain entries.
const DestinoIP& destinationOf(const std::map<uint16_t, DestinoIP>& destinations, uint16_t key)
{
    static const DestinoIP none;
    const auto it = destinations.find(key);
    return it != destinations.end() ? it->second : none;
}

// Writes the seven input stream members into element, overwriting any member of the same name;
// languages are copied in list order.
void addInputStream(const vornalAlarm::inputStreamStatus& s, nlohmann::json& element)
{
    nlohmann::json languages = nlohmann::json::array();
    for (const std::string& language : s.languages)
        languages.push_back(language);
    element["inputLogicalID"] = static_cast<int>(s.inputLogicalID);
    element["serviceID"] = static_cast<int>(s.serviceID);
    element["streamPID"] = static_cast<int>(s.streamPID);
    element["streamType"] = static_cast<int>(s.streamType);
    element["subjectToCA"] = s.subjectToCA;
    element["streamIdentifier"] = static_cast<int>(s.streamIdentifier);
    element["languages"] = std::move(languages);
}

}  // namespace

// Each RF output in ascending key order, with the shared layout only.
nlohmann::json outputsRF(const std::map<uint16_t, vornalAlarm::OutRFStatusAlarm>& records,
                         const vornalAlarm::vectorAlarm& definitions)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : records)
        array.push_back(multiplexOutput(entry.second, definitions));
    return array;
}

// MPTS outputs take the shared layout plus ip and port. These are looked up by the same uint16 key
// as the record, so an output with no stored destination gets the default values.
nlohmann::json outputsMPTS(const std::map<uint16_t, vornalAlarm::OutMPTSStatusAlarm>& records,
                           const vornalAlarm::vectorAlarm& definitions,
                           const std::map<uint16_t, DestinoIP>& destinations)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : records) {
        nlohmann::json element = multiplexOutput(entry.second, definitions);
        const DestinoIP& destination = destinationOf(destinations, entry.first);
        element["ip"] = destination.ip;
        element["port"] = destination.port;
        array.push_back(std::move(element));
    }
    return array;
}

// SPTS outputs have their own layout: one service id and its two error flags instead of
// free-bitrate figures and a services list, plus ip and port found as for MPTS.
nlohmann::json outputsSPTS(const std::map<uint16_t, vornalAlarm::OutSPTSStatusAlarm>& records,
                           const vornalAlarm::vectorAlarm& definitions,
                           const std::map<uint16_t, DestinoIP>& destinations)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : records) {
        const vornalAlarm::OutSPTSStatusAlarm& out = entry.second;
        const DestinoIP& destination = destinationOf(destinations, entry.first);
        array.push_back({{"id", static_cast<int>(out.id)},
                         {"ip", destination.ip},
                         {"port", destination.port},
                         {"globaldServiceBid", static_cast<int>(out.globalServiceId)},
                         {"bitrate", static_cast<int>(out.bitrate)},
                         {"descramblingAlarm", out.descramblingError},
                         {"selectionAlarm", out.selectionError},
                         {"inactiveSeconds", static_cast<int>(out.inactiveSeconds)},
                         {"nominalSeconds", static_cast<int>(out.nominalSeconds)},
                         {"impairedSeconds", static_cast<int>(out.impairedSeconds)},
                         {"noLinkSeconds", static_cast<int>(out.noLinkSeconds)},
                         {"Alarm", alarmEntries(out.alarms, definitions)}});
    }
    return array;
}

// Each input stream becomes an object of its seven members, in list order.
nlohmann::json inputStreams(const std::list<vornalAlarm::inputStreamStatus>& streams)
{
    nlohmann::json array = nlohmann::json::array();
    for (const vornalAlarm::inputStreamStatus& s : streams) {
        nlohmann::json element = nlohmann::json::object();
        addInputStream(s, element);
        array.push_back(std::move(element));
    }
    return array;
}

// Each output stream gives its seven output members, and when it points at an input stream, that
// stream's seven members join the same object. No name is shared between the two sets, so the
// result has fourteen members, or seven without an input stream.
nlohmann::json outputStreams(const std::list<vornalAlarm::outputStreamStatus>& streams)
{
    nlohmann::json array = nlohmann::json::array();
    for (const vornalAlarm::outputStreamStatus& s : streams) {
        nlohmann::json element = {{"outputLogicalID", static_cast<int>(s.outputLogicalID)},
                                  {"outputServiceDBID", static_cast<int>(s.outputServiceDBID)},
                                  {"outputServiceGlobalDBID", static_cast<int>(s.outputServiceGlobalDBID)},
                                  {"outputServiceID", static_cast<int>(s.outputServiceID)},
                                  {"streamOutputPID", static_cast<int>(s.streamOutputPID)},
                                  {"blockStatus", static_cast<int>(s.blockStatus)},
                                  {"decryptStatus", static_cast<int>(s.decryptStatus)}};
        if (s.inputStream != nullptr)
            addInputStream(*s.inputStream, element);
        array.push_back(std::move(element));
    }
    return array;
}

}  // namespace webjson

}  // namespace vornal
