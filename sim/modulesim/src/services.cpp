/*
 * Stands in for the remultiplexer's loopback Thrift services, the remultiplexer inputs, the
 * tuners, and the main task's PSI multiplexer and CI notify ends. All handlers share one State
 * that holds the remultiplexer status and configuration behind a mutex. The constructor builds
 * that status from the Description: generated sample inputs and outputs, or a described JSON
 * status that replaces them. start registers one SimpleServer per processor and starts them all,
 * announce sends the start notices, and pushStatus resends the status whenever State::changes has
 * moved. command answers the psimux and cinotify queries and declines every other word.
 */
#include "services.h"

#include <sstream>
#include <stdexcept>

#include <thrift/TOutput.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include <moduleipc/dbmanager_clients.h>
#include <moduleipc/nimrf_port.h>
#include <moduleipc/psimux_ports.h>
#include <moduleipc/remuxer_clients.h>
#include <moduleipc/sitask_ports.h>
#include <platform/log.h>
#include <platform/paths.h>

#include "RemuxerInput.h"
#include "control.h"
#include "dbmanagerControlInterface.h"
#include "dbmanager.h"
#include "nimrfControl.h"
#include "remuxerCamInterface.h"
#include "remuxerControlInterface.h"
#include "remuxerDbmanagerNotify.h"

using namespace vornal::thrift;

