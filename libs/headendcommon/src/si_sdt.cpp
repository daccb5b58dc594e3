/*
 * Parses raw SDT sections into tSDT objects made of sections, services and descriptors, and builds
 * new SDT tables from the configured services in servicios, taking running status, CA mode and
 * descriptors from template tables in SDTPatron where a service matches one. Building runs in a
 * fixed order: open the first section, pack services into sections, opening a section numbered one
 * higher whenever free space runs out, then close the last section. Closing stamps
 * last_section_number and the CRC on every section, after which generarSDTBufferChar serializes
 * them. Parsing goes through si::forEachSection and si::parseDescriptorLoop and refuses any
 * section whose service loop does not fill its length exactly.
 */
#include "headendcommon/si_sdt.h"

#include <algorithm>
#include <utility>

#include <constants/si_tables.h>
#include <platform/files.h>
#include <platform/log.h>

#include "headendcommon/dvbutils.h"
#include "si_bytes.h"
#include "si_parse.h"

namespace vornal {

using si::get12;
using si::get16;
using si::get32;
using si::get8;

namespace {

// Bytes of an SDT section behind section_length without services.
constexpr unsigned short kSdtEmptyLength = 12;

// The template services by input transport stream and service id, each key
// answered by the entry tSDT::existServiceSDTpatrones finds first.
class TemplateIndex {
public:
    // A null template list leaves the index empty, so find then returns nullptr for every service.
    explicit TemplateIndex(const SDTPatron* patrones) {
        if (!patrones) return;
        for (const auto& t : *patrones) {
            if (!t) continue;
            for (const auto& s : t->sections)
                for (const auto& e : s->services)
                    if (e) entries_.emplace_back(key(s->transport_stream_id, s->original_network_id, e->service_id), e.get());
        }
        // The sort is stable, so entries with equal keys keep their insertion order of template,
        // section, service, and lower_bound in find lands on the earliest one, the same entry the
        // linear search meets first.
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.first < b.first; });
    }

    // Binary search on the packed key, built from the service's OSID, not its SID.
    const SDTServices* find(const datos_servicios& service) const {
        const uint64_t k = key(service.TSID, service.ONID, service.OSID);
        auto it = std::lower_bound(entries_.begin(), entries_.end(), k,
                                   [](const Entry& e, uint64_t v) { return e.first < v; });
        return it != entries_.end() && it->first == k ? it->second : nullptr;
    }

private:
    using Entry = std::pair<uint64_t, const SDTServices*>;
    // Packs three 16-bit values into one key: tsid in bits 32 to 47, onid in bits 16 to 31, sid in
    // bits 0 to 15; for example tsid 1, onid 2, sid 3 give 0x100020003.
    static uint64_t key(unsigned tsid, unsigned onid, unsigned sid) {
        return (static_cast<uint64_t>(tsid & 0xFFFF) << 32) | ((onid & 0xFFFFu) << 16) | (sid & 0xFFFFu);
    }
    std::vector<Entry> entries_;
};

}  // namespace

// --------------------------------------------------------------- templates

SDTPatron::~SDTPatron() = default;

// A raw table that matches a stored template on TSID, ONID, version and size is skipped. The rest
// is parsed with actual false so its received table id is kept, and it is dropped if no section
// survives the length checks.
void SDTPatron::addSDTPatron(const std::vector<char>& raw) {
    if (SDT_patron_exist(raw)) {
        VORNAL_LOG(LOG_DEBUG, "Existe SDT patron");
        return;
    }
    auto t = std::make_unique<tSDT>();
    t->procesarSDT(raw, false);
    if (t->sections.empty()) {
        logSys(LOG_WARNING, "SDT patron sin secciones validas: descartada");
        return;
    }
    push_back(std::move(t));
    VORNAL_LOG(LOG_DEBUG, "numero de SDT patrones %i . SDT añadida", static_cast<int>(size()));
}

// compareSDT yields only 0 or 1, so this is 1 as soon as any template matches and 0 otherwise.
int SDTPatron::SDT_patron_exist(const std::vector<char>& raw) const {
    for (const auto& t : *this) {
        const int r = t->compareSDT(raw);
        if (r != 0) return r;
    }
    return 0;
}

