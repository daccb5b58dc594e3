// Test transport-stream writer: packetising sections and renumbering continuity counters per PID.
#include "testsupport/tswriter.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace vornal {
namespace test {

std::vector<uint8_t> packetise(const std::vector<char>& sections, uint16_t pid, unsigned& cc) {
    std::vector<uint8_t> out;
    size_t p = 0;
    while (p + 3 <= sections.size()) {
        const size_t len = 3 + (((static_cast<uint8_t>(sections[p + 1]) & 0x0F) << 8) |
                                static_cast<uint8_t>(sections[p + 2]));
        const size_t end = std::min(sections.size(), p + len);
        bool first = true;
        while (p < end) {
            uint8_t pkt[TS_PACKET];
            std::fill(pkt, pkt + TS_PACKET, 0xFF);
            pkt[0] = 0x47;
            pkt[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
            pkt[2] = static_cast<uint8_t>(pid & 0xFF);
            pkt[3] = static_cast<uint8_t>(0x10 | (cc++ & 0x0F));
            size_t at = 4;
            if (first) pkt[at++] = 0x00;  // pointer_field
            const size_t n = std::min(end - p, sizeof pkt - at);
            for (size_t i = 0; i < n; ++i) pkt[at + i] = static_cast<uint8_t>(sections[p + i]);
            p += n;
            first = false;
            out.insert(out.end(), pkt, pkt + TS_PACKET);
        }
    }
    return out;
}

void TsWriter::section(uint16_t pid, const std::string& section) {
    const std::vector<char> bytes(section.begin(), section.end());
    unsigned& cc = cc_[pid & 0x1FFF];
    const auto part = vornal::test::packetise(bytes, pid, cc);
    out_.insert(out_.end(), part.begin(), part.end());
}

void TsWriter::section(uint16_t pid, const std::vector<uint8_t>& section) {
    this->section(pid, std::string(section.begin(), section.end()));
}

void TsWriter::packet(const uint8_t* packet) {
    const size_t at = out_.size();
    out_.insert(out_.end(), packet, packet + TS_PACKET);
    uint8_t* p = out_.data() + at;
    const uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
    if (pid != 0x1FFF && (p[3] & 0x10) != 0) {
        p[3] = static_cast<uint8_t>((p[3] & 0xF0) | (cc_[pid] & 0x0F));
        ++cc_[pid];
    }
}

void TsWriter::packets(const std::vector<uint8_t>& stream) {
    for (size_t p = 0; p + TS_PACKET <= stream.size(); p += TS_PACKET) packet(stream.data() + p);
}

bool TsWriter::writeFile(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char*>(out_.data()), static_cast<std::streamsize>(out_.size()));
    return static_cast<bool>(file);
}

std::vector<uint8_t> readTsFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() - bytes.size() % TS_PACKET);
    return bytes;
}

}  // namespace test
}  // namespace vornal
