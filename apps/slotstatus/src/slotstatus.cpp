// The status tool's run: alarm changes, the alarm code list and the reports
// in their fixed order.
#include <cstdio>
#include <set>
#include <string>

#include <thrift/TOutput.h>

#include <moduleipc/shm_layout.h>
#include <moduleipc/thrift_utils.h>
#include <platform/log.h>

#include "report_common.h"
#include "slotstatus.h"

namespace vornal {
namespace slotstatus {

namespace {

// The module block as the tool sees it, with the client of the
// remultiplexer's control service.
class shm_module_slotstatus : public shm_module_base, public remuxerControlClient {
public:
    // Attaches the module block with the given timeout and creates the remuxer control client on
    // kRemuxerControlPort.
    explicit shm_module_slotstatus(link_timeout_t timeout)
        : shm_module_base(timeout), remuxerControlClient(kRemuxerControlPort) {}
};

// A tag with more definitions than its block's alarm words hold: the
// definition file is broken.  Its message, or "" when every tag fits.
std::string brokenTag(const vornalAlarm::zvkAlarm& definitions) {
    for (const BlockKind& k : kBlockKinds) {
        const std::size_t count = definitions.getAlarmsMatchingTag(k.tag).size();
        // The first tag over its limit is reported. For example, 65 "module" definitions exceed
        // the 64 that two words hold.
        if (count > 32u * k.words)
            return std::string("slotstatus: alarm tag \"") + k.tag + "\" has " + std::to_string(count) +
                   " definitions, more than the " + std::to_string(32u * k.words) + " its block holds\n";
    }
    return "";
}

int changeAlarm(const vornalAlarm::zvkAlarm& definitions, long code, bool raise) {
    // Alarm changes attach their own module block with a 10-second timeout. Failing to attach
    // gives exit code 1.
    shm_module_slotstatus module(LINK_TIMEOUT_10S);
    if (module.link_to_shared_memory() != 0) return 1;
    // Definitions are loaded before updateAlarm so the code can be matched to its bit.
    module.loadAlarms(definitions);
    // Unknown codes, codes beyond the bitmaps and masked alarms change nothing.
    module.updateAlarm(static_cast<uint32_t>(code), raise);
    return 0;
}

void listCodes(const vornalAlarm::zvkAlarm& definitions, const std::set<unsigned>& filter) {
    std::printf("\nAlarm Codes:\n\n");
    for (const vornalAlarm::alarm& a : definitions.alarms) {
        // The filter is matched against alarm IDs here, not against block indexes.
        if (!filter.empty() && filter.count(static_cast<unsigned>(a.id)) == 0) continue;
        std::printf("| %06lu (%s) means %s\n", a.id, a.name.c_str(), a.description.c_str());
    }
}

int reports(const Options& o, const std::set<unsigned>& filter, const vornalAlarm::zvkAlarm& definitions) {
    Context c;
    Settings& s = c.settings;
    s.numeric = o.numeric;
    s.verbose = o.verbose;
    s.alarmList = o.alarm;
    s.services = o.services;
    s.streams = o.streams;
    s.bitrate = o.bitrate;
    s.measure = o.measure;
    s.decimal = o.decimal;
    s.dbuv = o.dbuv;
    // The sitask option (-p) turns on the muxer statistics and their clearing.
    s.statistics = o.sitask;
    c.definitions = &definitions;

    shm_module_slotstatus module(LINK_TIMEOUT_10S);
    if (module.link_to_shared_memory() != 0) {
        std::fprintf(stderr, "slotstatus: the module block cannot be attached\n");
        return 1;
    }
    // Alarm definitions are loaded into the module block before any report reads its alarm bits.
    module.loadAlarms(definitions);
    c.module = &module;

    // When no section flag is given, every section is shown.
    const bool all = !(o.module || o.out || o.in || o.cam || o.rmx);
    // RF is hidden only by --ip without --rf, and IP only by --rf without --ip. Giving both or
    // neither shows both.
    const bool rf = !(o.ip && !o.rf);
    const bool ip = !(o.rf && !o.ip);
    const bool inputs = all || o.in, outputs = all || o.out;
    // The remuxer status is fetched only when service or stream lists are wanted and inputs or
    // outputs are shown. A Thrift exception is logged at debug level and leaves c.remuxer null.
    if (s.lists() && (inputs || outputs)) {
        try {
            auto status = std::make_unique<vornal::thrift::remuxer::remuxerStatus>();
            module.getStatus(*status);
            c.remuxer = std::move(status);
        } catch (const std::exception& e) {
            logSys(LOG_DEBUG, "slotstatus: no remultiplexer status: %s", e.what());
        }
    }

    const allowed_config_t& a = module.allowed_config();
    auto shown = [&filter](unsigned i) { return filter.empty() || filter.count(i) != 0; };
    int failures = 0;
    // Indexes run from 1 to count. Each shown index whose report returns nonzero adds one failure.
    auto each = [&](unsigned count, int (*report)(Context&, unsigned)) {
        for (unsigned i = 1; i <= count; ++i)
            if (shown(i) && report(c, i) != 0) ++failures;
    };
    if (all || o.module) failures += moduleReport(c) != 0;
    if (inputs && rf) each(a.rfInputs, rfInputReport);
    if (inputs && ip) each(a.ipInputs, ipInputReport);
    if (all || o.cam) each(a.camChains, camReport);
    // The chain count comes from the block's FTA_CHAINS field rather than from the allowed
    // configuration.
    if (all || o.rmx) each(module.load_field<uint8_t>(vornal::shm::Module::FTA_CHAINS), chainReport);
    // RF outputs are skipped entirely when the module has no RF output type.
    if (outputs && rf && a.rfOutputType != RFEMIT_NONE) each(a.rfOutputs, rfOutputReport);
    if (outputs && ip) each(a.mptsOutputs, mptsOutputReport);
    if (outputs && ip) each(a.sptsOutputs, sptsOutputReport);
    std::printf("%s\n", failures == 0 ? "OK" : "ERROR");
    // Any failed report prints ERROR and gives exit code 1.
    return failures == 0 ? 0 : 1;
}

}  // namespace

int run(int argc, char** argv) {
    Options o;
    if (parseOptions(argc, argv, o) != 0) return 1;
    // Help wins over every other option, and version wins over the rest. Neither of them loads
    // alarm definitions.
    if (o.help) {
        std::printf("usage: %s%s", o.program.c_str(), usageText(o.program).c_str());
        return 0;
    }
    if (o.version) {
        std::printf("\nVersion: %s\n", SLOTSTATUS_VERSION);
        return 0;
    }
    // Thrift's own messages (no remultiplexer listening) go to the log.
    apache::thrift::GlobalOutput.setOutputFunction(
        [](const char* message) { logSys(LOG_DEBUG, "slotstatus: %s", message); });

    vornalAlarm::zvkAlarm definitions;
    definitions.loadAlarmsFromJSON("");
    const std::set<unsigned> filter = indexFilter(argc, argv, o);
    // Only codes of 1 or more count as an alarm change.
    const bool change = o.setAlarm >= 1 || o.clrAlarm >= 1;
    // The tag capacity check is skipped only when --codes lists codes without an alarm change.
    if (change || !o.codes) {
        const std::string broken = brokenTag(definitions);
        if (!broken.empty()) {
            std::fputs(broken.c_str(), stderr);
            return 1;
        }
    }
    // When both are given, only setAlarm is applied.
    if (o.setAlarm >= 1) return changeAlarm(definitions, o.setAlarm, true);
    if (o.clrAlarm >= 1) return changeAlarm(definitions, o.clrAlarm, false);
    if (o.codes) {
        listCodes(definitions, filter);
        return 0;
    }
    return reports(o, filter, definitions);
}

}  // namespace slotstatus
}  // namespace vornal
