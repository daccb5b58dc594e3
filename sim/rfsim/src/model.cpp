/*
 * Simulated device state behind rfsim's device sockets and control channel. request dispatches
 * each driver request by device, request number and record length, checks the injected failures,
 * updates or reads the state and appends a line to the record. FPGA accesses inside the core
 * windows go to one Core per output through a latch: offsets 16, 18 and 20 stage an address and
 * two data halves, and a write to offset 8 performs the core access. command applies control lines
 * that set the values requests answer with, inject or clear failures, and dump or clear the
 * record.
 */
#include "model.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace rfsim {

namespace {

// Gives the device's word that starts its record lines; "?" only for a value outside the enum.
const char* deviceName(Device d) {
    switch (d) {
    case Device::Fpga: return "fpga";
    case Device::Rfemit: return "rfemit";
    case Device::Dac: return "dac";
    }
    return "?";
}

bool parseDevice(const std::string& text, Device& d) {
    if (text == "fpga") d = Device::Fpga;
    else if (text == "rfemit") d = Device::Rfemit;
    else if (text == "dac") d = Device::Dac;
    else return false;
    return true;
}

// Base 0 accepts "0x0100", octal with a leading 0, or decimal; trailing text such as "12a" or an
// out-of-range value (errno ERANGE) is rejected.
bool parseNumber(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

// Zero-pads to digits, so hex(0x100, 4) gives "0x0100"; wider values print in full.
std::string hex(uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, v);
    return text;
}

}  // namespace

Model::Model() = default;

void Model::opened(Device device) { note(std::string("open ") + deviceName(device)); }
void Model::closed(Device device) { note(std::string("close ") + deviceName(device)); }

// The first matching entry wins; an entry address of -1 matches every address, and callers of
// unaddressed kinds pass -1. *error is written only on a match.
bool Model::failing(Device device, const std::string& what, long address, int* error) {
    for (const Failure& f : failures_)
        if (f.device == device && f.what == what && (f.address < 0 || f.address == address)) {
            *error = f.error;
            return true;
        }
    return false;
}

// Requests whose number or record length match none of the cases below fall through to ENOTTY.
int Model::request(Device device, unsigned long number, uint8_t* record, std::size_t len, int* error) {
    uint32_t words[2] = {0, 0};
    // Copies at most the first two 32-bit words; a shorter record leaves the rest zero.
    std::memcpy(words, record, len < sizeof words ? len : sizeof words);
    const std::string name = deviceName(device);
    // Only used after failing or the ENOTTY branch has set *error, so the logged errno is the one
    // returned.
    auto fail = [&](const std::string& line) {
        note(line + " errno " + std::to_string(*error));
        return -1;
    };
    if (device == Device::Fpga) {
        if (number == FPGA_READY) {
            if (failing(device, "ready", -1, error)) return fail("fpga ready");
            note("fpga ready " + std::to_string(readyAnswer_));
            return readyAnswer_;
        }
        // The record holds the address in its first word; the value read is returned in the
        // second.
        if (number == FPGA_READ && len == 8) {
            uint32_t value = 0;
            if (fpgaRead(words[0], value, error) != 0) return -1;
            words[1] = value;
            std::memcpy(record, words, 8);
            return 0;
        }
        // Only the low 16 bits of the second word are written and logged.
        if (number == FPGA_WRITE && len == 8) return fpgaWrite(words[0], words[1] & 0xFFFF, error);
    } else if (device == Device::Rfemit) {
        if (number == RFEMIT_ATTENUATION && len == 4) {
            if (failing(device, "atten", -1, error)) return fail("rfemit atten " + std::to_string(words[0]));
            attenuation_ = words[0];
            attenuationSet_ = true;
            note("rfemit atten " + std::to_string(words[0]));
            return 0;
        }
        if (number == RFEMIT_PLL && len == 4) {
            if (failing(device, "pll", -1, error)) return fail("rfemit pll");
            note("rfemit pll " + std::to_string(pll_));
            return pll_;
        }
    } else if (number == DAC_STATUS && len == 4) {
        if (failing(device, "status", -1, error)) return fail("dac status");
        std::memcpy(record, &reacquisitions_, 4);
        note("dac status " + std::to_string(dac_) + " " + std::to_string(reacquisitions_));
        return dac_;
    }
    *error = ENOTTY;
    return fail(name + " request " + hex(static_cast<uint32_t>(number), 8));
}

int Model::fpgaRead(uint32_t address, uint32_t& value, int* error) {
    if (failing(Device::Fpga, "read", address, error)) {
        note("fpga R " + std::to_string(address) + " errno " + std::to_string(*error));
        return -1;
    }
    // Reads are cut to 16 bits, so 32-bit values leave the window only as two halves.
    value = registerRead(address) & 0xFFFF;
    note("fpga R " + std::to_string(address) + " " + hex(value, 4));
    return 0;
}

int Model::fpgaWrite(uint32_t address, uint32_t value, int* error) {
    if (failing(Device::Fpga, "write", address, error)) {
        note("fpga W " + std::to_string(address) + " " + hex(value, 4) + " errno " + std::to_string(*error));
        return -1;
    }
    note("fpga W " + std::to_string(address) + " " + hex(value, 4));
    registerWrite(address, value);
    return 0;
}

