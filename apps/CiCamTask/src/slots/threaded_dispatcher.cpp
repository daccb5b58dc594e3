// A slot's CA PMT sender: paces the CA PMTs of a slot in 100 ms slices of the
// task's clock and keeps the count of what the CAM holds.
#include "threaded_dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include <platform/log.h>
#include <platform/ticks.h>
#include <platform/watchdog.h>

#include "../libci/libci.h"
#include "../task/libci_config.h"

using namespace vornal::thrift::ci_module;

// The explicit length of 18 is needed because the bytes contain zero bytes, which would end a
// plain C-string early. When new_list queues this template, it overwrites the first byte with
// CAPMT_ONLY, and run forces CAPMT_ONLY again, so the stored first byte is never sent as it
// stands.
const std::string EMPTY_CAPMT_WITH_CA_DESCRIPTOR(
    "\x03\xFF\xFE\x01\xF0\x00\x02\xE0\x20\xF0\x07\x01\x09\x04\x09\xCD\xE0\x23", 18);
// Built with an explicit length of 11 for the same reason as the template above; which of the two
// is used is chosen by set_empty_template from the CAM's profile.
const std::string EMPTY_CAPMT_PLAIN("\x03\x00\x01\x01\xF0\x00\xC0\xE0\x20\xF0\x00", 11);
// Defined in this file from libci's limit, so the header carries only a declaration of it.
const size_t CAPMT_MAX_BYTES = CAPMT_MAX_LENGTH;

namespace {

// The destination is atomic so that set_capmt_send may swap it while the sender thread runs; run
// loads it once per CA PMT, so a swap takes effect from the next item sent.
std::atomic<capmt_send_fn> g_send{&APP_Send_CAPMT};

// The pause when neither the item nor the options ask for one.
constexpr int32_t DEFAULT_WAIT_MS = 500;
// Every pause is slept in slices of this length, with the watchdog fed after each slice, so a 1800
// ms pause is 18 sleeps and 18 kicks.
constexpr uint32_t SLICE_MS = 100;

}  // namespace

// Passing nullptr puts APP_Send_CAPMT back; the exchange hands the previous destination to the
// caller so it can restore it later.
capmt_send_fn set_capmt_send(capmt_send_fn send) { return g_send.exchange(send ? send : &APP_Send_CAPMT); }

threaded_dispatcher::~threaded_dispatcher() { stop(); }

// The caller must hold mutex_. The thread unregisters from the watchdog whenever it goes idle, so
// each new piece of work registers it again before waking it.
void threaded_dispatcher::wake_locked() {
    if (watchdog_ == 0) watchdog_ = watchdog_register_task();
    wakeup_.notify_one();
}

namespace {

// Accepts sizes from CAPMT_MIN_BYTES (6) up to libci's CAPMT_MAX_BYTES, inclusive.
bool good_length(const std::string& bytes) {
    return bytes.size() >= CAPMT_MIN_BYTES && bytes.size() <= CAPMT_MAX_BYTES;
}

// The program_number of a CA PMT, or -1 when it is too short to carry one.
int32_t program_of(const std::string& bytes) {
    // The program number is bytes 1 and 2, big-endian: bytes 03 01 0A give 0x010A, that is 266.
    if (bytes.size() < 3) return -1;
    return (static_cast<uint8_t>(bytes[1]) << 8) | static_cast<uint8_t>(bytes[2]);
}

}  // namespace

// Both checks run before the lock is taken, so a rejected list leaves the queues and the held
// counts untouched.
capmt_queued threaded_dispatcher::new_list(const std::map<int32_t, CAPMT>& list, bool extendedWait) {
    if (list.size() > CAPMT_QUEUE_MAX) return capmt_queued::full;
    for (const auto& entry : list)
        if (!good_length(entry.second.CAPMTdata)) return capmt_queued::bad_length;
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t wait = 0;
    // The extended wait is sized from what the CAM holds before the counts are zeroed. For
    // example, 3 programs and 12 streams give max(1200, 600, 1000) = 1200 ms. That pause follows
    // the first item sent, unless idelay of 100 or more replaces it.
    if (extendedWait) wait = std::max({100 * streams_held_, 200 * programs_held_, 1000});
    list_queue_.clear();
    change_queue_.clear();
    programs_held_ = 0;
    streams_held_ = 0;
    for (const auto& entry : list) {
        capmt_item item;
        // Only the first entry carries the wait, because the queue is empty only when that entry
        // is pushed.
        item.wait = list_queue_.empty() ? wait : 0;
        item.streams = entry.second.nStreams;
        item.bytes = entry.second.CAPMTdata;
        item.bytes[0] = static_cast<char>(CAPMT_MORE);
        list_queue_.push_back(std::move(item));
    }
    auto mark = [](capmt_item& item, uint8_t value) { item.bytes[0] = static_cast<char>(value); };
    if (list_queue_.size() >= 2) {
        mark(list_queue_.front(), CAPMT_FIRST);
        mark(list_queue_.back(), CAPMT_LAST);
    } else if (list_queue_.size() == 1) {
        mark(list_queue_.front(), CAPMT_ONLY);
    } else if (!empty_template_.empty()) {
        capmt_item item;
        item.wait = wait;
        item.streams = 0;
        item.bytes = empty_template_;
        mark(item, CAPMT_ONLY);
        change_queue_.push_back(std::move(item));
    }
    wake_locked();
    return capmt_queued::queued;
}

