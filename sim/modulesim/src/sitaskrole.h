#pragma once
// The PSI/SI input task's role: the control service of each input
// (sitaskControlInterface on the input's port), answering a fixed set of
// networks, transport streams and raw NIT/SDT sections made by the headend
// library's builders, the host clock as the input's stream time (until it
// is withdrawn), and the task's default answers for everything else.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <moduleipc/sitask_ports.h>

namespace modulesim {

// One table of the role: its ids and raw sections.
struct RoleTable {
    int8_t tid = 0;
    uint16_t id = 0;     // network_id or transport_stream_id
    uint16_t onid = 0;   // original_network_id (SDT)
    int8_t version = 0;
    std::vector<std::string> sections;
};

// What every input's task holds (input logical id L: SDT actual of
// transport stream L):
//   NIT actual 0x40 network 0x3001 version 4, two sections;
//   NIT other  0x41 network 0x3100 version 2;
//   SDT actual 0x42 ts L onid 0x22D4 version 8, two services;
//   SDT other  0x46 ts 0x0200 onid 0x22D5 version 3.
struct RoleTables {
    std::vector<RoleTable> nits, sdts;
};
RoleTables makeRoleTables(int logicalId);

class SitaskRole : public sitaskControlServer {
public:
    SitaskRole(unsigned index, inType type, int logicalId);

    // While withdrawn, getMuxTime answers 0 (no valid stream time).
    void withdrawTime(bool withdrawn) { withdrawn_ = withdrawn; }
    int logicalId() const { return logicalId_; }

    void sitaskRestart(const vornal::thrift::sitask::TableStandard) override {}
    void sitaskStop() override {}
    void setSitaskDecryptionKey(const std::string&) override {}
    void getDvbNetworks(std::vector<vornal::thrift::sitask::dvbNetwork>& out) override;
    void getDvbMuxes(std::vector<vornal::thrift::sitask::dvbMux>& out) override;
    void getDvbBouquets(std::vector<vornal::thrift::sitask::dvbBouquet>&) override {}
    void getbPAT(std::vector<std::string>&) override {}
    void gettPAT(vornal::thrift::dvb_tables::PAT& out) override { out.version = -1; }
    void getbPMT(std::vector<std::string>&, const int16_t) override {}
    void gettPMT(vornal::thrift::dvb_tables::PMT& out, const int16_t) override { out.version = -1; }
    void getbCAT(std::vector<std::string>&) override {}
    void gettCAT(vornal::thrift::dvb_tables::CAT& out) override { out.version = -1; }
    void getbSDT(std::vector<std::string>& out, const int8_t tid, const int16_t tsid, const int16_t onid) override;
    void gettSDT(vornal::thrift::dvb_tables::SDT& out, const int8_t, const int16_t, const int16_t) override {
        out.version = -1;
    }
    void getbNIT(std::vector<std::string>& out, const int8_t tid, const int16_t nid) override;
    void gettNIT(vornal::thrift::dvb_tables::NIT& out, const int8_t, const int16_t) override { out.version = -1; }
    void getbBAT(std::vector<std::string>&, const int16_t) override {}
    void gettBAT(vornal::thrift::dvb_tables::BAT& out, const int16_t) override { out.version = -1; }
    void getbTOT(std::vector<std::string>&) override {}
    void gettTOT(vornal::thrift::dvb_tables::TOT& out) override { out.version = -1; }
    int64_t getMuxTime() override;
    int32_t dumpSitask(const std::string&, const std::string&) override { return 0; }

private:
    // The tables, made at the first question so that the module starts fast.
    const RoleTables& tables();

    int logicalId_;
    std::once_flag made_;
    RoleTables tables_;
    std::atomic<bool> withdrawn_{false};
};

}  // namespace modulesim
