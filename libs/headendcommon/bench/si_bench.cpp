// Whole tables per second of the SI table builders and parsers beside libdvbpsi's generators and decoders on the same tables.
//
// Usage: si_bench [seconds per row [row [logging]]]
//        (default 1 s, every row, both configurations; a row by words of its name,
//        logging "default" or "all-on"; SI_BENCH_PROJECT_ONLY=1 skips libdvbpsi, for profiling)
//        si_bench nit-once                      (builds one NIT of 12 outputs by 20 services and exits)
//
// Every row is measured twice: with the default logging configuration and
// with every bit of the program's mask on (information and debug lines
// formatted; with no log daemon they go nowhere else).  The libdvbpsi side
// builds the same descriptors with its own descriptor generators and makes
// the sections from its table structures; its decoders take the sections as
// TS packets, as that is the only input they have.
#include <cstdbool>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/tot.h>
#include <dvbpsi/dr_40.h>
#include <dvbpsi/dr_41.h>
#include <dvbpsi/dr_44.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_58.h>
#include <dvbpsi/dr_83.h>

#include <headendcommon/dvbutils.h>
#include <headendcommon/si_eit.h>
#include <headendcommon/si_nit.h>
#include <headendcommon/si_sdt.h>
#include <headendcommon/si_tot.h>
#include <constants/si_tables.h>
#include <platform/log.h>
#include <testsupport/scratch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace vornal;

