// The controller's status of the module: GetAlarmasEstadoControlador.
#ifndef ESCLAVO_ESTADOCONTROLADOR_H
#define ESCLAVO_ESTADOCONTROLADOR_H

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include <headendcommon/json11form.h>
#include <platform/log.h>

#include "CDispatcher.h"
#include "esclavo.h"

namespace vornal {

// Module alarm that stands for a missing output NIT.
const unsigned long ALARM_ID_OUTPUT_NIT = 14;

// Refreshes the collector from the module's blocks and writes the status
// text into text: 0 and the JSON text, or 1 and an empty text when the
// refresh fails.  The collector's mutex is held from before the refresh
// until the values are read.
template <class Collector>
int estadoControlador(Collector& collector, std::string& text)
{
    // Cleared first, so the early failure return leaves text empty.
    text.clear();
    nlohmann::json answer = nlohmann::json::object();
    nlohmann::json alarms = nlohmann::json::array();
    {
        // Held across the refresh and every read, so a notification cannot change the maps between
        // the two steps; lock_guard also releases it on the early return.
        std::lock_guard<std::mutex> lock(collector.statusMutex);
        slaveLog(LOG_DEBUG, "IN %u OUT %u", static_cast<unsigned>(collector.inRFStatus.size()),
                 static_cast<unsigned>(collector.outRFStatus.size()));
        // A refresh result of 0 means failure: the caller gets 1 and no JSON.
        if (collector.fillslotStatusAlarmStruct() == 0) {
            slaveLog(LOG_ERR, "fillslotStatusAlarmStruct failed!!!");
            return 1;
        }
        // The category names go in a fixed order (modules, inputs, cams, outputs), and each one
        // appears at most once.
        if (!collector.moduleAlarms.empty())
            alarms.push_back("modules");

        // Shared by the RF and IP loops, so "inputs" is added once, e.g. when only one IP input
        // has alarms.
        bool inputAlarm = false;
        nlohmann::json inrf = nlohmann::json::array();
        for (const auto& entry : collector.inRFStatus) {
            const auto& in = entry.second;
            slaveLog(LOG_DEBUG, "IN %u SYNC %u MODE %u SSI %u SQI %u",
                     static_cast<unsigned>(in.index), static_cast<unsigned>(in.locked),
                     static_cast<unsigned>(in.nimMode), static_cast<unsigned>(in.signalStrength),
                     static_cast<unsigned>(in.signalQuality));
            // The element carries the record's id; index, signal strength and quality are only
            // logged.
            inrf.push_back({{"id", static_cast<int>(in.id)},
                            {"locked", static_cast<int>(in.locked)},
                            {"timeOk", static_cast<int>(in.timeOk)},
                            {"nimMode", static_cast<int>(in.nimMode)}});
            if (!in.alarms.empty())
                inputAlarm = true;
        }
        nlohmann::json inip = nlohmann::json::array();
        for (const auto& entry : collector.inIPStatus) {
            const auto& in = entry.second;
            slaveLog(LOG_DEBUG, "IN %u SYNC %u MODE %u", static_cast<unsigned>(in.index),
                     static_cast<unsigned>(in.locked), static_cast<unsigned>(in.nimMode));
            inip.push_back({{"id", static_cast<int>(in.id)},
                            {"locked", static_cast<int>(in.locked)},
                            {"timeOk", static_cast<int>(in.timeOk)},
                            {"nimMode", static_cast<int>(in.nimMode)}});
            if (!in.alarms.empty())
                inputAlarm = true;
        }
        if (inputAlarm)
            alarms.push_back("inputs");

        bool camAlarm = false;
        nlohmann::json cam = nlohmann::json::array();
        // The controller files each CAM's status by the CAM's number (the
        // record's key), not by the collector's record id.
        for (const auto& entry : collector.camStatus) {
            const auto& c = entry.second;
            cam.push_back({{"id", static_cast<int>(entry.first)},
                           {"sync", static_cast<int>(c.sync)},
                           {"status", static_cast<int>(c.status)},
                           {"bitrate", static_cast<int64_t>(c.bitrate)},
                           {"services", static_cast<int>(c.services)},
                           {"streams", static_cast<int>(c.streams)}});
            if (!c.alarms.empty())
                camAlarm = true;
        }
        if (camAlarm)
            alarms.push_back("cams");

        bool outputAlarm = false;
        // The short-circuit skips checking further alarm sets once one is found, though the loops
        // still run to the end.
        for (const auto& entry : collector.outRFStatus)
            outputAlarm = outputAlarm || !entry.second.alarms.empty();
        for (const auto& entry : collector.outMPTSStatus)
            outputAlarm = outputAlarm || !entry.second.alarms.empty();
        for (const auto& entry : collector.outSPTSStatus)
            outputAlarm = outputAlarm || !entry.second.alarms.empty();
        if (outputAlarm)
            alarms.push_back("outputs");

        answer["alarms"] = alarms;
        answer["cam"] = cam;
        answer["inip"] = inip;
        answer["inrf"] = inrf;
        // 1 when alarm 14 is set; the web document's "NIT" uses the opposite sense (0 when set).
        answer["outputNIT"] = collector.getAlarmValue(ALARM_ID_OUTPUT_NIT) ? 1 : 0;
        answer["temperature"] = {
            {"pcb", static_cast<double>(collector.pcbTemperature)},
            {"cpu", static_cast<double>(collector.cpuTemperature)},
            {"fpga", static_cast<double>(collector.fpgaTemperature)}};
    }
    // Serialised after the lock is released, so the dump does not hold up writers of the
    // collector.
    text = dumpJson11(answer);
    return 0;
}

class CGetAlarmasEstadoControlador : public CDispatcher {
public:
    std::string getName() override;
    xmlrpc_method2 getHandler() override;
};

}  // namespace vornal

#endif