// -------------------------------------------------------------------- tSDT

tSDT::tSDT() = default;

// Only the header values are stored; sections are built later by generarSDT.
tSDT::tSDT(uint16_t tid, uint16_t tsid, uint16_t onid, uint16_t version, uint16_t scrambling)
    : table_id(tid),
      transport_stream_id(tsid),
      original_network_id(onid),
      version_number(version),
      modoScrambling(scrambling) {}

tSDT::~tSDT() = default;

// The order matters: the service loop writes into the section the header step creates, and the
// final close needs that section to still be open.
void tSDT::generarSDT() {
    generar_cabecera_primera_section();
    generar_service_loop();
    cerrar_ultima_seccion();
}

// Starts at section 0 with only the header bytes counted; the version is kept to its 5 bits, so 33
// becomes 1.
void tSDT::generar_cabecera_primera_section() {
    data_size = 0;
    current_section = std::make_unique<SISectionSDT>(static_cast<unsigned char>(table_id & 0xFF));
    current_section->section_syntax_indicator = 1;
    current_section->current_next_indicator = 1;
    current_section->length = kSdtEmptyLength;
    current_section->version_number = static_cast<unsigned char>(version_number & 0x1F);
    current_section->section_number = 0;
    current_section->transport_stream_id = transport_stream_id;
    current_section->original_network_id = original_network_id;
}

// A continuation section copies its header from the last closed section and takes its number plus
// one; when no section is closed yet, only the table id and empty length are set.
void tSDT::generar_cabecera_section() {
    auto next = std::make_unique<SISectionSDT>(static_cast<unsigned char>(table_id & 0xFF));
    if (!sections.empty()) {
        const SISectionSDT& last = *sections.back();
        next->section_syntax_indicator = last.section_syntax_indicator;
        next->transport_stream_id = last.transport_stream_id;
        next->version_number = last.version_number;
        next->current_next_indicator = last.current_next_indicator;
        next->original_network_id = last.original_network_id;
        next->section_number = static_cast<unsigned char>(last.section_number + 1);
    }
    next->length = kSdtEmptyLength;
    current_section = std::move(next);
}