uint32_t Model::registerRead(uint32_t address) {
    // Each output has a window of WINDOW_STRIDE addresses from WINDOW_BASE; WINDOW_BASE + 0x200 +
    // 8 is the latch of output 2 (index 1, offset 8).
    if (address >= WINDOW_BASE && address < WINDOW_BASE + WINDOW_STRIDE * MAX_OUTPUTS) {
        const unsigned index = (address - WINDOW_BASE) / WINDOW_STRIDE;
        Core& c = cores_[index];
        switch ((address - WINDOW_BASE) % WINDOW_STRIDE) {
        case 0: return coreVersion_ & 0xFFFF;
        case 2: return coreVersion_ >> 16;
        case 4: return c.capabilities;
        case 12: return c.started ? 0x1 : 0x0;  // the core's own status word
        case 22: return c.readLow;
        case 24: return c.readHigh;
        default: return 0;
        }
    }
    // Addresses 4, 22, 320 and 322 answer from model fields, so writes to them do not read back;
    // any other address returns its last write, or 0.
    switch (address) {
    case 4: return socRegister_;
    case 22: return present_;
    case 320: return upconverterVersion_ & 0xFFFF;
    case 322: return upconverterVersion_ >> 16;
    default: {
        auto it = registers_.find(address);
        return it == registers_.end() ? 0 : it->second;
    }
    }
}

void Model::registerWrite(uint32_t address, uint32_t value) {
    if (address >= WINDOW_BASE && address < WINDOW_BASE + WINDOW_STRIDE * MAX_OUTPUTS) {
        const unsigned index = (address - WINDOW_BASE) / WINDOW_STRIDE;
        Core& c = cores_[index];
        switch ((address - WINDOW_BASE) % WINDOW_STRIDE) {
        case 16: c.address = value; break;
        case 18: c.dataLow = value; break;
        case 20: c.dataHigh = value; break;
        case 8:
            // The latch: 16 writes the latched data, 32 reads into the read words.
            if (value == 16) {
                // The halves are joined, e.g. dataHigh 0x000e and dataLow 0x0003 give "core 1 W
                // 260 0x000e0003".
                coreWrite(index, c, c.address, c.dataHigh << 16 | c.dataLow);
            } else if (value == 32) {
                // The value read is split into the halves offsets 22 and 24 answer.
                const uint32_t v = coreRead(index, c, c.address);
                c.readLow = v & 0xFFFF;
                c.readHigh = v >> 16;
            }
            break;
        default: break;
        }
        return;
    }
    registers_[address] = value;
    // Bits 8-11 select the channel, e.g. 0x0100 selects channel 1; later writes to 336-342 apply
    // to the channel selected at that time.
    if (address == 328) selected_ = (value >> 8) & 0xF;
    if (address == 336) channels_[selected_].wordLow = value;
    if (address == 338) channels_[selected_].wordHigh = value;
    if (address == 340) channels_[selected_].gain = value;
    if (address == 342) outputGain_ = value;
}

// Core registers 0, 12 and 128 are computed from the indications, whatever was written to them;
// any other register reads back its last write, or 0.
uint32_t Model::coreRead(unsigned index, Core& c, uint32_t reg) {
    uint32_t v;
    switch (reg) {
    // Bit 0 is the running state and 0x20 the input underflow.
    case 0: v = (c.started ? 0x1u : 0u) | (c.underflowInt ? 0x20u : 0u); break;
    // 0x2 reports bad sync and 0x4 an overflow, either lasting or latched by "overflow OUT once".
    case 12: v = (c.syncBad ? 0x2u : 0u) | (c.overflowOn || c.overflowLatched ? 0x4u : 0u); break;
    case 128: v = c.underflowMod ? 0x2u : 0u; break;
    default: {
        auto it = c.registers.find(reg);
        v = it == c.registers.end() ? 0 : it->second;
    }
    }
    note("core " + std::to_string(index + 1) + " R " + std::to_string(reg) + " " + hex(v, 8));
    return v;
}

void Model::coreWrite(unsigned index, Core& c, uint32_t reg, uint32_t value) {
    // Every write is logged and stored before its side effects are applied.
    note("core " + std::to_string(index + 1) + " W " + std::to_string(reg) + " " + hex(value, 8));
    c.registers[reg] = value;
    switch (reg) {
    case 0:  // write one to clear
        if (value & 0x20) c.underflowInt = false;
        break;
    case 12:
        if (value & 0x4) c.overflowLatched = false;
        break;
    case 128:  // COFDM: 894 starts the core, 1 stops it; otherwise write one to clear
        // With "nostart on", the start value leaves the core stopped.
        if (value == 894) c.started = !c.neverStarts;
        else if (value == 1) c.started = false;
        else if (value & 0x2) c.underflowMod = false;
        break;
    case 260:  // QAM: bit 0 holds the core in reset
        // For example 0x000e0003 has bit 0 set, so the core stays stopped.
        c.started = (value & 1) == 0 && !c.neverStarts;
        break;
    default: break;
    }
}

