// The section packetizer: sections and ready packets to 188-byte TS packets.
#include "tablemux/packetizer.h"

#include <algorithm>
#include <cstring>

namespace vornal {

namespace {

// Appends the packets of the bytes of one section; returns the next counter.
uint8_t packetizeOne(uint16_t pid, uint8_t cc, std::string& out, const uint8_t* data, size_t length) {
    // The do-while always emits at least one packet, even for an empty section. The first packet
    // carries 183 section bytes after the pointer_field and later packets 184. A 300-byte section
    // becomes 183 + 117 bytes, with the second packet padded by 67 bytes of 0xFF.
    uint8_t packet[TS_PACKET_SIZE];
    size_t done = 0;
    bool first = true;
    do {
        packet[0] = 0x47;
        // 0x40 sets payload_unit_start_indicator, only in the packet where the section begins. The
        // low 5 bits are the top of the 13-bit PID.
        packet[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
        packet[2] = static_cast<uint8_t>(pid & 0xFF);
        // 0x10 marks payload only, with no adaptation field. The counter keeps its low 4 bits and
        // wraps 15 → 0 at the end of the loop.
        packet[3] = static_cast<uint8_t>(0x10 | (cc & 0x0F));
        size_t at = 4;
        // 0 because the section starts right after this byte.
        if (first) packet[at++] = 0x00;  // pointer_field
        const size_t n = std::min(length - done, TS_PACKET_SIZE - at);
        if (n > 0) std::memcpy(packet + at, data + done, n);
        std::memset(packet + at + n, 0xFF, TS_PACKET_SIZE - at - n);
        out.append(reinterpret_cast<const char*>(packet), TS_PACKET_SIZE);
        done += n;
        cc = static_cast<uint8_t>((cc + 1) & 0x0F);
        first = false;
    } while (done < length);
    return cc;
}

}  // namespace

// `p_payload_end` stops before the CRC_32, so 4 is added back for sections with the long header.
size_t sectionLength(const dvbpsi_psi_section_t& section) {
    return static_cast<size_t>(section.p_payload_end - section.p_data) + (section.b_syntax_indicator ? 4 : 0);
}

// The counter runs on across all sections of the list. The return value is section bytes, not
// packet bytes.
size_t packetize(uint16_t pid, uint8_t cc, std::string& out, const dvbpsi_psi_section_t* sections) {
    size_t bytes = 0;
    cc &= 0x0F;
    for (const dvbpsi_psi_section_t* s = sections; s != nullptr; s = s->p_next) {
        const size_t length = sectionLength(*s);
        cc = packetizeOne(pid, cc, out, s->p_data, length);
        bytes += length;
    }
    return bytes;
}

// Always starts at counter 0.
size_t SectionPacketizer::packetize(uint16_t pid, std::string& out, const dvbpsi_psi_section_t* sections) {
    return vornal::packetize(pid, 0, out, sections);
}

// The counter after the last packet is discarded. The size returned is that of the section.
size_t SectionPacketizer::packetizeCASection(uint16_t pid, uint8_t cc, std::string& out, const std::string& section) {
    packetizeOne(pid, static_cast<uint8_t>(cc & 0x0F), out, reinterpret_cast<const uint8_t*>(section.data()),
                 section.size());
    return section.size();
}

// Only whole 188-byte packets are copied. The top three bits of byte 1 and the whole of byte 3,
// continuity counter included, are kept. Only the 13 PID bits are replaced.
void SectionPacketizer::pidifyTSPackets(uint16_t pid, std::string& out, const std::string& packets) {
    for (size_t at = 0; at + TS_PACKET_SIZE <= packets.size(); at += TS_PACKET_SIZE) {
        const size_t start = out.size();
        out.append(packets, at, TS_PACKET_SIZE);
        out[start + 1] = static_cast<char>((static_cast<uint8_t>(out[start + 1]) & 0xE0) | ((pid >> 8) & 0x1F));
        out[start + 2] = static_cast<char>(pid & 0xFF);
    }
}

// PID 0x1FFF, payload only, counter 0, payload all 0xFF. Always returns 0.
int SectionPacketizer::getNULLPacket(std::string& out) {
    char packet[TS_PACKET_SIZE];
    std::memset(packet, 0xFF, sizeof packet);
    packet[0] = 0x47;
    packet[1] = 0x1F;
    packet[2] = static_cast<char>(0xFF);
    packet[3] = 0x10;
    out.append(packet, sizeof packet);
    return 0;
}

// The count is cut to 8 bits, so a list of 256 sections gives 0.
uint8_t SectionPacketizer::getNumberOfSectionsInSubtable(const dvbpsi_psi_section_t* sections) {
    unsigned n = 0;
    for (const dvbpsi_psi_section_t* s = sections; s != nullptr; s = s->p_next) ++n;
    return static_cast<uint8_t>(n);
}

}  // namespace vornal
