// Generate_JSON_WEB: the method, the module-wide values, the alarm entries,
// the CAM array and the network array of the web status document.
#include "GenerarWebJSON.h"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <constants/platform.h>
#include <constants/slave_methods.h>
#include <headendcommon/identity.h>
#include <platform/files.h>
#include <platform/strings.h>

#include "collector.h"

namespace vornal {

namespace webjson {

// Each id gives one element, so the array has as many entries as ids has; an id missing from the
// definitions keeps its number with an empty name and description.
nlohmann::json alarmEntries(const vornalAlarm::alarmSet& ids, const vornalAlarm::vectorAlarm& definitions)
{
    nlohmann::json entries = nlohmann::json::array();
    for (unsigned long id : ids) {
        const auto it = definitions.findAlarmItFromID(id);
        const bool known = it != definitions.end();
        entries.push_back({{"id", static_cast<int>(id)},
                           {"name", known ? it->getName() : std::string()},
                           {"description", known ? it->getDescription() : std::string()}});
    }
    return entries;
}

nlohmann::json cams(const std::map<uint16_t, vornalAlarm::CamStatusAlarm>& records,
                    const vornalAlarm::vectorAlarm& definitions)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : records) {
        const vornalAlarm::CamStatusAlarm& c = entry.second;
        // The id is the map key, the CAM number, and each CAM carries its own alarm entries under
        // "Alarm".
        array.push_back({{"id", static_cast<int>(entry.first)},
                         {"hwType", static_cast<int>(c.hwType)},
                         {"sync", static_cast<int>(c.sync)},
                         {"status", static_cast<int>(c.status)},
                         {"manufacturer", c.manufacturer},
                         {"model", c.model},
                         {"shortModel", c.shortModel},
                         {"maxPrograms", static_cast<int>(c.maxPrograms)},
                         {"maxStreams", static_cast<int>(c.maxStreams)},
                         {"bitrate", static_cast<int>(c.bitrate)},
                         {"services", static_cast<int>(c.services)},
                         {"streams", static_cast<int>(c.streams)},
                         {"maxStreamsDescifrables", static_cast<int>(c.maxStreamsDescifrables)},
                         {"currentFree", static_cast<int>(c.currentFree)},
                         {"avgFree", static_cast<int>(c.avgFree)},
                         {"minFree", static_cast<int>(c.minFree)},
                         {"maxFree", static_cast<int>(c.maxFree)},
                         {"inactiveSeconds", static_cast<int>(c.inactiveSeconds)},
                         {"nominalSeconds", static_cast<int>(c.nominalSeconds)},
                         {"noCamSeconds", static_cast<int>(c.noCamSeconds)},
                         {"noLinkSeconds", static_cast<int>(c.noLinkSeconds)},
                         {"Alarm", alarmEntries(c.alarms, definitions)}});
    }
    return array;
}

namespace {

// The status object of one port from the network tool; false (logged) when
// the tool could not run or printed something other than a JSON object.
bool estadoPuerto(const std::string& interface, const char* callError, const char* readError,
                  nlohmann::json& status)
{
    std::string out;
    // A nonzero return from the tool is treated as failure.
    if (getNetworInterfaceStatus(interface, out) != 0) {
        slaveLog(LOG_ERR, "%s", callError);
        return false;
    }
    try {
        status = nlohmann::json::parse(out);
    } catch (const nlohmann::json::exception& e) {
        // readError is a printf format with one %s, filled with the parser's message or a fixed
        // reason.
        slaveLog(LOG_ERR, readError, e.what());
        return false;
    }
    // A valid JSON value such as an array or a number is rejected too, since network() looks up
    // keys in it.
    if (!status.is_object()) {
        slaveLog(LOG_ERR, readError, "not a JSON object");
        return false;
    }
    return true;
}

// The FPGA interface's MAC: the device-tree file without NUL and newline
// characters and without trailing blanks.
std::string macFPGA()
{
    std::vector<char> bytes;
    // A return of 0 is treated as failure and gives an empty MAC.
    if (read_char_vector_from_file(DT_MAC_FPGA, bytes) == 0)
        return std::string();
    std::string mac;
    for (char b : bytes)
        if (b != '\0' && b != '\n')
            mac.push_back(b);
    // For example, bytes 'a','b',' ','\n','\0' become "ab ", and then "ab" once trailing blanks
    // are erased.
    return eraseTraikingSpaces(mac);
}

}  // namespace

