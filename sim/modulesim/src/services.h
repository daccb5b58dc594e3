#pragma once
// The loopback services of the module processes outside the headend
// software, with simple plausible answers:
//   database manager  serves dbmanagerControlInterface on 8000 and
//                     remuxerDbmanagerNotify on 9281, and passes every
//                     remultiplexer status and bitrate report on to 8001;
//   remultiplexer     serves remuxerControlInterface on 9280,
//                     remuxerCamInterface on 9282 and RemuxerInput per input,
//                     and reports each new status to 9281;
//   tuner             serves nimrfControl per RF input (8100-8107);
//                     (its status is the description's "remuxerStatus" when
//                     given: {"ready": BOOL (true when absent), "inputs":
//                     {ID: {"services": {SID: {"name", "type", "sdtType",
//                     "remuxed", "ca", "min", "mean",
//                     "peak", "ecms": {PID: [CAID...]}, "streams": {PID:
//                     {"type", "tag", "ca", "langs": [...], "ecms"}}}},
//                     "emms": {PID: [CAID...]}}}, "outputs": {ID:
//                     {"services": {SID: {"input", "inputSid", "camSid",
//                     "descrambling", "errors": [desc, sel, comp],
//                     "streams": {INPUT_PID: {"pid", "rmx", "bs", "ds"}}}}}}});
//   main task         serves PSIMuxNotifySrv on the notify port of each
//                     output and CAM chain and counts the notices, and
//                     cm_CINotifySrv on 9520 and 9530 (see cinotify.h).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <moduleipc/thrift_utils.h>

#include "remuxercore_types.h"
#include "cinotify.h"
#include "simulator.h"

namespace modulesim {

class Services {
public:
    // dbmanager is the database manager's role on the module block; its
    // services are served only when it is given.
    Services(const Description& description, std::shared_ptr<DatabaseManager> dbmanager);
    ~Services();

    // Starts every server and waits (up to timeoutMs each) until they listen.
    // A server that cannot take its port is logged and left out.  Returns the
    // number of servers that listen.
    int start(int timeoutMs);

    // Announces the processes' start to their peers (8001 and 9281).
    void announce();
    // When its status is new (at start, after a configuration), the
    // remultiplexer pushes it to the database manager, which passes it on to
    // the status collector.  Failures (no collector) are only logged.
    void pushStatus();

    // Runs a command of the services ("psimux": "ok" and one line per PSI
    // multiplexer notify port, "<name> <port> started=<n> status=<n>";
    // "cinotify": "ok" and one line per CI notify port, "CAM<n> <port>
    // calls=<n>");
    // false when the command is not theirs.
    bool command(const std::string& line, std::string& answer);

    // The remultiplexer's current status (also its answer to getStatus).
    vornal::thrift::remuxer::remuxerStatus status() const;
    // Logical ids of the inputs with a remultiplexer-input service.
    const std::vector<int>& inputIds() const { return inputIds_; }

    struct State;

private:
    void add(std::shared_ptr<apache::thrift::TProcessor> processor, int port);

    std::shared_ptr<State> state_;
    std::shared_ptr<DatabaseManager> dbmanager_;
    Description description_;
    std::vector<int> inputIds_;
    std::vector<std::shared_ptr<vornal::thrift::utils::SimpleServer>> servers_;
    struct PSIMuxNotices;
    std::vector<std::shared_ptr<PSIMuxNotices>> psimux_;
    std::vector<std::shared_ptr<CiNotify>> ciNotify_;
    unsigned pushed_ = 0;
};

}  // namespace modulesim
