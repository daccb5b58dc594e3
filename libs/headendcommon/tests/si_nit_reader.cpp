// Reads the NIT of a transport stream file as a receiver scanning by NIT
// would: the packets of PID 0x10 decoded by libdvbpsi, then every NIT
// actual's transport stream loop with its delivery system descriptors.
//   si_nit_reader FILE.ts
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "si_psi_support.h"  // libdvbpsi base headers first

#include <dvbpsi/dr_44.h>
#include <dvbpsi/dr_5a.h>

namespace {

const unsigned PID_NIT = 0x10;
// Only whole 188-byte packets are read; a shorter tail at the end of the file is dropped.
const size_t TS_PACKET = 188;

void terrestre(const sitest::Dr& dr) {
    sitest::withDecoded<dvbpsi_terr_deliv_sys_dr_t>(dr, dvbpsi_DecodeTerrDelivSysDr, [](const auto* d) {
        if (d == nullptr) {
            std::printf("    terrestrial delivery descriptor: not decodable\n");
            return;
        }
        // The all-ones value marks a frequency that is not signalled, so it is reported as such.
        // Otherwise dividing by 100 turns 10 Hz steps into kHz, 47400000 into 474000.
        if (d->i_centre_frequency == 0xFFFFFFFFu) {
            std::printf("    terrestrial delivery descriptor: centre frequency 0xFFFFFFFF (not signalled),"
                        " bandwidth %u, constellation %u, code rate HP %u, guard interval %u, transmission mode %u\n",
                        d->i_bandwidth, d->i_constellation, d->i_code_rate_hp_stream, d->i_guard_interval,
                        d->i_transmission_mode);
            return;
        }
        // The field counts 10 Hz steps.
        std::printf("    terrestrial delivery descriptor: centre frequency %u kHz, bandwidth %u, constellation %u,"
                    " code rate HP %u LP %u, guard interval %u, transmission mode %u\n",
                    d->i_centre_frequency / 100, d->i_bandwidth, d->i_constellation, d->i_code_rate_hp_stream,
                    d->i_code_rate_lp_stream, d->i_guard_interval, d->i_transmission_mode);
    });
}

void cable(const sitest::Dr& dr) {
    sitest::withDecoded<dvbpsi_cable_deliv_sys_dr_t>(dr, dvbpsi_DecodeCableDelivSysDr, [](const auto* d) {
        // Cable values are printed in hex so that their BCD digits read directly: frequency
        // 0x03120000 prints as 3120000.
        if (d == nullptr)
            std::printf("    cable delivery descriptor: not decodable\n");
        else
            std::printf("    cable delivery descriptor: frequency %x (BCD, 100 Hz), modulation %u, symbol rate %x\n",
                        d->i_frequency, d->i_modulation, d->i_symbol_rate);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.ts\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 2;
    }
    const std::vector<char> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> nit;
    // The scan steps in 188-byte strides from offset 0. It keeps a packet only when it starts with
    // sync byte 0x47 and its 13-bit PID, the low 5 bits of byte 1 and all of byte 2, is 0x10.
    for (size_t p = 0; p + TS_PACKET <= ts.size(); p += TS_PACKET) {
        const auto* k = reinterpret_cast<const uint8_t*>(&ts[p]);
        if (k[0] == 0x47 && (((k[1] & 0x1F) << 8) | k[2]) == PID_NIT) nit.insert(nit.end(), k, k + TS_PACKET);
    }
    const sitest::Decoded d = sitest::decode(nit);
    int actual = 0;
    for (const sitest::Nit& n : d.nits) {
        // Table id 0x40 is the NIT of the actual network; other NIT tables are skipped and not
        // counted.
        if (n.table_id != 0x40) continue;
        ++actual;
        std::printf("NIT actual: network id %u, version %u, %zu transport streams\n", n.network_id, n.version,
                    n.ts.size());
        for (const sitest::NitTs& t : n.ts) {
            std::printf("  transport stream %u, original network %u\n", t.tsid, t.onid);
            bool entrega = false;
            for (const sitest::Dr& dr : t.descriptors) {
                if (dr.tag == 0x5A) terrestre(dr);
                if (dr.tag == 0x44) cable(dr);
                // A satellite descriptor, 0x43, counts as a delivery system descriptor even though
                // only terrestrial and cable ones are printed.
                entrega = entrega || dr.tag == 0x5A || dr.tag == 0x44 || dr.tag == 0x43;
            }
            if (!entrega) std::printf("    no delivery system descriptor\n");
        }
    }
    // libdvbpsi's errors go to stderr and do not change the exit status.
    for (const std::string& e : d.errors) std::fprintf(stderr, "libdvbpsi: %s\n", e.c_str());
    // Exit 1 when no NIT actual was found, 2 for a bad command line or an unreadable file, 0
    // otherwise.
    if (actual == 0) {
        std::printf("no NIT actual in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
