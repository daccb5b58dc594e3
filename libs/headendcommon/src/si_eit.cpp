/*
 * Builds an EIT as a chain of sections. generar_cabecera_primera_section starts the table, and
 * addEvent puts each event into the current section, closing it and opening the next when the
 * event does not fit. cerrar_ultima_seccion closes the last one and stamps every section's
 * last_section_number and CRC, and generarEITBufferChar then writes them out. A section's length
 * starts at kEitEmptyLength and grows by each event's bytes, while espacio_libre_seccion shrinks
 * by the same amount. addEvent needs a current section, so a first-section call must come before
 * it.
 */
#include "headendcommon/si_eit.h"

#include <constants/si_tables.h>
#include <platform/files.h>
#include <platform/log.h>

namespace vornal {

namespace {

// Bytes of an EIT section behind section_length without events.
constexpr unsigned short kEitEmptyLength = 15;
// Bytes of an event entry without its descriptors.
constexpr unsigned kEventHead = 12;

}  // namespace

tEIT::tEIT() = default;

tEIT::tEIT(uint8_t tid, uint16_t sid, uint8_t version, uint16_t tsid, uint16_t onid, uint8_t segmentLast,
           uint8_t lastTable)
    : table_id(tid),
      service_id(sid),
      version_number(version),
      transport_stream_id(tsid),
      original_network_id(onid),
      segment_last_section_number(segmentLast),
      last_table_id(lastTable) {}

tEIT::~tEIT() = default;

SISectionEIT* tEIT::generar_cabecera_primera_section() {
    // Starts a new table: any sections of an earlier build are dropped.
    tabla = std::make_unique<tablaEIT>();
    current_section = std::make_unique<SISectionEIT>(table_id);
    SISectionEIT& s = *current_section;
    s.section_syntax_indicator = 1;
    // length starts at the fixed bytes after section_length and grows as events go in.
    s.length = kEitEmptyLength;
    s.service_id = service_id;
    s.current_next_indicator = 1;
    s.section_number = 0;
    s.version_number = version_number;
    s.last_section_number = 0;
    s.transport_stream_id = transport_stream_id;
    s.original_network_id = original_network_id;
    s.segment_last_section_number = segment_last_section_number;
    s.last_table_id = last_table_id;
    return current_section.get();
}

SISectionEIT* tEIT::generar_cabecera_section() {
    // Without a closed section to copy from, the next section is made as a first one.
    if (!tabla || tabla->sections.empty()) return generar_cabecera_primera_section();
    const SISectionEIT& last = *tabla->sections.back();
    current_section = std::make_unique<SISectionEIT>(table_id);
    SISectionEIT& s = *current_section;
    s.length = kEitEmptyLength;
    s.section_syntax_indicator = last.section_syntax_indicator;
    s.service_id = last.service_id;
    s.transport_stream_id = last.transport_stream_id;
    s.version_number = last.version_number;
    s.current_next_indicator = last.current_next_indicator;
    s.original_network_id = last.original_network_id;
    s.segment_last_section_number = last.segment_last_section_number;
    s.last_table_id = last.last_table_id;
    // Header fields come from the last closed section; section_number goes up by one and would
    // wrap after 255.
    s.section_number = static_cast<unsigned char>(last.section_number + 1);
    return current_section.get();
}

void tEIT::cerrar_seccion(bool last) {
    if (!current_section) return;
    if (!tabla) tabla = std::make_unique<tablaEIT>();
    // data_size also counts the 3 bytes that come before section_length's span.
    tabla->data_size += current_section->length + 3u;
    tabla->sections.push_back(std::move(current_section));
    // A non-last close opens the next section at once, so addEvent still finds one.
    if (!last) generar_cabecera_section();
}

void tEIT::cerrar_ultima_seccion() {
    VORNAL_LOG(LOG_DEBUG, "cerrar_ultima_seccion");
    if (!current_section) return;
    // Read before cerrar_seccion moves current_section away.
    const unsigned char n = current_section->section_number;
    cerrar_seccion(true);
    for (auto& s : tabla->sections) {
        // last_section_number is set on each section before its CRC is made, so the CRC covers the
        // final header.
        s->last_section_number = n;
        s->generar_crc();
    }
}

bool tEIT::addEvent(std::unique_ptr<EITEvent> event) {
    if (!event || !current_section) return false;
    unsigned loop = 0;
    // Each descriptor costs its payload length plus its tag and length bytes. Descriptors of 10
    // and 5 bytes give a loop of 19 and, with the 12-byte event head, need 31.
    for (const auto& d : event->descriptors)
        if (d) loop += d->length + 2u;
    event->descriptors_loop_length = static_cast<unsigned short>(loop);
    const unsigned need = kEventHead + loop;
    // A section is closed only if it already holds an event, so an oversized event never leaves an
    // empty section behind. The check below then refuses an event too large even for a fresh
    // section.
    if (need > current_section->espacio_libre_seccion && current_section->length > kEitEmptyLength)
        cerrar_seccion(false);
    if (need > current_section->espacio_libre_seccion) {
        logSys(LOG_ERR, "Event %hu of %u bytes does not fit an EIT section: left out", event->event_id, need);
        return false;
    }
    current_section->espacio_libre_seccion = static_cast<unsigned short>(current_section->espacio_libre_seccion - need);
    current_section->length = static_cast<unsigned short>(current_section->length + need);
    current_section->events.push_back(std::move(event));
    return true;
}

void tEIT::generarEITBufferChar(std::vector<char>& out, bool sin_version) {
    if (!tabla) return;
    // Reserved by data_size, the total of the closed sections.
    out.reserve(out.size() + tabla->data_size);
    for (auto& s : tabla->sections) s->copy_section_to_buffer(out, sin_version);
}

int tEIT::getEIT(char) { return 0; }

// Returns 1 after reading the file into out, and 0 when it cannot be read.
int tEIT::leer_archivo_EIT_a_buffer(std::vector<char>& out) {
    const std::string path = PATH_SI_TABLE_FILES + SI_EIT_TABLE;
    VORNAL_LOG(LOG_DEBUG, "Leemos el archivo %s", path.c_str());
    if (!read_char_vector_from_file(path, out)) {
        logSys(LOG_WARNING, "Imposible leer el archivo EIT o archivo EIT no existente. %s", path.c_str());
        return 0;
    }
    VORNAL_LOG(LOG_DEBUG, "leer_archivo_EIT_a_buffer: tamano_archivo %i", static_cast<int>(out.size()));
    return 1;
}

}  // namespace vornal
