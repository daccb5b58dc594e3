#pragma once
// The time offset table: the headend's time-offset configuration turned into
// local_time_offset_descriptors, written to the TOT file of the SI table
// directory as the bare descriptor loop or as a whole TOT section.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "headendcommon/si_sections.h"

namespace vornal {

class tTOT {
public:
    uint8_t table_id = 0x73;
    uint64_t UTC_time = 0;
    std::vector<std::unique_ptr<SISectionTOT>> sections;
    std::unique_ptr<SISectionTOT> current_section;
    uint32_t data_size = 0;
    // Line 1: the three-letter country code.  Further lines: current offset,
    // next offset (signed seconds from UTC) and change time (seconds since
    // 1970, 0 for none), separated by white space.
    std::vector<std::string> vectorTOTconf;

    tTOT();
    tTOT(uint8_t table_id, uint64_t UTC_time);
    virtual ~tTOT();

    // 1 when the descriptors were generated and the file written; 0 when
    // not, and the file keeps its previous content.
    int generarTOT(uint64_t UTC_time, bool whole);
    // Reads the TOT file into out.  0, with out unchanged, when the file
    // cannot be read or is neither a well-formed descriptor loop nor a
    // well-formed TOT section.
    static int leer_archivo_TOT_a_buffer(std::vector<char>& out);
    static bool totFileExists();
    // The file holds a descriptor loop whose 12-bit length equals its size - 2
    // and whose descriptors fill that length exactly.
    static bool totDescriptorsFileIsValid();

    void generar_cabecera_primera_section(uint64_t UTC_time);
    int generar_descriptors_loop();
    void cerrar_ultima_seccion();
    void generar_archivo_TOT(bool whole);
};

}  // namespace vornal
