/*
 * Turns a buffer of transport-stream packets into plain test structures. decode feeds each whole
 * 188-byte packet to libdvbpsi's demux, onNewSubtable attaches a NIT, SDT, EIT or TOT decoder by
 * table id, and the on callbacks copy each finished table into the Decoded given as context before
 * deleting libdvbpsi's copy. Library warnings and errors reach Decoded::errors through g_current,
 * which is set only while decode runs, so two decodes must not overlap. The hex, bytes and
 * packetise helpers build and print test input.
 */
#include "si_psi_support.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <dvbpsi/demux.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/tot.h>

#include <testsupport/tswriter.h>

namespace sitest {

namespace {

std::vector<Dr> copyDescriptors(const dvbpsi_descriptor_t* d) {
    // Descriptors are copied so they outlive the table that the callbacks delete.
    std::vector<Dr> out;
    for (; d != nullptr; d = d->p_next) {
        Dr dr;
        dr.tag = d->i_tag;
        dr.data.assign(d->p_data, d->p_data + d->i_length);
        out.push_back(dr);
    }
    return out;
}

void onNit(void* ctx, dvbpsi_nit_t* nit) {
    // Each callback receives ownership of the table, which is why it deletes it after copying.
    auto* out = static_cast<Decoded*>(ctx);
    Nit n;
    n.table_id = nit->i_table_id;
    n.network_id = nit->i_network_id;
    n.version = nit->i_version;
    n.current_next = nit->b_current_next;
    n.descriptors = copyDescriptors(nit->p_first_descriptor);
    for (dvbpsi_nit_ts_t* ts = nit->p_first_ts; ts != nullptr; ts = ts->p_next) {
        NitTs t;
        t.tsid = ts->i_ts_id;
        t.onid = ts->i_orig_network_id;
        t.descriptors = copyDescriptors(ts->p_first_descriptor);
        n.ts.push_back(t);
    }
    out->nits.push_back(n);
    dvbpsi_nit_delete(nit);
}

void onSdt(void* ctx, dvbpsi_sdt_t* sdt) {
    auto* out = static_cast<Decoded*>(ctx);
    Sdt s;
    s.table_id = sdt->i_table_id;
    // An SDT's table extension is its transport stream id.
    s.tsid = sdt->i_extension;
    s.onid = sdt->i_network_id;
    s.version = sdt->i_version;
    for (dvbpsi_sdt_service_t* svc = sdt->p_first_service; svc != nullptr; svc = svc->p_next) {
        SdtService e;
        e.sid = svc->i_service_id;
        e.schedule = svc->b_eit_schedule;
        e.present_following = svc->b_eit_present;
        e.running = svc->i_running_status;
        e.free_ca = svc->b_free_ca;
        e.descriptors = copyDescriptors(svc->p_first_descriptor);
        s.services.push_back(e);
    }
    out->sdts.push_back(s);
    dvbpsi_sdt_delete(sdt);
}

void onEit(void* ctx, dvbpsi_eit_t* eit) {
    auto* out = static_cast<Decoded*>(ctx);
    Eit e;
    e.table_id = eit->i_table_id;
    // An EIT's table extension is its service id.
    e.service_id = eit->i_extension;
    e.tsid = eit->i_ts_id;
    e.onid = eit->i_network_id;
    e.version = eit->i_version;
    e.segment_last_section_number = eit->i_segment_last_section_number;
    e.last_table_id = eit->i_last_table_id;
    for (dvbpsi_eit_event_t* ev = eit->p_first_event; ev != nullptr; ev = ev->p_next) {
        EitEvent x;
        x.event_id = ev->i_event_id;
        x.start_time = ev->i_start_time;
        x.duration = ev->i_duration;
        x.running = ev->i_running_status;
        x.free_ca = ev->b_free_ca;
        x.descriptors = copyDescriptors(ev->p_first_descriptor);
        e.events.push_back(x);
    }
    out->eits.push_back(e);
    dvbpsi_eit_delete(eit);
}

void onTot(void* ctx, dvbpsi_tot_t* tot) {
    auto* out = static_cast<Decoded*>(ctx);
    Tot t;
    t.table_id = tot->i_table_id;
    t.utc = tot->i_utc_time;
    t.descriptors = copyDescriptors(tot->p_first_descriptor);
    out->tots.push_back(t);
    dvbpsi_tot_delete(tot);
}

void onNewSubtable(dvbpsi_t* h, uint8_t table_id, uint16_t extension, void* ctx) {
    // 0x40/0x41 are NIT actual/other, 0x42/0x46 SDT actual/other, 0x4E–0x6F the EITs, 0x70/0x73
    // TDT and TOT; any other table id gets no decoder and is ignored.
    if (table_id == 0x40 || table_id == 0x41)
        dvbpsi_nit_attach(h, table_id, extension, onNit, ctx);
    else if (table_id == 0x42 || table_id == 0x46)
        dvbpsi_sdt_attach(h, table_id, extension, onSdt, ctx);
    else if (table_id >= 0x4E && table_id <= 0x6F)
        dvbpsi_eit_attach(h, table_id, extension, onEit, ctx);
    else if (table_id == 0x70 || table_id == 0x73)
        dvbpsi_tot_attach(h, table_id, extension, onTot, ctx);
}

Decoded* g_current = nullptr;

void onMessage(dvbpsi_t*, const dvbpsi_msg_level_t level, const char* msg) {
    if (getenv("SI_PSI_DEBUG")) fprintf(stderr, "dvbpsi: %s\n", msg);
    // Levels at or below DVBPSI_MSG_WARN are warnings and errors; a null message is stored as an
    // empty string.
    if (g_current != nullptr && level <= DVBPSI_MSG_WARN) g_current->errors.push_back(msg ? msg : "");
}

}  // namespace

std::string hex(const std::vector<uint8_t>& data) {
    // Upper-case pairs separated by spaces, e.g. {0x01, 0xAB} gives "01 AB"; empty input gives "".
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : data) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string hex(const std::vector<char>& data) { return hex(std::vector<uint8_t>(data.begin(), data.end())); }

std::vector<char> bytes(std::initializer_list<int> values) {
    std::vector<char> out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::vector<uint8_t> packetise(const std::vector<char>& sections, uint16_t pid) {
    // The counter starts at 0 on every call; the overload below continues one the caller keeps.
    unsigned cc = 0;
    return vornal::test::packetise(sections, pid, cc);
}

std::vector<uint8_t> packetise(const std::vector<char>& sections, uint16_t pid, unsigned& cc) {
    return vornal::test::packetise(sections, pid, cc);
}

Decoded decode(const std::vector<uint8_t>& packets) {
    Decoded result;
    g_current = &result;
    // SI_PSI_DEBUG raises the level to debug, so every message is also echoed to stderr.
    dvbpsi_t* h = dvbpsi_new(onMessage, getenv("SI_PSI_DEBUG") ? DVBPSI_MSG_DEBUG : DVBPSI_MSG_WARN);
    dvbpsi_AttachDemux(h, onNewSubtable, &result);
    // dvbpsi_packet_push takes a non-const pointer, so the input is copied.
    std::vector<uint8_t> copy = packets;
    // A trailing partial packet is never pushed.
    for (size_t p = 0; p + 188 <= copy.size(); p += 188) dvbpsi_packet_push(h, &copy[p]);
    dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
    // Cleared before returning so that later library messages cannot write into the returned
    // local.
    g_current = nullptr;
    return result;
}

}  // namespace sitest