namespace modulesim {

namespace {

// Gives each input two services with sid = logicalId * 10 + n. For example, IP input 257 gets 2571
// and 2572, with video/audio PIDs 0x110/0x111 and 0x120/0x121 and mean bitrates 3100 and 3200
// kbps.
remuxer::inputStatus sampleInput(int logicalId) {
    remuxer::inputStatus in;
    for (int n = 1; n <= 2; ++n) {
        const int sid = logicalId * 10 + n;
        remuxer::inputServiceStatus s;
        s.name = "Service " + std::to_string(sid);
        s.provider = "Simulated provider";
        s.sdtType = 1;
        s.meanBitrateKbps = 3000 + 100 * n;
        remuxer::inputStreamStatus video;
        video.Streamtype = general::STREAM_TYPE_VIDEO_MPEG2;
        remuxer::inputStreamStatus audio;
        audio.Streamtype = general::STREAM_TYPE_AUDIO_MPEG1;
        audio.languages.insert("spa");
        s.inputStreams[static_cast<int16_t>(0x100 + 0x10 * n)] = video;
        s.inputStreams[static_cast<int16_t>(0x101 + 0x10 * n)] = audio;
        in.inputServices[sid] = s;
    }
    return in;
}

// The status a description gives (see services.h); false with why on error.
std::set<int16_t> caids(const nlohmann::json& list) {
    // Turns a JSON array of integers into a set of CA ids. A non-integer element makes get<int>()
    // throw.
    std::set<int16_t> out;
    for (const auto& c : list) out.insert(static_cast<int16_t>(c.get<int>()));
    return out;
}

// Keys are decimal PID strings read with std::stoi, and each value is a list of CA ids; for
// example {"256":[1,2]} gives out[256].caids = {1,2}. A non-numeric key throws, which the
// constructor catches.
std::map<int16_t, remuxer::inputCAStreamStatus> caStreams(const nlohmann::json& j) {
    std::map<int16_t, remuxer::inputCAStreamStatus> out;
    for (auto it = j.begin(); it != j.end(); ++it) out[static_cast<int16_t>(std::stoi(it.key()))].caids = caids(*it);
    return out;
}

// Any parse or conversion error propagates as an exception. The constructor catches it and keeps
// the generated status.
remuxer::remuxerStatus describedStatus(const std::string& text) {
    const nlohmann::json j = nlohmann::json::parse(text);
    remuxer::remuxerStatus st;
    // A description without "ready" reports the services as ready.
    st.servicesReady = j.value("ready", true);
    // An empty object is the default for every missing section, so absent inputs, services or
    // streams simply iterate nothing.
    const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json inputs = j.value("inputs", none);
    for (auto in = inputs.begin(); in != inputs.end(); ++in) {
        // operator[] creates the input entry, so an input listed with no services still appears in
        // the status.
        remuxer::inputStatus& input = st.Inputs[std::stoi(in.key())];
        const nlohmann::json services = in->value("services", none);
        for (auto sv = services.begin(); sv != services.end(); ++sv) {
            remuxer::inputServiceStatus& s = input.inputServices[std::stoi(sv.key())];
            s.name = sv->value("name", "");
            s.vornalType = static_cast<int8_t>(sv->value("type", 0));
            s.sdtType = static_cast<int8_t>(sv->value("sdtType", 0));
            s.remuxed = sv->value("remuxed", false);
            s.subjectToCA = sv->value("ca", false);
            s.minBitrateKbps = sv->value("min", 0);
            s.meanBitrateKbps = sv->value("mean", 0);
            s.peakBitrateKbps = sv->value("peak", 0);
            s.progECMs = caStreams(sv->value("ecms", none));
            const nlohmann::json streams = sv->value("streams", none);
            for (auto st2 = streams.begin(); st2 != streams.end(); ++st2) {
                remuxer::inputStreamStatus& stream = s.inputStreams[static_cast<int16_t>(std::stoi(st2.key()))];
                stream.Streamtype = static_cast<general::streamTypes>(st2->value("type", 0));
                stream.streamIdentifier = static_cast<int16_t>(st2->value("tag", -1));
                stream.subjectToCA = st2->value("ca", false);
                for (const auto& l : st2->value("langs", nlohmann::json::array())) stream.languages.insert(l.get<std::string>());
                stream.streamECMs = caStreams(st2->value("ecms", none));
            }
        }
        // The input's EMM streams use the same PID-to-CA-ids shape as the ECMs.
        input.EMMs = caStreams(in->value("emms", none));
    }
    const nlohmann::json outputs = j.value("outputs", none);
    for (auto out = outputs.begin(); out != outputs.end(); ++out) {
        remuxer::outputStatus& output = st.Outputs[std::stoi(out.key())];
        const nlohmann::json services = out->value("services", none);
        for (auto sv = services.begin(); sv != services.end(); ++sv) {
            remuxer::outputServiceStatus& s = output.outputServices[std::stoi(sv.key())];
            // The service id comes from the JSON key, so the map key and the sid field always
            // agree.
            s.sid = std::stoi(sv.key());
            s.inputID = sv->value("input", 0);
            s.inputSID = sv->value("inputSid", 0);
            // camSid is set through __set_ only when given, so its isset flag tells a receiver
            // whether a CAM remaps the service.
            if (sv->contains("camSid")) s.__set_camSid((*sv)["camSid"].get<int>());
            s.descramblingActive = sv->value("descrambling", false);
            // The three flags are descrambling, selection and CA-incompatibility errors in that
            // order. A list shorter than three makes at() throw.
            const nlohmann::json errors = sv->value("errors", nlohmann::json::array({false, false, false}));
            s.descramblingError = errors.at(0).get<bool>();
            s.selectionError = errors.at(1).get<bool>();
            s.caNotCompatibleError = errors.at(2).get<bool>();
            const nlohmann::json streams = sv->value("streams", none);
            for (auto st2 = streams.begin(); st2 != streams.end(); ++st2) {
                remuxer::outputStreamStatus& stream = s.outputStreams[static_cast<int16_t>(std::stoi(st2.key()))];
                stream.outputPID = static_cast<int16_t>(st2->value("pid", 0));
                // rmxPID is optional in the same way as camSid.
                if (st2->contains("rmx")) stream.__set_rmxPID(static_cast<int16_t>((*st2)["rmx"].get<int>()));
                stream.blockStatus = static_cast<int8_t>(st2->value("bs", 0));
                stream.decryptStatus = static_cast<int8_t>(st2->value("ds", 0));
            }
        }
    }
    return st;
}

}  // namespace

// Shared by every handler through a shared_ptr, so the servers' threads and the main loop all see
// one status. The mutex guards status and config; the counters are atomics and need no lock.
struct Services::State {
    mutable std::mutex mutex;
    remuxer::remuxerStatus status;
    remuxer::remuxerConfig config;
    // Set once in the constructor, before any server starts, and only read afterwards.
    int cams = 0;
    std::atomic<int> sitaskStarts{0};
    std::atomic<int> tables{0};
    std::atomic<int> nextSession{1};
    // pushStatus compares this with the value it last sent and only sends when they differ.
    std::atomic<unsigned> changes{1};  // moves on whenever the status is new