nlohmann::json network(uint32_t fpgaAddress, uint32_t fpgaMask, uint32_t fpgaGateway)
{
    nlohmann::json ports = nlohmann::json::array();
    nlohmann::json rj45, usb;
    // The RJ-45 port is queried first, so the USB tool is not run when it fails; either failure
    // gives an empty array.
    if (!estadoPuerto(IF_ETH0_CPU, "error on RJ-45 interface status call",
                      "error on reading RJ-45 interface status, err=%s", rj45))
        return ports;
    if (!estadoPuerto(IF_ETH1, "error on USB interface status call",
                      "error on reading USB interface status, err=%s", usb))
        return ports;

    // The FPGA interface reports the RJ-45 port's "link" value, or null when that key is absent.
    const auto link = rj45.find("link");
    nlohmann::json fpga = {
        {"interface", IF_ETH0_FPGA},
        {"connected", "yes"},
        {"link", link != rj45.end() ? *link : nlohmann::json()},
        {"ip", fpgaAddress != 0 ? intToIp4String(fpgaAddress) : std::string()},
        {"mask", fpgaAddress != 0 ? static_cast<int>(std::bitset<32>(fpgaMask).count()) : 0},
        {"gateway", fpgaAddress != 0 && fpgaGateway != 0 ? intToIp4String(fpgaGateway) : std::string()},
        {"mac", macFPGA()}};
    // Order is fixed as RJ-45, FPGA, USB; the moves leave rj45 and usb empty afterwards.
    ports.push_back(std::move(rj45));
    ports.push_back(std::move(fpga));
    ports.push_back(std::move(usb));
    return ports;
}

std::string hostName()
{
    std::string name;
    // A false return means the file could not be read; the failure is logged twice, once to the
    // system log and once to the slave log.
    if (!readFILEtoString(FILE_HOSTNAME, name)) {
        logSys(LOG_WARNING, "HEADEND::: IMPOSSIBLE TO GET THE HOSTNAME");
        slaveLog(LOG_WARNING, "IMPOSSIBLE TO GET THE HOSTNAME");
        return std::string();
    }
    return eraseTraikingSpaces(name);
}

uint32_t lastFactoryReset()
{
    std::string text;
    if (!readFILEtoString(FILE_LAST_RESET_FACTORY_TIMESTAMP, text))
        return 0;
    // Only one trailing newline is dropped; any other extra character fails the digit check below.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // A signed decimal number and nothing else, within an unsigned 32-bit
    // value.
    size_t digits = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (digits == text.size() ||
        !std::all_of(text.begin() + static_cast<long>(digits), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // errno catches strtoll overflow (ERANGE) on very long digit strings.
    if (errno != 0 || value < 0 || value > 0xFFFFFFFFLL)
        return 0;
    return static_cast<uint32_t>(value);
}

double now()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Integer division truncates to whole seconds before the conversion, so the fraction is always
    // .0; e.g. 12.9 s after the epoch gives 12.
    return static_cast<double>(ns / 1000000000LL);
}

}  // namespace webjson

namespace {

xmlrpc_value* doCGenerarWebJSON(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "Generate_JSON_WEB", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doCGenerarWebJSON");
        xmlrpc_int32 streams = 0;
        // "(i*)" reads the first parameter as an int and ignores any more; a missing or non-int
        // first parameter sets a fault, which is returned after logging.
        xmlrpc_decompose_value(env, params, "(i*)", &streams);
        if (env->fault_occurred)
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);
        std::string text;
        if (documentoWebActual(streams, text) != 0)
            return dispatch::finish(env, xmlrpc_build_value(env, "(i)", 1), __FILE__, __LINE__);
        return dispatch::finish(env, xmlrpc_build_value(env, "(is)", 0, text.c_str()), __FILE__,
                                __LINE__);
    });
}

}  // namespace

std::string CGenerarWebJSON::getName() { return METHOD_GENERATE_JSON_WEB; }
xmlrpc_method2 CGenerarWebJSON::getHandler() { return &doCGenerarWebJSON; }

}  // namespace vornal
