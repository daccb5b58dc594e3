#pragma once
// The table processor of one input: its section filters, table stores, supervision, control service and pushes.
#include "PIDprocessor.h"
#include "stored_table_list.h"

#include <moduleipc/shm_nim.h>
#include <moduleipc/thrift_utils.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vornal {
namespace sitask {

class dvb_si_input;

// One section filter of the table processor.
struct table_filter {
    uint32_t id = 0;
    sectionFilter* handle = nullptr;
    uint16_t pid = 0;
    uint16_t minimum_length = 0;
    uint16_t maximum_length = 0;
    std::string name;
    std::string mask;
    std::string value;
    uint32_t mode = 0;
    void (dvb_si_input::*callback)(uint32_t, const std::string&) = nullptr;
    uint32_t check_interval = 0;
    uint32_t last_check = 0;
    std::set<uint16_t> programs;  // PMT filters only
};

// Ids of the fixed filters, in list order.
enum fixed_filter_id : uint32_t {
    FILTER_PAT = 0,
    FILTER_CAT = 1,
    FILTER_TIME = 2,
    FILTER_NIT = 3,
    FILTER_SDT = 4,
    FILTER_BAT = 5,
    FILTER_EITPF = 6,
    FIXED_FILTER_COUNT = 7
};
constexpr uint32_t PMT_FILTER_TAG = 8;  // low byte of a PMT filter's id, PID * 256 + 8
constexpr uint32_t PMT_CHECK_INTERVAL = 200;
constexpr uint32_t CAT_INACTIVITY_LIMIT = 60000;  // ticks: 600 s
constexpr uint32_t EIT_AGE_LIMIT = 30500;         // ticks: an EIT p/f table not refreshed for 305 s goes
constexpr int64_t MUX_TIME_VALIDITY_NS = 300000000000LL;  // the mux time lasts 300 s after its last TDT/TOT

// The five time-out latches.
enum timeout_latch { LATCH_PAT, LATCH_CAT, LATCH_SDT, LATCH_NIT, LATCH_TOT, LATCH_COUNT };

class dvb_si_input : public shm_input_sitask,
                     public PIDprocessor,
                     public PIDprocessorOwner,
                     public std::enable_shared_from_this<dvb_si_input> {
public:
    // index: 1-based within the input's type (0 RF, 1 IP); number: the input's logical identifier, used in logs.
    // The block is not linked here.  With supervision off, nothing arms the once-a-second timer: the owner calls
    // supervise() itself (tests drive time that way).
    dvb_si_input(unsigned index, uint32_t number, inType type, bool supervision = true);
    ~dvb_si_input() override;

    // Starts SiHandler and the control server; then reception unless withReception is false (the caller then
    // feeds packets itself as the reception side).
    void start(bool withReception = true);
    // Tells the remultiplexer this input's task is up and records the table standard it answers.
    void notify_started();

    // Control service.
    void sitaskRestart(const vornal::thrift::sitask::TableStandard Tmode) override;
    void sitaskStop() override;
    void setSitaskDecryptionKey(const std::string& decryptionKey) override;
    void getDvbNetworks(std::vector<vornal::thrift::sitask::dvbNetwork>& result) override;
    void getDvbMuxes(std::vector<vornal::thrift::sitask::dvbMux>& result) override;
    void getDvbBouquets(std::vector<vornal::thrift::sitask::dvbBouquet>& result) override;
    void getbPAT(std::vector<std::string>& result) override;
    void gettPAT(vornal::thrift::dvb_tables::PAT& result) override;
    void getbPMT(std::vector<std::string>& result, const int16_t sid) override;
    void gettPMT(vornal::thrift::dvb_tables::PMT& result, const int16_t sid) override;
    void getbCAT(std::vector<std::string>& result) override;
    void gettCAT(vornal::thrift::dvb_tables::CAT& result) override;
    void getbSDT(std::vector<std::string>& result, const int8_t tid, const int16_t tsid, const int16_t onid) override;
    void gettSDT(vornal::thrift::dvb_tables::SDT& result, const int8_t tid, const int16_t tsid,
                 const int16_t onid) override;
    void getbNIT(std::vector<std::string>& result, const int8_t tid, const int16_t nid) override;
    void gettNIT(vornal::thrift::dvb_tables::NIT& result, const int8_t tid, const int16_t nid) override;
    void getbBAT(std::vector<std::string>& result, const int16_t bouquetId) override;
    void gettBAT(vornal::thrift::dvb_tables::BAT& result, const int16_t bouquetId) override;
    void getbTOT(std::vector<std::string>& result) override;
    void gettTOT(vornal::thrift::dvb_tables::TOT& result) override;
    int64_t getMuxTime() override;
    // Answer of a dump whose name would leave the dump area: nothing written.
    static constexpr int32_t DUMP_REFUSED = -1;
    int32_t dumpSitask(const std::string& dumpName, const std::string& muxName) override;

    // shm_nim_base.
    bool reinit_shared_data() override { return false; }

    // PIDprocessorOwner.
    boost::asio::io_context& sectionEventLoop() override { return *loop_; }
    std::weak_ptr<void> weakOwner() override { return weak_from_this(); }
    shm_input_sitask* inputBlock() override { return this; }

    // Runs fn on SiHandler with the processor held and waits for it; false when the processor is gone or the loop
    // is not running fn any more.
    bool onHandler(const std::function<void(dvb_si_input&)>& fn);
    // One supervision turn: the checks while processing, then the watchdog alive mark (SiHandler).
    void supervise();

    // SiHandler only (or through onHandler).
    void check_timeouts();
    void process_pat_section(uint32_t id, const std::string& section);
    // A complete PAT: latch cleared, program list and PMT filters brought in line, newPAT sent.
    void pat_complete(const stored_si_table_structure& table);
    void process_pmt_section(uint32_t id, const std::string& section);
    void process_cat_section(uint32_t id, const std::string& section);
    void process_time_section(uint32_t id, const std::string& section);
    void process_nit_section(uint32_t id, const std::string& section);
    void process_sdt_section(uint32_t id, const std::string& section);
    void process_bat_section(uint32_t id, const std::string& section);
    void process_eit_section(uint32_t id, const std::string& section);

    // Received-table dumps (SiHandler): the bytes written; 0 when the directory cannot be made.
    int32_t dump_tables(const std::string& dumpName, const std::string& muxName);
    // The dump's folder made (or found) from the dump area down without following a link, its old "*.bin"
    // files removed; an open descriptor of it, or -1 (a link on the way, a folder that cannot be made).
    int open_dump_directory(const std::string& dumpName, const std::string& muxName);
    static std::string dump_file_name(const stored_si_table_structure& table);
    static int32_t write_dump_file(int directory, const std::string& fileName, const std::vector<std::string>& sections);
    // A dump or mux name that would leave its folder ("/", NUL, "." or "..").
    static bool unsafe_dump_name(const std::string& name);

    // Broadcast times not later than this (seconds since the epoch) are taken as an unset clock.
    static void set_start_epoch(int64_t seconds);

    uint32_t number() const { return number_; }
    int32_t tableStandard() const { return tableStandard_.load(); }
    bool running() const { return running_.load() != 0; }
    const std::vector<table_filter>& fixedFilters() const { return fixedFilters_; }
    const std::map<uint16_t, table_filter>& pmtFilters() const { return pmtFilters_; }
    stored_si_table_structure_head& patStore() { return patStore_; }
    stored_si_table_structure_head& pmtStore() { return pmtStore_; }
    stored_si_table_structure_head& catStore() { return catStore_; }
    stored_si_table_structure_head& nitStore() { return nitStore_; }
    stored_si_table_structure_head& sdtStore() { return sdtStore_; }
    stored_si_table_structure_head& batStore() { return batStore_; }
    stored_si_table_structure_head& eitStore() { return eitStore_; }
    stored_si_table_structure_head& totStore() { return totStore_; }
    int64_t muxTime() const { return muxTime_; }
    bool latch(timeout_latch which) const { return latches_[which].load() != 0; }
    vornal::thrift::utils::SimpleServer* controlServer() const { return server_.get(); }
    std::thread::native_handle_type handlerThread() { return thread_.native_handle(); }

    // False for an input without a remultiplexer-input service (IP inputs 23-25): it runs without pushes.
    bool pushes() const { return remuxerInputClient::thriftPort != remuxerInputClient::NO_REMUXER_INPUT_PORT; }

private:
    // Posts fn to SiHandler with a weak reference: it runs only while the processor exists.
    void post(std::function<void(dvb_si_input&)> fn);
    void arm_supervision_timer();
    void start_processing(int32_t mode);
    void stop_processing();
    void reset_processing();
    // Runs one remultiplexer notice, logging and dropping a failure.
    void push(const std::function<void()>& notice);
    bool presence_lost(stored_si_table_structure_head& store, uint32_t limit, timeout_latch which);
    // A table reported as timed out comes back unchanged, its sections repeats of the stored ones: true once every
    // section of it has come again since the time-out, so that it is announced as new.
    bool back_after_timeout(timeout_latch which, const mpeg_section_data& header);

    // PAT, PMT and CAT.
    void check_pat();
    void check_cat(uint8_t silentSeconds);
    void report_pmt_timeouts(uint16_t pid);
    void update_program_list(const stored_si_section& section);
    void release_stale_programs();
    void start_pmt_filters();
    void send_pat();
    void send_cat();
    void send_pmt(const stored_si_section& section);

    // NIT, SDT, BAT, EIT and time tables.
    void check_time();
    void check_nit();
    void check_sdt();
    void check_mux_time();
    void set_mux_time(int64_t seconds);
    void send_nit_actual(const stored_si_table_structure& table);
    void send_sdt_actual(const stored_si_table_structure& table);
    void send_eit_pf(const stored_si_table_structure& table);

    // Query call frame: runs compute on SiHandler from the answer's default and waits for it.
    template <typename T>
    T ask(std::function<void(dvb_si_input&, T&)> compute, const T& fallback);

    const uint32_t number_;
    const bool supervision_;
    std::shared_ptr<boost::asio::io_context> loop_;  // shared with SiHandler, which may outlive the processor
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    boost::asio::steady_timer timer_;
    std::thread thread_;
    std::shared_ptr<vornal::thrift::utils::SimpleServer> server_;
    std::atomic<unsigned> watchdogHandle_{0};
    std::atomic<uint8_t> latches_[LATCH_COUNT];
    std::bitset<256> backSince_[LATCH_COUNT];  // sections seen again since the time-out
    std::atomic<int32_t> tableStandard_{0};
    std::atomic<uint8_t> running_{0};
    int64_t muxTime_ = 0;       // seconds since the epoch, 0 = none
    int64_t muxTimeSetAt_ = 0;  // steady-clock ns of the section that set it
    std::atomic<bool> closing_{false};

    stored_si_table_structure_head patStore_;
    stored_si_table_structure_head catStore_;
    stored_si_table_structure_head pmtStore_;
    stored_si_table_structure_head sdtStore_;
    stored_si_table_structure_head nitStore_;
    stored_si_table_structure_head batStore_;
    stored_si_table_structure_head eitStore_;
    stored_si_table_structure_head totStore_;

    std::vector<table_filter> fixedFilters_;
    std::map<uint16_t, table_filter> pmtFilters_;
};

}  // namespace sitask
}  // namespace vornal
