// The table processor of one input: construction, SiHandler, control server, start/stop/reset and supervision.
#include "dvb_si_input.h"

#include "sitask_log.h"
#include <platform/ticks.h>

#include <platform/log.h>
#include <platform/watchdog.h>

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <chrono>
#include <future>

namespace vornal {
namespace sitask {

namespace {

using Self = dvb_si_input;

// A negative port means the control server has no UDP port and maps to NO_UDP_PORT; for example,
// -1 gives NO_UDP_PORT and 5000 gives 5000.
uint32_t udpPortOf(int32_t port) { return port < 0 ? NO_UDP_PORT : static_cast<uint32_t>(port); }

// Builds one fixed filter: value and mask each become a one-byte string, mode stays 0, and the
// callback is a member pointer that start_processing later binds to this processor.
table_filter fixedFilter(uint32_t id, const char* name, uint16_t pid, uint8_t value, uint8_t mask, uint16_t minimum,
                         uint16_t maximum, uint32_t interval, void (Self::*callback)(uint32_t, const std::string&)) {
    table_filter f;
    f.id = id;
    f.name = name;
    f.pid = pid;
    f.value = std::string(1, static_cast<char>(value));
    f.mask = std::string(1, static_cast<char>(mask));
    f.minimum_length = minimum;
    f.maximum_length = maximum;
    f.check_interval = interval;
    f.callback = callback;
    return f;
}

}  // namespace

// The PID processor gets its UDP port from the control server's setting, and this object serves as
// the PID processor's owner. The event loop sits in a shared_ptr so that SiHandler can keep it
// after the processor is gone.
dvb_si_input::dvb_si_input(unsigned index, uint32_t number, inType type, bool supervision)
    : shm_input_sitask(index, type),
      PIDprocessor(udpPortOf(sitaskControlServer::udpPort), *this),
      number_(number),
      supervision_(supervision),
      loop_(std::make_shared<boost::asio::io_context>()),
      guard_(loop_->get_executor()),
      timer_(*loop_),
      patStore_(SECTION_LONG_FORM, 0x00, 0x00FF0000, 0),
      catStore_(SECTION_LONG_FORM, 0x01, 0x00FF0000, 0),
      pmtStore_(SECTION_LONG_FORM, NO_ACTUAL_TABLE, 0x00FFFFFF, 0xFFFF0000),
      sdtStore_(SECTION_LONG_FORM, 0x42, 0x0000FFFF, 0xFFFF0000),
      nitStore_(SECTION_LONG_FORM, 0x40, 0x0000FFFF, 0),
      batStore_(SECTION_LONG_FORM, NO_ACTUAL_TABLE, 0x0000FFFF, 0),
      eitStore_(SECTION_LONG_FORM, NO_ACTUAL_TABLE, 0x00FFFFFF, 0xFFFFFFFF),
      totStore_(0, 0x73, 0x00FF0000, 0) {
    // The latch array has no initializer, so each latch is set to 0 here.
    for (auto& l : latches_) l.store(0);
    // An input without pushes still filters and stores tables; push() then does nothing for it.
    if (!pushes()) {
        vornal::logSys(LOG_WARNING, "SI%u: no remultiplexer-input service for this input, its tables are not pushed",
                       number_);
    }
    // Entries follow the fixed_filter_id order. Check intervals are in ticks: CAT_INACTIVITY_LIMIT
    // puts 60000 ticks at 600 s, so the PAT's 400 is 4 s. Only EITpf allows sections up to 4098
    // bytes.
    fixedFilters_ = {
        fixedFilter(FILTER_PAT, "PAT", 0x0000, 0x00, 0xFF, 12, 1026, 400, &Self::process_pat_section),
        fixedFilter(FILTER_CAT, "CAT", 0x0001, 0x01, 0xFF, 12, 1026, 3000, &Self::process_cat_section),
        fixedFilter(FILTER_TIME, "TDT/TOT", 0x0014, 0x73, 0xFC, 8, 1026, 6000, &Self::process_time_section),
        fixedFilter(FILTER_NIT, "NIT", 0x0010, 0x40, 0xFE, 16, 1026, 2500, &Self::process_nit_section),
        fixedFilter(FILTER_SDT, "SDT", 0x0011, 0x42, 0xFB, 15, 1026, 1500, &Self::process_sdt_section),
        fixedFilter(FILTER_BAT, "BAT", 0x0011, 0x4A, 0xFF, 16, 1026, 2500, &Self::process_bat_section),
        fixedFilter(FILTER_EITPF, "EITpf", 0x0012, 0x4E, 0xFF, 18, 4098, 500, &Self::process_eit_section),
    };
}

dvb_si_input::~dvb_si_input() {
    // This is set first, before anything is torn down, so a query that is still waiting stops
    // waiting.
    closing_.store(true);  // a query still waiting for SiHandler gives up
    server_.reset();  // stops serving and waits for the server thread
    // Reception stops before the loop, so no section callback is left pointing at a processor that
    // is being destroyed.
    PIDprocessor::stop();
    loop_->stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            // Released by work running on SiHandler itself: the loop (shared with the thread) ends after it.
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    // The watchdog registration is dropped only after the thread has been joined or detached; a
    // handle of 0 means registration never happened.
    if (watchdogHandle_.load() != 0) watchdog_unregister_task(watchdogHandle_.load());
    // Filters go with the PID processor; the stores with the members.
    pmtFilters_.clear();
    fixedFilters_.clear();
    // Any supervision wait still pending is cancelled, and its handler then returns on the error
    // code.
    timer_.cancel();
}

void dvb_si_input::start(bool withReception) {
    // A second call does nothing while SiHandler exists.
    if (thread_.joinable()) return;
    // The promise holds the new thread back until it has been named, so it registers with the
    // watchdog under "SiHandler".
    std::promise<void> named;
    std::future<void> ready = named.get_future();
    // The lambda owns a copy of loop_, so run() can keep using the io_context even if the
    // processor is destroyed meanwhile.
    thread_ = std::thread([this, loop = loop_, ready = std::move(ready)]() mutable {
        ready.wait();  // registered with the watchdog under its own name
        const unsigned handle = watchdog_register_task();
        watchdogHandle_.store(handle);
        if (handle == 0) vornal::logSys(LOG_CRIT, "Couldn't register si Thread for WD");
        arm_supervision_timer();
        // Nothing of the processor is touched once the loop ends: the processor may already be gone.
        loop->run();
    });
    pthread_setname_np(thread_.native_handle(), "SiHandler");
    named.set_value();

    // A negative control port means no control server is started.
    const int32_t controlPort = sitaskControlServer::thriftPort;
    if (controlPort >= 0) {
        // The handler refers to the processor without owning it: the destructor stops the server first.
        std::shared_ptr<vornal::thrift::sitask::sitaskControlInterfaceIf> handler(
            std::shared_ptr<void>(), static_cast<vornal::thrift::sitask::sitaskControlInterfaceIf*>(this));
        server_ = std::make_shared<vornal::thrift::utils::SimpleServer>(
            std::make_shared<vornal::thrift::sitask::sitaskControlInterfaceProcessor>(handler),
            static_cast<uint32_t>(controlPort));
        server_->start();
    }
    if (withReception) PIDprocessor::start();
}

void dvb_si_input::notify_started() {
    if (!pushes()) return;
    int32_t standard = 0;
    try {
        // If this call throws, the exception is logged and tableStandard_ keeps its earlier value.
        standard = sitaskStarted();
    } catch (const std::exception& e) {
        vornal::logSys(LOG_INFO, "Exception %s", e.what());
        return;
    }
    // The standard is stored on SiHandler, in order with other posted work.
    post([standard](Self& self) { self.tableStandard_.store(standard); });
}

void dvb_si_input::post(std::function<void(Self&)> fn) {
    // weak_from_this() is empty unless a shared_ptr owns the processor; in that case fn never
    // runs.
    std::weak_ptr<Self> weak = weak_from_this();
    boost::asio::post(*loop_, [weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    });
}

// The caller blocks until fn has run. Calling this from SiHandler itself would wait on a job that
// the same thread must run, so it must come from another thread.
bool dvb_si_input::onHandler(const std::function<void(Self&)>& fn) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = done->get_future();
    std::weak_ptr<Self> weak = weak_from_this();
    boost::asio::post(*loop_, [weak, fn, done] {
        bool alive = false;
        if (auto self = weak.lock()) {
            fn(*self);
            alive = true;
        }
        // Released before the caller hears back, so that a caller dropping its last owner next destroys the
        // processor on its own thread, not later on SiHandler.
        done->set_value(alive);
    });
    try {
        // If the job is destroyed without running, the promise is broken and get() throws
        // future_error.
        return answer.get();
    } catch (const std::future_error&) {
        return false;  // the loop went away with the job unrun
    }
}

void dvb_si_input::arm_supervision_timer() {
    if (!supervision_) return;
    timer_.expires_after(std::chrono::seconds(1));
    std::weak_ptr<Self> weak = weak_from_this();
    // Cancelling the timer gives a non-zero ec, which ends the once-a-second chain; the weak lock
    // also ends it once the processor is gone.
    timer_.async_wait([weak](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        self->supervise();
        self->arm_supervision_timer();
    });
}

void dvb_si_input::supervise() {
    if (running()) check_timeouts();
    // The watchdog is marked alive on every turn, even while processing is stopped.
    thread_alive(watchdogHandle_.load());
}

void dvb_si_input::check_timeouts() {
    // The tick second is read once, and the same value goes to every filter checked in this pass.
    const uint8_t silentSeconds = tickSecond();
    for (auto& filter : fixedFilters_) {
        if (filter.handle == nullptr) continue;
        const uint32_t now = ticks();
        // Unsigned subtraction survives tick wrap-around. For example, with last_check at
        // 0xFFFFFF00 and now at 0x100, the difference is 0x200 (512), so a 400-tick PAT check
        // runs.
        if (now - filter.last_check <= filter.check_interval) continue;
        filter.last_check = now;
        switch (filter.id) {
            case FILTER_PAT:
                check_pat();
                break;
            case FILTER_CAT:
                check_cat(silentSeconds);
                break;
            case FILTER_TIME:
                check_time();
                break;
            case FILTER_NIT:
                check_nit();
                break;
            case FILTER_SDT:
                check_sdt();
                break;
            case FILTER_BAT:
                // BAT tables are aged with the filter's own check interval (2500 ticks), not with
                // a latch.
                age_tables(batStore_, filter.check_interval);
                break;
            case FILTER_EITPF:
                age_eit_tables(eitStore_, EIT_AGE_LIMIT);
                break;
            default:
                break;
        }
    }
    // Each PMT filter keeps its own interval and last_check and is reported by PID.
    for (auto& entry : pmtFilters_) {
        table_filter& filter = entry.second;
        if (filter.handle == nullptr) continue;
        const uint32_t now = ticks();
        if (now - filter.last_check <= filter.check_interval) continue;
        filter.last_check = now;
        report_pmt_timeouts(entry.first);
    }
    // The mux time is checked on every pass, whether or not any filter was due.
    check_mux_time();
}

bool dvb_si_input::presence_lost(stored_si_table_structure_head& store, uint32_t limit, timeout_latch which) {
    // When age_tables returns true, nothing is lost.
    if (age_tables(store, limit)) return false;
    // exchange() reports the loss only on the transition 0 to 1, so a table that stays absent is
    // reported once per time-out.
    if (latches_[which].exchange(1) != 0) return false;
    // The count of returning sections starts again from empty for this time-out.
    backSince_[which].reset();
    return true;
}

bool dvb_si_input::back_after_timeout(timeout_latch which, const mpeg_section_data& header) {
    const stored_si_table_structure* table = header.table;
    if (latches_[which].load() == 0 || table == nullptr || !table->complete()) return false;
    // Sections are counted by number, so repeats are counted once. With expected_sections 3, the
    // arrivals 0, 1, 1, 2 reach a count of 3 only at section 2. The latch itself stays set here.
    backSince_[which].set(header.section_number);
    if (backSince_[which].count() < table->expected_sections) return false;
    backSince_[which].reset();
    return true;
}

void dvb_si_input::push(const std::function<void()>& notice) {
    if (!pushes()) return;
    try {
        notice();
    } catch (const std::exception& e) {
        vornal::logSys(LOG_INFO, "Exception %s", e.what());
    }
}

void dvb_si_input::sitaskRestart(const vornal::thrift::sitask::TableStandard Tmode) {
    // The mode is stored as a plain int32 so that it can be written to tableStandard_.
    const int32_t mode = static_cast<int32_t>(Tmode);
    // The control call returns right away, and the restart happens later on SiHandler.
    post([mode](Self& self) { self.start_processing(mode); });
}

void dvb_si_input::sitaskStop() {
    post([](Self& self) { self.stop_processing(); });
}

// Unlike restart and stop, this runs on the caller's thread without going through SiHandler.
void dvb_si_input::setSitaskDecryptionKey(const std::string& decryptionKey) { setDecryptionKey(decryptionKey); }

void dvb_si_input::start_processing(int32_t mode) {
    tableStandard_.store(mode);
    if (logging(LOG_TABLES)) vornal::logSys(LOG_NOTICE, "SI%u: Start Called", number_);
    // Resetting first removes the filters of an earlier start, so a restart never leaves them
    // doubled.
    reset_processing();
    // Only these five stores are registered as actual tables; the PMT, BAT and EIT stores are not.
    add_actual_table(patStore_);
    add_actual_table(catStore_);
    add_actual_table(sdtStore_);
    add_actual_table(nitStore_);
    add_actual_table(totStore_);
    // Each check interval is counted from the start, so no time-out fires at once.
    const uint32_t now = ticks();
    for (auto& filter : fixedFilters_) {
        filter.last_check = now;
        auto callback = filter.callback;
        // The lambda holds a raw this; reset_processing and the destructor's stop take the filters
        // away before the processor goes.
        filter.handle = addFilter(
            filter.id, filter.pid, filter.value, filter.mask, filter.mode,
            [this, callback](uint32_t id, const std::string& section) { (this->*callback)(id, section); },
            filter.maximum_length, filter.minimum_length);
        // A failed filter keeps a null handle, so check_timeouts skips it; the failure is logged
        // only when table logging is on.
        if (filter.handle == nullptr && logging(LOG_TABLES))
            vornal::logSys(LOG_ERR, "SI%u: Failed to start %s filter", number_, filter.name.c_str());
    }
    // running_ is set only after every filter is in place, so supervision never checks a
    // half-started set.
    running_.store(1);
}

void dvb_si_input::stop_processing() {
    if (logging(LOG_TABLES)) vornal::logSys(LOG_NOTICE, "SI%u: Stop Called", number_);
    reset_processing();
    // Once running_ is cleared, supervise stops calling check_timeouts.
    running_.store(0);
}

void dvb_si_input::reset_processing() {
    for (auto& filter : fixedFilters_) {
        if (filter.handle != nullptr) removeFilter(filter.handle, filter.id);
        filter.handle = nullptr;
    }
    for (auto& entry : pmtFilters_) {
        if (entry.second.handle != nullptr) removeFilter(entry.second.handle, entry.second.id);
    }
    pmtFilters_.clear();
    // All eight stores are emptied, including those never registered as actual tables.
    for (auto* store : {&patStore_, &pmtStore_, &sdtStore_, &nitStore_, &catStore_, &batStore_, &totStore_,
                        &eitStore_}) {
        clear_tables(*store);
    }
    resetStatistics();
    // Cleared latches let each table report a loss again after the next start.
    for (auto& l : latches_) l.store(0);
    // Alarms and the time bit are touched only while the block is mapped.
    if (is_mapped()) {
        updateAlarm(SITASK_NO_DATA, false);
        updateAlarm(SITASK_BAD_DATA, false);
        updateAlarm(SITASK_ENCRYPTED_DATA, false);
        clear_bits(NIM_TIME_AVAILABLE);
    }
    // 0 marks that there is no mux time.
    muxTime_ = 0;
}

}  // namespace sitask
}  // namespace vornal
