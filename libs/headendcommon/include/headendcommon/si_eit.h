#pragma once
// Frame of an event information table: EIT sections opened, filled with
// events, numbered, closed with their CRC and serialised.
#include <cstdint>
#include <memory>
#include <vector>

#include "headendcommon/si_sections.h"

namespace vornal {

class tablaEIT {
public:
    uint32_t data_size = 0;  // bytes of the closed sections
    std::vector<std::unique_ptr<SISectionEIT>> sections;

    tablaEIT() = default;
    virtual ~tablaEIT() = default;
};

class tEIT {
public:
    uint8_t table_id = 0x4E;
    uint16_t service_id = 0;
    uint8_t version_number = 0;
    uint16_t transport_stream_id = 0;
    uint16_t original_network_id = 0;
    uint8_t segment_last_section_number = 0;
    uint8_t last_table_id = 0;
    std::unique_ptr<SISectionEIT> current_section;
    std::unique_ptr<tablaEIT> tabla;

    tEIT();
    tEIT(uint8_t table_id, uint16_t service_id, uint8_t version_number, uint16_t transport_stream_id,
         uint16_t original_network_id, uint8_t segment_last_section_number, uint8_t last_table_id);
    virtual ~tEIT();

    SISectionEIT* generar_cabecera_primera_section();
    SISectionEIT* generar_cabecera_section();
    void cerrar_seccion(bool last);
    void cerrar_ultima_seccion();

    // Adds an event to the current section, opening the next section first
    // when it does not fit.  descriptors_loop_length is taken from the
    // event's descriptors.  false (event dropped) when no section can hold it
    // or no section is open.
    bool addEvent(std::unique_ptr<EITEvent> event);
    // Appends the closed sections.
    void generarEITBufferChar(std::vector<char>& out, bool sin_version);

    int getEIT(char);
    static int leer_archivo_EIT_a_buffer(std::vector<char>& out);
};

}  // namespace vornal
