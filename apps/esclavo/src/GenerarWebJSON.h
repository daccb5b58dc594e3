// The module's web status document: Generate_JSON_WEB and the builders of
// its parts (module-wide values, alarms, CAMs, network ports, inputs,
// outputs and elementary streams).
#ifndef ESCLAVO_GENERARWEBJSON_H
#define ESCLAVO_GENERARWEBJSON_H

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include <headendcommon/identity.h>
#include <headendcommon/json11form.h>
#include <moduleipc/zvkStatusAlarm.h>
#include <platform/alarms.h>
#include <platform/log.h>
#include <zvkdb/CDB.h>

#include "CDispatcher.h"
#include "EstadoControlador.h"
#include "esclavo.h"

namespace vornal {

// Destination of an IP output from its IPOut row.
struct DestinoIP {
    std::string ip;  // "" without a row, "NULL" for an SQL NULL
    int port = 0;
};

// Source of an IP input from its IptvOtt row.
struct OrigenIP {
    int type = 0;     // 1 for protocol 2
    std::string ip;   // "" without a row, "NULL" for an SQL NULL
    int port = 0;
    std::string url;  // likewise
};

namespace webjson {

// {"id", "name", "description"} for each id in ascending order; empty texts
// for an id the definitions do not hold.
nlohmann::json alarmEntries(const vornalAlarm::alarmSet& ids, const vornalAlarm::vectorAlarm& definitions);

// "INRF": one element per record, ascending index.
nlohmann::json inputsRF(const std::map<uint16_t, vornalAlarm::InRFStatusAlarm>& records,
                        const vornalAlarm::vectorAlarm& definitions);
// "INIP": one element per record, with the input's IptvOtt row from db (none
// when db is null or the select fails: logged, the element keeps the values
// of an input without a row).
nlohmann::json inputsIP(const std::map<uint16_t, vornalAlarm::InIPStatusAlarm>& records,
                        const vornalAlarm::vectorAlarm& definitions, vornaldb::CDB* db);
// The first IptvOtt row of the input with that logical id.
OrigenIP origenEntradaIP(vornaldb::CDB* db, unsigned inputId);

// A column's text read as a decimal number: 0 for NULL or a text without
// leading digits, limits of int for a number beyond them.
int numeroColumna(const char* text);
// A text column: "NULL" for an SQL NULL.
std::string textoColumna(const char* text);

// The first IPOut row of the output with that logical id.
DestinoIP destinoSalidaIP(vornaldb::CDB* db, unsigned outputId);
// destinoSalidaIP of every record, by record key.
template <class Records>
std::map<uint16_t, DestinoIP> destinosSalidasIP(const Records& records, vornaldb::CDB* db)
{
    std::map<uint16_t, DestinoIP> rows;
    for (const auto& entry : records)
        rows[entry.first] = destinoSalidaIP(db, entry.second.id);
    return rows;
}

// "OUTRF", "OUTMPTS" and "OUTSPTS": one element per record, ascending index.
// They read what the notification thread writes: the caller holds the
// collector's mutex.  destinations: by record key (none: "" and 0).
nlohmann::json outputsRF(const std::map<uint16_t, vornalAlarm::OutRFStatusAlarm>& records,
                         const vornalAlarm::vectorAlarm& definitions);
nlohmann::json outputsMPTS(const std::map<uint16_t, vornalAlarm::OutMPTSStatusAlarm>& records,
                           const vornalAlarm::vectorAlarm& definitions,
                           const std::map<uint16_t, DestinoIP>& destinations);
nlohmann::json outputsSPTS(const std::map<uint16_t, vornalAlarm::OutSPTSStatusAlarm>& records,
                           const vornalAlarm::vectorAlarm& definitions,
                           const std::map<uint16_t, DestinoIP>& destinations);

// "INStreams" and "OUTStreams", in list order; the caller holds the
// collector's mutex.
nlohmann::json inputStreams(const std::list<vornalAlarm::inputStreamStatus>& streams);
nlohmann::json outputStreams(const std::list<vornalAlarm::outputStreamStatus>& streams);

// "CAM": one element per record, ascending CAM number.
nlohmann::json cams(const std::map<uint16_t, vornalAlarm::CamStatusAlarm>& records,
                    const vornalAlarm::vectorAlarm& definitions);

// "network": the RJ-45 port, the FPGA interface and the USB port, or an
// empty array when the network tool fails for either port.
nlohmann::json network(uint32_t fpgaAddress, uint32_t fpgaMask, uint32_t fpgaGateway);

// The host name file without trailing blanks; "" (logged) when unreadable.
std::string hostName();
// The factory-reset time file as seconds; 0 when missing or malformed.
uint32_t lastFactoryReset();
// Whole seconds since the epoch, from the system clock.
double now();

}  // namespace webjson

// Builds the web status document from the collector: refreshes it under its
// mutex, then builds every part.  0 and the document in text; 1 and an empty
// text when the refresh fails.  streams: only 1 fills "INStreams" and
// "OUTStreams".  db: the module's ConfDB (IptvOtt and IPOut rows).
//
// The collector's mutex is held around the refresh, around the whole build
// of each output array and around the two stream lists with the status
// version; the IPOut rows are read before it is taken, so no database wait
// holds up the notification thread.
template <class Collector>
int generarWebJSON(Collector& collector, int streams, vornaldb::CDB* db, std::string& text)
{
    text.clear();
    {
        std::lock_guard<std::mutex> lock(collector.statusMutex);
        if (collector.fillslotStatusAlarmStruct() == 0) {
            slaveLog(LOG_ERR, "fillslotStatusAlarmStruct failed!!!");
            return 1;
        }
    }
    const vornalAlarm::vectorAlarm& definitions = collector.alarmDefinitions.alarms;
    nlohmann::json doc = nlohmann::json::object();
    doc["Alarm"] = webjson::alarmEntries(collector.moduleAlarms, definitions);
    doc["INRF"] = webjson::inputsRF(collector.inRFStatus, definitions);
    doc["INIP"] = webjson::inputsIP(collector.inIPStatus, definitions, db);

    const std::map<uint16_t, DestinoIP> mptsRows = webjson::destinosSalidasIP(collector.outMPTSStatus, db);
    const std::map<uint16_t, DestinoIP> sptsRows = webjson::destinosSalidasIP(collector.outSPTSStatus, db);
    {
        std::lock_guard<std::mutex> lock(collector.statusMutex);
        doc["OUTRF"] = webjson::outputsRF(collector.outRFStatus, definitions);
    }
    {
        std::lock_guard<std::mutex> lock(collector.statusMutex);
        doc["OUTMPTS"] = webjson::outputsMPTS(collector.outMPTSStatus, definitions, mptsRows);
    }
    {
        std::lock_guard<std::mutex> lock(collector.statusMutex);
        doc["OUTSPTS"] = webjson::outputsSPTS(collector.outSPTSStatus, definitions, sptsRows);
    }
    doc["CAM"] = webjson::cams(collector.camStatus, definitions);
    slaveLog(LOG_DEBUG, "IP FPGA %s", intToIp4String(collector.fpgaIpAddress).c_str());
    doc["network"] = webjson::network(collector.fpgaIpAddress, collector.fpgaNetmask, collector.fpgaGateway);

    nlohmann::json inStreams = nlohmann::json::array();
    nlohmann::json outStreams = nlohmann::json::array();
    uint32_t statusVersion = 0;
    {
        // One hold for both lists: the output entries point into the input
        // list of the same notification, and the version is that of both.
        std::lock_guard<std::mutex> lock(collector.statusMutex);
        if (streams == 1) {
            inStreams = webjson::inputStreams(collector.inStreams);
            outStreams = webjson::outputStreams(collector.outStreams);
        }
        statusVersion = collector.statusVersion;
    }
    doc["INStreams"] = std::move(inStreams);
    doc["OUTStreams"] = std::move(outStreams);

    doc["Temperature"] = {{"CPU", collector.getTemperatureString(collector.cpuTemperature)},
                          {"FPGA", collector.getTemperatureString(collector.fpgaTemperature)},
                          {"PCB", collector.getTemperatureString(collector.pcbTemperature)}};
    doc["Usage"] = {{"cpu", static_cast<int>(collector.cpuUsage)},
                    {"ram", static_cast<int>(collector.ramUsage)},
                    {"storage", static_cast<int>(collector.storageUsage)},
                    {"system", static_cast<int>(collector.systemUsage)}};
    doc["Hostname"] = webjson::hostName();
    doc["OperatingHours"] = static_cast<int>(collector.operatingHours);
    doc["Uptime"] = static_cast<double>(collector.uptimeSeconds);
    doc["LastFactoryReset"] = static_cast<double>(webjson::lastFactoryReset());
    doc["HW"] = collector.getHWAlarm() ? 0 : 1;
    doc["Fans"] = collector.getFanAlarm() ? 0 : 1;
    doc["NIT"] = collector.getAlarmValue(ALARM_ID_OUTPUT_NIT) ? 0 : 1;
    doc["Time"] = webjson::now();
    doc["StatusVersion"] = static_cast<double>(statusVersion);

    text = dumpJson11(doc);
    slaveLog(LOG_DEBUG, "doCGenerarWebJSON %s", text.c_str());
    return 0;
}

class CGenerarWebJSON : public CDispatcher {
public:
    std::string getName() override;
    xmlrpc_method2 getHandler() override;
};

}  // namespace vornal

#endif
