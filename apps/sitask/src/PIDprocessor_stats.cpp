// The input's second: counters into the block's statistics, the PSI/SI bitrate and the three data alarms.
#include "PIDprocessor.h"
#include "sitask_log.h"

#include <moduleipc/shm_layout.h>
#include <moduleipc/shm_nim.h>
#include <platform/log.h>
#include <platform/service.h>

namespace vornal {
namespace sitask {

std::atomic<uint32_t> logMask{0};

namespace {

namespace L = vornal::shm;

// Each limit counts seconds of this tick. NO_DATA_LIMIT and BAD_DATA_LIMIT are consecutive
// seconds; ENCRYPTED_LIMIT and ENCRYPTED_UP drive a counter that is not reset by clear seconds.
// BITS_PER_PACKET is 188 bytes times 8 bits.
constexpr uint8_t NO_DATA_LIMIT = 90;
constexpr uint8_t BAD_DATA_LIMIT = 30;
constexpr uint8_t ENCRYPTED_LIMIT = 10;
constexpr uint8_t ENCRYPTED_UP = 15;
constexpr uint8_t MISALIGNED_LIMIT = 60;
constexpr uint32_t BITS_PER_PACKET = 1504;

// Reading and zeroing in one exchange keeps every increment the reception thread makes meanwhile
// for the next second.
uint32_t take(std::atomic<uint32_t>& counter) { return counter.exchange(0, std::memory_order_relaxed); }

}  // namespace

uint8_t PIDprocessor::tickSecond() {
    shm_input_sitask* block = owner_.inputBlock();
    // An unmapped block counts as none, so the bitrate store and the alarm updates below are
    // skipped.
    if (block != nullptr && !block->is_mapped()) block = nullptr;
    const uint32_t P = take(counters_.packetsTotal);
    const uint32_t S = take(counters_.syncErrors);
    const uint32_t T = take(counters_.teiErrors);
    const uint32_t K = take(counters_.scrambledNoKey);
    const uint32_t N = take(counters_.noPayload);
    const uint32_t C = take(counters_.ccErrors);
    const uint32_t A = take(counters_.sectionsPassed);
    const uint32_t M = take(counters_.sectionsMalformed);
    const uint32_t D = take(counters_.sectionsDropped);
    const uint32_t R = take(counters_.crcErrors);
    const std::pair<size_t, uint32_t> fields[] = {
        {L::Nim::PACKETS, P},          {L::Nim::SYNC_ERRORS, S},         {L::Nim::TEI_ERRORS, T},
        {L::Nim::OTHER_ERRORS, K},     {L::Nim::OTHER_ERRORS + 4, N},    {L::Nim::CC_ERRORS, C},
        {L::Nim::SECTIONS, A},         {L::Nim::SECTIONS_MALFORMED, M},  {L::Nim::SECTIONS_DROPPED, D},
        {L::Nim::SECTIONS_CRC, R},
    };
    for (const auto& field : fields) addToBlock(field.first, field.second);
    // With 1000 packets in the second, the stored bitrate is 1504 × 1000 = 1,504,000.
    if (block != nullptr) block->store_field<uint32_t>(L::Nim::SI_BITRATE, BITS_PER_PACKET * P);

    const unsigned input = block != nullptr ? block->logical_id() : 0;
    const bool log = logging(LOG_DEMUX_ALARMS);
    // Without a block this answers false, so no alarm line is logged.
    auto update = [block](uint32_t id, bool raise) { return block != nullptr && block->updateAlarm(id, raise); };

    if (P == 0) {
        // The count stops at 90, so the byte cannot wrap and the no-data alarm is raised once, on
        // the 90th silent second. At that point the bad-data and encrypted states are cleared with
        // it.
        if (noDataSeconds_ < NO_DATA_LIMIT && ++noDataSeconds_ == NO_DATA_LIMIT) {
            badDataSeconds_ = 0;
            encryptedCount_ = 0;
            update(SITASK_BAD_DATA, false);
            update(SITASK_ENCRYPTED_DATA, false);
            if (update(SITASK_NO_DATA, true) && log)
                vornal::logSys(LOG_ERR, "DMX%u: SITASK_NO_DATA Set. No data input for 90 seconds", input);
        }
        // Misalignment is not counted on a silent second, where S == P would hold as 0 == 0.
        misalignedSeconds_ = 0;
        return noDataSeconds_;
    }

    if (noDataSeconds_ != 0) {
        noDataSeconds_ = 0;
        if (update(SITASK_NO_DATA, false) && log) vornal::logSys(LOG_NOTICE, "DMX%u: SITASK_NO_DATA cleared", input);
    }

    // Every packet of the second had a sync error. The 61st such second in a row restarts the
    // service; if the restart fails, the counter stays above the limit and the restart is retried
    // on each further misaligned second.
    if (S == P) {
        if (++misalignedSeconds_ > MISALIGNED_LIMIT) {
            const int rc = RestartService("remuxer");
            if (rc == 0) {
                vornal::logSys(LOG_INFO, "Restarted remuxer due to PSI/SI misalignment");
                misalignedSeconds_ = 0;
            } else {
                vornal::logSys(LOG_ERR, "Failed to restart remuxer (%d)", rc);
            }
        }
    } else {
        misalignedSeconds_ = 0;
    }

    // Summed in 64 bits, so five 32-bit counts cannot overflow. Scrambled-without-key, no-payload
    // and dropped counts are not errors here.
    const uint64_t bad = uint64_t{S} + T + C + M + R;
    // A single clean second resets the count, so the alarm needs 30 consecutive seconds with
    // errors.
    if (bad == 0 && badDataSeconds_ != 0) {
        badDataSeconds_ = 0;
        if (update(SITASK_BAD_DATA, false) && log) vornal::logSys(LOG_NOTICE, "DMX%u: SITASK_BAD_DATA cleared", input);
    } else if (bad > 0 && badDataSeconds_ < BAD_DATA_LIMIT && ++badDataSeconds_ == BAD_DATA_LIMIT) {
        if (update(SITASK_BAD_DATA, true) && log)
            vornal::logSys(LOG_ERR, "DMX%u: SITASK_BAD_DATA Set. No good data input for 30 seconds", input);
    }

    // The alarm is raised on the 11th second with scrambled packets, counted from 0 up to 10. The
    // count then jumps to 15, and five seconds without any, not necessarily consecutive, bring it
    // back down to 10, which clears the alarm and resets the count to 0.
    if (K > 0) {
        if (encryptedCount_ < ENCRYPTED_LIMIT) {
            ++encryptedCount_;
        } else if (encryptedCount_ == ENCRYPTED_LIMIT) {
            encryptedCount_ = ENCRYPTED_UP;
            if (update(SITASK_ENCRYPTED_DATA, true) && log)
                vornal::logSys(LOG_NOTICE, "DMX%u: SITASK_ENCRYPTED_DATA set", input);
        }
    } else if (encryptedCount_ > ENCRYPTED_LIMIT && --encryptedCount_ == ENCRYPTED_LIMIT) {
        encryptedCount_ = 0;
        if (update(SITASK_ENCRYPTED_DATA, false) && log)
            vornal::logSys(LOG_NOTICE, "DMX%u: SITASK_ENCRYPTED_DATA cleared", input);
    }
    return 0;
}

// Only the counters and second counts are reset; alarm bits already set in the block stay as they
// are.
void PIDprocessor::resetStatistics() {
    for (std::atomic<uint32_t>* counter :
         {&counters_.packetsTotal, &counters_.syncErrors, &counters_.teiErrors, &counters_.scrambledNoKey,
          &counters_.noPayload, &counters_.ccErrors, &counters_.sectionsPassed, &counters_.sectionsMalformed,
          &counters_.sectionsDropped, &counters_.crcErrors}) {
        counter->store(0, std::memory_order_relaxed);
    }
    noDataSeconds_ = 0;
    badDataSeconds_ = 0;
    encryptedCount_ = 0;
    misalignedSeconds_ = 0;
}

}  // namespace sitask
}  // namespace vornal