    // Returns a copy taken under the lock, so callers never read the status while a handler
    // changes it.
    remuxer::remuxerStatus snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return status;
    }
};

namespace {

using StatePtr = std::shared_ptr<Services::State>;

// The remultiplexer's services.
class RemuxerControl : public remuxer::remuxerControlInterfaceIf {
public:
    explicit RemuxerControl(StatePtr s) : s_(std::move(s)) {}
    bool setRemuxerConfig(const remuxer::remuxerConfig& config) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->config = config;
        // The status itself is left as it is. Bumping changes makes the next pushStatus resend it,
        // as the remultiplexer does after a new configuration.
        ++s_->changes;  // a new configuration gives a new status to report
        return true;
    }
    void getStatus(remuxer::remuxerStatus& out) override { out = s_->snapshot(); }

private:
    StatePtr s_;
};

class RemuxerCam : public remuxer::remuxerCamInterfaceIf {
public:
    explicit RemuxerCam(StatePtr s) : s_(std::move(s)) {}
    void getStatus(remuxer::CamStatus& out) override {
        // One chain per CAM, numbered 1 to cams, each reported as ready. With zero CAMs the map
        // stays empty.
        for (int c = 1; c <= s_->cams; ++c) {
            remuxer::CAMChainStatus chain;
            chain.camStatus.state = ci_module::CAM_Ready;
            out.camChainStatusMap[c] = chain;
        }
    }
    bool RequestCAMReset(const int32_t cID, const bool) override { return known(cID); }
    // Session handles come from one counter shared by all CAMs: 1, 2, 3 and so on. An unknown CAM
    // gets 0.
    int32_t mmiStartSession(const int32_t cID) override { return known(cID) ? s_->nextSession++ : 0; }
    int32_t mmiEndSession(const int32_t cID, const int32_t) override { return known(cID) ? 0 : -1; }
    int32_t mmiSendResponse(const int32_t cID, const int32_t, const mmi::MMIResponse&) override {
        return known(cID) ? 0 : -1;
    }
    int32_t mmiGetScreenIndex(const int32_t cID, const int32_t) override { return known(cID) ? 1 : 0; }
    // For an unknown CAM the screen is left untouched.
    void mmiGetScreen(mmi::MMIScreen& screen, const int32_t cID, const int32_t) override {
        if (!known(cID)) return;
        screen.ScreenIndex = 1;
        screen.title = "Simulated CAM";
        screen.mainBody = {"Status: ready"};
    }

private:
    // CAM ids are 1-based and bounded by the description's CAM count.
    bool known(int32_t cID) const { return cID >= 1 && cID <= s_->cams; }
    StatePtr s_;
};

// A table in Thrift's JSON protocol, as the journal holds it.
template <class T>
std::string jsonOf(const T& table) {
    // Serialises the table with Thrift's JSON protocol into an in-memory buffer and returns the
    // buffer's bytes as text.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TJSONProtocol protocol(buffer);
    table.write(&protocol);
    return buffer->getBufferAsString();
}

// Every call of the remultiplexer-input services, one line each: "<input id> <method>[ <arguments>]".
void journal(int input, const std::string& call) {
    // One mutex for all inputs, so lines from different inputs never interleave. The file is
    // reopened in append mode per call; a line looks like "257 timedoutPMT 101".
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::ofstream out(vornal::rootedPath(REMUXER_INPUT_JOURNAL), std::ios::app);
    out << input << ' ' << call << '\n';
}

