#pragma once
// The carousel of several subtables on one PID (SDT actual and others, the
// EITs of all services, PMTs that share a PID, the ATSC PSIP tables).
//
// Each subtable has its own repetition period; the carousel sends one packet
// every packet interval at the sum of the subtables' bitrates, and at each
// section boundary goes on with the subtable that is most late.  A subtable
// is never sent before it is due: with none due the carousel waits.  The
// continuity counter belongs to the carousel: all its subtables form one
// counter sequence.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include "tablemux/vbr_muxer.h"

namespace vornal {

struct subtable_tag;
struct subtable_due_tag;

// The maker of a generated subtable's packet (the ATSC STT): writes a fresh
// packet into the 188-byte slot; false (slot untouched) when none could be
// made.
class PacketGenerator {
public:
    virtual bool fillSTTData(uint8_t* slot) = 0;

protected:
    ~PacketGenerator() = default;
};

using subtable_hook = boost::intrusive::list_base_hook<boost::intrusive::tag<subtable_tag>,
                                                       boost::intrusive::link_mode<boost::intrusive::safe_link>>;

using subtable_due_hook = boost::intrusive::set_base_hook<boost::intrusive::tag<subtable_due_tag>,
                                                          boost::intrusive::link_mode<boost::intrusive::safe_link>>;

class SubTable : public subtable_hook, public subtable_due_hook {
public:
    // Takes the packets over (swap).  The first sending is spread at random
    // within one period from `now`.
    SubTable(std::string& packets, uint32_t periodMs, uint8_t sectionCount, bool generated, PacketGenerator* generator,
             int64_t now);

    void NewPackets(std::string& packets);  // swap in, position 0
    void NewNSections(uint8_t n) { sectionCount = n; }
    void NewPeriod(uint32_t ms);
    // Lateness at `now`: now - next due, 0 when not yet due.
    int64_t getCurrentTicket(int64_t now) const { return now >= nextDue ? now - nextDue : 0; }
    bool CheckIfPayloadUnitStart() const;
    // Puts the next packet into the slot (`filled` false when a generated
    // packet could not be made).  True at a section boundary: the next
    // packet starts a section, or the subtable has been sent whole.
    bool GetSubtablePacket(uint8_t* slot, bool& filled, int64_t now);

    uint32_t getBitrate() const { return bitrate; }
    uint32_t getPeriod() const { return period; }
    uint8_t getSectionCount() const { return sectionCount; }
    bool isGenerated() const { return generated; }
    // A subtable that goes before the others whenever it is due (SDT actual,
    // EIT present/following actual): what does not fit the budget is shed
    // from the others.  Set when it is added to its carousel.
    bool isFirst() const { return first; }
    int64_t getNextDue() const { return nextDue; }
    // Its place in its carousel's order of addition.
    uint64_t getTurn() const { return turn; }

private:
    friend class TableCarrousel;
    // What one sending carries: a generated subtable makes one packet.
    size_t contentBytes() const { return generated ? 188 : packets.size(); }
    void scheduleNext();  // a sending done

    std::string packets;
    uint32_t position = 0;
    uint32_t bitrate = 0;
    uint32_t period = 0;
    uint8_t sectionCount = 0;
    bool generated = false;
    PacketGenerator* generator = nullptr;
    int64_t nextDue = 0;
    int64_t startedAt = 0;  // when the sending under way began
    bool first = false;
    bool shed = false;      // a repetition came a whole period late
    uint64_t turn = 0;      // its place in the carousel's order of addition
};

class TableCarrousel : public muxed_stream {
public:
    // Shortest period a subtable may have.
    static constexpr uint32_t MIN_PERIOD_MS = 25;
    static constexpr int64_t MAX_CREDIT_NS = 500'000'000;
    // A subtable marked first late by this much (or by a packet interval,
    // when that is shorter) goes at the output's pace.
    static constexpr int64_t HURRY_AFTER_NS = 20'000'000;

    TableCarrousel(const std::shared_ptr<VBRmuxer>& muxer, uint16_t pid, uint8_t initialCC);
    ~TableCarrousel() override;

    // Adds a subtable (the packets are swapped in); null when the packets
    // are empty or the period is under 25 ms.  The first subtable becomes
    // current and links the carousel.  A rate raised by an addition or a
    // larger content takes effect at once: the next packet leaves within
    // one new interval.  `first`: it goes before the others when due.
    SubTable* new_packetized_subtable(std::string& packets, uint32_t periodMs, uint8_t sectionCount,
                                      bool first = false);
    // Adds a subtable whose packet the generator makes when it is sent.
    SubTable* new_packetized_subtable(uint32_t periodMs, PacketGenerator* generator);
    // New content for a subtable of this carousel (its next due time kept);
    // empty packets remove and free it, and the last removal unlinks the
    // carousel.  0, or -1 (nothing changed) when the subtable is not here.
    int replace_packetized_subtable(SubTable* subtable, std::string& packets, uint8_t sectionCount);
    int clear_packetized_subtable(SubTable* subtable);
    // 0 when the subtable is in this carousel, else -1.
    int replace_packetized_subtable(SubTable* subtable);

    uint32_t GetNumberSubTables();
    // Names the output in the alarm line of a carousel past its budget.
    void setOutputName(const std::string& n);
    uint32_t getBitrate() override;
    uint64_t getPacketInterval();
    bool get_packet(uint8_t* slot, int64_t now, int64_t& next) override;

private:
    using SubTableList = boost::intrusive::list<SubTable, boost::intrusive::base_hook<subtable_hook>,
                                                boost::intrusive::constant_time_size<false>>;
    // The order of choice: subtables marked first before the others, then
    // by next due time, then in order of addition.
    struct DueKey {
        bool first;
        int64_t nextDue;
        uint64_t turn;
    };
    struct DueOrder {
        static DueKey key(const SubTable& s) { return {s.isFirst(), s.getNextDue(), s.getTurn()}; }
        static DueKey key(const DueKey& k) { return k; }
        template <typename A, typename B>
        bool operator()(const A& x, const B& y) const {
            const DueKey a = key(x), b = key(y);
            if (a.first != b.first) return a.first;
            if (a.nextDue != b.nextDue) return a.nextDue < b.nextDue;
            return a.turn < b.turn;
        }
    };
    using SubTablesByDue = boost::intrusive::set<SubTable, boost::intrusive::base_hook<subtable_due_hook>,
                                                 boost::intrusive::compare<DueOrder>,
                                                 boost::intrusive::constant_time_size<false>>;

    SubTable* add(SubTable* subtable);    // takes ownership
    bool contains(const SubTable* subtable) const;
    void computeInterval();               // mutex held
    void rateChanged(uint64_t oldInterval, int64_t now);  // mutex held
    void GetNextTable(int64_t now);       // mutex held
    int64_t earliestDue() const;          // mutex held
    // From when a subtable marked first is late enough to be sent without
    // waiting for the carousel's pace (INT64_MAX: none).
    int64_t hurryFrom() const;            // mutex held
    // The first subtable in choice order marked (or not) `first`, or end.
    SubTablesByDue::const_iterator firstOfRank(bool first) const;  // mutex held
    void noteShed(SubTable& s);           // mutex held

    uint32_t subtableCount = 0;
    SubTableList subtables;
    SubTablesByDue byDue;  // the same subtables, in order of choice
    uint64_t turns = 0;    // subtables added so far
    SubTable* current = nullptr;
    uint32_t bitrate = 0;
    uint64_t packetInterval = 0;
    int64_t nextDue = 0;
    std::string outputName;
    bool shedLogged = false;
    std::mutex mutex;
};

}  // namespace vornal
