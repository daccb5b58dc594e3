#pragma once
// SI sections of the NIT, SDT, EIT and TOT builders: the long-form section
// header with its CRC, one class per table kind with its fixed fields and
// loops, and the vectors that hold the loops.  Each kind writes itself in
// the EN 300 468 byte layout.
#include <memory>
#include <vector>

#include "headendcommon/si_descriptors.h"

namespace vornal {

class SIVectorDescriptores : public std::vector<std::shared_ptr<Descriptor>> {
public:
    using std::vector<std::shared_ptr<Descriptor>>::vector;
    virtual ~SIVectorDescriptores() = default;

    // The first position in [first, last) whose descriptor has the tag, or last.
    iterator find_descriptor(iterator first, iterator last, unsigned char tag);
};

// One transport stream of a NIT section's transport_stream_loop.
class NITTS {
public:
    unsigned short transport_stream_id = 0;
    unsigned short original_network_id = 0;
    unsigned short transport_descriptors_length = 0;
    SIVectorDescriptores transport_descriptors;

    NITTS() = default;
    NITTS(unsigned short transport_stream_id, unsigned short original_network_id);
    virtual ~NITTS() = default;
};

// One service of an SDT section's service loop.
struct SDTServices {
    unsigned short service_id = 0;
    unsigned char EIT_schedule_flag = 0;
    unsigned char EIT_present_following_flag = 0;
    unsigned char running_status = 0;
    unsigned char free_CA_mode = 0;
    unsigned short descriptors_loop_length = 0;  // bytes of descriptors, tag and length included
    SIVectorDescriptores descriptors;

    SDTServices() = default;
    SDTServices(unsigned short service_id, unsigned char EIT_schedule_flag,
                unsigned char EIT_present_following_flag, unsigned char running_status,
                unsigned char free_CA_mode);
};

// One event of an EIT section's event loop.
class EITEvent {
public:
    unsigned short event_id = 0;
    unsigned long long start_time = 0;  // 40-bit MJD + BCD hhmmss
    unsigned int duration = 0;          // 24-bit BCD hhmmss
    unsigned char running_status = 0;
    unsigned char free_CA_mode = 0;
    unsigned short descriptors_loop_length = 0;
    SIVectorDescriptores descriptors;

    EITEvent() = default;
    virtual ~EITEvent() = default;
};

class SIVectorNITTS : public std::vector<std::unique_ptr<NITTS>> {
public:
    virtual ~SIVectorNITTS() = default;
};

class SIVectorSDTServices : public std::vector<std::shared_ptr<SDTServices>> {
public:
    virtual ~SIVectorSDTServices() = default;
};

class SISection {
public:
    unsigned short espacio_libre_seccion;  // bytes of loops the section can still take
    unsigned char table_id;
    unsigned char section_syntax_indicator;
    unsigned short length;                  // section_length
    unsigned char version_number;
    unsigned char current_next_indicator;
    unsigned char section_number;
    unsigned char last_section_number;
    unsigned long CRC_32;

    SISection();
    SISection(unsigned char table_id, unsigned short espacio_libre_seccion);
    virtual ~SISection();

    // Appends the whole section to out and returns the number of bytes
    // appended.  sin_version writes version_number 0 and a CRC of 0.
    virtual unsigned short copy_section_to_buffer(std::vector<char>& out, bool sin_version) = 0;

    // Computes CRC_32 over the serialised section (without its CRC field).
    // A serialisation shorter than the CRC field leaves CRC_32 as it is.
    void generar_crc();
};

class SISectionNIT : public SISection {
public:
    unsigned short network_id = 0;
    unsigned short network_descriptors_length = 0;
    unsigned short transport_stream_loop_length = 0;
    SIVectorDescriptores network_descriptors;
    SIVectorNITTS transport_streams;

    SISectionNIT();
    explicit SISectionNIT(unsigned char table_id);
    // Rebuilds each descriptor's bytes from its fields, then lays them out.
    unsigned short copy_section_to_buffer(std::vector<char>& out, bool sin_version) override;
    // Lays the descriptors' bytes out as they are (as the CRC was computed
    // over them).
    unsigned short copy_built_section_to_buffer(std::vector<char>& out, bool sin_version);

private:
    unsigned short layOut(std::vector<char>& out, bool sin_version, bool rebuild);
};

class SISectionSDT : public SISection {
public:
    unsigned short transport_stream_id = 0;
    unsigned short original_network_id = 0;
    SIVectorSDTServices services;

    SISectionSDT();
    explicit SISectionSDT(unsigned char table_id);
    unsigned short copy_section_to_buffer(std::vector<char>& out, bool sin_version) override;
    // other: the table_id byte is written as 0x46 (SDT other).
    unsigned short copy_section_to_buffer_Other(std::vector<char>& out, bool sin_version, bool other);
};

class SISectionEIT : public SISection {
public:
    unsigned short service_id = 0;
    unsigned short transport_stream_id = 0;
    unsigned short original_network_id = 0;
    unsigned char segment_last_section_number = 0;
    unsigned char last_table_id = 0;
    std::vector<std::unique_ptr<EITEvent>> events;

    SISectionEIT();
    explicit SISectionEIT(unsigned char table_id);
    unsigned short copy_section_to_buffer(std::vector<char>& out, bool sin_version) override;
};

class SISectionTOT : public SISection {
public:
    unsigned long long UTC_time = 0;  // 40-bit MJD + BCD hhmmss
    unsigned short descriptors_loop_length = 0;
    SIVectorDescriptores descriptors;

    SISectionTOT();
    explicit SISectionTOT(unsigned char table_id);
    // The whole section with its CRC.
    unsigned short copy_section_to_buffer(std::vector<char>& out, bool sin_version) override;
    // whole false: only the descriptor loop (loop length and descriptors).
    unsigned short copy_section_to_buffer(std::vector<char>& out, bool whole, bool unused);
};

}  // namespace vornal
