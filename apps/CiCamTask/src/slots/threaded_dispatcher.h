#pragma once
// A slot's CA PMT sender: the queue of the current list, the queue of single
// changes, and the thread that hands them one by one to libci at the pace a
// CAM needs.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ci_common_types.h"
#include "cm_ci_types.h"

// ca_pmt_list_management values (EN 50221 8.4.3.4).
enum capmt_list_management : uint8_t {
    CAPMT_MORE = 0,
    CAPMT_FIRST = 1,
    CAPMT_LAST = 2,
    CAPMT_ONLY = 3,
    CAPMT_ADD = 4,
    CAPMT_UPDATE = 5,
};

// One CA PMT: the pause asked for after it, its elementary-stream count and
// the ca_pmt object from its list-management byte on.
struct capmt_item {
    int32_t wait = 0;
    int32_t streams = 0;
    std::string bytes;
};

// Where CA PMTs go: APP_Send_CAPMT, or a test's recorder.
using capmt_send_fn = int (*)(uint16_t ssnb, uint32_t length, const uint8_t* bytes);
// Replaces the destination (nullptr restores APP_Send_CAPMT); returns the previous one.
capmt_send_fn set_capmt_send(capmt_send_fn send);

// CA PMTs the sender keeps waiting at most: the single changes, and the
// entries of one list.  A CAM descrambles a handful of programs and a channel
// change brings one change per program; 64 is room for a whole multiplex,
// where an unbounded queue would hold a flood of calls (hours of pacing) in
// front of the next real change.
constexpr size_t CAPMT_QUEUE_MAX = 64;

// The longest CA PMT the sender takes (libci's CAPMT_MAX_LENGTH).
extern const size_t CAPMT_MAX_BYTES;
// The shortest: list management, program number (2), version and
// current_next, program_info_length (2) are in every CA PMT, 6 bytes.
constexpr size_t CAPMT_MIN_BYTES = 6;

// What the sender did with a CA PMT handed to it.
enum class capmt_queued {
    queued,      // appended
    replaced,    // took the place of the change queued for the same program
    bad_length,  // under CAPMT_MIN_BYTES, or longer than libci can carry: nothing queued
    full,        // CAPMT_QUEUE_MAX already waiting: nothing queued
};

class threaded_dispatcher {
public:
    threaded_dispatcher() = default;
    ~threaded_dispatcher();
    threaded_dispatcher(const threaded_dispatcher&) = delete;
    threaded_dispatcher& operator=(const threaded_dispatcher&) = delete;

    // Replaces the queued CA PMTs with a new list: one item per entry in key
    // order, marked first/more/last or only; an empty list queues the
    // empty-list CA PMT when there is one.  extendedWait makes the first item
    // wait for the CAM to drop the list it holds.  A list with an entry of a
    // bad length, or longer than CAPMT_QUEUE_MAX, changes nothing.
    capmt_queued new_list(const std::map<int32_t, vornal::thrift::ci_module::CAPMT>& list, bool extendedWait);
    // Queues one single CA PMT with the given list-management value.  A
    // change for a program whose add or update is still waiting takes its
    // place (still an add when that one was).
    capmt_queued queue_change(int32_t wait, int32_t streams, const std::string& bytes, uint8_t listManagement);

    // A CA-support session opened (ssnb, ms since the slot's last session
    // event) or closed (0, 0): drops everything queued and restarts the pace.
    void reset(uint16_t ssnb, int32_t startDelayMs);

    // Chooses the CA PMT sent for an empty list from the CAM's profile.
    void set_empty_template(const vornal::thrift::ci_module::CAMProfile& inserted);

    // Starts the thread, named "capmt_<slot>".
    void start(unsigned slot);
    // Asks the thread to end, wakes it and joins it; queued items stay.
    void stop();
    // True once stop has asked the thread to end.
    bool stop_requested() const;

    // What the CAM holds after the CA PMTs sent so far.
    int32_t programs_held() const;
    int32_t streams_held() const;
    size_t queued() const;
    uint16_t session() const;
    std::string empty_template() const;
    unsigned watchdog_handle() const;

private:
    void run();
    void wake_locked();

    std::deque<capmt_item> list_queue_;
    std::deque<capmt_item> change_queue_;
    uint16_t ssnb_ = 0;
    int32_t programs_held_ = 0;
    int32_t streams_held_ = 0;
    bool stop_ = false;
    bool restart_ = false;
    std::string empty_template_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    unsigned watchdog_ = 0;
    int32_t start_delay_ = 0;
};

// The empty-list CA PMTs: with CP_CA_DESCRIPTOR_ON_EMPTY_CAPMT in the
// profile, one stream carrying a CA descriptor; otherwise one bare stream.
extern const std::string EMPTY_CAPMT_WITH_CA_DESCRIPTOR;
extern const std::string EMPTY_CAPMT_PLAIN;