namespace {

// Twelve transport streams of 20 services each give the NIT 240 services; the SDT and EIT rows
// take 120 services and 100 events.
constexpr int kOutputs = 12;
constexpr int kServicesPerOutput = 20;
constexpr int kSdtServices = 120;
constexpr int kEitEvents = 100;

// CPU time of the calling thread, in seconds, so time the thread spends waiting or that other
// processes use does not count towards a row.
double cpuNow() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs fn (which returns the tables it made or read) for about `seconds` of
// CPU time; tables per CPU second.  Runs go in batches that grow until a batch
// takes a good part of the time, so reading the clock costs nothing.
double rate(double seconds, const std::function<unsigned()>& fn) {
    // The warm-up run is not counted in the rate.
    fn();  // warm-up
    unsigned long tables = 0;
    unsigned long batch = 1;
    // Batch sizes double from 1. With 1 s a row split over five rounds, each measurement lasts 0.2
    // s, and a batch doubles while it takes under 4 ms (0.2 / 50). The clock is read only once per
    // batch.
    const double t0 = cpuNow();
    double t = t0;
    // A do-while, so a zero or negative time, as atof gives for a non-numeric argument, still runs
    // one batch and divides by its measured time.
    do {
        const double start = t;
        for (unsigned long i = 0; i < batch; ++i) tables += fn();
        t = cpuNow();
        if ((t - start) * 50 < seconds) batch *= 2;
    } while (t - t0 < seconds);
    return static_cast<double>(tables) / (t - t0);
}

// Takes its vector by value, so the caller's order is kept. Of the five values of a row it returns
// the third smallest; the vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Counts the sections of the list that libdvbpsi's generators return, by following p_next to the
// null end.
unsigned sectionCount(dvbpsi_psi_section_t* s) {
    unsigned n = 0;
    for (; s != nullptr; s = s->p_next) ++n;
    return n;
}

// A message callback that drops every message, so libdvbpsi's handles print nothing during the
// runs.
void quiet(dvbpsi_t*, const dvbpsi_msg_level_t, const char*) {}

// ------------------------------------------------------------ the tables

datos_servicios service(uint16_t sid, uint16_t osid, uint16_t lcn) {
    datos_servicios s;
    s.SID = sid;
    s.OSID = osid;
    s.TSID = 0x0001;
    s.ONID = 0x0002;
    s.LCN = lcn;
    s.service_type = 0x01;
    s.Nombre = "Canal " + std::to_string(sid);
    return s;
}

// Output o has TSID 0x10 + o, frequency 306000 + 8000·o (306000 to 394000 for o = 0 to 11) and
// SIDs 0x100·(o+1) + s, so output 0 holds 0x100 to 0x113. LCNs run from 1 to 240 across all
// outputs. The map is keyed by TSID, so the NIT walks the outputs in TSID order.
std::map<uint16_t, datos_salidas> nitOutputs() {
    std::map<uint16_t, datos_salidas> out;
    for (int o = 0; o < kOutputs; ++o) {
        datos_salidas d;
        d.ModoSalidaRF = 1;
        d.TSID = static_cast<uint16_t>(0x10 + o);
        d.ONID = 0x2174;
        d.Frecuencia = static_cast<uint32_t>(306000 + 8000 * o);
        d.Constelacion = 2;
        d.Symbol_Rate = 6875;
        for (int s = 0; s < kServicesPerOutput; ++s) {
            const auto sid = static_cast<uint16_t>(0x100 * (o + 1) + s);
            // Numbers every LCN format carries, so both sides list every service.
            d.servicios[sid] = service(sid, static_cast<uint16_t>(sid), static_cast<uint16_t>(o * kServicesPerOutput + s + 1));
        }
        // Assigns a copy, so d can be reused for the next output.
        out[d.TSID] = d;
    }
    return out;
}

// The builder's call order: clear the sections of the previous build, open the first section, add
// the network name, add the network descriptors only when patterns exist, add the transport-stream
// loop, then close the last section. Only after that are the sections flattened into out, which is
// emptied first so repeated runs do not grow it.
void buildNit(tNIT& nit, std::vector<char>& out) {
    nit.sections.clear();
    nit.generar_cabecera_primera_section();
    nit.generar_network_name_descriptor();
    if (!nit.patrones.empty()) nit.generar_network_descriptors();
    nit.generar_TS_loop();
    nit.cerrar_ultima_seccion();
    out.clear();
    nit.generarNITBufferChar(out, false);
}

// The same descriptors with libdvbpsi's generators.  Its section generator
// leaves out the descriptors of a transport stream that overflow a section
// (here the LCN descriptors of the two streams that end its sections), so it
// writes and checksums somewhat fewer bytes than the project's builder;
// bytes, if given, := the bytes of its sections.
unsigned dvbpsiNit(dvbpsi_t* h, const std::map<uint16_t, datos_salidas>& outputs, const std::string& name,
                   size_t* bytes = nullptr) {
    dvbpsi_nit_t nit;
    // Table id, network id, extension, version 9 and current_next set. Version 9 matches the
    // version the project NIT is given in main.
    dvbpsi_nit_init(&nit, 0x40, 0x3001, 0x3001, 9, true);
    dvbpsi_network_name_dr_t nn{};
    nn.i_name_length = static_cast<uint8_t>(name.size());
    std::memcpy(nn.i_name_byte, name.data(), name.size());
    // The descriptors are added in the same order as the project builder writes them: network name
    // first, then per stream cable delivery, service list, private data and LCN.
    nit.p_first_descriptor = dvbpsi_AddDescriptor(nit.p_first_descriptor, dvbpsi_GenNetworkNameDr(&nn, false));
    for (const auto& entry : outputs) {
        const datos_salidas& o = entry.second;
        dvbpsi_nit_ts_t* ts = dvbpsi_nit_ts_add(&nit, o.TSID, o.ONID);
        dvbpsi_cable_deliv_sys_dr_t cable{};
        // The fields as coded on the wire: BCD, four digits after the point.
        cable.i_frequency = static_cast<uint32_t>(bin2bcd(o.Frecuencia) << 4);
        cable.i_modulation = static_cast<uint8_t>(o.Constelacion + 1);
        cable.i_symbol_rate = static_cast<uint32_t>(bin2bcd(o.Symbol_Rate) << 4);
        cable.i_fec_inner = 15;
        cable.i_fec_outer = 2;
        ts->p_first_descriptor = dvbpsi_AddDescriptor(ts->p_first_descriptor, dvbpsi_GenCableDelivSysDr(&cable, false));
        dvbpsi_service_list_dr_t list{};
        dvbpsi_lcn_dr_t lcn{};
        // One service-list entry and one LCN entry per service, both filled in the map's SID
        // order, so the two descriptors list the services in the same sequence.
        for (const auto& s : o.servicios) {
            list.i_service[list.i_service_count].i_service_id = s.second.SID;
            list.i_service[list.i_service_count].i_service_type = static_cast<uint8_t>(s.second.service_type);
            ++list.i_service_count;
            lcn.p_entries[lcn.i_number_of_entries].i_service_id = s.second.SID;
            lcn.p_entries[lcn.i_number_of_entries].b_visible_service_flag = 1;
            lcn.p_entries[lcn.i_number_of_entries].i_logical_channel_number = s.second.LCN;
            ++lcn.i_number_of_entries;
        }
        ts->p_first_descriptor = dvbpsi_AddDescriptor(ts->p_first_descriptor, dvbpsi_GenServiceListDr(&list, false));
        uint8_t pds[4] = {0, 0, 0, 0x28};
        // Added as raw bytes with libdvbpsi's raw-descriptor call, since no generator is used for
        // this tag here.
        dvbpsi_nit_ts_descriptor_add(ts, 0x5F, 4, pds);
        ts->p_first_descriptor = dvbpsi_AddDescriptor(ts->p_first_descriptor, dvbpsi_GenLCNDr(&lcn, false));
    }
    dvbpsi_psi_section_t* sections = dvbpsi_nit_sections_generate(h, &nit, 0x40);
    const unsigned n = sectionCount(sections);
    if (bytes != nullptr) {
        *bytes = 0;
        for (dvbpsi_psi_section_t* s = sections; s != nullptr; s = s->p_next)
            *bytes += static_cast<size_t>(s->p_payload_end - s->p_data) + (s->b_syntax_indicator ? 4 : 0);
    }
    // Both the section list and the table's descriptors are freed inside each call, so every timed
    // run includes allocation and release.
    dvbpsi_DeletePSISections(sections);
    dvbpsi_nit_empty(&nit);
    return n;
}

// The input SDT the headend's services come from: a service descriptor
// each, in ISO/IEC 8859-9 as a receiver finds them.
std::vector<char> inputSdt() {
    // The starting length of 12 is the 8 header bytes after the length field plus the 4-byte CRC.
    // Each service then adds its 5 header bytes and its descriptor loop.
    SISectionSDT s(0x42);
    s.section_syntax_indicator = 1;
    s.current_next_indicator = 1;
    s.transport_stream_id = 0x0001;
    s.original_network_id = 0x0002;
    s.version_number = 3;
    s.length = 12;
    for (int i = 0; i < kSdtServices; ++i) {
        // Service ids 0x11 onward; these are the original service ids that sdtServices gives its
        // services.
        auto svc = std::make_shared<SDTServices>(static_cast<unsigned short>(0x11 + i), 0, 1, 4, 0);
        auto d = std::make_shared<Descriptor>(0x48, 0);
        const std::string prov = "\x05" "Proveedor";
        const std::string name = "\x05" "Canal " + std::to_string(i);
        d->data.push_back(0x01);
        d->data.push_back(static_cast<char>(prov.size()));
        d->data.insert(d->data.end(), prov.begin(), prov.end());
        d->data.push_back(static_cast<char>(name.size()));
        d->data.insert(d->data.end(), name.begin(), name.end());
        // Worked example for i = 0: the provider field is 10 bytes and the name field is 8, so the
        // data is 1 + 1 + 10 + 1 + 8 = 21 bytes. The loop length is 23, counting the tag and
        // length bytes, and the section length grows by 28.
        d->length = static_cast<unsigned char>(d->data.size());
        svc->descriptors.push_back(d);
        svc->descriptors_loop_length = static_cast<unsigned short>(d->length + 2);
        s.services.push_back(svc);
        s.length = static_cast<unsigned short>(s.length + svc->descriptors_loop_length + 5);
    }
    // The CRC is computed after every service is in place, since it covers the whole section.
    s.generar_crc();
    std::vector<char> out;
    s.copy_section_to_buffer_Other(out, false, false);
    return out;
}

std::map<uint16_t, datos_servicios> sdtServices() {
    std::map<uint16_t, datos_servicios> out;
    for (int i = 0; i < kSdtServices; ++i) {
        // SIDs 0x101 onward with original SIDs 0x11 onward and LCN 0. Every fourth service, 30 of
        // the 120, has forzarNombre set.
        auto s = service(static_cast<uint16_t>(0x101 + i), static_cast<uint16_t>(0x11 + i), 0);
        s.forzarNombre = (i % 4 == 0) ? 1 : 0;
        out[s.SID] = s;
    }
    return out;
}

unsigned dvbpsiSdt(dvbpsi_t* h, const std::map<uint16_t, datos_servicios>& services) {
    dvbpsi_sdt_t sdt;
    // Table id, TSID 0x0010, version 8 and ONID 0x2174, the same values tSDT is constructed with
    // in main.
    dvbpsi_sdt_init(&sdt, 0x42, 0x0010, 8, true, 0x2174);
    for (const auto& entry : services) {
        const datos_servicios& s = entry.second;
        // Each service gets exactly one descriptor, a service descriptor. Its provider and name
        // texts each start with one selector byte, which the lengths include.
        dvbpsi_sdt_service_t* svc = dvbpsi_sdt_service_add(&sdt, s.SID, false, false, 4, false);
        dvbpsi_service_dr_t d{};
        d.i_service_type = static_cast<uint8_t>(s.service_type);
        const std::string prov = "\x15" + TEXT_VORNAL;
        const std::string name = "\x15" + s.Nombre;
        d.i_service_provider_name_length = static_cast<uint8_t>(prov.size());
        std::memcpy(d.i_service_provider_name, prov.data(), prov.size());
        d.i_service_name_length = static_cast<uint8_t>(name.size());
        std::memcpy(d.i_service_name, name.data(), name.size());
        svc->p_first_descriptor = dvbpsi_AddDescriptor(svc->p_first_descriptor, dvbpsi_GenServiceDr(&d, false));
    }
    dvbpsi_psi_section_t* sections = dvbpsi_sdt_sections_generate(h, &sdt);
    const unsigned n = sectionCount(sections);
    dvbpsi_DeletePSISections(sections);
    dvbpsi_sdt_empty(&sdt);
    return n;
}

// A short event descriptor of an event: language, name and text.
std::vector<char> shortEvent(int i) {
    const std::string name = "Programa " + std::to_string(i);
    const std::string text = "Descripcion breve del programa numero " + std::to_string(i);
    std::vector<char> d = {'s', 'p', 'a', static_cast<char>(name.size())};
    d.insert(d.end(), name.begin(), name.end());
    d.push_back(static_cast<char>(text.size()));
    d.insert(d.end(), text.begin(), text.end());
    return d;
}

unsigned buildEit(const std::vector<std::vector<char>>& texts, std::vector<char>& out) {
    // A new tEIT per call, so construction is inside the timed run. The header values match
    // dvbpsiEit's init.
    tEIT eit(0x50, 0x0101, 5, 0x10, 0x2174, 0, 0x50);
    eit.generar_cabecera_primera_section();
    for (int i = 0; i < kEitEvents; ++i) {
        auto ev = std::make_unique<EITEvent>();
        ev->event_id = static_cast<unsigned short>(0x1000 + i);
        // Start times differ only in the low byte, by i. Duration and running status are the same
        // on both sides, so the two tables carry the same events.
        ev->start_time = 0xE26E000000ULL + static_cast<unsigned long long>(i);
        ev->duration = 0x003000;
        ev->running_status = i == 0 ? 4 : 1;
        // Each event gets one short event descriptor, with a length byte taken from the prepared
        // text.
        auto d = std::make_shared<Descriptor>(0x4D, static_cast<unsigned char>(texts[static_cast<size_t>(i)].size()));
        d->data = texts[static_cast<size_t>(i)];
        ev->descriptors.push_back(d);
        eit.addEvent(std::move(ev));
    }
    eit.cerrar_ultima_seccion();
    out.clear();
    eit.generarEITBufferChar(out, false);
    // Returns the sections of the table the builder made, which main prints beside libdvbpsi's
    // count.
    return static_cast<unsigned>(eit.tabla->sections.size());
}

unsigned dvbpsiEit(dvbpsi_t* h, const std::vector<std::vector<char>>& texts) {
    dvbpsi_eit_t eit;
    dvbpsi_eit_init(&eit, 0x50, 0x0101, 5, true, 0x10, 0x2174, 0, 0x50);
    for (int i = 0; i < kEitEvents; ++i) {
        const auto& t = texts[static_cast<size_t>(i)];
        dvbpsi_eit_event_t* ev = dvbpsi_eit_event_add(&eit, static_cast<uint16_t>(0x1000 + i),
                                                      0xE26E000000ULL + static_cast<uint64_t>(i), 0x003000,
                                                      i == 0 ? 4 : 1, false, static_cast<uint16_t>(t.size() + 2));
        dvbpsi_eit_event_descriptor_add(ev, 0x4D, static_cast<uint8_t>(t.size()),
                                        reinterpret_cast<uint8_t*>(const_cast<char*>(t.data())));
    }
    dvbpsi_psi_section_t* sections = dvbpsi_eit_sections_generate(h, &eit, 0x50);
    const unsigned n = sectionCount(sections);
    dvbpsi_DeletePSISections(sections);
    dvbpsi_eit_empty(&eit);
    return n;
}

// The configuration given to tTOT: a country code line, then one line per region of current
// offset, next offset and change time in seconds. dvbpsiTot writes the same three regions as
// numbers.
const std::vector<std::string> kTotConf = {"ESP", "3600 7200 1711846800", "-18000 -14400 1711846800",
                                            "0 3600 1711846800"};

unsigned buildTot(tTOT& tot, std::vector<char>& out) {
    tot.sections.clear();
    // A fixed UTC time, the same one dvbpsiTot gives libdvbpsi. Sections are cleared first so
    // repeated builds start empty.
    tot.generar_cabecera_primera_section(0xE26E120000ULL);
    tot.generar_descriptors_loop();
    tot.cerrar_ultima_seccion();
    out.clear();
    for (auto& s : tot.sections) s->copy_section_to_buffer(out, true, false);
    return static_cast<unsigned>(tot.sections.size());
}

// Two decimal digits to BCD, for v below 100; for example 45 becomes 0x45.
unsigned bcd2(unsigned v) { return ((v / 10) << 4) | (v % 10); }

// hhmm in BCD of a number of seconds.
uint16_t offsetBcd(long long seconds) {
    // The sign is dropped here; dvbpsiTot sets the polarity flag itself. Worked example: 3600
    // gives 1 h 0 min, 0x0100; −18000 gives 18000 s, 5 h, 0x0500. Hours are kept modulo 100.
    const unsigned s = static_cast<unsigned>(seconds < 0 ? -seconds : seconds);
    return static_cast<uint16_t>((bcd2(s / 3600 % 100) << 8) | bcd2(s % 3600 / 60));
}

unsigned dvbpsiTot(dvbpsi_t* h) {
    dvbpsi_tot_t tot;
    dvbpsi_tot_init(&tot, 0x73, 0, 0, true, 0xE26E120000ULL);
    dvbpsi_local_time_offset_dr_t lto{};
    // The same configuration as numbers: current and next offset, change time.
    const long long offsets[3][3] = {{3600, 7200, 1711846800}, {-18000, -14400, 1711846800}, {0, 3600, 1711846800}};
    for (int i = 0; i < 3; ++i) {
        const long long cur = offsets[i][0], next = offsets[i][1], change = offsets[i][2];
        dvbpsi_local_time_offset_t& e = lto.p_local_time_offset[i];
        std::memcpy(e.i_country_code, "ESP", 3);
        e.i_country_region_id = static_cast<uint8_t>(i + 1);
        // Negative when the current offset is negative, or when it is zero and the next offset is
        // negative. For the rows {−18000, −14400} the flag is set; for {0, 3600} it is clear.
        e.i_local_time_offset_polarity = cur < 0 || (cur == 0 && next < 0);
        e.i_local_time_offset = offsetBcd(cur);
        const unsigned long long rest = static_cast<unsigned long long>(change % 86400);
        // Days since 1970 plus 40587 give the MJD in the top 16 bits, then hh mm ss in BCD. Worked
        // example for 1711846800: 19813 days with 3600 s left, so MJD 60400 and 01:00:00, coded
        // 0x01 0x00 0x00.
        e.i_time_of_change = (static_cast<uint64_t>(change / 86400 + 40587) << 24) | (bcd2(rest / 3600) << 16) |
                             (bcd2(rest % 3600 / 60) << 8) | bcd2(rest % 60);
        e.i_next_time_offset = offsetBcd(next);
    }
    lto.i_local_time_offsets_number = 3;
    tot.p_first_descriptor = dvbpsi_AddDescriptor(tot.p_first_descriptor, dvbpsi_GenLocalTimeOffsetDr(&lto, false));
    dvbpsi_psi_section_t* sections = dvbpsi_tot_sections_generate(h, &tot);
    const unsigned n = sectionCount(sections);
    dvbpsi_DeletePSISections(sections);
    dvbpsi_tot_empty(&tot);
    return n;
}

// --------------------------------------------------------------- parsing

std::vector<uint8_t> packetise(const std::vector<char>& sections, uint16_t pid) {
    std::vector<uint8_t> out;
    unsigned cc = 0;
    size_t p = 0;
    // Each section is cut into its own run of 188-byte packets. Its size is the 12-bit
    // section_length plus the 3 bytes before that field, clamped to the bytes present. The loop
    // stops when fewer than 3 bytes remain.
    while (p + 3 <= sections.size()) {
        const size_t len = 3 + (((static_cast<uint8_t>(sections[p + 1]) & 0x0F) << 8) |
                                static_cast<uint8_t>(sections[p + 2]));
        const size_t end = std::min(sections.size(), p + len);
        bool first = true;
        while (p < end) {
            uint8_t pkt[188];
            std::memset(pkt, 0xFF, sizeof pkt);
            pkt[0] = 0x47;
            // The payload_unit_start bit is set only on a section's first packet, whose payload
            // then begins with a zero pointer field. That first packet carries 183 section bytes
            // and each later one 184, so a 1024-byte section takes 6 packets.
            pkt[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
            pkt[2] = static_cast<uint8_t>(pid & 0xFF);
            // Payload only, no adaptation field. The 4-bit continuity counter runs on across
            // sections and wraps after 15, as a decoder expects on one PID.
            pkt[3] = static_cast<uint8_t>(0x10 | (cc++ & 0x0F));
            size_t at = 4;
            if (first) pkt[at++] = 0x00;
            const size_t n = std::min(end - p, sizeof pkt - at);
            std::memcpy(pkt + at, sections.data() + p, n);
            p += n;
            first = false;
            out.insert(out.end(), pkt, pkt + 188);
        }
    }
    return out;
}

// Shared by the decode callbacks through the demux context pointer, so one counter collects the
// tables of every subtable.
struct DecodeCount {
    unsigned tables = 0;
};

// Counts a complete decoded table and frees it, since each callback receives its own table.
void onNit(void* ctx, dvbpsi_nit_t* nit) {
    ++static_cast<DecodeCount*>(ctx)->tables;
    dvbpsi_nit_delete(nit);
}

void onSdt(void* ctx, dvbpsi_sdt_t* sdt) {
    ++static_cast<DecodeCount*>(ctx)->tables;
    dvbpsi_sdt_delete(sdt);
}

// Called when the demux meets a new subtable. Decoders are attached only for table ids 0x40 and
// 0x42; sections of any other table are not decoded.
void onSubtable(dvbpsi_t* h, uint8_t table_id, uint16_t extension, void* ctx) {
    if (table_id == 0x40) dvbpsi_nit_attach(h, table_id, extension, onNit, ctx);
    if (table_id == 0x42) dvbpsi_sdt_attach(h, table_id, extension, onSdt, ctx);
}

// Tables decoded.
unsigned dvbpsiDecode(std::vector<uint8_t>& packets) {
    // A new handle and demux on every call, so each timed decode includes setting up and tearing
    // down the decoders.
    DecodeCount count;
    dvbpsi_t* h = dvbpsi_new(quiet, DVBPSI_MSG_NONE);
    dvbpsi_AttachDemux(h, onSubtable, &count);
    // Packets are fed one at a time; a trailing piece shorter than 188 bytes is not fed.
    for (size_t p = 0; p + 188 <= packets.size(); p += 188) dvbpsi_packet_push(h, &packets[p]);
    dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
    return count.tables;
}

// --------------------------------------------------------------- logging

std::string g_root;

// The temporary stream writes and closes the file at the end of its statement, so the mask line is
// on disk before the logging set-up is called.
void configureLogging(const char* mask) {
    std::ofstream(g_root + LOG_CONFIG_FILE) << "si_bench = " << mask << "\n";
    unsigned long m = 0;
    configure_global_syslog(nullptr, "si_bench", &m, -1);
}

void makeRoot() {
    // Exits with status 1 when no scratch folder is made; the rest of the program writes its
    // configuration under this root.
    g_root = vornal::test::makeScratchFolder("si_bench_");
    if (g_root.empty()) std::exit(1);
    // Replaces any HEADEND_ROOT already set, so the program's configuration is read from the
    // scratch folder.
    setenv("HEADEND_ROOT", g_root.c_str(), 1);
    std::system(("mkdir -p " + g_root + "/etc/vornal").c_str());
}

void removeRoot() { std::system(("rm -rf " + g_root).c_str()); }

}  // namespace

int main(int argc, char** argv) {
    makeRoot();
    // This path exits before any row is set up or measured.
    if (argc > 1 && std::string(argv[1]) == "nit-once") {
        // One NIT build for a system-call count; the logging configuration
        // is the one of $HEADEND_ROOT given by the caller, if any.
        const char* caller = std::getenv("SI_BENCH_ROOT");
        // Without SI_BENCH_ROOT the scratch root set by makeRoot stays in place.
        if (caller != nullptr) setenv("HEADEND_ROOT", caller, 1);
        unsigned long m = 0;
        configure_global_syslog("si_bench", "si_bench", &m, -1);
        tNIT nit("ESP", 0x3001, "Red de prueba", 1, 1, 0x40);
        nit.salidas = nitOutputs();
        std::vector<char> out;
        buildNit(nit, out);
        std::printf("NIT of %d outputs by %d services: %zu bytes in %zu sections\n", kOutputs,
                    kServicesPerOutput, out.size(), nit.sections.size());
        removeRoot();
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string only = argc > 2 ? argv[2] : "";
    const std::string onlyConfig = argc > 3 ? argv[3] : "";
    const bool projectOnly = std::getenv("SI_BENCH_PROJECT_ONLY") != nullptr;

    // One generator handle, shared by all builder rows of the libdvbpsi side and freed at the end
    // of main.
    dvbpsi_t* h = dvbpsi_new(quiet, DVBPSI_MSG_NONE);
    const auto outputs = nitOutputs();
    const auto services = sdtServices();
    std::vector<std::vector<char>> texts;
    for (int i = 0; i < kEitEvents; ++i) texts.push_back(shortEvent(i));
    SDTPatron patrones;
    // The SDT builder is given this pattern through its patrones pointer, so patrones must outlive
    // sdtBuilder's use.
    patrones.addSDTPatron(inputSdt());

    tNIT nit("ESP", 0x3001, "Red de prueba", 1, 1, 0x40);
    nit.version_number = 9;
    nit.salidas = outputs;
    std::vector<char> nitBytes, sdtBytes, scratch;
    // nitBytes and sdtBytes are built once here, before any measured run. The parse rows then read
    // them, and they are also cut into packets for libdvbpsi's decoders.
    buildNit(nit, nitBytes);
    tSDT sdtBuilder(0x42, 0x0010, 0x2174, 8, 0);
    sdtBuilder.patrones = &patrones;
    sdtBuilder.servicios = services;
    sdtBuilder.generarSDT();
    sdtBuilder.getSDT(sdtBytes, false);
    tTOT totBuilder;
    totBuilder.vectorTOTconf = kTotConf;
    // PIDs 0x10 and 0x11. Each packet buffer is decoded again on every run.
    auto nitPackets = packetise(nitBytes, 0x10);
    auto sdtPackets = packetise(sdtBytes, 0x11);

    struct Row {
        const char* name;
        std::function<unsigned()> project;
        std::function<unsigned()> peer;
    };
    const std::vector<Row> rows = {
        {"NIT build (12 TS x 20 services)",
         [&] {
             // Reuses the NIT object prepared above and the shared scratch buffer, which buildNit
             // empties first.
             buildNit(nit, scratch);
             return static_cast<unsigned>(nit.sections.size());
         },
         [&] { return dvbpsiNit(h, outputs, "Red de prueba"); }},
        {"SDT build (120 services)",
         [&] {
             // Clears the sections of the last run, as buildNit does for the NIT, before the SDT
             // is generated again.
             sdtBuilder.sections.clear();
             sdtBuilder.generarSDT();
             scratch.clear();
             sdtBuilder.getSDT(scratch, false);
             return static_cast<unsigned>(sdtBuilder.sections.size());
         },
         [&] { return dvbpsiSdt(h, services); }},
        {"EIT build (100 events)", [&] { return buildEit(texts, scratch); }, [&] { return dvbpsiEit(h, texts); }},
        {"TOT build (3 offsets)", [&] { return buildTot(totBuilder, scratch); }, [&] { return dvbpsiTot(h); }},
        {"NIT parse (12 TS x 20 services)",
         [&] {
             tNIT t;
             t.procesarNIT(nitBytes);
             // One table parsed per run; the libdvbpsi side returns the number of tables its
             // callbacks received.
             return 1u;
         },
         [&] { return dvbpsiDecode(nitPackets); }},
        {"SDT parse (120 services)",
         [&] {
             tSDT t;
             t.procesarSDT(sdtBytes, true);
             return 1u;
         },
         [&] { return dvbpsiDecode(sdtPackets); }},
    };

    // A row's functions return sections made (builders) or tables decoded
    // (parsers): the rates are of whole tables, whatever the sectioning of
    // each side.
    std::printf("si_bench: whole tables per CPU second on one core (medians of 5 rounds, %.1f s a row); "
                "ratio = project / libdvbpsi, above 1 is faster\n",
                seconds);
    size_t dvbpsiNitBytes = 0;
    // An extra unmeasured build just to report libdvbpsi's byte and section counts.
    const unsigned dvbpsiNitSections = dvbpsiNit(h, outputs, "Red de prueba", &dvbpsiNitBytes);
    std::printf("NIT bytes: project %zu, libdvbpsi %zu (it leaves out what overflows a section)\n", nitBytes.size(),
                dvbpsiNitBytes);
    std::printf("sections per table: NIT project %zu libdvbpsi %u, SDT project %zu libdvbpsi %u, EIT project %u "
                "libdvbpsi %u, TOT project %u libdvbpsi %u\n",
                nit.sections.size(), dvbpsiNitSections, sdtBuilder.sections.size(),
                dvbpsiSdt(h, services), buildEit(texts, scratch), dvbpsiEit(h, texts),
                buildTot(totBuilder, scratch), dvbpsiTot(h));
    std::printf("%-34s %-9s %14s %14s %8s\n", "table", "logging", "project/s", "libdvbpsi/s", "ratio");
    for (const char* config : {"default", "all-on"}) {
        if (!onlyConfig.empty() && onlyConfig != config) continue;
        // Mask 0x1 for the default configuration and every bit for all-on; it is written before
        // that configuration's rows run.
        configureLogging(std::string(config) == "default" ? "0x1" : "0xFFFFFFFF");
        for (const auto& row : rows) {
            // The row filter is a plain substring match on the row name, so "NIT" selects both the
            // build and the parse rows.
            if (!only.empty() && std::string(row.name).find(only) == std::string::npos) continue;
            // Both sides in turn, five rounds; the medians, so that the
            // machine's drift shows in neither figure alone.
            std::vector<double> mine, peer, ratio;
            const bool parse = std::string(row.name).find("parse") != std::string::npos;
            // For a builder the returned section count is replaced by 1, so a run counts one table
            // however many sections it made. For a parser the returned count of decoded tables is
            // kept.
            const std::function<unsigned()> project = [&] { return parse ? row.project() : (row.project(), 1u); };
            const std::function<unsigned()> peerTables = [&] { return parse ? row.peer() : (row.peer(), 1u); };
            for (int round = 0; round < 5; ++round) {
                // Each round measures one fifth of the row's time on each side, so one row takes
                // about twice the given seconds.
                mine.push_back(rate(seconds / 5, project));
                // With SI_BENCH_PROJECT_ONLY set, libdvbpsi's rate is 1, so the ratio column shows
                // the project's own rate.
                peer.push_back(projectOnly ? 1.0 : rate(seconds / 5, peerTables));
                // The median of the per-round ratios, not the ratio of the two medians, is printed
                // in the ratio column.
                ratio.push_back(mine.back() / peer.back());
            }
            std::printf("%-34s %-9s %14.0f %14.0f %8.2f\n", row.name, config, median(mine), median(peer),
                        median(ratio));
            std::fflush(stdout);
        }
    }
    dvbpsi_delete(h);
    // Deletes the scratch folder and the log configuration written into it.
    removeRoot();
    return 0;
}
