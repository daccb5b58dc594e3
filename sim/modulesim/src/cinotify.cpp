// The main task's end of the CI task's notifications, journalled one JSON
// line per call.
#include "cinotify.h"

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include <platform/paths.h>
#include <platform/ticks.h>

#include "control.h"

using namespace vornal::thrift;
using nlohmann::json;

namespace modulesim {

namespace {

// Copies each CAM profile field by name. The flags become a JSON array of their integer enum
// values, so the journal holds numbers rather than names.
json profileJson(const ci_module::CAMProfile& p) {
    json flags = json::array();
    for (auto f : p.flags) flags.push_back(static_cast<int>(f));
    return {{"supported", p.supported},
            {"manufacturer", p.manufacturer},
            {"model", p.model},
            {"profile_ca_operator", p.profile_ca_operator},
            {"max_programs", p.max_programs},
            {"max_streams", p.max_streams},
            {"max_bitrate_mbps", p.max_bitrate_mbps},
            {"ci_plus", p.ci_plus},
            {"flags", flags}};
}

// Builds the statusCAM object. Alarms are written as integer values, and camStatus gets its state
// plus only the optional parts whose __isset flag is on. An unset insertedCAM or CAInfo is
// therefore absent from the line rather than written with default values.
json statusJson(const ci_module::CiCamTaskStatus& s) {
    json alarms = json::array();
    for (auto a : s.alarms) alarms.push_back(static_cast<int>(a));
    json cam = {{"state", static_cast<int>(s.camStatus.state)}};
    if (s.camStatus.__isset.insertedCAM) cam["insertedCAM"] = profileJson(s.camStatus.insertedCAM);
    if (s.camStatus.__isset.CAInfo)
        cam["CAInfo"] = {{"ssnb", s.camStatus.CAInfo.ssnb}, {"caids", s.camStatus.CAInfo.caids}};
    return {{"alarms", alarms}, {"camStatus", cam}, {"camBitrate", s.camBitrate}};
}

}  // namespace

// The arguments are parsed back from text so they nest as an object, not as a quoted string. Every
// caller passes a dumped json or "{}".
void CiNotify::journal(const std::string& call, const std::string& argumentsJson) {
    // A function-local static, so one mutex serialises the appends of both CiNotify instances to
    // the single journal file.
    static std::mutex mutex;
    const json line = {{"port", port},
                       {"call", call},
                       {"arguments", json::parse(argumentsJson)},
                       {"steady_ns", vornal::steady_ns()}};
    std::lock_guard<std::mutex> lock(mutex);
    // The file is reopened in append mode on every call, so lines from earlier calls and earlier
    // runs stay and nothing is held open between calls.
    std::ofstream out(vornal::rootedPath(CI_NOTIFY_JOURNAL), std::ios::app);
    out << line.dump() << '\n';
    // The count moves after the write, under the same lock as the append.
    ++calls_;
}

void CiNotify::notifyCAMStatusChanged(const ci_module::CiCamTaskStatus& statusCAM) {
    journal("notifyCAMStatusChanged", json{{"statusCAM", statusJson(statusCAM)}}.dump());
}

void CiNotify::notifyNewMMIScreen(const int32_t sessionHandle, const mmi::MMIScreen& s) {
    const json screen = {{"ScreenIndex", s.ScreenIndex}, {"type", static_cast<int>(s.type)},
                         {"responseSize", s.responseSize}, {"blindResponse", s.blindResponse},
                         {"title", s.title},             {"subTitle", s.subTitle},
                         {"bottomText", s.bottomText},   {"mainBody", s.mainBody}};
    journal("notifyNewMMIScreen", json{{"sessionHandle", sessionHandle}, {"mmiScreen", screen}}.dump());
}

void CiNotify::notifyMMISessionClosedByCAM(const int32_t sessionHandle) {
    journal("notifyMMISessionClosedByCAM", json{{"sessionHandle", sessionHandle}}.dump());
}

// This call has no arguments, so its line carries an empty object.
void CiNotify::notifyCloseAllMMISessions() { journal("notifyCloseAllMMISessions", "{}"); }

void CiNotify::notifyBitrateChange(const int8_t newBitrate) {
    journal("notifyBitrateChange", json{{"newBitrate", newBitrate}}.dump());
}

}  // namespace modulesim