class RemuxerInputHandler : public remuxerInput {
public:
    // The base constructor takes the input's physical index (257 becomes IP index 1), while id_
    // keeps the logical id used for the journal and for status lookups. start catches a
    // std::out_of_range thrown while building the handler.
    RemuxerInputHandler(StatePtr s, unsigned index, inType type, int logicalId)
        : remuxerInput(index, type), s_(std::move(s)), id_(logicalId) {}
    // The table standard the remultiplexer expects: DVB.
    int32_t sitaskStarted() override {
        ++s_->sitaskStarts;
        journal(id_, "sitaskStarted");
        return sitask::STANDARD_DVB;
    }
    // Copies this input's entry under the lock. An id missing from the status leaves out
    // untouched.
    void getStatus(remuxer::inputStatus& out) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        auto it = s_->status.Inputs.find(id_);
        if (it != s_->status.Inputs.end()) out = it->second;
    }
    int32_t requestSitaskDump(const std::string&, const std::string&) override { return 0; }
    void newPAT(const dvb_tables::PAT& t) override { table("newPAT", jsonOf(t)); }
    void newPMT(const dvb_tables::PMT& t) override { table("newPMT", jsonOf(t)); }
    void newCAT(const dvb_tables::CAT& t) override { table("newCAT", jsonOf(t)); }
    void newSDTactual(const dvb_tables::SDT& t) override { table("newSDTactual", jsonOf(t)); }
    void newNITactual(const dvb_tables::NIT& t) override { table("newNITactual", jsonOf(t)); }
    void newEITpf(const dvb_tables::EIT& t) override { table("newEITpf", jsonOf(t)); }
    void timedoutPAT() override { journal(id_, "timedoutPAT"); }
    void timedoutPMT(const int16_t sid) override { journal(id_, "timedoutPMT " + std::to_string(sid)); }
    void timedoutCAT() override { journal(id_, "timedoutCAT"); }
    void removedCAT() override { journal(id_, "removedCAT"); }
    void timedoutSDTactual() override { journal(id_, "timedoutSDTactual"); }
    void timedoutNITactual() override { journal(id_, "timedoutNITactual"); }
    void timedoutEITpf(const int16_t sid, const int16_t tsid, const int16_t onid) override {
        journal(id_, "timedoutEITpf " + std::to_string(sid) + " " + std::to_string(tsid) + " " +
                         std::to_string(onid));
    }

private:
    // Counts the table, then journals the method name followed by the table's JSON.
    void table(const char* method, const std::string& json) {
        ++s_->tables;
        journal(id_, std::string(method) + " " + json);
    }

    StatePtr s_;
    int id_;
};

