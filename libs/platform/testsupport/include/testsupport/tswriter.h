#pragma once
// Test transport-stream writer: sections into 188-byte packets and packets passed through, with continuity per PID.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vornal {
namespace test {

constexpr size_t TS_PACKET = 188;

// Sections back to back (each complete with its CRC) into packets of one PID, every section starting a packet
// (pointer_field 0, the rest of its last packet stuffed with 0xFF); the continuity counter goes on from cc.
std::vector<uint8_t> packetise(const std::vector<char>& sections, uint16_t pid, unsigned& cc);

// A stream under construction.  Every packet carrying payload gets the next continuity counter of its PID, so
// packets of other streams and sections written here can share PIDs.
class TsWriter {
public:
    // One section on a PID, starting a packet.
    void section(uint16_t pid, const std::string& section);
    void section(uint16_t pid, const std::vector<uint8_t>& section);
    // One 188-byte packet as given but for its continuity counter.
    void packet(const uint8_t* packet);
    // Every packet of a stream in turn.
    void packets(const std::vector<uint8_t>& stream);

    const std::vector<uint8_t>& bytes() const { return out_; }
    std::vector<uint8_t> take() { return std::move(out_); }
    size_t packetCount() const { return out_.size() / TS_PACKET; }
    // Writes the stream to a file; false when it cannot.
    bool writeFile(const std::string& path) const;

private:
    std::array<unsigned, 8192> cc_{};
    std::vector<uint8_t> out_;
};

// The packets of a file (a trailing partial packet is left out); empty when it cannot be read.
std::vector<uint8_t> readTsFile(const std::string& path);

}  // namespace test
}  // namespace vornal
