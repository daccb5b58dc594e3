// PID demultiplexing: header check, continuity, adaptation field, section assembly, filters and the CRC check.
#include "PIDprocessor.h"

#include <zezaderodizado/crc32.h>

#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

namespace vornal {
namespace sitask {

namespace {

// Means no second section start is waiting later in the current packet.
constexpr size_t NO_MARK = ~size_t{0};
// TOT sections carry a CRC even though their section syntax bit is clear. failsCrc checks this
// table id for that reason.
constexpr uint8_t TIME_OFFSET_TABLE_ID = 0x73;

// The disposer for the intrusive filter list: clearing the list deletes each filter.
void dispose_filter(sectionFilter* filter) { delete filter; }

}  // namespace

// ---- sectionFilter ----

sectionFilter::sectionFilter(PIDcontext& context_, uint32_t id_, std::string values_, std::string masks_,
                             uint32_t mode_, section_callback callback_, uint16_t maximumLength_,
                             uint16_t minimumLength_)
    : context(context_),
      minimumLength(minimumLength_),
      maximumLength(maximumLength_),
      id(id_),
      mode(mode_),
      values(std::move(values_)),
      masks(std::move(masks_)),
      callback(std::move(callback_)) {}

// values[0] is compared with byte 0. values[i] for i ≥ 1 is compared with section[i + 2], skipping
// the two length bytes. So three values test bytes 0, 3 and 4, and need a section of at least 5
// bytes. A set mode bit i requires the masked byte to differ; a clear bit requires it to be equal.
bool sectionFilter::matches(const std::string& section) const {
    const size_t n = values.size();
    if (section.size() < n + 2) return false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t s = static_cast<uint8_t>(section[i == 0 ? 0 : i + 2]);
        const uint8_t d = static_cast<uint8_t>((s ^ static_cast<uint8_t>(values[i])) & static_cast<uint8_t>(masks[i]));
        const bool differ = ((mode >> i) & 1U) != 0;
        if (differ ? d == 0 : d != 0) return false;
    }
    return true;
}

// ---- PIDcontext ----

PIDcontext::PIDcontext(uint64_t serial, uint16_t pid, PIDprocessor& owner)
    : serial_(serial), pid_(pid), owner_(owner) {}

// The context owns its filters. Destroying it deletes any filters still linked.
PIDcontext::~PIDcontext() { filters_.clear_and_dispose(dispose_filter); }

void PIDcontext::addPacket(uint8_t* packet) {
    demux_counters& counters = owner_.counters_;
    const uint8_t counter = packet[3] & 0x0F;
    // A value of 0xFF means no counter is expected yet, so any counter is accepted. With 5
    // expected, 4 repeats the previous packet and is ignored without an error. Any other mismatch,
    // such as 7, drops the partial section and this packet, counts a CC error, and accepts
    // whatever counter comes next.
    if (expectedCounter_ != 0xFF && counter != expectedCounter_) {
        if (counter == ((expectedCounter_ - 1) & 0x0F)) return;  // duplicate packet
        collected_ = 0;
        needed_ = 0;
        expectedCounter_ = 0xFF;
        count(counters.ccErrors);
        return;
    }
    // Wraps within four bits: 15 is followed by 0.
    expectedCounter_ = static_cast<uint8_t>((counter + 1) & 0x0F);

    size_t at = 4;
    if ((packet[3] & 0x20) != 0) {
        at += 1 + static_cast<size_t>(packet[4]);
        // An adaptation field of length 183 or more leaves no payload, which makes at 188 or more.
        // Any section in progress can't continue, so it is discarded.
        if (at >= TS_PACKET_SIZE) {
            collected_ = 0;
            needed_ = 0;
            return;
        }
    }

    // Descrambles the payload in place. Without a usable key the packet's bytes are useless, and a
    // partial section can't continue across it.
    if ((packet[3] & 0xC0) != 0 && !owner_.descramble(packet + at, TS_PACKET_SIZE - at)) {
        count(counters.scrambledNoKey);
        collected_ = 0;
        needed_ = 0;
        return;
    }

    size_t mark = NO_MARK;
    // The pointer field at[at] gives the first new section's offset. With nothing collected,
    // reading jumps straight there. Otherwise the current section is finished first from the bytes
    // after the pointer field, and the new start is kept in mark.
    if ((packet[1] & 0x40) != 0) {
        const size_t start = at + 1 + packet[at];
        at += 1;
        // A pointer past the packet counts as malformed. A section already in progress still takes
        // the bytes after the pointer field.
        if (start >= TS_PACKET_SIZE) {
            count(counters.sectionsMalformed);
            if (collected_ == 0) return;
        } else if (collected_ == 0) {
            at = start;
            needed_ = 3;
        } else {
            mark = start;
        }
    } else if (collected_ == 0) {
        return;
    }

    // needed_ is the number of bytes still missing in the current step: 3 for the header, then
    // section_length for the body.
    while (at < TS_PACKET_SIZE) {
        const size_t remaining = TS_PACKET_SIZE - at;
        if (remaining < needed_) {
            std::memcpy(section_.data() + collected_, packet + at, remaining);
            collected_ += static_cast<uint32_t>(remaining);
            needed_ -= static_cast<uint32_t>(remaining);
            return;
        }
        // collected_ is at most 2 only while the 3-byte header is being filled. That header may
        // have been split across packets.
        const bool header = collected_ <= 2;
        std::memcpy(section_.data() + collected_, packet + at, needed_);
        at += needed_;
        collected_ += needed_;
        if (header) {
            // Twelve bits of length. For example, bytes B0 1D give 29, so the whole section is 32
            // bytes.
            needed_ = static_cast<uint32_t>((section_[1] & 0x0F) << 8 | section_[2]);
            continue;
        }
        owner_.queueSection(*this, section_.data(), collected_);
        collected_ = 0;
        if (mark != NO_MARK) {
            at = mark;
            mark = NO_MARK;
            needed_ = 3;
        } else if (at == TS_PACKET_SIZE || packet[at] == 0xFF) {
            needed_ = 0;
            return;
        } else {
            needed_ = 3;
        }
    }
}

bool PIDcontext::failsCrc(const uint8_t* data, size_t size) {
    // A section has a CRC when its section syntax bit is set, or when it is a TOT.
    const bool hasCrc = size >= 2 && ((data[1] & 0x80) != 0 || data[0] == TIME_OFFSET_TABLE_ID);
    if (!hasCrc) return false;
    // verified_ holds the last section that passed, so a repeat of an unchanged table skips the
    // CRC computation. Failures are never cached, so they are checked every time.
    if (verified_.size() == size && std::memcmp(verified_.data(), data, size) == 0) return false;
    // A section passes when the CRC computed over the whole section, its own CRC bytes included,
    // comes to zero.
    if (crc32_16bytes(data, size, 0xFFFFFFFFU) != 0) return true;
    verified_.assign(reinterpret_cast<const char*>(data), size);
    return false;
}

// ---- PIDprocessor ----

PIDprocessor::PIDprocessor(uint32_t udpPort, PIDprocessorOwner& owner)
    : udpPort_(udpPort), owner_(owner), watchdogTimer_(eventLoop_), handoverTimer_(eventLoop_) {
    for (auto& entry : contexts_) entry.store(nullptr, std::memory_order_relaxed);
}

PIDprocessor::~PIDprocessor() {
    try {
        stop();
    } catch (const std::exception&) {
        // a socket that cannot be closed is released with the event loop
    }
    for (auto& entry : contexts_) entry.store(nullptr, std::memory_order_relaxed);
}

sectionFilter* PIDprocessor::addFilter(uint32_t id, int pid, const std::string& values, const std::string& masks,
                                       uint32_t mode, section_callback callback, uint16_t maximumLength,
                                       uint16_t minimumLength) {
    // Rejects empty or oversized values, masks whose length differs from values, bad length
    // bounds, and any PID from NULL_PID up.
    if (values.empty() || values.size() > MAX_FILTER_BYTES || masks.size() != values.size() ||
        maximumLength > MAX_SECTION_SIZE || minimumLength < MIN_FILTER_SECTION_SIZE || pid < 0 || pid >= NULL_PID) {
        return nullptr;
    }
    std::shared_ptr<PIDcontext>& context = ownedContexts_[static_cast<size_t>(pid)];
    if (!context) {
        // The serial grows with every new context. Sections already queued for an earlier context
        // on the same PID can then be told apart at delivery.
        context = std::make_shared<PIDcontext>(++lastContextSerial_, static_cast<uint16_t>(pid), *this);
        // The release store pairs with the acquire load in processPacket, so the reception thread
        // only sees a fully built context.
        contexts_[static_cast<size_t>(pid)].store(context.get(), std::memory_order_release);
    }
    auto* filter = new sectionFilter(*context, id, values, masks, mode, std::move(callback), maximumLength,
                                     minimumLength);
    context->filters_.push_back(*filter);
    // The caller needs both this pointer and id to remove the filter later.
    return filter;
}

void PIDprocessor::removeFilter(sectionFilter* filter, uint32_t id) {
    // A pointer whose id doesn't match is ignored.
    if (filter == nullptr || filter->id != id) return;
    PIDcontext& context = filter->context;
    if (inDelivery_) {
        // During delivery, the filter is unlinked but kept alive in removedFilters_, because its
        // callback may be the one running right now.
        filter->unlink();
        removedFilters_.emplace_back(filter);
    } else {
        delete filter;  // unlinks itself
    }
    // Removing the last filter unpublishes the context and marks it removed, so queued sections
    // for it are dropped at delivery.
    if (!context.filters_.empty()) return;
    const size_t pid = context.pid();
    contexts_[pid].store(nullptr, std::memory_order_release);
    context.removed_ = true;
    std::shared_ptr<PIDcontext> last = std::move(ownedContexts_[pid]);
    // During delivery, the final release waits until releaseRemoved runs.
    if (inDelivery_) {
        removedContexts_.push_back(std::move(last));
        return;
    }
    // The reception thread may be inside the context right now: the last reference goes on that thread, after
    // whatever it is doing, so it never meets a freed context.
    boost::asio::post(eventLoop_, [last = std::move(last)]() mutable { last.reset(); });
}

// Drops the held filters. Each context's last reference is posted to the reception loop, so it is
// released there.
void PIDprocessor::releaseRemoved() {
    removedFilters_.clear();
    for (auto& last : removedContexts_) {
        boost::asio::post(eventLoop_, [last = std::move(last)]() mutable { last.reset(); });
    }
    removedContexts_.clear();
}

bool PIDprocessor::processPacket(uint8_t* packet) {
    const uint32_t header = static_cast<uint32_t>(packet[0]) << 24 | static_cast<uint32_t>(packet[1]) << 16 |
                            static_cast<uint32_t>(packet[2]) << 8 | packet[3];
    // A packet is rejected when byte 0 is not 0x47, the transport error bit is set, or it has no
    // payload. The header is kept so countRejectedPacket can say which check failed.
    if ((header >> 24) != 0x47 || (header & 0x00800000U) != 0 || (header & 0x00000010U) == 0) {
        lastBadHeader_ = header;
        return false;
    }
    // The 13-bit PID indexes the published contexts. A PID with no filters still returns true.
    PIDcontext* context = contexts_[(header >> 8) & 0x1FFF].load(std::memory_order_acquire);
    if (context != nullptr) context->addPacket(packet);
    return true;
}

// Must follow the rejection it classifies, since the next rejected packet overwrites
// lastBadHeader_. The tests run in the same order as in processPacket.
void PIDprocessor::countRejectedPacket() {
    if ((lastBadHeader_ >> 24) != 0x47) {
        count(counters_.syncErrors);
    } else if ((lastBadHeader_ & 0x00800000U) != 0) {
        count(counters_.teiErrors);
    } else {
        count(counters_.noPayload);
    }
}

void PIDprocessor::queueSection(PIDcontext& context, const uint8_t* data, size_t size) {
    queued_section entry;
    entry.context = context.serial_;
    entry.offset = static_cast<uint32_t>(filling_.bytes.size());
    entry.size = static_cast<uint16_t>(size);
    entry.pid = context.pid_;
    // The CRC is checked on the reception thread, so delivery only reads this flag.
    entry.badCrc = context.failsCrc(data, size);
    filling_.sections.push_back(entry);
    filling_.bytes.append(reinterpret_cast<const char*>(data), size);
    // A batch is handed over once it reaches HANDOFF_BATCH sections or HANDOFF_BYTES bytes.
    if (filling_.sections.size() >= HANDOFF_BATCH || filling_.bytes.size() >= HANDOFF_BYTES) handOverSections();
}

void PIDprocessor::handOverSections() {
    if (filling_.sections.empty()) return;
    bool post = false;
    {
        const std::lock_guard<std::mutex> lock(handoffMutex_);
        // An empty handoff_ is swapped rather than copied. Otherwise the new sections are
        // appended, with offsets shifted by the bytes already there: an offset of 0 behind 5000
        // bytes becomes 5000.
        if (handoff_.sections.empty()) {
            std::swap(handoff_, filling_);
        } else {
            // Behind sections not yet taken.
            const uint32_t shift = static_cast<uint32_t>(handoff_.bytes.size());
            for (queued_section entry : filling_.sections) {
                entry.offset += shift;
                handoff_.sections.push_back(entry);
            }
            handoff_.bytes += filling_.bytes;
        }
        filling_.clear();
        // A delivery on its way takes these sections too.
        post = !deliveryPosted_;
        deliveryPosted_ = true;
    }
    if (!post) return;
    // The processor is part of its owner: it exists as long as the owner does.
    boost::asio::post(owner_.sectionEventLoop(), [this, owner = owner_.weakOwner()] {
        // If the owner is gone by the time the task runs, nothing is delivered.
        const std::shared_ptr<void> alive = owner.lock();
        if (alive) deliverSections();
    });
}

void PIDprocessor::armHandover() {
    handoverArmed_ = true;
    handoverTimer_.expires_after(HANDOVER_DELAY);
    // A cancelled or replaced wait fails with an error code and hands nothing over. handoverArmed_
    // is cleared either way.
    handoverTimer_.async_wait([this](const boost::system::error_code& ec) {
        handoverArmed_ = false;
        if (!ec) handOverSections();
    });
}

void PIDprocessor::deliverSections() {
    // Storage kept between batches: enough for a burst, not the largest one ever seen.
    constexpr size_t KEPT_SECTIONS = 2 * HANDOFF_BATCH;
    constexpr size_t KEPT_BYTES = 2 * HANDOFF_BYTES;
    {
        const std::lock_guard<std::mutex> lock(handoffMutex_);
        // The swap happens under the lock. Sections handed over after this point make the next
        // handover post a new delivery.
        std::swap(delivering_, handoff_);
        deliveryPosted_ = false;
    }
    struct Delivery {
        PIDprocessor& processor;
        explicit Delivery(PIDprocessor& p) : processor(p) { processor.inDelivery_ = true; }
        // Runs on every exit, including an exception from a callback. It releases whatever was
        // removed, and gives back storage beyond twice the batch limits, keeping capacity
        // otherwise.
        ~Delivery() {
            processor.inDelivery_ = false;
            processor.releaseRemoved();
            if (processor.delivering_.sections.capacity() > KEPT_SECTIONS ||
                processor.delivering_.bytes.capacity() > KEPT_BYTES) {
                processor.delivering_ = section_batch();
            }
            processor.delivering_.clear();
        }
    } delivery(*this);
    for (const queued_section& entry : delivering_.sections) {
        PIDcontext* context = ownedContexts_[entry.pid].get();
        // Sections of a context that has gone meanwhile are dropped uncounted.
        if (context == nullptr || context->serial_ != entry.context || context->removed_) continue;
        section_.assign(delivering_.bytes, entry.offset, entry.size);
        dispatchSection(*context, section_, entry.badCrc);
        // Posts the resets of removed contexts after each section, not only at the end of the
        // batch.
        if (!removedFilters_.empty() || !removedContexts_.empty()) releaseRemoved();
    }
}

void PIDprocessor::dispatchSection(PIDcontext& context, const std::string& section, bool badCrc) {
    const size_t size = section.size();

    // Matching filters first: a callback may add or remove filters of this PID.
    boost::container::small_vector<std::pair<const sectionFilter*, uint32_t>, 8> matching;
    // Matches are collected before any callback runs. A filter added by a callback doesn't get
    // this section.
    for (const sectionFilter& filter : context.filters_) {
        if (size < filter.minimumLength || size > filter.maximumLength || !filter.matches(section)) continue;
        matching.emplace_back(&filter, filter.id);
    }
    // Sections no filter wants are counted as dropped before the CRC is considered, so crcErrors
    // counts only wanted sections.
    if (matching.empty()) {
        count(counters_.sectionsDropped);
        return;
    }
    if (badCrc) {
        count(counters_.crcErrors);
        return;
    }
    bool called = false;
    for (const auto& wanted : matching) {
        for (sectionFilter& filter : context.filters_) {
            // A filter removed by an earlier callback is no longer linked, so it is not found and
            // gets no call.
            if (&filter != wanted.first || filter.id != wanted.second) continue;
            // A filter removed by its own callback lives on until the section has been delivered.
            called = true;
            if (filter.callback) filter.callback(wanted.second, section);
            break;
        }
        // Once the context has been removed, its remaining filters get nothing.
        if (context.removed_) break;
    }
    // If every matching filter was removed by earlier callbacks, the section counts as dropped.
    count(called ? counters_.sectionsPassed : counters_.sectionsDropped);
}

}  // namespace sitask
}  // namespace vornal
