// The web status of the inputs: "INRF" and "INIP", with the IptvOtt rows
// of the IP inputs.
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <zvkdb/DbLog.h>
#include <zvkdb/Tables.h>

#include "GenerarWebJSON.h"

namespace vornal {

namespace webjson {

// Turns a numeric column text into an int. Null gives 0, and strtoll reads a leading base-10
// number, giving 0 when the text holds none. Values beyond int are clamped, so "3000000000" gives
// INT_MAX and "-12abc" gives -12.
int numeroColumna(const char* text)
{
    if (text == nullptr)
        return 0;
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// A null column yields the literal text "NULL", not an empty string.
std::string textoColumna(const char* text) { return text != nullptr ? text : "NULL"; }

// One JSON object per RF input, in ascending key order of the map; flags go out as 0 or 1 and
// every other numeric member as an int. nlohmann::json keeps object keys sorted, so the written
// key order is alphabetical, not the order listed here.
nlohmann::json inputsRF(const std::map<uint16_t, vornalAlarm::InRFStatusAlarm>& records,
                        const vornalAlarm::vectorAlarm& definitions)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : records) {
        const vornalAlarm::InRFStatusAlarm& in = entry.second;
        // slaveLog checks the log mask itself, so when the agent's logging is off this line costs
        // only the argument casts.
        slaveLog(LOG_DEBUG, "IN %u SYNC %u MODE %u SSI %u SQI %u", static_cast<unsigned>(in.index),
                 static_cast<unsigned>(in.locked), static_cast<unsigned>(in.nimMode),
                 static_cast<unsigned>(in.signalStrength), static_cast<unsigned>(in.signalQuality));
        array.push_back({{"id", static_cast<int>(in.id)},
                         {"locked", in.locked ? 1 : 0},
                         {"timeOk", in.timeOk ? 1 : 0},
                         {"nimMode", static_cast<int>(in.nimMode)},
                         {"SignalStrength", static_cast<int>(in.signalStrength)},
                         {"SignalQuality", static_cast<int>(in.signalQuality)},
                         {"QualityBar", static_cast<int>(in.qualityBar)},
                         {"CN", static_cast<int>(in.cn)},
                         {"Power", static_cast<int>(in.power)},
                         {"cber", static_cast<int>(in.cber)},
                         {"afcOffset", static_cast<int>(in.afcOffset)},
                         {"inactiveSeconds", static_cast<int>(in.inactiveSeconds)},
                         {"nominalSeconds", static_cast<int>(in.nominalSeconds)},
                         {"impairedSeconds", static_cast<int>(in.impairedSeconds)},
                         {"noLinkSeconds", static_cast<int>(in.noLinkSeconds)},
                         {"Alarm", alarmEntries(in.alarms, definitions)}});
    }
    return array;
}

// The origin of an IP input, taken from its first IptvOtt row; extra rows are ignored. A default
// OrigenIP comes back when there is no database, when the query fails (the database error is
// logged) or when the input has no row.
OrigenIP origenEntradaIP(vornaldb::CDB* db, unsigned inputId)
{
    OrigenIP origin;
    if (db == nullptr)
        return origin;
    // The vector and its rows are owned here and handed to freeVector on every return, including
    // the early ones.
    std::unique_ptr<std::vector<vornaldb::tIptvOtt*>, void (*)(std::vector<vornaldb::tIptvOtt*>*)>
        rows(vornaldb::tIptvOtt::selectByFk_idEntrada(db, static_cast<int>(inputId)),
             vornaldb::tIptvOtt::freeVector);
    if (!rows) {
        ZVKDB_LOG_DB_ERROR(0, *db);
        return origin;
    }
    if (rows->empty())
        return origin;
    const vornaldb::tIptvOtt& row = *rows->front();
    // type is 1 only when the Protocol column parses to 2; a null, non-numeric or other value
    // gives 0.
    origin.type = numeroColumna(row.Protocol.text) == 2 ? 1 : 0;
    origin.ip = textoColumna(row.IpAddress.text);
    origin.port = numeroColumna(row.IpPort.text);
    origin.url = textoColumna(row.Url.text);
    return origin;
}

// Like inputsRF but without the signal members, and with each input's origin read from the
// database, one query per record.
nlohmann::json inputsIP(const std::map<uint16_t, vornalAlarm::InIPStatusAlarm>& records,
                        const vornalAlarm::vectorAlarm& definitions, vornaldb::CDB* db)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : records) {
        const vornalAlarm::InIPStatusAlarm& in = entry.second;
        slaveLog(LOG_DEBUG, "IN %u SYNC %u MODE %u", static_cast<unsigned>(in.index),
                 static_cast<unsigned>(in.locked), static_cast<unsigned>(in.nimMode));
        // With a null db every input gets the default OrigenIP rather than a failure.
        const OrigenIP origin = origenEntradaIP(db, in.id);
        array.push_back({{"id", static_cast<int>(in.id)},
                         {"type", origin.type},
                         {"ip", origin.ip},
                         {"port", origin.port},
                         {"url", origin.url},
                         {"locked", in.locked ? 1 : 0},
                         {"timeOk", in.timeOk ? 1 : 0},
                         {"nimMode", static_cast<int>(in.nimMode)},
                         {"inactiveSeconds", static_cast<int>(in.inactiveSeconds)},
                         {"nominalSeconds", static_cast<int>(in.nominalSeconds)},
                         {"impairedSeconds", static_cast<int>(in.impairedSeconds)},
                         {"noLinkSeconds", static_cast<int>(in.noLinkSeconds)},
                         {"Alarm", alarmEntries(in.alarms, definitions)}});
    }
    return array;
}

}  // namespace webjson

}  // namespace vornal