void tSDT::generar_service_loop() {
    num_service = 0;
    VORNAL_LOG(LOG_DEBUG, "generar_service_loop");
    // With debug lines on, the lookup traces every entry it looks at, so it
    // runs entry by entry; otherwise one index serves every service.
    const bool traced = logOn(LOG_DEBUG);
    // With traced on, the index is built from nullptr and stays empty, so it costs nothing.
    const TemplateIndex index(traced ? nullptr : patrones);
    for (const auto& entry : servicios) {
        const datos_servicios& svc = entry.second;
        VORNAL_LOG(LOG_DEBUG, "generar_service_loop service id %hu", svc.SID);
        // tracedEntry holds the shared pointer so the raw pointer t stays valid for the whole
        // iteration.
        std::shared_ptr<SDTServices> tracedEntry = traced ? existServiceSDTpatrones(svc) : nullptr;
        const SDTServices* t = traced ? tracedEntry.get() : index.find(svc);
        auto s = std::make_shared<SDTServices>(svc.SID, 0, 0, 0, 0);
        const auto outType = static_cast<unsigned char>(svc.service_type & 0xFF);

        if (t) {
            s->running_status = t->running_status;
            VORNAL_LOG(LOG_DEBUG,
                   "generar_service_loop modoScrambling %i SDTServiceEntrada->free_CA_mode %i "
                   "ervicioActual.second.Descifrar %i",
                   modoScrambling, t->free_CA_mode, svc.Descifrar);
            // A scrambling output mode marks every service as scrambled, whatever the template
            // says.
            if (modoScrambling != 0) {
                s->free_CA_mode = 1;
            } else {
                VORNAL_LOG(LOG_DEBUG,
                       "generar_service_loop SDTServiceEntrada->free_CA_mode %i ervicioActual.second.Descifrar %i",
                       t->free_CA_mode, svc.Descifrar);
                // A template value of 1 becomes 0 only for a service marked Descifrar; any other
                // template value is copied. Template 1 with Descifrar 1 gives 0, template 0 gives
                // 0.
                s->free_CA_mode = (t->free_CA_mode == 1 && svc.Descifrar != 0) ? 0 : t->free_CA_mode;
            }
            for (const auto& d : t->descriptors) {
                if (!d) continue;
                // Tag 0x48 is the DVB service descriptor; it is rebuilt, while other descriptors
                // are passed on as they are.
                if (d->tag == 0x48) {
                    auto src = std::dynamic_pointer_cast<DescriptorService>(d);
                    // Rebuilt from the parsed fields; a template descriptor that
                    // could not be parsed takes the configured name.
                    const bool fields = src && src->textsDecoded();
                    auto copy = std::make_shared<DescriptorService>(
                        fields ? src->service_type : outType,
                        fields ? src->service_provider_name : std::string(),
                        fields ? src->service_name : svc.Nombre);
                    copy->tag = d->tag;
                    // The provider is always replaced; the name only when forzarNombre is 1. The
                    // service type is always set from the configured service below.
                    copy->setProvider(TEXT_VORNAL);
                    VORNAL_LOG(LOG_DEBUG, "generar_service_loop Cambiando provider de servicio con SID %hu a %s de tamaño %i",
                           svc.SID, TEXT_VORNAL.c_str(), static_cast<int>(TEXT_VORNAL.size()));
                    if (svc.forzarNombre == 1) {
                        copy->setName(svc.Nombre);
                        VORNAL_LOG(LOG_DEBUG,
                               "generar_service_loop Cambiando nombre de servicio con SID %hu a %s de tamaño %i",
                               svc.SID, svc.Nombre.c_str(), static_cast<int>(svc.Nombre.size()));
                    }
                    VORNAL_LOG(LOG_DEBUG, "generar_service_loop TIPO SALIDA %i", svc.service_type);
                    copy->service_type = outType;
                    copy->generateDataVector();
                    s->descriptors.push_back(copy);
                    // The length is read after generateDataVector, so the loop length counts the
                    // rebuilt descriptor plus its 2 tag and length bytes.
                    s->descriptors_loop_length = static_cast<unsigned short>(s->descriptors_loop_length + copy->length + 2);
                } else {
                    // The template's descriptor object is shared, not copied, so it appears in
                    // both the template and the output.
                    s->descriptors.push_back(d);
                    s->descriptors_loop_length = static_cast<unsigned short>(s->descriptors_loop_length + d->length + 2);
                }
            }
        } else {
            // Without a template the service is marked running (4 in DVB). CA mode goes by
            // precedence: scrambling mode gives 1, then Descifrar gives 0, then the service's own
            // Scrambled flag decides.
            s->running_status = 4;
            if (modoScrambling != 0)
                s->free_CA_mode = 1;
            else if (svc.Descifrar != 0)
                s->free_CA_mode = 0;
            else
                s->free_CA_mode = svc.Scrambled != 0 ? 1 : 0;
            auto d = std::make_shared<DescriptorService>(outType, TEXT_VORNAL, svc.Nombre);
            d->generateDataVector();
            s->descriptors.push_back(d);
            // Set rather than added, since this descriptor is the only one in the loop.
            s->descriptors_loop_length = static_cast<unsigned short>(d->length + 2);
        }

        // Each service entry takes 5 bytes (id, EIT flags, status, CA mode and loop length) before
        // its descriptors; a loop length of 20 needs 25 bytes.
        const unsigned need = s->descriptors_loop_length + 5u;
        // A section is closed only if it already holds a service, so a service too big even for an
        // empty section cannot open empty sections one after another.
        if (need > current_section->espacio_libre_seccion && current_section->length > kSdtEmptyLength)
            cerrar_seccion(false);
        // If the service does not fit even a fresh section, it is logged and left out, and
        // num_service is not counted for it.
        if (need > current_section->espacio_libre_seccion) {
            logSys(LOG_ERR, "Service %hu of %u bytes does not fit an SDT section: left out", svc.SID, need);
            continue;
        }
        current_section->services.push_back(s);
        VORNAL_LOG(LOG_DEBUG, "generar_service_loop push back");
        // Free space goes down and length goes up by the same amount, so the two stay in step.
        current_section->espacio_libre_seccion = static_cast<unsigned short>(current_section->espacio_libre_seccion - need);
        VORNAL_LOG(LOG_DEBUG, "generar_service_loop seccionActual->espacio_libre_seccion %i",
               current_section->espacio_libre_seccion);
        current_section->length = static_cast<unsigned short>(current_section->length + need);
        VORNAL_LOG(LOG_DEBUG, "generar_service_loop seccionActual->length %i", current_section->length);
        ++num_service;
        VORNAL_LOG(LOG_DEBUG, "generar_service_loop num_service %i", num_service);
    }
}

