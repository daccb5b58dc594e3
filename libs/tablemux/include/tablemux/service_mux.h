#pragma once
// The table multiplexer of one output: DVB and ATSC table structures, time
// offsets and ECM/EMM data go in, paced 188-byte TS packets go out in UDP
// datagrams to the output's address.  It owns the output socket, the paced
// muxer with its producer and consumer threads, the time updater that
// restamps TDT/TOT every tdtTotPeriod, one packet source per PID, and the
// dumps of its main tables.
//
// The table operations, newNULLPkts, clearNULLPkts and clearAllTables take no
// lock: their caller serialises them.  The ECM/EMM operations take drmMutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "dvb_tables_types.h"
#include "general_types.h"
#include "scrambling_types.h"
#include "simulcrypt_types.h"
#include "platform/libdvbpsi.h"
#include "tablemux/packetizer.h"
#include "tablemux/table_dumps.h"
#include "tablemux/table_output.h"
#include "tablemux/vbr_muxer.h"

namespace vornal {

class TableCarrousel;
class PMTStreams;
class SDTStreams;
class EITStreams;
class PSIPStreams;
class SimpleTable;
class SectionQueue;

class serviceMux : public SectionPacketizer, public OutputTableDumps, public TableOutput {
public:
    static constexpr unsigned OUTPUT_KBPS = 1024;
    static constexpr unsigned PACKETS_PER_DATAGRAM = 7;

    // Opens the output socket (a failure is logged and the object still
    // works, its sends failing), builds the muxer and the packet sources and
    // starts the time updater, the producer and the consumer.
    serviceMux(std::string name, thrift::general::OutputAddress address, std::string dumpDirectory);
    // Without socket or threads: the tables go to `muxer`, whose threads the
    // caller runs (tests and benches on their own clock).  No time updater:
    // the caller calls timeTick once per tdtTotPeriod.
    serviceMux(std::string name, std::shared_ptr<VBRmuxer> muxer, std::string dumpDirectory = "");
    ~serviceMux();
    serviceMux(const serviceMux&) = delete;
    serviceMux& operator=(const serviceMux&) = delete;

    using OutputTableDumps::name;  // the "[%s]" prefix of the log lines
    // What its table streams read of it.
    const std::string& outputName() const override { return name; }
    const std::shared_ptr<VBRmuxer>& outputMuxer() const override { return muxer; }
    const std::shared_ptr<TableCarrousel>& outputSdtCarousel() const override { return sdtCarousel; }
    uint32_t insertionPeriod(Period period) const override;
    thrift::general::OutputAddress outputAddress;

    // Insertion periods, ms.  A table with a longest repetition interval
    // (ETSI TR 101 290 for DVB, the A/65 cycle times for ATSC) is given a
    // period a tenth below it: the carousel's choice by lateness and the
    // packet pacing add some jitter to each repetition, and a period equal
    // to the limit goes over it on most repetitions.
    uint32_t patPeriod = 200;          // limit 500
    uint32_t pmtPeriod = 200;          // limit 500
    uint32_t catPeriod = 200;
    uint32_t sdtActualPeriod = 500;    // limit 2000
    uint32_t sdtOtherPeriod = 9000;    // limit 10000
    uint32_t eitPfActualPeriod = 1800; // limit 2000
    uint32_t eitPfOtherPeriod = 9000;  // limit 10000
    uint32_t eitSchActualPeriod = 30000;
    uint32_t eitSchOtherPeriod = 60000;
    uint32_t nitPeriod = 500;          // limit 10000
    uint32_t tdtTotPeriod = 1000;      // limit 30000
    uint32_t mgtPeriod = 135;          // limit 150
    uint32_t tvctPeriod = 360;         // limit 400
    uint32_t cvctPeriod = 360;         // limit 400
    uint32_t rrtPeriod = 54000;        // limit 60000
    uint32_t sttPeriod = 900;          // limit 1000
    uint32_t ecmPeriod = 100;
    uint32_t emmPeriod = 500;
    uint32_t defaultPeriod = 10000;
    uint32_t nullPeriod = 10;

    // ---- null packets and bulk clear ----
    int newNULLPkts(uint32_t periodMs);
    void clearNULLPkts();
    void clearAllTables();

