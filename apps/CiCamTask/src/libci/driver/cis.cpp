// The CIS parser (the PC Card tuple chain of a module's attribute memory),
// each slot's module information and chosen entry's flags, and the CAM
// profile matching over the CIS match table.  The parser reads only inside the buffer and inside the tuple
// it is in: a field that would run past its tuple ends the entry, which is
// then no candidate.
#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cctype>
#include <cstring>

#include <platform/log.h>

#include "frame.h"
#include "../libci.h"
#include "../libci_internal.h"
#include "module_info.h"

namespace {

// The profile table given by set_profile_table, loaded atomically by early_profile_match and
// app_info_update; while it is null no profile matching happens.
std::atomic<const cam_match_table*> g_table{nullptr};

// The flags of the configuration entry chosen in each slot's CIS.
constexpr unsigned CIS_SLOTS = 2;
// Per slot, the CFE_ flags of the chosen configuration entry, stored by parse_cftable_entry
// through LLDrv_SetCISFlags and cleared by the frame before each parse; the frame reads CFE_IRQ
// from it after parsing.
std::atomic<uint16_t> g_cisFlags[CIS_SLOTS] = {};

// The slots' module information; records never move (the slot manager
// keeps pointers into them).
module_information g_info[CIS_SLOTS];
// How many records of g_info are in use, set by module_info_setup and at most CIS_SLOTS; slots at
// or above it get nullptr from the accessors.
std::atomic<unsigned> g_infoCount{0};

// Tuple codes.
constexpr uint8_t CISTPL_NULL = 0x00;
constexpr uint8_t CISTPL_DEVICE = 0x01;
// Only logged or skipped by cis_parse; the codes without a case fall to the default trace.
constexpr uint8_t CISTPL_NO_LINK = 0x14;
constexpr uint8_t CISTPL_VERS_1 = 0x15;
constexpr uint8_t CISTPL_DEVICE_A = 0x17;
constexpr uint8_t CISTPL_CONFIG = 0x1A;
constexpr uint8_t CISTPL_CFTABLE_ENTRY = 0x1B;
constexpr uint8_t CISTPL_DEVICE_OC = 0x1C;
constexpr uint8_t CISTPL_DEVICE_OA = 0x1D;
constexpr uint8_t CISTPL_MANFID = 0x20;
constexpr uint8_t CISTPL_END = 0xFF;

// CIS_TRACE carries the parse diagnostics under the driver category; CIS_ID carries the module's
// identity strings and ids under DBG_RM.
#define CIS_TRACE(...) ci_trace(DBG_DRIVER, LOG_DEBUG, __VA_ARGS__)
#define CIS_ID(...) ci_trace(DBG_RM, LOG_DEBUG, __VA_ARGS__)

// A bounded reader over one tuple body.
struct reader {
    // Once a read runs past end, ok turns false and stays false: byte() then returns 0 and skip()
    // leaves p at end, so a run of field reads after a short tuple stays inside the body and the
    // caller checks ok once at the end.
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;
    // False whenever ok is false, even for n == 0, so an earlier failure also stops later has()
    // loops.
    bool has(size_t n) const { return ok && static_cast<size_t>(end - p) >= n; }
    uint8_t byte() {
        if (!has(1)) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    // On a shortfall p is moved to end, so any later has(n) with n > 0 fails too.
    void skip(size_t n) {
        if (!has(n)) {
            ok = false;
            p = end;
            return;
        }
        p += n;
    }
    // One byte followed by its extension bytes (bit 7 set continues).
    void extended() {
        uint8_t b = byte();
        while (ok && (b & 0x80)) b = byte();
    }
};

// The text has to fit in length and is compared without its terminator, so a subtuple holding
// "DVB_HOST" followed by more bytes still matches.
bool begins_with(const uint8_t* body, size_t length, const char* text) {
    const size_t n = std::strlen(text);
    return length >= n && std::memcmp(body, text, n) == 0;
}

// Marks the record changed only for a different value, so reading the same module's CIS again
// leaves changed at 0.
void set_string(module_information& info, std::string& field, const std::string& value) {
    if (field == value) return;
    field = value;
    info.changed = 1;
}

// Accepts only a body that starts with the version bytes 5 and 0; otherwise the four strings keep
// their old values. Each string ends at a NUL or at the body end, and 0xFF ends the list. Example:
// 05 00 'A' 00 'B' 00 FF gives manufacturer "A" and product "B", and clears both info strings.
void parse_vers_1(module_information& info, const uint8_t* body, size_t length) {
    if (length < 2 || body[0] != 5 || body[1] != 0) return;
    std::string* fields[4] = {&info.cis_manufacturer, &info.cis_product, &info.cis_info_1, &info.cis_info_2};
    size_t p = 2;
    for (unsigned i = 0; i < 4; ++i) {
        // Running out of body before reaching the fourth string also clears the strings that
        // remain.
        if (p >= length || body[p] == 0xFF) {
            // The list ends: this string and the following ones are gone.
            for (unsigned j = i; j < 4; ++j) set_string(info, *fields[j], "");
            return;
        }
        size_t e = p;
        while (e < length && body[e] != 0) ++e;
        const std::string text(reinterpret_cast<const char*>(body + p), e - p);
        CIS_ID("CIS S%u %s", i, text.c_str());
        set_string(info, *fields[i], text);
        // Steps over the NUL; when the string ran to the body end, p becomes length + 1 and the
        // next pass takes the clearing branch.
        p = e + 1;
    }
}

// The CI subtuple of CISTPL_CONFIG: its checks only log.
void check_config_subtuple(const uint8_t* sub, size_t length) {
    // sub[0] is the subtuple code and sub[1] its length, clamped to the bytes that remain, so the
    // checks below never read past the CONFIG body.
    if (length < 2 || sub[0] != 0xC0) return;
    const size_t n = std::min<size_t>(sub[1], length - 2);
    const uint8_t* body = sub + 2;
    // The first two bytes of the subtuple body must be 0x41 0x02; any other value is only logged.
    if (n < 2 || body[0] != 0x41 || body[1] != 0x02) CIS_TRACE("CIS: Wrong custom interface");
    bool version = false;
    static const char tag[] = "DVB_CI_V";
    // Looks for the 8-byte tag with 4 more bytes inside n, and goes on searching after a tag with
    // a bad version. Example: "DVB_CI_V1.00" passes, since v holds '1', '.', '0', '0'.
    for (size_t i = 0; i + 8 + 4 <= n && !version; ++i) {
        if (std::memcmp(body + i, tag, 8) != 0) continue;
        const uint8_t* v = body + i + 8;
        version = std::isdigit(v[0]) && v[1] == '.' && std::isdigit(v[2]) && std::isdigit(v[3]);
    }
    if (!version) CIS_TRACE("CIS: Wrong CI spec version");
}

// The state one parse carries across the tuple chain: found is set by CONFIG, lastIndex is the
// last entry index CONFIG declares, entries counts every CFTABLE_ENTRY seen, and
// chosen/chosenFlags hold the best candidate so far.
struct config_state {
    bool found = false;
    uint8_t lastIndex = 0;
    unsigned entries = 0;
    bool chosen = false;
    uint16_t chosenFlags = 0;
};

// In body[0], bits 0-1 give the COR address size minus one and bits 2-5 the register mask size
// minus one. Only 1- or 2-byte addresses are taken, low byte first. Example: body 01 xx 00 02
// gives address 0x0200. lastIndex is stored even when the address is rejected.
void parse_config(config_state& c, const uint8_t* body, size_t length, uint16_t* corAddress) {
    if (length < 2) return;
    const unsigned rasz = body[0] & 0x03;
    const unsigned rmsz = (body[0] >> 2) & 0x0F;
    c.lastIndex = body[1] & 0x3F;
    const size_t addressBytes = rasz + 1;
    if (addressBytes > 2 || length < 2 + addressBytes) return;
    uint16_t address = body[2];
    if (addressBytes == 2) address = static_cast<uint16_t>(address | (body[3] << 8));
    *corAddress = address;
    c.found = true;
    // The subtuples follow the two fixed bytes, the address and the rmsz + 1 mask bytes. Example:
    // rasz 1 and rmsz 0 give offset 2 + 2 + 1 = 5.
    const size_t sub = 2 + addressBytes + rmsz + 1;
    if (sub < length) check_config_subtuple(body + sub, length - sub);
}

// A tuple whose link is 0 is passed over without a trace; the device byte's high nibble names the
// type, and speed codes 1 to 4 come from the table while any other code logs 0 ns.
void parse_device(uint8_t code, const uint8_t* body, size_t length, size_t link) {
    if (link == 0) return;
    CIS_TRACE(code == CISTPL_DEVICE_OA ? "CIS: Device Info for Attribute Memory" : "CIS: Device Info for Common Memory");
    if (length < 2) {
        CIS_TRACE("CIS: Unexpected end of processing");
        return;
    }
    // Other conditions (bit 0 MWAIT, bits 1-2 the supply voltage), then the
    // device information.
    if (body[0] & 0x01) CIS_TRACE("CIS: MWAIT needed");
    if (body[0] & 0x06) CIS_TRACE("CIS: Unsupported voltage");
    const uint8_t device = body[1];
    const unsigned type = device >> 4;
    const char* name = type == 0 ? "No device"
                       : type <= 7 ? "Memory device"
                       : type == 13 ? "I/O Device"
                       : type == 14 ? "Extended"
                                    : "Unknown";
    static const unsigned speeds[] = {0, 250, 200, 150, 100};
    const unsigned code3 = device & 0x07;
    CIS_TRACE("CIS: Type: %s. Speed %u ns", name, code3 >= 1 && code3 <= 4 ? speeds[code3] : 0);
    // When bit 3 of the device byte is clear, the device is logged as write protected.
    if ((device & 0x08) == 0) CIS_TRACE("CIS: Write Protected");
}

// One CISTPL_CFTABLE_ENTRY; candidates are chosen into c.
void parse_cftable_entry(config_state& c, uint8_t slot, const uint8_t* body, size_t length, uint8_t* corValue) {
    // Every entry takes a number, even one that ends early, so only the first CFTABLE_ENTRY in the
    // chain is entry 0.
    const unsigned number = c.entries++;
    CIS_TRACE("CIS: CFTABLE Entry %u", number);
    reader r{body, body + length};
    uint16_t flags = 0;
    const uint8_t indx = r.byte();
    if (!r.ok) return;
    const bool intface = indx & 0x80, deflt = indx & 0x40;
    const uint8_t index = indx & 0x3F;
    // The first entry gets CFE_NOT_FIRST_OR_DEFAULT only with both the interface and default bits;
    // every later entry gets it as it stands.
    if (number != 0 || (intface && deflt))
        flags |= CFE_NOT_FIRST_OR_DEFAULT;
    else
        CIS_TRACE("CIS: First Entry must have DEFAULT and INTFACE bits set");
    if (intface) {
        const uint8_t itf = r.byte();
        if (!r.ok) return;
        flags |= CFE_INTERFACE;
        // Only the interface byte 0x04 earns CFE_INTERFACE_CI; any other value is only logged.
        if (itf == 0x04)
            flags |= CFE_INTERFACE_CI;
        else
            CIS_TRACE("CIS: Interface byte %02x not compliant", itf);
    }
    const uint8_t fs = r.byte();
    if (!r.ok) return;
    // Bits 0-1 of the feature byte count the power descriptions. Each one starts with a selection
    // byte, and each set bit in it is followed by one extended parameter. Example: selection 0x03
    // skips two parameters.
    const unsigned powers = fs & 0x03;
    if (powers != 0) {
        if (fs & 0x08)
            flags |= CFE_POWER_AND_IO;
        else
            CIS_TRACE("CIS: Features byte %02x not compliant", fs);
        CIS_TRACE("CIS: %u PD structures present", powers);
        flags |= CFE_POWER;
        for (unsigned i = 0; i < powers && r.ok; ++i) {
            const uint8_t selection = r.byte();
            for (unsigned bit = 0; bit < 8 && r.ok; ++bit)
                if (selection & (1u << bit)) r.extended();
        }
    } else {
        CIS_TRACE("CIS: Features byte %02x not compliant", fs);
    }
    if (fs & 0x04) {
        CIS_TRACE("CIS: Timing Fields present");
        const uint8_t timing = r.byte();
        // Each of the three timing fields is read as an extended value unless its scale bits are
        // all ones (3, 7 and 7).
        if ((timing & 0x03) != 0x03) r.extended();
        if (((timing >> 2) & 0x07) != 0x07) r.extended();
        if (((timing >> 5) & 0x07) != 0x07) r.extended();
    }
    if (fs & 0x08) {
        CIS_TRACE("CIS: I/O Fields present");
        const uint8_t io = r.byte();
        // 0x22 is the only compliant I/O byte. For any other value with bit 7 set, a range byte
        // follows: bits 4-5 and 6-7 select the address and length sizes from {0,1,2,4}, and the
        // low nibble is the range count minus one. Example: 0x61 gives (2 + 1) * 2 = 6 bytes to
        // skip.
        if (r.ok && io == 0x22) {
            flags |= CFE_IO_22;
        } else if (r.ok) {
            CIS_TRACE("CIS: I/O Field not compliant");
            if (io & 0x80) {
                const uint8_t range = r.byte();
                static const unsigned sizes[] = {0, 1, 2, 4};
                const size_t per = sizes[(range >> 4) & 3] + sizes[(range >> 6) & 3];
                r.skip(per * ((range & 0x0F) + 1u));
            }
        }
    }
    if (fs & 0x10) {
        CIS_TRACE("CIS: IRQ Field present");
        const uint8_t irq = r.byte();
        // 0x20 is the only compliant IRQ byte; for other values, bit 4 means two mask bytes
        // follow.
        if (r.ok && irq == 0x20) {
            flags |= CFE_IRQ;
        } else if (r.ok) {
            CIS_TRACE("CIS: IRQ Field not compliant");
            if (irq & 0x10) r.skip(2);
        }
    }
    // Memory form 1 skips 2 bytes and form 2 skips 4. Form 3 reads a descriptor: bits 3-4 give the
    // length size, bits 5-6 the address size, bit 7 adds a host address, and bits 0-2 give the
    // count minus one. Example: 0x28 skips (1 + 1) * 1 = 2 bytes.
    const unsigned memory = (fs >> 5) & 0x03;
    if (memory != 0) {
        CIS_TRACE("CIS: Memory Field present");
        if (memory == 1) {
            r.skip(2);
        } else if (memory == 2) {
            r.skip(4);
        } else {
            const uint8_t d = r.byte();
            const size_t length3 = (d >> 3) & 3, address3 = (d >> 5) & 3;
            r.skip((length3 + address3 + ((d & 0x80) ? address3 : 0)) * ((d & 0x07) + 1u));
        }
    }
    if (fs & 0x80) {
        CIS_TRACE("CIS: Misc Field present");
        r.extended();
    }
    if (!r.ok) return;  // a field ran past the tuple
    // The remaining bytes are read as code/link subtuples; a subtuple longer than what is left
    // ends the scan.
    while (r.has(2)) {
        const uint8_t code = r.byte();
        const uint8_t link = r.byte();
        if (!r.has(link)) break;
        if (code == 0xC0 && begins_with(r.p, link, "DVB_HOST")) {
            flags |= CFE_DVB_HOST;
            CIS_TRACE("CIS: Compliant EV Subtuple found");
        } else if (code == 0xC1 && begins_with(r.p, link, "DVB_CI_MODULE")) {
            flags |= CFE_DVB_MODULE;
            CIS_TRACE("CIS: Compliant PD Subtuple found");
        }
        r.skip(link);
    }
    // An entry is a candidate only when it has both the DVB_HOST and the DVB_CI_MODULE subtuples.
    if ((flags & (CFE_DVB_HOST | CFE_DVB_MODULE)) != (CFE_DVB_HOST | CFE_DVB_MODULE)) return;
    if (number == 0 && (flags & CFE_NOT_FIRST_OR_DEFAULT) == 0)
        CIS_TRACE("%s - First not compliant", "test_cf_table_entry");
    // A later candidate replaces the chosen one only when it has strictly more flag bits set, so
    // on a tie the earlier entry stays.
    if (c.chosen && std::bitset<16>(flags).count() <= std::bitset<16>(c.chosenFlags).count()) return;
    c.chosen = true;
    c.chosenFlags = flags;
    // The slot's published flags and the COR value are rewritten at each replacement, so after the
    // chain they belong to the final choice.
    LLDrv_SetCISFlags(slot, flags);
    *corValue = index;
}

// Only entries flagged no_resources are tried. The first one whose CIS strings match becomes
// info.match, the application fields are cleared (marking the record changed only if any was set),
// and the task is told about the early identification.
void early_profile_match(uint8_t slot, module_information& info) {
    const cam_match_table* table = g_table.load();
    if (table == nullptr) return;
    for (const cam_match_entry& entry : table->entries) {
        if (!entry.no_resources || !cis_profile_match(info, entry)) continue;
        if (!info.app_menu.empty() || info.app_manufacturer != 0 || info.app_manufacturer_code != 0) info.changed = 1;
        info.app_menu.clear();
        info.app_manufacturer = 0;
        info.app_manufacturer_code = 0;
        info.match = &entry;
        ci_task().signal_early_cam_id(slot);
        return;
    }
}

}  // namespace

// Stores the pointer, and records keep &entry in match, so the table must outlive its use; passing
// null turns matching off.
void set_profile_table(const cam_match_table* table) { g_table = table; }

const module_information* module_info(unsigned slot) { return slot < g_infoCount.load() ? &g_info[slot] : nullptr; }

// Clears changed so that it reflects only the writes the caller makes through the returned record.
module_information* module_info_for_update(unsigned slot) {
    if (slot >= g_infoCount.load()) return nullptr;
    g_info[slot].changed = 0;
    return &g_info[slot];
}

// Resets the records in place, so pointers into g_info stay valid. The slot count is clamped: 5
// gives 2 and -1 gives 0.
void module_info_setup(int slots) {
    for (auto& i : g_info) i = module_information();
    g_infoCount = static_cast<unsigned>(std::clamp(slots, 0, static_cast<int>(CIS_SLOTS)));
}

// Out-of-range slots read 0 and ignore writes.
uint16_t LLDrv_GetCISFlags(uint8_t slot) { return slot < CIS_SLOTS ? g_cisFlags[slot].load() : 0; }

void LLDrv_SetCISFlags(uint8_t slot, uint16_t flags) {
    if (slot < CIS_SLOTS) g_cisFlags[slot] = flags;
}

// Walks code/link/body tuples and returns 0 only when CONFIG was found, an entry was chosen and
// the chain ended at CISTPL_END or at a link of 0xFF. *corAddress and *corValue are written only
// when found, so the caller must clear them first, as step_read_cis does.
int cis_parse(uint8_t slot, const uint8_t* cis, size_t length, uint16_t* corAddress, uint8_t* corValue,
              uint8_t* ciPlus) {
    *ciPlus = 0;
    // Logs the caller's values as they stand.
    if (cis == nullptr || length == 0) {
        CIS_TRACE("CIS: COR addr %u Index %u Ret %d", *corAddress, *corValue, -1);
        return -1;
    }
    module_information scratch;
    module_information* info = module_info_for_update(slot);
    // A slot without a record parses into a scratch record that is thrown away, and no profile
    // match is tried for it.
    if (info == nullptr) info = &scratch;
    info->changed = 0;
    config_state c;
    bool normal = false;
    size_t i = 0;
    while (i < length) {
        const uint8_t code = cis[i];
        // A null tuple is a single byte with no link.
        if (code == CISTPL_NULL) {
            ++i;
            continue;
        }
        if (code == CISTPL_END) {
            normal = true;
            break;
        }
        // A code byte in the last position, with no link after it, ends the walk as an abnormal
        // end.
        if (i + 1 >= length) break;
        const size_t link = cis[i + 1];
        const size_t start = i + 2;
        const uint8_t* body = cis + start;
        // The body passed on is clamped to the bytes left, so a tuple running past the buffer is
        // parsed short. Example: link 10 with 4 bytes left gives avail 4.
        const size_t avail = start <= length ? std::min(link, length - start) : 0;
        switch (code) {
        case CISTPL_DEVICE:
        case CISTPL_DEVICE_A: CIS_TRACE("CIS: CISTPL_DEVICE/CISTPL_DEVICE_A unsupported"); break;
        case CISTPL_NO_LINK: break;
        case CISTPL_VERS_1: parse_vers_1(*info, body, avail); break;
        case CISTPL_CONFIG: parse_config(c, body, avail, corAddress); break;
        case CISTPL_CFTABLE_ENTRY: parse_cftable_entry(c, slot, body, avail, corValue); break;
        case CISTPL_DEVICE_OC:
        case CISTPL_DEVICE_OA: parse_device(code, body, avail, link); break;
        case CISTPL_MANFID:
            if (avail >= 4) {
                const uint16_t manufacturer = static_cast<uint16_t>(body[0] << 8 | body[1]);
                const uint16_t card = static_cast<uint16_t>(body[2] << 8 | body[3]);
                if (manufacturer != info->manufacturer_id || card != info->card_id) info->changed = 1;
                info->manufacturer_id = manufacturer;
                info->card_id = card;
                CIS_ID("CIS M%04x C%04x", manufacturer, card);
            }
            break;
        default: CIS_TRACE("CIS: TUPLE %u", code); break;
        }
        // A link of 0xFF ends the chain normally, after the tuple itself has been handled.
        if (link == 0xFF) {
            normal = true;
            break;
        }
        // When start + link lands at or past length, the loop ends with normal still false.
        i = start + link;
    }
    // Only logged, never rejected. Example: lastIndex 0 with two entries.
    if (c.entries > c.lastIndex + 1u) ci_trace(DBG_DRIVER, LOG_ERR, "CIS: invalid last index %u", c.lastIndex);
    if (!c.found || !c.chosen || !normal) {
        CIS_TRACE("CIS: COR addr %u Index %u Ret %d", *corAddress, *corValue, -1);
        return -1;
    }
    // CI+ comes from either info string carrying a compatibility block with "ciplus=".
    info->ci_plus = (ciplus_compatible(info->cis_info_1) || ciplus_compatible(info->cis_info_2)) ? 1 : 0;
    if (info != &scratch) early_profile_match(slot, *info);
    *ciPlus = info->ci_plus;
    CIS_TRACE("CIS: COR addr %u Index %u Ret %d", *corAddress, *corValue, 0);
    return 0;
}

// Case-insensitive. It needs "$compatible[" with at least 22 characters from its start to the
// string end, a later "]$", and "ciplus=" before that close. Example: "$compatible[ciplus=1]$" is
// exactly 22 characters and passes.
bool ciplus_compatible(const std::string& text) {
    std::string lower = text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    static const std::string tag = "$compatible[";
    const size_t at = lower.find(tag);
    if (at == std::string::npos || lower.size() - at < 22) return false;
    const size_t close = lower.find("]$", at + tag.size());
    if (close == std::string::npos) return false;
    const size_t ciplus = lower.find("ciplus=", at + tag.size());
    return ciplus != std::string::npos && ciplus < close;
}

// The pattern holds alternatives split by newlines, and an empty pattern never matches. An empty
// alternative, as left by a trailing newline, matches any subject in substring mode. Example:
// "A\nB" matches the subject "B" exactly.
bool profile_string_match(const std::string& subject, const std::string& pattern, bool substring) {
    if (pattern.empty()) return false;
    size_t from = 0;
    for (;;) {
        const size_t nl = pattern.find('\n', from);
        const std::string alternative = pattern.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        if (substring ? subject.find(alternative) != std::string::npos : subject == alternative) return true;
        if (nl == std::string::npos) return false;
        from = nl + 1;
    }
}

// All four strings must pass: an empty profile field requires the module's field to be empty too,
// and any other field needs an exact match with one alternative.
bool cis_profile_match(const module_information& info, const cam_match_entry& entry) {
    const std::pair<const std::string*, const std::string*> pairs[] = {
        {&info.cis_manufacturer, &entry.cis_manufacturer_name},
        {&info.cis_product, &entry.cis_module_name},
        {&info.cis_info_1, &entry.cis_product_info_1},
        {&info.cis_info_2, &entry.cis_product_info_2},
    };
    for (const auto& [module, profile] : pairs) {
        if (profile->empty() ? !module->empty() : !profile_string_match(*module, *profile, false)) return false;
    }
    return true;
}

// Stores the application information, marking changed on any difference. The first table entry
// matching the CIS strings, manufacturer, manufacturer code and a menu substring becomes the match
// and gives 1; otherwise match is cleared and the result is 0.
int app_info_update(const app_information& app, module_information& info) {
    if (info.app_manufacturer != app.manufacturer || info.app_manufacturer_code != app.manufacturer_code ||
        info.app_menu != app.menu)
        info.changed = 1;
    info.app_manufacturer = app.manufacturer;
    info.app_manufacturer_code = app.manufacturer_code;
    info.app_menu = app.menu;
    if (const cam_match_table* table = g_table.load()) {
        for (const cam_match_entry& entry : table->entries) {
            if (cis_profile_match(info, entry) && entry.app_manufacturer == info.app_manufacturer &&
                entry.app_manufacturer_code == info.app_manufacturer_code &&
                profile_string_match(info.app_menu, entry.app_info_match_str, true)) {
                info.match = &entry;
                return 1;
            }
        }
    }
    info.match = nullptr;
    return 0;
}