void tSDT::cerrar_seccion(bool last) {
    // Adds 3 for the table id byte and the two bytes holding section_length, which length does not
    // count.
    data_size += current_section->length + 3u;
    VORNAL_LOG(LOG_DEBUG, "cerramos la seccion con size %i", static_cast<int>(data_size));
    sections.push_back(std::move(current_section));
    // After the move current_section is null; with last set no new section replaces it.
    if (!last) generar_cabecera_section();
}

void tSDT::cerrar_ultima_seccion() {
    VORNAL_LOG(LOG_DEBUG, "cerrar_ultima_seccion");
    // The number is read before closing, because closing moves current_section away.
    const unsigned char n = current_section->section_number;
    cerrar_seccion(true);
    // Every section gets the final section number before its CRC is computed; with sections 0, 1
    // and 2, all three get 2.
    for (auto& s : sections) {
        s->last_section_number = n;
        s->generar_crc();
    }
}

// Serializes with the version bits included.
void tSDT::getSDT(std::vector<char>& out, bool other) { generarSDTBufferChar(out, false, other); }

void tSDT::generarSDTBufferChar(std::vector<char>& out, bool sin_version, bool other) {
    VORNAL_LOG(LOG_DEBUG, "data_size: %d", static_cast<int>(data_size));
    out.reserve(out.size() + data_size);
    for (auto& s : sections) {
        // For other, each section is copied on its own with the flag set, and its CRC is computed
        // again on those bytes before they are appended.
        if (other) {
            std::vector<char> one;
            s->copy_section_to_buffer_Other(one, sin_version, true);
            generar_new_crc(one);
            out.insert(out.end(), one.begin(), one.end());
        } else {
            s->copy_section_to_buffer_Other(out, sin_version, false);
        }
    }
    VORNAL_LOG(LOG_DEBUG, "Bytes copiados a buffer %d y size %d", static_cast<int>(out.size()),
           static_cast<int>(data_size));
}

// Tables with different last section numbers differ. Otherwise the tables are serialized without
// version, so two that differ only in version count as the same; yields 1 or 0, and 0 for a null
// previous.
int tSDT::isSameTable(std::unique_ptr<tSDT>& previous) {
    if (!previous) return 0;
    if (getMaxSectionNumber() != previous->getMaxSectionNumber()) return 0;
    std::vector<char> mine, theirs;
    generarSDTBufferChar(mine, true, false);
    previous->generarSDTBufferChar(theirs, true, false);
    return mine == theirs ? 1 : 0;
}

// Compares the first sections' header fields and the total serialized size.
int tSDT::compareSDT(const std::unique_ptr<tSDT>& other) const {
    if (!other || sections.empty() || other->sections.empty()) return 0;
    const SISectionSDT& a = *sections.front();
    const SISectionSDT& b = *other->sections.front();
    return a.transport_stream_id == b.transport_stream_id && a.original_network_id == b.original_network_id &&
                   a.version_number == b.version_number && a.last_section_number == b.last_section_number &&
                   data_size == other->data_size
               ? 1
               : 0;
}

