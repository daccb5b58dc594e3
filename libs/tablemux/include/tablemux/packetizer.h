#pragma once
// The section packetizer of the table multiplexer: libdvbpsi section lists,
// single sections and ready TS packets become 188-byte MPEG-2 TS packets on
// one PID (ISO/IEC 13818-1 2.4.3), appended whole to a byte string.
//
// Every section starts a packet (payload_unit_start_indicator set,
// pointer_field 0); the rest of a section's last packet is 0xFF.  Packets
// carry payload only, scrambling control 00, and a continuity counter that
// rises by one per packet (mod 16); the packet sources restamp it when a
// packet leaves.
#include <cstdint>
#include <string>

#include <cstdint>

#include "platform/libdvbpsi.h"

namespace vornal {

constexpr size_t TS_PACKET_SIZE = 188;

// Bytes of one section: p_data to p_payload_end, plus the CRC_32 when the
// section syntax indicator is set.
size_t sectionLength(const dvbpsi_psi_section_t& section);

// Appends the packets of every section of the list, in list order, the first
// packet with continuity counter cc (low 4 bits).  Returns the number of
// section bytes converted (0 for an empty list).
size_t packetize(uint16_t pid, uint8_t cc, std::string& out, const dvbpsi_psi_section_t* sections);

// The packetizing members of the table multiplexer of one output; it takes
// them as its own.  None holds state: they are pure functions of their
// arguments and the output string.
class SectionPacketizer {
public:
    // As vornal::packetize, the first packet with continuity counter 0.
    static size_t packetize(uint16_t pid, std::string& out, const dvbpsi_psi_section_t* sections);
    // The whole string as one section (an empty one still gives one packet
    // of pointer_field 0 and 0xFF); returns the bytes converted.
    static size_t packetizeCASection(uint16_t pid, uint8_t cc, std::string& out, const std::string& section);
    // Appends the ready packets (a length that is a multiple of 188, checked
    // by the caller; a trailing partial packet is not appended), each with
    // the PID in its low 13 bits of bytes 1-2, the top 3 bits of byte 1 kept.
    static void pidifyTSPackets(uint16_t pid, std::string& out, const std::string& packets);
    // Appends one null packet (PID 0x1FFF, payload of 0xFF); returns 0.
    static int getNULLPacket(std::string& out);
    // Number of sections of the list (0 for an empty one), as 8 bits.
    static uint8_t getNumberOfSectionsInSubtable(const dvbpsi_psi_section_t* sections);
};

}  // namespace vornal