// The tuner's scan reports: two frequencies.  474 MHz is DVB with a cell id
// and three muxes: a whole one (two services), a bare one (quality only)
// and one with a tsid and an empty service list; 482 MHz is not DVB, though
// the tuner lists a mux there.
class Tuner : public nimrfControlServer {
public:
    explicit Tuner(unsigned index) : nimrfControlServer(index), index_(index) {}
    // The identifiers depend on the tuner index. Tuner 2, for example, reports tsid 200 and
    // services 201 and 202 for the whole mux.
    void getScanReport(nimrf::scanReport& report, const int8_t scanID) override {
        report.scanID = scanID;
        nimrf::scannedFrequency dvb;
        dvb.bandwidthKHz = 8000;
        dvb.levelDbm = -40;
        dvb.CN = 300;
        dvb.isDVB = true;
        dvb.SSI = 80;
        dvb.__set_cellID(0x0102);
        nimrf::scannedMux whole;
        whole.SQI = 90;
        whole.__set_tsid(static_cast<int32_t>(index_ * 100));
        whole.__set_onid(0x22d4);
        nimrf::scannedService first, second;
        first.name = "Scanned service";
        second.name = "Segundo servicio";
        whole.__set_services({{static_cast<int16_t>(index_ * 100 + 1), first},
                              {static_cast<int16_t>(index_ * 100 + 2), second}});
        dvb.muxes[0] = whole;
        nimrf::scannedMux bare;
        // The bare mux sets neither tsid nor services, so both isset flags stay off.
        bare.SQI = -5;
        dvb.muxes[1] = bare;
        nimrf::scannedMux noServices;
        noServices.SQI = 70;
        noServices.__set_tsid(7);
        // Setting an empty list turns the services isset flag on, unlike the bare mux.
        noServices.__set_services({});
        dvb.muxes[2] = noServices;
        report.frequencies[474000] = dvb;

        nimrf::scannedFrequency analogue;
        analogue.bandwidthKHz = 8000;
        analogue.levelDbm = -41;
        analogue.CN = 290;
        analogue.isDVB = false;
        analogue.SSI = 60;
        // The same whole mux is listed under a frequency flagged as not DVB.
        analogue.muxes[0] = whole;
        report.frequencies[482000] = analogue;
    }

private:
    unsigned index_;
};

}  // namespace

Services::Services(const Description& d, std::shared_ptr<DatabaseManager> dbmanager)
    : state_(std::make_shared<State>()), dbmanager_(std::move(dbmanager)), description_(d) {
    state_->cams = static_cast<int>(d.cams);
    auto& st = state_->status;
    st.servicesReady = true;
    // RF inputs take logical ids 1 to rfInputs; IP inputs take 257 onwards.
    for (unsigned i = 1; i <= d.rfInputs; ++i) st.Inputs[static_cast<int>(i)] = sampleInput(static_cast<int>(i));
    for (unsigned i = 1; i <= d.ipInputs; ++i)
        st.Inputs[static_cast<int>(256 + i)] = sampleInput(static_cast<int>(256 + i));
    // One service per output, keyed as the remultiplexer numbers its outputs:
    // RF n is n, MPTS n is 256 + n, SPTS n is 512 + n.
    unsigned o = 0;
    auto addOutputs = [&](unsigned count, int base) {
        for (unsigned i = 1; i <= count; ++i) {
            ++o;
            remuxer::outputStatus out;
            remuxer::outputServiceStatus svc;
            // Every generated output service takes its source from the first RF input if there is
            // one, otherwise from logical id 257, and uses that input's first sample service (id *
            // 10 + 1).
            const int inputId = d.rfInputs ? 1 : 257;
            // o counts across all output kinds. With 2 RF and 1 MPTS output, RF1 has sid 101, RF2
            // 201 and MPTS1 (key 257) 301, with output PIDs 0x201, 0x202 and 0x203.
            svc.sid = static_cast<int32_t>(o * 100 + 1);
            svc.globalId = static_cast<int32_t>(o);
            svc.inputID = inputId;
            svc.inputSID = inputId * 10 + 1;
            remuxer::outputStreamStatus stream;
            stream.outputPID = static_cast<int16_t>(0x200 + o);
            // 0x110 is the video PID that sampleInput gives the first service.
            svc.outputStreams[0x110] = stream;
            out.outputServices[svc.sid] = svc;
            st.Outputs[base + static_cast<int>(i)] = out;
        }
    };
    addOutputs(d.rfOutputs, 0);
    addOutputs(d.mptsOutputs, 256);
    addOutputs(d.sptsOutputs, 512);
    if (!d.remuxerStatus.empty()) {
        try {
            // A described status replaces the whole generated one. If parsing throws, the
            // assignment never happens and the generated status stays.
            st = describedStatus(d.remuxerStatus);
        } catch (const std::exception& e) {
            vornal::logSys(LOG_ERR, "modulesim: the described remultiplexer status is left out: %s", e.what());
        }
    }
    // The inputs to serve come from the description's counts, not from the status, so a described
    // status does not change which services start.
    for (unsigned i = 1; i <= d.rfInputs; ++i) inputIds_.push_back(static_cast<int>(i));
    for (unsigned i = 1; i <= d.ipInputs; ++i) inputIds_.push_back(static_cast<int>(256 + i));
}