capmt_queued threaded_dispatcher::queue_change(int32_t wait, int32_t streams, const std::string& bytes,
                                               uint8_t listManagement) {
    // good_length guarantees at least 6 bytes, so program_of here never returns -1.
    if (!good_length(bytes)) return capmt_queued::bad_length;
    const int32_t program = program_of(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a waiting add or update for the same program number is replaced. For example, a queued
    // ADD for 266 followed by an UPDATE for 266 leaves one item that is still an ADD but carries
    // the new bytes, wait and streams.
    for (capmt_item& queued : change_queue_) {
        const uint8_t first = static_cast<uint8_t>(queued.bytes[0]);
        if ((first != CAPMT_ADD && first != CAPMT_UPDATE) || program < 0 || program_of(queued.bytes) != program)
            continue;
        // The CAM has not had the waiting one: it still needs an add if that was one.
        queued.wait = wait;
        queued.streams = streams;
        queued.bytes = bytes;
        queued.bytes[0] = static_cast<char>(first == CAPMT_ADD ? first : listManagement);
        wake_locked();
        return capmt_queued::replaced;
    }
    // The fullness check comes after the search, so a replacement succeeds even when 64 items are
    // already waiting.
    if (change_queue_.size() >= CAPMT_QUEUE_MAX) return capmt_queued::full;
    capmt_item item;
    item.wait = wait;
    item.streams = streams;
    item.bytes = bytes;
    item.bytes[0] = static_cast<char>(listManagement);
    change_queue_.push_back(std::move(item));
    wake_locked();
    return capmt_queued::queued;
}

// Setting restart_ makes run recompute its pause at the next turn of its loop, even in the middle
// of a running pause, because the new value of w overwrites the remaining one.
void threaded_dispatcher::reset(uint16_t ssnb, int32_t startDelayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    change_queue_.clear();
    list_queue_.clear();
    ssnb_ = ssnb;
    start_delay_ = startDelayMs;
    programs_held_ = 0;
    streams_held_ = 0;
    restart_ = true;
    wake_locked();
}

void threaded_dispatcher::set_empty_template(const CAMProfile& inserted) {
    // The profile's flag set decides which empty-list template is used; the copy is taken under
    // the lock because run and new_list read empty_template_.
    const bool descriptor = inserted.flags.count(ProfileFlags::CP_CA_DESCRIPTOR_ON_EMPTY_CAPMT) != 0;
    std::lock_guard<std::mutex> lock(mutex_);
    empty_template_ = descriptor ? EMPTY_CAPMT_WITH_CA_DESCRIPTOR : EMPTY_CAPMT_PLAIN;
}

void threaded_dispatcher::start(unsigned slot) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second start while the thread runs does nothing. stop_ is cleared here, so a stop
        // followed by a start runs the thread again.
        if (thread_.joinable()) return;
        stop_ = false;
        // The watchdog registration is made before the thread exists, so the first pause is
        // watched from its first slice.
        if (watchdog_ == 0) watchdog_ = watchdog_register_task();
    }
    thread_ = std::thread([this] { run(); });
    const std::string name = "capmt_" + std::to_string(slot);
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

void threaded_dispatcher::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns at once when no thread runs; queued items are not cleared and stay until
        // new_list or reset drops them.
        if (!thread_.joinable()) return;
        stop_ = true;
        wake_locked();
    }
    thread_.join();
}

bool threaded_dispatcher::stop_requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

int32_t threaded_dispatcher::programs_held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return programs_held_;
}

int32_t threaded_dispatcher::streams_held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_held_;
}

size_t threaded_dispatcher::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts both queues, so a list entry and a single change each count as one.
    return list_queue_.size() + change_queue_.size();
}