// Reads the raw first section directly: TSID at bytes 3 and 4, version in bits 1 to 5 of byte 5,
// ONID at bytes 8 and 9. Needs 10 bytes, and the whole raw size must equal data_size.
int tSDT::compareSDT(const std::vector<char>& raw) const {
    if (sections.empty() || raw.size() < 10) return 0;
    const SISectionSDT& a = *sections.front();
    return a.transport_stream_id == get16(raw, 3) && a.original_network_id == get16(raw, 8) &&
                   a.version_number == ((get8(raw, 5) >> 1) & 0x1F) && data_size == raw.size()
               ? 1
               : 0;
}

void tSDT::procesarSDT(const char* raw, uint16_t size, bool actual) {
    VORNAL_LOG(LOG_DEBUG, "TAMANO SDT : %d", size);
    // A null raw becomes an empty vector, which forEachSection refuses as shorter than 8 bytes,
    // leaving no sections.
    procesarSDT(raw ? std::vector<char>(raw, raw + size) : std::vector<char>(), actual);
}

void tSDT::procesarSDT(const std::vector<char>& raw, bool actual) {
    // data_size takes the raw size even if sections are later refused.
    data_size = static_cast<uint32_t>(raw.size());
    VORNAL_LOG(LOG_DEBUG, "SDTDataSize : %lu", static_cast<unsigned long>(data_size));
    si::forEachSection(raw, kSdtEmptyLength, "procesarSDT", "SDT", [&](unsigned number, size_t p, size_t sl, size_t end) {
        // minLength 12 guarantees end is at least p + 15, so loopEnd, just before the CRC, is
        // never before the service loop start at p + 11.
        const size_t loopEnd = end - 4;
        auto s = std::make_unique<SISectionSDT>();
        // Taken as actual, the table id is forced to 0x42 (SDT actual); otherwise the received id
        // is kept.
        s->table_id = actual ? 0x42 : static_cast<unsigned char>(get8(raw, p));
        s->section_syntax_indicator = static_cast<unsigned char>(get8(raw, p + 1) >> 7);
        s->length = static_cast<unsigned short>(sl);
        s->transport_stream_id = static_cast<unsigned short>(get16(raw, p + 3));
        s->version_number = static_cast<unsigned char>((get8(raw, p + 5) >> 1) & 0x1F);
        VORNAL_LOG(LOG_DEBUG, "version_number : %hhu", s->version_number);
        s->current_next_indicator = static_cast<unsigned char>(get8(raw, p + 5) & 1);
        s->section_number = static_cast<unsigned char>(get8(raw, p + 6));
        s->last_section_number = static_cast<unsigned char>(get8(raw, p + 7));
        s->original_network_id = static_cast<unsigned short>(get16(raw, p + 8));
        VORNAL_LOG(LOG_DEBUG, "original_network_id : %hu , transport_stream_id %hu ", s->original_network_id,
               s->transport_stream_id);

        size_t q = p + 11;
        const size_t serviceLoopLength = loopEnd - q;
        bool ok = true;
        while (q < loopEnd) {
            VORNAL_LOG(LOG_DEBUG, "aux %i,  service_loop_length %i", static_cast<int>(q - (p + 11)),
                   static_cast<int>(serviceLoopLength));
            // Fewer than 5 bytes left cannot hold a service entry header.
            if (q + 5 > loopEnd) {
                ok = false;
                break;
            }
            const unsigned b3 = get8(raw, q + 3);
            // From byte q + 2 come bit 1 and bit 0; from byte q + 3 come the top 3 bits and bit 4;
            // the low 12 bits of q + 3 and q + 4 give the descriptor loop length.
            auto svc = std::make_shared<SDTServices>(
                static_cast<unsigned short>(get16(raw, q)), static_cast<unsigned char>((get8(raw, q + 2) >> 1) & 1),
                static_cast<unsigned char>(get8(raw, q + 2) & 1), static_cast<unsigned char>(b3 >> 5),
                static_cast<unsigned char>((b3 >> 4) & 1));
            VORNAL_LOG(LOG_DEBUG, "SERVICE ID :%hu ", svc->service_id);
            svc->descriptors_loop_length = static_cast<unsigned short>(get12(raw, q + 3));
            VORNAL_LOG(LOG_DEBUG, "SDT_service_loop_actual->descriptors_loop_length %hu ", svc->descriptors_loop_length);
            const size_t dEnd = q + 5 + svc->descriptors_loop_length;
            // The descriptor loop must end inside the service loop and be filled exactly by whole
            // descriptors.
            if (dEnd > loopEnd || !si::parseDescriptorLoop(raw, q + 5, dEnd, svc->descriptors)) {
                ok = false;
                break;
            }
            // aux2 only feeds the debug lines.
            size_t aux2 = 0;
            for (const auto& d : svc->descriptors) {
                VORNAL_LOG(LOG_DEBUG, "aux2 %i,  descriptors_loop_length %i", static_cast<int>(aux2),
                       svc->descriptors_loop_length);
                VORNAL_LOG(LOG_DEBUG, "descriptor_id :%hu ", static_cast<unsigned short>(d->tag));
                aux2 += d->length + 2u;
            }
            s->services.push_back(svc);
            q = dEnd;
        }
        if (!ok) {
            logSys(LOG_WARNING, "procesarSDT: section %u has a service loop that does not match its length: refused",
                   number);
            // Returning false ends forEachSection, so this section and every later one are dropped
            // while earlier ones stay.
            return false;
        }
        // The CRC is the last 4 bytes of the section.
        s->CRC_32 = get32(raw, loopEnd);
        // An SDT other taken as actual carries another table id: its CRC is
        // that of the received section and must be made again.
        if (s->table_id != static_cast<unsigned char>(get8(raw, p))) s->generar_crc();
        sections.push_back(std::move(s));
        return true;
    });
}

