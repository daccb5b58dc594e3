#pragma once
// Packet sources of one PID for the paced output muxer: a table repeated
// once per period (SimpleTable: PAT, CAT, NIT, null packets, ECMs) and a
// queue of items each sent once at a bit rate (SectionQueue: TDT/TOT, EMMs).
//
// Contents are packetized TS strings, a multiple of 188 bytes.  A source
// links itself to the muxer with its first content and unlinks when it is
// cleared; each packet handed out gets the PID's running continuity counter.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "tablemux/vbr_muxer.h"

namespace vornal {

class SimpleTable : public muxed_stream {
public:
    SimpleTable(const std::shared_ptr<VBRmuxer>& muxer, uint16_t pid, uint32_t periodMs);
    ~SimpleTable() override;

    // Swaps the packets in (the caller gets the old content back) and sends
    // the first one at once; an empty string clears the table.
    void new_packetized_table(std::string& packets);
    void new_packetized_table_with_metadata(std::string& packets, uint8_t version, uint32_t sectionBytes);
    void clear_packetized_table();
    // New period; the packet already scheduled keeps its time.
    void SetPeriod(uint32_t periodMs);

    uint32_t getBitrate() override;
    bool get_packet(uint8_t* slot, int64_t now, int64_t& next) override;

    uint64_t getPacketInterval();
    uint8_t getVersion();
    uint32_t getSectionBytes();
    bool empty();

private:
    void computeTiming();  // mutex held

    uint32_t sectionBytes = 0;
    uint8_t version = 0;
    std::string packets;
    uint32_t position = 0;
    uint32_t bitrate = 0;
    uint32_t period;
    uint64_t packetInterval = 0;
    int64_t nextDue = 0;
    std::mutex mutex;
};

class SectionQueue : public muxed_stream {
public:
    // Bytes a queue holds at most: 8 s of the output's whole budget of
    // 1024 kbit/s.  An item that would pass it is dropped whole.
    static constexpr size_t MAX_QUEUED_BYTES = 1024 * 1024;

    struct queued_data {
        std::string packets;
        uint32_t rate;  // bit/s; 0 keeps the current rate
    };

    SectionQueue(const std::shared_ptr<VBRmuxer>& muxer, uint16_t pid, uint32_t rate);
    ~SectionQueue() override;

    // Appends an item (an empty one is ignored); an item on an empty queue
    // starts at once.  False when the item was dropped for the size limit.
    bool queue_section(std::string packets, uint32_t rate);
    void clear_queue();
    void SetRate(uint32_t rate);

    uint32_t getBitrate() override;
    bool get_packet(uint8_t* slot, int64_t now, int64_t& next) override;

    uint64_t getPacketInterval();
    size_t queuedItems();
    size_t queuedBytes();

private:
    void computeTiming();  // mutex held

    std::deque<queued_data> queue;
    uint32_t rate;
    uint32_t position = 0;
    uint64_t packetInterval = 0;
    int64_t nextDue = 0;
    size_t bytes = 0;  // of the items in the queue, whole
    std::mutex mutex;
};

}  // namespace vornal
