#pragma once
// Per table: the converter, libdvbpsi's generator and decoder side by side,
// so one set of checks runs over every DVB table.
#include <list>
#include <string>
#include <vector>

#include "dvbpsi_peer.h"

#include "platform/libdvbpsi.h"

#include "platform/dvbpsithrift.h"

namespace peer {

// A libdvbpsi handle for the generators, without messages.
struct Handle {
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    ~Handle() { dvbpsi_delete(h); }
};

struct PatTable {
    using T = PAT;
    // The table side read back: the libdvbpsi table made by the converter.
    static std::vector<T> viaTable(const T& t) {
        auto* d = t2dPAT(t);
        if (d == nullptr) return {};
        std::vector<T> out{fromDvbpsi(d)};
        dvbpsi_pat_delete(d);
        return out;
    }
    static constexpr const char* name = "PAT";
    static T r2t(const std::list<std::string>& l) { return r2tPAT(l); }
    static std::vector<T> decode(const std::list<std::string>& l) { return decodePAT(packets(l, 0)).pats; }
    static std::list<std::string> generate(const T& t) {
        Handle h;
        auto* d = t2dPAT(t);
        if (d == nullptr) return {};
        auto out = takeSections(dvbpsi_pat_sections_generate(h.h, d, 100));
        dvbpsi_pat_delete(d);
        return out;
    }
};

struct CatTable {
    using T = CAT;
    // The table side read back: the libdvbpsi table made by the converter.
    static std::vector<T> viaTable(const T& t) {
        auto* d = t2dCAT(t);
        if (d == nullptr) return {};
        std::vector<T> out{fromDvbpsi(d)};
        dvbpsi_cat_delete(d);
        return out;
    }
    static constexpr const char* name = "CAT";
    static T r2t(const std::list<std::string>& l) { return r2tCAT(l); }
    static std::vector<T> decode(const std::list<std::string>& l) { return decodeCAT(packets(l, 1)).cats; }
    static std::list<std::string> generate(const T& t) {
        Handle h;
        auto* d = t2dCAT(t);
        if (d == nullptr) return {};
        auto out = takeSections(dvbpsi_cat_sections_generate(h.h, d));
        dvbpsi_cat_delete(d);
        return out;
    }
};

struct PmtTable {
    using T = PMT;
    // The table side read back: the libdvbpsi table made by the converter.
    static std::vector<T> viaTable(const T& t) {
        auto* d = t2dPMT(t);
        if (d == nullptr) return {};
        std::vector<T> out{fromDvbpsi(d)};
        dvbpsi_pmt_delete(d);
        return out;
    }
    static constexpr const char* name = "PMT";
    static T r2t(const std::list<std::string>& l) { return r2tPMT(l.size() == 1 ? l.front() : joined(l)); }
    static std::vector<T> decode(const std::list<std::string>& l) {
        const std::string& s = l.front();
        const uint16_t program = static_cast<uint16_t>((uint8_t(s[3]) << 8) | uint8_t(s[4]));
        return decodePMT(packets(l, 0x100), program).pmts;
    }
    static std::list<std::string> generate(const T& t) {
        Handle h;
        auto* d = t2dPMT(t);
        if (d == nullptr) return {};
        auto out = takeSections(dvbpsi_pmt_sections_generate(h.h, d));
        dvbpsi_pmt_delete(d);
        return out;
    }
};

struct NitTable {
    using T = NIT;
    // The table side read back: the libdvbpsi table made by the converter.
    static std::vector<T> viaTable(const T& t) {
        auto* d = t2dNIT(t);
        if (d == nullptr) return {};
        std::vector<T> out{fromDvbpsi(d)};
        dvbpsi_nit_delete(d);
        return out;
    }
    static constexpr const char* name = "NIT";
    static T r2t(const std::list<std::string>& l) { return r2tNIT(l); }
    static std::vector<T> decode(const std::list<std::string>& l) { return decodeSI(packets(l, 0x10, 2)).nits; }
    static std::list<std::string> generate(const T& t) {
        Handle h;
        auto* d = t2dNIT(t);
        if (d == nullptr) return {};
        auto out = takeSections(dvbpsi_nit_sections_generate(h.h, d, d->i_table_id));
        dvbpsi_nit_delete(d);
        return out;
    }
};

struct SdtTable {
    using T = SDT;
    // The table side read back: the libdvbpsi table made by the converter.
    static std::vector<T> viaTable(const T& t) {
        auto* d = t2dSDT(t);
        if (d == nullptr) return {};
        std::vector<T> out{fromDvbpsi(d)};
        dvbpsi_sdt_delete(d);
        return out;
    }
    static constexpr const char* name = "SDT";
    static T r2t(const std::list<std::string>& l) { return r2tSDT(l); }
    static std::vector<T> decode(const std::list<std::string>& l) { return decodeSI(packets(l, 0x11, 2)).sdts; }
    static std::list<std::string> generate(const T& t) {
        Handle h;
        auto* d = t2dSDT(t);
        if (d == nullptr) return {};
        auto out = takeSections(dvbpsi_sdt_sections_generate(h.h, d));
        dvbpsi_sdt_delete(d);
        return out;
    }
};

struct EitTable {
    using T = EIT;
    // The table side read back: the libdvbpsi table made by the converter.
    static std::vector<T> viaTable(const T& t) {
        auto* d = t2dEIT(t);
        if (d == nullptr) return {};
        std::vector<T> out{fromDvbpsi(d)};
        dvbpsi_eit_delete(d);
        return out;
    }
    static constexpr const char* name = "EIT";
    static T r2t(const std::list<std::string>& l) { return r2tEIT(l); }
    static std::vector<T> decode(const std::list<std::string>& l) { return decodeSI(packets(l, 0x12, 2)).eits; }
    static std::list<std::string> generate(const T& t) {
        Handle h;
        auto* d = t2dEIT(t);
        if (d == nullptr) return {};
        auto out = takeSections(dvbpsi_eit_sections_generate(h.h, d, d->i_table_id));
        dvbpsi_eit_delete(d);
        return out;
    }
};

// BAT and TOT have no table-side converter, and libdvbpsi 1.3.3's BAT and
// TOT generators write wrong length fields (a transport_descriptors_length
// one too long; a TOT section_length without its CRC_32): their sections are
// built here, byte by byte, as one section.
struct BatTable {
    using T = BAT;
    static constexpr const char* name = "BAT";
    static std::vector<T> viaTable(const T&) { return {}; }
    static T r2t(const std::list<std::string>& l) { return r2tBAT(l); }
    static std::vector<T> decode(const std::list<std::string>& l) { return decodeSI(packets(l, 0x11, 2)).bats; }
    static std::list<std::string> generate(const T& t) {
        std::string loop;
        for (const auto& ts : t.ts) {
            loop += static_cast<char>(ts.tsid >> 8);
            loop += static_cast<char>(ts.tsid & 0xFF);
            loop += static_cast<char>(ts.origNetworkId >> 8);
            loop += static_cast<char>(ts.origNetworkId & 0xFF);
            loop += descriptorLoop(ts.descriptors);
        }
        std::string payload = descriptorLoop(t.descriptors);
        payload += static_cast<char>(0xF0 | ((loop.size() >> 8) & 0x0F));
        payload += static_cast<char>(loop.size() & 0xFF);
        payload += loop;
        return {longSection(t.tableId, t.extension, t.version, t.currentNext, 0, 0, payload)};
    }
};

struct TotTable {
    using T = TOT;
    static constexpr const char* name = "TOT";
    static std::vector<T> viaTable(const T&) { return {}; }
    static T r2t(const std::list<std::string>& l) { return r2tTOT(l.size() == 1 ? l.front() : joined(l)); }
    static std::vector<T> decode(const std::list<std::string>& l) { return decodeSI(packets(l, 0x14)).tots; }
    static std::list<std::string> generate(const T& t) {
        return {totSection(static_cast<uint64_t>(t.utcTime), descriptorLoop(t.descriptors))};
    }
};

}  // namespace peer