uint16_t threaded_dispatcher::session() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ssnb_;
}

std::string threaded_dispatcher::empty_template() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return empty_template_;
}

unsigned threaded_dispatcher::watchdog_handle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watchdog_;
}

void threaded_dispatcher::run() {
    // w survives across loop turns; the wait loop below keeps going while it is nonzero, so a
    // pending pause is finished even when both queues are empty.
    int32_t w = 0;  // the pending wait, ms
    for (;;) {
        unsigned handle;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (list_queue_.empty() && change_queue_.empty() && !restart_ && w == 0 && !stop_) {
                // While idle, the thread leaves the watchdog so that a sender with nothing to do
                // is not expected to kick it; wake_locked registers it again.
                if (watchdog_ != 0) {
                    watchdog_unregister_task(watchdog_);
                    watchdog_ = 0;
                }
                wakeup_.wait(lock);
            }
            if (stop_) break;
            if (restart_) {
                restart_ = false;
                // Example: with sdelay 0 the pause is 500 ms; with rdelay 3000 and a start delay
                // of 1200 it becomes max(500, 1800) = 1800 ms. start_delay_ is then cleared, so
                // only the first restart after a session event uses it.
                w = libci_config.sdelay != 0 ? libci_config.sdelay : DEFAULT_WAIT_MS;
                if (start_delay_ != 0 && libci_config.rdelay != 0 && libci_config.rdelay > start_delay_)
                    w = std::max(w, libci_config.rdelay - start_delay_);
                start_delay_ = 0;
            }
            // The handle is copied under the lock so the sleep and the kick below can run without
            // it.
            handle = watchdog_;
        }
        if (w > 0) {
            vornal::sleep_ms(SLICE_MS);
            w = w >= static_cast<int32_t>(SLICE_MS) ? w - static_cast<int32_t>(SLICE_MS) : 0;
            thread_alive(handle);
            continue;
        }
        capmt_item item;
        uint16_t ssnb;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // List items go out before single changes. Each list item adds one program and its
            // streams, because new_list zeroed the counts when it queued the list.
            if (!list_queue_.empty()) {
                item = std::move(list_queue_.front());
                list_queue_.pop_front();
                programs_held_ += 1;
                streams_held_ += item.streams;
            } else if (!change_queue_.empty()) {
                item = std::move(change_queue_.front());
                change_queue_.pop_front();
                const uint8_t first = item.bytes.empty() ? 0 : static_cast<uint8_t>(item.bytes[0]);
                // When the CAM holds nothing, a single change cannot add to anything, so it is
                // sent as CAPMT_ONLY and the counts restart at 1 program with its streams. An
                // UPDATE while programs are held leaves both counts unchanged.
                if (programs_held_ == 0 || first == CAPMT_ONLY) {
                    programs_held_ = 1;
                    streams_held_ = item.streams;
                    if (!item.bytes.empty()) item.bytes[0] = static_cast<char>(CAPMT_ONLY);
                } else if (first == CAPMT_ADD) {
                    programs_held_ += 1;
                    streams_held_ += item.streams;
                }
            } else {
                // Reached when new_list or reset emptied the queues between the two locked blocks;
                // the loop goes back to waiting.
                thread_alive(watchdog_);
                continue;
            }
            ssnb = ssnb_;
        }
        const unsigned first = item.bytes.empty() ? 0u : static_cast<uint8_t>(item.bytes[0]);
        VORNAL_LOG(LOG_INFO, "SESS %u CAPMT %u Size %u Streams %u Wait %u", ssnb, first,
                   static_cast<unsigned>(item.bytes.size()), static_cast<unsigned>(item.streams),
                   static_cast<unsigned>(item.wait));
        // The send runs without the lock, so callers queueing CA PMTs are not blocked while libci
        // takes the bytes.
        g_send.load()(ssnb, static_cast<uint32_t>(item.bytes.size()),
                      reinterpret_cast<const uint8_t*>(item.bytes.data()));
        // The idelay option, whose range is 100 to 5000 when given, overrides the item's own wait;
        // an item without a wait gets 500 ms.
        if (libci_config.idelay >= 100)
            w = libci_config.idelay;
        else if (item.wait != 0)
            w = item.wait;
        else
            w = DEFAULT_WAIT_MS;
        thread_alive(handle);
    }
    // On stop, the thread leaves the watchdog itself, because it exits without passing through the
    // idle wait that would otherwise unregister it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (watchdog_ != 0) {
        watchdog_unregister_task(watchdog_);
        watchdog_ = 0;
    }
}
