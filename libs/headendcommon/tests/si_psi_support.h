#pragma once
// Independent decoding of the SI tables the library builds: sections are put
// into TS packets and fed to libdvbpsi's own table decoders.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace sitest {

struct Dr {
    uint8_t tag = 0;
    std::vector<uint8_t> data;
};

struct NitTs {
    uint16_t tsid = 0, onid = 0;
    std::vector<Dr> descriptors;
};

struct Nit {
    uint8_t table_id = 0;
    uint16_t network_id = 0;
    uint8_t version = 0;
    bool current_next = false;
    std::vector<Dr> descriptors;
    std::vector<NitTs> ts;
};

struct SdtService {
    uint16_t sid = 0;
    bool schedule = false, present_following = false, free_ca = false;
    uint8_t running = 0;
    std::vector<Dr> descriptors;
};

struct Sdt {
    uint8_t table_id = 0;
    uint16_t tsid = 0, onid = 0;
    uint8_t version = 0;
    std::vector<SdtService> services;
};

struct EitEvent {
    uint16_t event_id = 0;
    uint64_t start_time = 0;
    uint32_t duration = 0;
    uint8_t running = 0;
    bool free_ca = false;
    std::vector<Dr> descriptors;
};

struct Eit {
    uint8_t table_id = 0;
    uint16_t service_id = 0, tsid = 0, onid = 0;
    uint8_t version = 0, segment_last_section_number = 0, last_table_id = 0;
    std::vector<EitEvent> events;
};

struct Tot {
    uint8_t table_id = 0;
    uint64_t utc = 0;
    std::vector<Dr> descriptors;
};

struct Decoded {
    std::vector<Nit> nits;
    std::vector<Sdt> sdts;
    std::vector<Eit> eits;
    std::vector<Tot> tots;
    std::vector<std::string> errors;  // libdvbpsi's error and warning messages
};

// "01 0A FF" form of bytes, and bytes from a list of values.
std::string hex(const std::vector<char>& bytes);
std::string hex(const std::vector<uint8_t>& bytes);
std::vector<char> bytes(std::initializer_list<int> values);

// Sections back to back (each complete with its CRC) into 188-byte packets
// of one PID, every section starting a packet.
std::vector<uint8_t> packetise(const std::vector<char>& sections, uint16_t pid);
// The same, going on from the PID's continuity counter cc.
std::vector<uint8_t> packetise(const std::vector<char>& sections, uint16_t pid, unsigned& cc);

// Feeds packets to a libdvbpsi demultiplexer with the NIT, SDT, EIT and TOT
// decoders attached for every sub-table that appears.
Decoded decode(const std::vector<uint8_t>& packets);

// Both at once, the sections sent turns times in a row.
inline Decoded decodeSections(const std::vector<char>& sections, uint16_t pid = 0x10, int turns = 1) {
    std::vector<uint8_t> packets;
    unsigned cc = 0;
    for (int i = 0; i < turns; ++i) {
        const auto part = packetise(sections, pid, cc);
        packets.insert(packets.end(), part.begin(), part.end());
    }
    return decode(packets);
}

// The decoded form of one descriptor by libdvbpsi's descriptor decoder for
// its tag; fn receives the decoder's result (null when it refused).
template <typename T, typename Decoder, typename Fn>
void withDecoded(const Dr& dr, Decoder decoder, Fn fn);

}  // namespace sitest

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>

namespace sitest {

template <typename T, typename Decoder, typename Fn>
void withDecoded(const Dr& dr, Decoder decoder, Fn fn) {
    // libdvbpsi copies the bytes; its prototype only lacks the const.
    dvbpsi_descriptor_t* d = dvbpsi_NewDescriptor(dr.tag, static_cast<uint8_t>(dr.data.size()),
                                                  dr.data.empty() ? nullptr : const_cast<uint8_t*>(dr.data.data()));
    T* decoded = d ? decoder(d) : nullptr;
    fn(decoded);
    if (d) dvbpsi_DeleteDescriptors(d);
}

}  // namespace sitest
