// The time tables of the table multiplexer: the stored TDT and TOT sections,
// their offsets, and the time updater that stamps and queues them once per
// tdtTotPeriod on PID 0x0014.
#include <algorithm>
#include <chrono>

#include "dvbpsi_owners.h"
#include "platform/log.h"
#include "platform/timefuncs.h"
#include "tablemux/packet_sources.h"
#include "tablemux/service_mux.h"

namespace vornal {

namespace {

constexpr uint16_t TDT_PID = 0x0014;
constexpr size_t MAX_TOT_SECTION = 1024;
constexpr size_t TOT_FIXED_BYTES = 10 + 4;  // header, UTC_time, loop length; CRC_32
constexpr size_t OFFSET_ENTRY_BYTES = 13;

// libdvbpsi's TOT generator writes a section_length without the CRC_32 and
// keeps only the low 8 bits of descriptors_loop_length.  The section is
// framed again from the table's descriptors: the loop length, section_length
// over the CRC, the payload end after it (the TOT has no section syntax), the
// CRC computed anew.
void frameTOT(dvbpsi_psi_section_t* s, const dvbpsi_tot_t* tot) {
    size_t loop = 0;
    for (const dvbpsi_descriptor_t* d = tot->p_first_descriptor; d != nullptr; d = d->p_next) loop += 2 + d->i_length;
    const size_t total = TOT_FIXED_BYTES + loop;
    s->p_data[8] = static_cast<uint8_t>(0xF0 | ((loop >> 8) & 0x0F));
    s->p_data[9] = static_cast<uint8_t>(loop & 0xFF);
    s->p_data[1] = static_cast<uint8_t>((s->p_data[1] & 0xF0) | (((total - 3) >> 8) & 0x0F));
    s->p_data[2] = static_cast<uint8_t>((total - 3) & 0xFF);
    s->i_length = static_cast<uint16_t>(total - 3);
    s->p_payload_end = s->p_data + total - 4;
    dvbpsi_CalculateCRC32(s);
    s->p_payload_end += 4;
}

// Adds the offsets as local time offset descriptors of at most 19 entries;
// those that do not fit one section are dropped.  Returns the entries added.
size_t addOffsetDescriptors(dvbpsi_tot_t* tot, const std::vector<dvbpsi_local_time_offset_t>& offsets) {
    size_t loop = 0, done = 0;
    while (done < offsets.size()) {
        const size_t room = MAX_TOT_SECTION - TOT_FIXED_BYTES - loop;
        if (room < 2 + OFFSET_ENTRY_BYTES) break;
        const size_t n = std::min({offsets.size() - done, size_t(DVBPSI_LOCAL_TIME_OFFSET_DR_MAX),
                                   (room - 2) / OFFSET_ENTRY_BYTES});
        dvbpsi_local_time_offset_dr_t dr{};
        dr.i_local_time_offsets_number = static_cast<uint8_t>(n);
        std::copy_n(offsets.begin() + static_cast<long>(done), n, dr.p_local_time_offset);
        dvbpsi_descriptor_t* d = dvbpsi_GenLocalTimeOffsetDr(&dr, false);
        if (d == nullptr) break;
        dvbpsi_tot_descriptor_add(tot, d->i_tag, d->i_length, d->p_data);
        dvbpsi_DeleteDescriptors(d);
        loop += 2 + n * OFFSET_ENTRY_BYTES;
        done += n;
    }
    return done;
}

}  // namespace

void serviceMux::setLocalTimeOffsetTable(std::vector<dvbpsi_local_time_offset_t> offsets) {
    log_function(7, 0, "[%s]", "setLocalTimeOffsetTable");
    std::lock_guard<std::mutex> lock(timeMutex);
    if (tdtSection != nullptr) dvbpsi_DeletePSISections(tdtSection);
    if (totSection != nullptr) dvbpsi_DeletePSISections(totSection);
    tdtSection = totSection = nullptr;
    DvbpsiHandle h = newHandle();

    if (dvbpsi_tot_t* tdt = dvbpsi_tot_new(0x70, 0, 0, true, lastUtcTime)) {
        tdtSection = dvbpsi_tot_sections_generate(h.get(), tdt);
        dvbpsi_tot_delete(tdt);
    }
    if (offsets.empty()) return;
    if (dvbpsi_tot_t* tot = dvbpsi_tot_new(0x73, 0, 0, true, lastUtcTime)) {
        const size_t added = addOffsetDescriptors(tot, offsets);
        if (added < offsets.size())
            log_function(3, 0, "[%s] TOT holds %zu of %zu local time offsets", name.c_str(), added, offsets.size());
        totSection = dvbpsi_tot_sections_generate(h.get(), tot);
        if (totSection != nullptr) frameTOT(totSection, tot);
        dvbpsi_tot_delete(tot);
    }
}

void serviceMux::clearLocalTimeOffsetTable() {
    log_function(7, 0, "[%s]", "clearLocalTimeOffsetTable");
    if (timeQueue) timeQueue->clear_queue();
    std::lock_guard<std::mutex> lock(timeMutex);
    if (tdtSection != nullptr) dvbpsi_DeletePSISections(tdtSection);
    if (totSection != nullptr) dvbpsi_DeletePSISections(totSection);
    tdtSection = totSection = nullptr;
}

std::string serviceMux::updateUTC(uint64_t time, dvbpsi_psi_section_t* section) {
    for (int i = 0; i < 5; ++i) section->p_data[3 + i] = static_cast<uint8_t>(time >> (8 * (4 - i)));
    if (section->p_data[0] == 0x73) {
        section->p_payload_end -= 4;
        dvbpsi_CalculateCRC32(section);
        section->p_payload_end += 4;
    }
    std::string packets;
    packetizeCASection(TDT_PID, 0, packets,
                       std::string(reinterpret_cast<const char*>(section->p_data),
                                   static_cast<size_t>(section->p_payload_end - section->p_data)));
    return packets;
}

void serviceMux::timeTick() {
    std::lock_guard<std::mutex> lock(timeMutex);
    timeTickLocked();
}

void serviceMux::timeTickLocked() {
    if (IsSystemTimeSet() != 0) return;
    const uint64_t now = GetUTCTime();
    if (now == lastUtcTime) return;
    lastUtcTime = now;
    std::string packets;
    if (tdtSection != nullptr) packets += updateUTC(now, tdtSection);
    if (totSection != nullptr) packets += updateUTC(now, totSection);
    const uint32_t period = std::max<uint32_t>(tdtTotPeriod, 1);
    const uint64_t rate = (8000ull * packets.size() + period) / period;
    if (!packets.empty() && timeQueue) timeQueue->queue_section(std::move(packets), static_cast<uint32_t>(rate));
}

void serviceMux::timeUpdateFct() {
    using clock = std::chrono::steady_clock;
    clock::time_point deadline = clock::now();
    std::unique_lock<std::mutex> lock(timeMutex);
    while (!stopRequested.load()) {
        timeTickLocked();
        deadline += std::chrono::milliseconds(tdtTotPeriod);
        while (!stopRequested.load()) {
            if (timeCondition.wait_until(lock, deadline) == std::cv_status::timeout) break;
        }
    }
}

}  // namespace vornal
