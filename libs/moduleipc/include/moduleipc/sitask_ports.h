#pragma once
// Per-input loopback services: the PSI/SI input task's control service and
// the remultiplexer's input service, with the UDP ports of an input's PSI/SI
// stream.  Indexes are 1-based within the input's kind (RF 1-8, IP 1-32).
#include <cstdint>
#include <string>
#include <vector>

#include "RemuxerInput.h"
#include "dvb_tables_types.h"
#include "moduleipc/input_type.h"
#include "remuxerinput_types.h"
#include "sitaskControlInterface.h"
#include "sitask_types.h"

// Port plan of one input of the PSI/SI input task, and handler base of its
// control service.  -1 in a field means the input has no such port.
class sitaskControlServer : public virtual vornal::thrift::sitask::sitaskControlInterfaceIf {
public:
    sitaskControlServer(uint32_t index, inType type);
    ~sitaskControlServer() override = default;

    // Control-service port: RF 9200-9207, IP 9208-9239; -1 and a log line
    // for an index outside the range (0 included).
    static int32_t setThriftPort(uint32_t index, inType type);
    // UDP port of an RF input's stream, 1248-1255; -1 for an IP input
    // (silently) or an RF index outside 1-8 (with a log line).
    static int32_t setUdpPort(uint32_t index, inType type);
    // UDP port of the muxed stream of all IP inputs: 1256 for IP, else -1.
    static int32_t setUdpMuxedPort(inType type);

    int32_t thriftPort;
    int32_t udpPort;
    int32_t udpMuxedPort;
};

// Port plan of one remultiplexer-input service, and the handler base that
// the remultiplexer implements.
class remuxerInput : public virtual vornal::thrift::remuxer::RemuxerInputIf {
public:
    remuxerInput(uint32_t index, inType type);
    ~remuxerInput() override = default;

    // RF 9250-9257, IP 9258-9289 except 9280-9282 (the remultiplexer's own
    // services, IP indexes 23-25).  Throws std::out_of_range for any other
    // index, 0 included.
    static int32_t setThriftPort(uint32_t index, inType type);

    int32_t thriftPort;
    int32_t udpPort;
    int32_t udpMuxedPort;
};

// Caller's end of one input's PSI/SI-task control service.
class sitaskControlClient {
public:
    sitaskControlClient(uint32_t index, inType type);

    void sitaskRestart(vornal::thrift::sitask::TableStandard Tmode);
    void sitaskStop();
    void setSitaskDecryptionKey(const std::string& decryptionKey);
    std::vector<vornal::thrift::sitask::dvbNetwork> getDvbNetworks();
    std::vector<vornal::thrift::sitask::dvbMux> getDvbMuxes();
    std::vector<vornal::thrift::sitask::dvbBouquet> getDvbBouquets();
    std::vector<std::string> getbPAT();
    vornal::thrift::dvb_tables::PAT gettPAT();
    std::vector<std::string> getbPMT(short sid);
    vornal::thrift::dvb_tables::PMT gettPMT(short sid);
    std::vector<std::string> getbCAT();
    vornal::thrift::dvb_tables::CAT gettCAT();
    std::vector<std::string> getbSDT(signed char tid, short tsid, short onid);
    vornal::thrift::dvb_tables::SDT gettSDT(signed char tid, short tsid, short onid);
    std::vector<std::string> getbNIT(signed char tid, short nid);
    vornal::thrift::dvb_tables::NIT gettNIT(signed char tid, short nid);
    std::vector<std::string> getbBAT(short bouquetId);
    vornal::thrift::dvb_tables::BAT gettBAT(short bouquetId);
    std::vector<std::string> getbTOT();
    vornal::thrift::dvb_tables::TOT gettTOT();
    int64_t getMuxTime();
    int32_t dumpSitask(const std::string& dumpName, const std::string& muxName);

    int32_t thriftPort;
};

// Caller's end of one input's remultiplexer-input service.  The table
// notifications are oneway: they return once the message is sent.
class remuxerInputClient {
public:
    // The port of an input that has no such service (IP inputs 23-25, whose
    // ports are the remultiplexer's own services): every call then fails
    // with a Thrift transport exception.
    static constexpr int32_t NO_REMUXER_INPUT_PORT = -1;

    // Throws std::out_of_range for an index outside the plan (RF 1-8, IP
    // 1-32).
    remuxerInputClient(uint32_t index, inType type);

    int32_t sitaskStarted();
    void getStatus(vornal::thrift::remuxer::inputStatus& status);
    int32_t requestSitaskDump(const std::string& dumpName, const std::string& muxName);
    void newPAT(const vornal::thrift::dvb_tables::PAT& pat);
    void newPMT(const vornal::thrift::dvb_tables::PMT& pmt);
    void newCAT(const vornal::thrift::dvb_tables::CAT& cat);
    void newSDTactual(const vornal::thrift::dvb_tables::SDT& sdt);
    void newNITactual(const vornal::thrift::dvb_tables::NIT& nit);
    void newEITpf(const vornal::thrift::dvb_tables::EIT& eit);
    void timedoutPAT();
    void timedoutPMT(short sid);
    void timedoutCAT();
    void removedCAT();
    void timedoutSDTactual();
    void timedoutNITactual();
    void timedoutEITpf(short sid, short tsid, short onid);

    int32_t thriftPort;
};