// The main task's end of one PSI multiplexer task: counts its notices.
struct Services::PSIMuxNotices : public PSIMuxNotify {
    // The base constructor takes the slot index and target type; start catches a std::out_of_range
    // thrown here.
    PSIMuxNotices(const std::string& name_, unsigned index, psi_target_type_t type)
        : PSIMuxNotify(index, type), name(name_) {}
    void notifyPSIMuxStatusChanged(const module::PSIMuxStatus&) override { ++statusChanges; }
    void notifyTableMuxTaskStarted() override {
        ++started;
        vornal::logSys(LOG_INFO, "modulesim: PSI multiplexer %s started", name.c_str());
    }
    std::string name;
    std::atomic<int> started{0};
    std::atomic<int> statusChanges{0};
};

Services::~Services() = default;

// Only records the server. Nothing listens until start calls start on it.
void Services::add(std::shared_ptr<apache::thrift::TProcessor> processor, int port) {
    servers_.push_back(std::make_shared<vornal::thrift::utils::SimpleServer>(processor, static_cast<uint32_t>(port)));
}

int Services::start(int timeoutMs) {
    // Thrift's own messages (a refused connection while no status collector
    // runs, for one) go to the log at debug level instead of standard error.
    apache::thrift::GlobalOutput.setOutputFunction(
        [](const char* message) { vornal::logSys(LOG_DEBUG, "modulesim: %s", message); });
    const StatePtr s = state_;
    // The database manager's control and remultiplexer-notify services are served only when a
    // DatabaseManager was given.
    if (dbmanager_) {
        add(std::make_shared<controller::dbmanagerControlInterfaceProcessor>(dbmanager_), kDbmanagerControlPort);
        add(std::make_shared<remuxer::remuxerDbmanagerNotifyProcessor>(dbmanager_), kRemuxerNotifyPort);
    }
    // The remultiplexer control service is served only when the description asks for it.
    if (description_.remuxerControl)
        add(std::make_shared<remuxer::remuxerControlInterfaceProcessor>(std::make_shared<RemuxerControl>(s)),
            kRemuxerControlPort);
    add(std::make_shared<remuxer::remuxerCamInterfaceProcessor>(std::make_shared<RemuxerCam>(s)), kRemuxerCamPort);
    for (int id : inputIds_) {
        // Logical ids above 256 are IP inputs, and the index is relative to their kind: 257 is IP
        // input 1, 3 is RF input 3.
        const inType type = id > 256 ? INPUT_IP : INPUT_RF;
        const unsigned index = static_cast<unsigned>(id > 256 ? id - 256 : id);
        try {
            auto handler = std::make_shared<RemuxerInputHandler>(s, index, type, id);
            add(std::make_shared<remuxer::RemuxerInputProcessor>(handler), handler->thriftPort);
        } catch (const std::out_of_range& e) {
            vornal::logSys(LOG_WARNING, "modulesim: input %d has no remultiplexer-input service: %s", id, e.what());
        }
    }
    for (int id : inputIds_) {
        if (id > 256) continue;
        auto tuner = std::make_shared<Tuner>(static_cast<unsigned>(id));
        // Only RF inputs have a tuner, and a tuner without a port is skipped.
        if (tuner->port < 0) continue;  // logged by the port plan
        add(std::make_shared<nimrf::nimrfControlProcessor>(tuner), tuner->port);
    }
    const Description& d = description_;
    // One notify end per output of each kind and per CAM, named from the prefix and the 1-based
    // index, such as RF1, MP2 or CAM1.
    const struct {
        unsigned count;
        psi_target_type_t type;
        const char* prefix;
    } psimuxKinds[] = {{d.rfOutputs, PSI_TARGET_RF, "RF"},
                       {d.mptsOutputs, PSI_TARGET_MPTS, "MP"},
                       {d.sptsOutputs, PSI_TARGET_SPTS, "SP"},
                       {d.cams, PSI_TARGET_CAM, "CAM"}};
    for (const auto& kind : psimuxKinds) {
        for (unsigned i = 1; i <= kind.count; ++i) {
            try {
                auto notices = std::make_shared<PSIMuxNotices>(kind.prefix + std::to_string(i), i, kind.type);
                psimux_.push_back(notices);
                add(std::make_shared<module::PSIMuxNotifySrvProcessor>(notices), notices->port);
            } catch (const std::out_of_range& e) {
                vornal::logSys(LOG_WARNING, "modulesim: %s%u has no notify port: %s", kind.prefix, i, e.what());
            }
        }
    }
    // Both CI notify ends are always served, whatever the description's CAM count, since CiNotify
    // only takes index 1 or 2.
    for (unsigned index = 1; index <= 2; ++index) {
        auto notify = std::make_shared<CiNotify>(index);
        ciNotify_.push_back(notify);
        add(std::make_shared<ci_module::cm_CINotifySrvProcessor>(notify), notify->notifyPort());
    }
    int listening = 0;
    // All servers are started before any is waited on, so their start-ups overlap. Each wait can
    // still take up to timeoutMs.
    for (auto& server : servers_) server->start();
    for (auto& server : servers_) {
        if (server->waitForStart(timeoutMs))
            ++listening;
        else
            vornal::logSys(LOG_ERR, "modulesim: %s does not serve", server->threadName().c_str());
    }
    // The number of servers that came up; the ones that failed are logged by thread name.
    return listening;
}

