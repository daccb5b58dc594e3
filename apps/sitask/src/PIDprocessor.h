#pragma once
// The PID demultiplexer and section assembler of one input: header checks, per-PID contexts, section filters, descrambling.
#include "simpleCircularBuffer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct dvbcsa_key_s;
class shm_input_sitask;

namespace vornal {
namespace sitask {

class PIDcontext;
class PIDprocessor;

constexpr size_t TS_PACKET_SIZE = 188;
constexpr int PID_COUNT = 8192;
constexpr int NULL_PID = 8191;
constexpr size_t MAX_SECTION_SIZE = 4098;  // 3 header bytes + the largest 12-bit section_length
constexpr uint16_t MIN_FILTER_SECTION_SIZE = 8;
constexpr size_t MAX_FILTER_BYTES = 32;
constexpr uint32_t NO_UDP_PORT = 0xFFFFFFFFU;  // the port of an IP input, which has no socket of its own
constexpr size_t RX_PACKETS_PER_DATAGRAM = 7;
constexpr size_t DRAIN_TURN_PACKETS = 10;
// Sections (or bytes of sections) waiting on the reception side before they are handed over at once, and the
// longest they wait otherwise.  The counts only matter when reception runs behind: otherwise the sections go over at
// the end of each turn or after the delay.
constexpr size_t HANDOFF_BATCH = 1024;
constexpr size_t HANDOFF_BYTES = 256 * 1024;
constexpr std::chrono::microseconds HANDOVER_DELAY{1000};

// The input's data alarms.
constexpr uint32_t SITASK_NO_DATA = 400;
constexpr uint32_t SITASK_BAD_DATA = 403;
constexpr uint32_t SITASK_ENCRYPTED_DATA = 404;

// Raised by the reception side of an input; its text is fixed.
class demuxer_exception : public std::exception {
public:
    explicit demuxer_exception(const char* text) : text_(text) {}
    const char* what() const noexcept override { return text_; }

private:
    const char* text_;
};

// What the PID processor needs of the table processor that owns it: the event loop its sections are delivered on
// (run by the table processor's own thread) and a weak reference to the table processor, which is always held in
// shared ownership, so a posted section can tell whether its receiver still exists.
class PIDprocessorOwner {
public:
    virtual boost::asio::io_context& sectionEventLoop() = 0;
    virtual std::weak_ptr<void> weakOwner() = 0;
    // The input's shared-memory block, linked and with its alarm definitions loaded: statistics, alarm bits and the
    // logical identifier.  Null while the input has none (nothing is then written).
    virtual shm_input_sitask* inputBlock() { return nullptr; }

protected:
    ~PIDprocessorOwner() = default;
};

// Called with (filter id, whole section) on the table processor's thread.
using section_callback = std::function<void(uint32_t, const std::string&)>;

struct linked_filters;
using filter_hook = boost::intrusive::list_base_hook<boost::intrusive::tag<linked_filters>,
                                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One section filter: table_id and header bytes compared under masks, equal or differing per byte.
class sectionFilter : public filter_hook {
public:
    sectionFilter(PIDcontext& context, uint32_t id, std::string values, std::string masks, uint32_t mode,
                  section_callback callback, uint16_t maximumLength, uint16_t minimumLength);

    // Filter byte 0 against section byte 0, filter byte i >= 1 against section byte i + 2.
    bool matches(const std::string& section) const;

    PIDcontext& context;
    const uint16_t minimumLength;
    const uint16_t maximumLength;
    const uint32_t id;
    const uint32_t mode;
    const std::string values;
    const std::string masks;
    section_callback callback;
};

using filter_list = boost::intrusive::list<sectionFilter, boost::intrusive::base_hook<filter_hook>,
                                           boost::intrusive::constant_time_size<false>>;

// The assembly state of one filtered PID.  The assembly fields belong to the reception thread, the filter list and
// the removed mark to the table processor's thread.  Each context of a processor has its own serial number, so a
// section assembled by a context that has gone meanwhile is told from one of a later context of the same PID.
class PIDcontext {
public:
    PIDcontext(uint64_t serial, uint16_t pid, PIDprocessor& owner);
    ~PIDcontext();
    PIDcontext(const PIDcontext&) = delete;
    PIDcontext& operator=(const PIDcontext&) = delete;

    // One accepted packet of this PID (reception thread); scrambled payload is descrambled in place.
    void addPacket(uint8_t* packet);

    uint16_t pid() const { return pid_; }
    filter_list& filters() { return filters_; }

private:
    friend class PIDprocessor;