    // ---- DVB tables: each new operation returns the version used (0 to 31)
    // or -1 ----
    int newPAT(const thrift::dvb_tables::PAT& pat);
    int newCAT(const thrift::dvb_tables::CAT& cat);
    void clearCAT();
    int newPMT(const thrift::dvb_tables::PMT& pmt, int16_t pid);
    void clearPMT(int16_t programNumber, int16_t pid);
    void clearAllPMTs();
    int newNIT(const thrift::dvb_tables::NIT& nit);
    void clearNIT();
    int newSDTActual(const thrift::dvb_tables::SDT& sdt);
    int newSDTOthers(const thrift::dvb_tables::SDT& sdt);
    void clearSDTActual();
    void clearSDTOthers(int tsid, int onid);
    using EITMap = std::map<int32_t, std::map<int32_t, thrift::dvb_tables::EIT>>;
    int newEITpf(const EITMap& eits);
    int newEITsch(const EITMap& eits);
    void clearEITpf(int16_t serviceId);
    void clearEITsch(int16_t serviceId);
    void clearAllEITs();

    // ---- TDT and TOT ----
    // Entries beyond what one TOT section holds (4 descriptors of 19) are
    // cut with an error line.
    void setLocalTimeOffsetTable(std::vector<dvbpsi_local_time_offset_t> offsets);
    void clearLocalTimeOffsetTable();
    // One turn of the time updater: when the system time is set and its
    // second has moved on, the TDT and TOT stamped with it are queued, spread
    // over one tdtTotPeriod.
    void timeTick();

    // ---- ATSC PSIP ----
    int newMGT(const thrift::dvb_tables::MGT& mgt);
    int newVCT(const thrift::dvb_tables::VCT& vct);
    int newSTT(const thrift::dvb_tables::LocalTimeOffset& offset);
    void clearMGT();
    void clearVCT();
    void clearSTT();

    // ---- ECM/EMM ----
    int setDRMConfig(const thrift::general::ScramblerConfig& config);
    int setECM(const thrift::general::simulCryptData& data);
    int setEMM(const thrift::general::simulCryptData& data);
    int clearECM();
    int clearEMM();
    int setLiveEMM(const thrift::simulcrypt::EMMItem& item);
    int setLiveECM(const thrift::simulcrypt::ECMItem& item);
    void clearLiveEMMs();
    void clearLiveECMs();

    // ---- internal, public for tests ----
    std::string getOutputInterfaceName();
    // The TS packets of `section` stamped with `time` (40-bit DVB UTC_time)
    // on PID 0x0014; a TOT gets its CRC_32 again.
    std::string updateUTC(uint64_t time, dvbpsi_psi_section_t* section);
    int socket() const { return socketFd; }

    // Table operations and their threads read these.
    std::shared_ptr<VBRmuxer> muxer;
    std::unique_ptr<SimpleTable> patTable, catTable, nitTable, nullTable;
    std::shared_ptr<TableCarrousel> sdtCarousel;
    std::unique_ptr<SDTStreams> sdtStreams;
    std::unique_ptr<PMTStreams> pmtStreams;
    std::unique_ptr<EITStreams> eitStreams;
    std::unique_ptr<SectionQueue> timeQueue;
    std::unique_ptr<SimpleTable> ecmTable;
    std::unique_ptr<SectionQueue> emmQueue;
    std::map<uint16_t, std::unique_ptr<SimpleTable>> liveEcmTables;
    std::map<uint16_t, std::unique_ptr<SectionQueue>> liveEmmQueues;
    std::mutex liveEcmMutex, liveEmmMutex;
    std::unique_ptr<PSIPStreams> psipStreams;
    thrift::general::ScramblerConfig drmConfig;
    std::mutex drmMutex;

private:
    bool openUDPSocket();
    void closeSocket();
    void startServiceMuxerThread();
    void startConsumerThread();
    void startTimeUpdaterThread();
    void muxerRun();
    void consumerRun();
    void muxerStop();
    void timeUpdateFct();
    void timeTickLocked();
    void createSources();
    int newEITs(const EITMap& eits, const char* op, bool schedule);
    int newSDT(const thrift::dvb_tables::SDT& sdt, uint8_t tableId, bool dump, const char* op);
    void clearLiveEmmsLocked();
    // True when the DRM configuration in force sends ECMs or EMMs on `pid`.
    bool pidTakenByDrm(uint16_t pid);
    // True, with an error line, when `tableId` lies outside low..high.
    bool tableIdRefused(const char* kind, int tableId, int low, int high);
    void clearLiveEcmsLocked();

    std::thread producerThread, consumerThread, timeUpdaterThread;
    dvbpsi_psi_section_t* tdtSection = nullptr;
    dvbpsi_psi_section_t* totSection = nullptr;
    uint64_t lastUtcTime = 0;
    std::atomic<bool> stopRequested{false};
    std::condition_variable timeCondition;
    std::mutex timeMutex;
    int socketFd = -1;
    sockaddr_in destination{};
};

}  // namespace vornal