void Services::announce() {
    // Each notice has its own try block, so a failed first notice does not stop the second.
    try {
        if (dbmanager_) dbmanager_->notifyDbmanagerStarted();
    } catch (const std::exception& e) {
        vornal::logSys(LOG_DEBUG, "modulesim: notifyDbmanagerStarted not delivered: %s", e.what());
    }
    try {
        // Sent to the remultiplexer-notify port, which this object itself serves when a
        // DatabaseManager was given.
        remuxerDbmanagerNotifyClient(kRemuxerNotifyPort).notifyRemuxerStarted();
    } catch (const std::exception& e) {
        vornal::logSys(LOG_DEBUG, "modulesim: notifyRemuxerStarted not delivered: %s", e.what());
    }
}

void Services::pushStatus() {
    // The atomic is read once, so a change made while sending is picked up on the next call.
    const unsigned changes = state_->changes;
    if (changes == pushed_) return;
    // The sent value is recorded before delivery is tried, so a failed push is not retried until
    // the status changes again.
    pushed_ = changes;
    try {
        remuxerDbmanagerNotifyClient(kRemuxerNotifyPort).newRemuxerStatus(state_->snapshot());
    } catch (const std::exception& e) {
        vornal::logSys(LOG_DEBUG, "modulesim: newRemuxerStatus not delivered: %s", e.what());
    }
}

// Looks only at the first word. It returns false for anything other than psimux or cinotify, so
// the caller passes the line on to the simulator.
bool Services::command(const std::string& line, std::string& answer) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "psimux") {
        std::ostringstream out;
        out << "ok";
        for (const auto& p : psimux_)
            out << "\n" << p->name << " " << p->port << " started=" << p->started
                << " status=" << p->statusChanges;
        answer = out.str();
        return true;
    }
    if (word == "cinotify") {
        std::ostringstream out;
        out << "ok";
        for (const auto& n : ciNotify_)
            out << "\nCAM" << (n->notifyPort() == 9520 ? 1 : 2) << " " << n->notifyPort() << " calls=" << n->calls();
        answer = out.str();
        return true;
    }
    return false;
}

// A locked copy of the current status.
remuxer::remuxerStatus Services::status() const { return state_->snapshot(); }

}  // namespace modulesim