    // Reception thread: whether a whole section carrying a CRC (long form, or a TOT) fails it.  A section equal
    // byte for byte to the last one of this PID that passed needs no second computation: a repeated table costs a
    // comparison.
    bool failsCrc(const uint8_t* data, size_t size);

    const uint64_t serial_;
    const uint16_t pid_;
    std::array<uint8_t, MAX_SECTION_SIZE> section_;
    uint8_t expectedCounter_ = 0xFF;
    uint32_t collected_ = 0;
    uint32_t needed_ = 0;
    std::string verified_;  // reception thread: the last section of this PID whose CRC was found correct
    PIDprocessor& owner_;
    filter_list filters_;
    bool removed_ = false;  // table thread: the context left the context table
};

// The ten packet and section counters of an input.  The reception thread writes the first seven, the table
// processor's thread the last three: each group has its own cache line, so neither thread's counting drags the
// line away from the other.
struct alignas(64) demux_counters {
    std::atomic<uint32_t> packetsTotal{0};
    std::atomic<uint32_t> syncErrors{0};
    std::atomic<uint32_t> teiErrors{0};
    std::atomic<uint32_t> scrambledNoKey{0};
    std::atomic<uint32_t> noPayload{0};
    std::atomic<uint32_t> ccErrors{0};
    std::atomic<uint32_t> sectionsMalformed{0};
    alignas(64) std::atomic<uint32_t> sectionsPassed{0};
    std::atomic<uint32_t> sectionsDropped{0};
    std::atomic<uint32_t> crcErrors{0};
};

inline void count(std::atomic<uint32_t>& counter, uint32_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

class PIDprocessor {
public:
    // udpPort: the RF input's multicast port, or NO_UDP_PORT for an IP input fed through pushPacket.
    PIDprocessor(uint32_t udpPort, PIDprocessorOwner& owner);
    virtual ~PIDprocessor();
    PIDprocessor(const PIDprocessor&) = delete;
    PIDprocessor& operator=(const PIDprocessor&) = delete;

    // Table processor's thread.  A refused filter gives nullptr.
    sectionFilter* addFilter(uint32_t id, int pid, const std::string& values, const std::string& masks, uint32_t mode,
                             section_callback callback, uint16_t maximumLength, uint16_t minimumLength);
    void removeFilter(sectionFilter* filter, uint32_t id);

    // Any thread: parses the key text (16 hexadecimal characters; any other length removes the key) and posts its
    // installation to the reception event loop.  An unreadable pair throws std::invalid_argument("stoul").
    void setDecryptionKey(const std::string& key);

    // Reception thread.  false when the header check fails (the header is kept for countRejectedPacket).
    bool processPacket(uint8_t* packet);
    void countRejectedPacket();
    // The end of a reception turn of n packets: counts them; sections they completed are handed over within
    // HANDOVER_DELAY (or at once, a batch at a time, when many come).
    void countPackets(uint32_t n) {
        count(counters_.packetsTotal, n);
        if (!filling_.sections.empty() && !handoverArmed_) armHandover();
    }
    // Reception thread: posts the delivery of the sections queued so far unless one is on its way.
    void handOverSections();

    // The reception thread's event loop (key installations and context releases are posted to it).
    boost::asio::io_context& eventLoop() { return eventLoop_; }
    const demux_counters& counters() const { return counters_; }
    demux_counters& counters() { return counters_; }
    uint32_t lastBadHeader() const { return lastBadHeader_; }
    uint32_t udpPort() const { return udpPort_; }
    PIDprocessorOwner& owner() { return owner_; }

    // Reception.  start creates the reception thread ("UDPrx" with the input's multicast socket, or "QueueRx"
    // draining the packet ring), once per object; stop ends it, any number of times.
    void start();
    void stop();
    // The multicast receiver's thread: queues one 188-byte packet of this IP input.
    void pushPacket(const uint8_t* packet);
    // Adds n to a statistics word of the input's block (a payload offset), when there is a block.
    void addToBlock(size_t offset, uint32_t n);

    // Table processor's thread, once a second: counters into the block, bitrate, the three data alarms.  Answers
    // the seconds without packets so far (0 when packets arrived).
    uint8_t tickSecond();
    void resetStatistics();

    uint8_t noDataSeconds() const { return noDataSeconds_; }
    uint8_t badDataSeconds() const { return badDataSeconds_; }
    uint8_t encryptedCount() const { return encryptedCount_; }
    uint8_t misalignedSeconds() const { return misalignedSeconds_; }
    unsigned watchdogHandle() const { return watchdogHandle_.load(); }
    // The reception thread's id while it runs (tests read its name and policy).
    std::thread::native_handle_type receptionThread() { return thread_.native_handle(); }

private:
    friend class PIDcontext;

    void receptionBody();
    void openSocket();
    void receive();
    void armWatchdog();
    void scheduleDrain();
    void drain();
    void closeOnLoop();
    void armHandover();

    using key_ref = std::shared_ptr<dvbcsa_key_s>;

    // A whole section on its way from the reception thread to the table processor's thread: its bytes lie in its
    // batch's byte store.
    struct queued_section {
        uint64_t context = 0;  // the serial of the context that assembled it
        uint32_t offset = 0;   // in the batch's bytes
        uint16_t size = 0;
        uint16_t pid = 0;
        // A section that carries a CRC (long form, or a TOT) and fails it: checked where its bytes were just
        // written, counted where it is dispatched.
        bool badCrc = false;
    };
    // Sections back to back, so a batch is as small as its sections and read in order; cleared batches keep their
    // storage.
    struct section_batch {
        std::vector<queued_section> sections;
        std::string bytes;
        void clear() {
            sections.clear();
            bytes.clear();
        }
    };

    // Reception thread: descrambles in place; false when no key is set.
    bool descramble(uint8_t* data, size_t length);
    // Reception thread: queues a whole section for the table processor's thread.
    void queueSection(PIDcontext& context, const uint8_t* data, size_t size);
    // Table processor's thread: delivers every section queued so far, in order.
    void deliverSections();
    // Table processor's thread: the filters of its context given one section.
    void dispatchSection(PIDcontext& context, const std::string& section, bool badCrc);

    const uint32_t udpPort_;
    PIDprocessorOwner& owner_;
    boost::asio::io_context eventLoop_;
    // Published contexts, read by the reception thread; the owning references are the table processor's thread's.
    std::array<std::atomic<PIDcontext*>, PID_COUNT> contexts_;
    std::array<std::shared_ptr<PIDcontext>, PID_COUNT> ownedContexts_;
    key_ref key_;  // reception thread only
    uint64_t lastContextSerial_ = 0;  // table processor's thread

    // Sections travel to the table processor's thread in batches: the reception thread collects them in filling_,
    // without a lock, and hands them over (moves them to handoff_ and posts one delivery unless one is on its way)
    // once HANDOFF_BATCH (or HANDOFF_BYTES) wait, or HANDOVER_DELAY after the end of the turn that queued the first
    // of them; the
    // delivery takes everything handed over by then.  The three batches keep their storage and trade places, so a
    // steady stream of sections allocates nothing.
    section_batch filling_;  // reception thread
    alignas(64) std::mutex handoffMutex_;
    section_batch handoff_;         // under handoffMutex_
    bool deliveryPosted_ = false;   // under handoffMutex_
    section_batch delivering_;      // table processor's thread
    std::string section_;           // table processor's thread: the section being dispatched

    // Table processor's thread.  While a section is being delivered, filters and contexts removed by callbacks are
    // kept here and let go once the section has been through its filters, so the delivery never meets a freed one.
    void releaseRemoved();
    bool inDelivery_ = false;
    std::vector<std::unique_ptr<sectionFilter>> removedFilters_;
    std::vector<std::shared_ptr<PIDcontext>> removedContexts_;
    uint32_t lastBadHeader_ = 0;
    demux_counters counters_;

    // Reception (the socket, timer and ring reference belong to the reception thread once it runs).
    std::thread thread_;
    std::atomic<bool> stopped_{false};
    std::atomic<unsigned> watchdogHandle_{0};
    boost::asio::steady_timer watchdogTimer_;
    boost::asio::steady_timer handoverTimer_;  // reception thread
    bool handoverArmed_ = false;               // reception thread
    std::unique_ptr<boost::asio::ip::udp::socket> socket_;
    std::array<uint8_t, RX_PACKETS_PER_DATAGRAM * TS_PACKET_SIZE> receiveBuffer_;
    std::shared_ptr<simpleCircularBuffer> ring_;  // read and replaced through std::atomic_load / atomic_store
    std::atomic<bool> drainScheduled_{false};

    // Second counters of the tick (table processor's thread).
    uint8_t noDataSeconds_ = 0;
    uint8_t badDataSeconds_ = 0;
    uint8_t encryptedCount_ = 0;
    uint8_t misalignedSeconds_ = 0;
};

}  // namespace sitask
}  // namespace vornal