// Linear search on the section's TSID and ONID and the entry's service_id against OSID; the first
// match wins.
std::shared_ptr<SDTServices> tSDT::buscar_servicio(const datos_servicios& service) const {
    VORNAL_LOG(LOG_DEBUG, "Buscar_servicio SID %i TSID %i ONID %i", service.SID, service.TSID, service.ONID);
    for (const auto& s : sections) {
        for (const auto& e : s->services) {
            VORNAL_LOG(LOG_DEBUG, "Buscar_servicio SID %i = %i TSID %i = %i ONID %i = %i", e->service_id,
                       service.OSID, s->transport_stream_id, service.TSID, s->original_network_id, service.ONID);
            if (s->transport_stream_id == service.TSID && s->original_network_id == service.ONID &&
                e->service_id == service.OSID) {
                VORNAL_LOG(LOG_DEBUG, "Buscar_servicio ENCONTRADO");
                return e;
            }
        }
    }
    return nullptr;
}

// Templates are searched in order; the first one that holds the service wins.
std::shared_ptr<SDTServices> tSDT::existServiceSDTpatrones(const datos_servicios& service) const {
    if (!patrones) return nullptr;
    for (const auto& t : *patrones) {
        if (!t) continue;
        auto found = t->buscar_servicio(service);
        if (found) return found;
    }
    return nullptr;
}

// -1 for no sections differs from any real section number, 0 to 255.
int tSDT::getMaxSectionNumber() const { return sections.empty() ? -1 : sections.front()->last_section_number; }

// 0 when there are no sections.
int tSDT::getSDTVersion() const { return sections.empty() ? 0 : sections.front()->version_number; }

int tSDT::leer_archivo_SDT_a_buffer(std::vector<char>& out) {
    const std::string path = PATH_SI_TABLE_FILES + SI_SDT_TABLE;
    VORNAL_LOG(LOG_DEBUG, "Leemos el archivo %s", path.c_str());
    if (!read_char_vector_from_file(path, out)) {
        logSys(LOG_WARNING, "Imposible leer el archivo SDT o archivo SDT no existente. %s", path.c_str());
        return 0;
    }
    VORNAL_LOG(LOG_DEBUG, "leer_archivo_SDT_a_buffer: tamano_archivo %i", static_cast<int>(out.size()));
    // 15 bytes is the smallest SDT section: 3 leading bytes plus kSdtEmptyLength.
    return out.size() >= 15 ? 1 : 0;
}

}  // namespace vornal