// Output numbers count from 1, so "1" is cores_[0]; 0, above MAX_OUTPUTS or non-numeric gives
// nullptr.
Model::Core* Model::coreOf(const std::string& text) {
    long n;
    if (!parseNumber(text, n) || n < 1 || n > static_cast<long>(MAX_OUTPUTS)) return nullptr;
    return &cores_[n - 1];
}

// Words are split on whitespace; a command with the wrong number of words falls through to later
// checks and usually ends in "error unknown command", e.g. "clear x".
std::string Model::command(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) return "error empty command";
    const std::string& c = w[0];
    long n = 0;
    if (c == "ping") return "ok";
    if (c == "clear" && w.size() == 1) {
        record_.clear();
        return "ok";
    }
    if (c == "dump") {
        // dump [KIND...]: the record, or the lines of the kinds named (fpga, core, rfemit, dac, open, close).
        std::string out = "ok";
        for (const std::string& r : record_) {
            bool wanted = w.size() == 1;
            for (std::size_t i = 1; i < w.size() && !wanted; ++i)
                wanted = r.compare(0, w[i].size() + 1, w[i] + " ") == 0;
            if (wanted) out += "\n" + r;
        }
        return out;
    }
    if ((c == "ready" || c == "soc" || c == "present" || c == "pll") && w.size() == 2 && parseNumber(w[1], n)) {
        if (c == "ready") readyAnswer_ = static_cast<int>(n);
        else if (c == "soc") socRegister_ = static_cast<uint32_t>(n) & 0xFFFF;
        else if (c == "present") present_ = static_cast<uint32_t>(n) & 0xFFFF;
        else pll_ = static_cast<int>(n);
        return "ok";
    }
    if (c == "dac" && (w.size() == 2 || w.size() == 3) && parseNumber(w[1], n)) {
        long reacquired = 0;
        // A bad count returns before any state changes; with no count, reacquisitions are reset to
        // 0.
        if (w.size() == 3 && !parseNumber(w[2], reacquired)) return "error bad number";
        dac_ = static_cast<int>(n);
        reacquisitions_ = static_cast<uint32_t>(reacquired);
        return "ok";
    }
    if (c == "atten" && w.size() == 1)
        return attenuationSet_ ? "ok " + std::to_string(attenuation_) : std::string("ok none");
    if (c == "caps" || c == "nostart" || c == "sync" || c == "underflow" || c == "overflow" || c == "started") {
        // caps OUT VALUE | nostart OUT on|off | sync OUT good|bad | underflow OUT | overflow OUT once|on|off
        // | started OUT
        Core* core = w.size() >= 2 ? coreOf(w[1]) : nullptr;
        if (core == nullptr) return "error no such output";
        // Empty unless there are exactly three words, and parseNumber rejects an empty text.
        const std::string arg = w.size() == 3 ? w[2] : "";
        if (c == "caps" && parseNumber(arg, n)) core->capabilities = static_cast<uint32_t>(n) & 0xFFFF;
        else if (c == "nostart" && (arg == "on" || arg == "off")) core->neverStarts = arg == "on";
        else if (c == "sync" && (arg == "good" || arg == "bad")) core->syncBad = arg == "bad";
        else if (c == "underflow" && w.size() == 2) core->underflowMod = core->underflowInt = true;
        else if (c == "overflow" && arg == "once") core->overflowLatched = true;
        else if (c == "overflow" && (arg == "on" || arg == "off")) core->overflowOn = arg == "on";
        else if (c == "started" && w.size() == 2) return core->started ? "ok 1" : "ok 0";
        else return "error usage: " + c;
        return "ok";
    }
    if (c == "fail") {
        // fail clear | fail fpga read|write ADDRESS|any ERRNO | fail fpga ready ERRNO
        // | fail rfemit pll|atten ERRNO | fail dac status ERRNO
        if (w.size() == 2 && w[1] == "clear") {
            failures_.clear();
            return "ok";
        }
        Device d;
        if (w.size() < 4 || !parseDevice(w[1], d)) return "error usage: fail DEVICE WHAT [ADDRESS] ERRNO";
        Failure f{d, w[2], -1, 0};
        long e;
        // Only FPGA reads and writes take an address; other failures keep -1 and match every
        // request of their kind.
        const bool addressed = d == Device::Fpga && (f.what == "read" || f.what == "write");
        if (addressed) {
            // "any" leaves the address at -1.
            if (w.size() != 5 || (w[3] != "any" && !parseNumber(w[3], f.address))) return "error bad address";
        } else if (w.size() != 4) {
            return "error usage: fail DEVICE WHAT ERRNO";
        }
        // The errno is always the last word and must be positive.
        if (!parseNumber(w.back(), e) || e <= 0) return "error bad errno";
        f.error = static_cast<int>(e);
        // Entries are appended and failing takes the first match, so after "fail fpga read any 5",
        // a later "fail fpga read 4 13" never applies.
        failures_.push_back(f);
        return "ok";
    }
    return "error unknown command " + c;
}

}  // namespace rfsim
