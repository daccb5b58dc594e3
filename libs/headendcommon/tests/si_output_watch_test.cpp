// The output watch's judgement on captures of known faults: the PAT, PMT,
// SDT and NIT sections are libdvbpsi's generators' own, one packet per
// datagram at a tenth of a second.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <testsupport/testsupport.h>
#include <testsupport/tswriter.h>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/sdt.h>

namespace {

using vornal::test::runCommand;
using vornal::test::ScratchRoot;
using vornal::test::shellQuote;
using vornal::test::TS_PACKET;

const uint16_t PMT_PID = 0x31;

std::vector<char> bytesOf(dvbpsi_psi_section_t* s) {
    std::vector<char> out;
    for (dvbpsi_psi_section_t* one = s; one != nullptr; one = one->p_next)
        out.insert(out.end(), one->p_data, one->p_payload_end + (one->b_syntax_indicator ? 4 : 0));
    dvbpsi_DeletePSISections(s);
    return out;
}

// Program 101 at PID 0x30 is always listed and 102 only when with102; a perSection of 1 splits a
// two-program PAT into two sections with 102 in the second.
std::vector<char> pat(uint8_t version, bool with102, int perSection) {
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_pat_t p;
    dvbpsi_pat_init(&p, 0x0101, version, true);
    dvbpsi_pat_program_add(&p, 101, 0x30);
    if (with102) dvbpsi_pat_program_add(&p, 102, PMT_PID);
    auto out = bytesOf(dvbpsi_pat_sections_generate(h, &p, perSection));
    dvbpsi_pat_empty(&p);
    dvbpsi_delete(h);
    return out;
}

std::vector<char> pmt() {
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_pmt_t p;
    // Program 102, version 1, with PCR PID 0x210, which is also the first of its two streams.
    dvbpsi_pmt_init(&p, 102, 1, true, 0x210);
    dvbpsi_pmt_es_add(&p, 2, 0x210);
    dvbpsi_pmt_es_add(&p, 4, 0x211);
    auto out = bytesOf(dvbpsi_pmt_sections_generate(h, &p));
    dvbpsi_pmt_empty(&p);
    dvbpsi_delete(h);
    return out;
}

std::vector<char> sdt() {
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_sdt_t s;
    // Its transport stream id 0x0101 matches the PAT's, and its original network id 0x22D4 matches
    // the one the NIT lists.
    dvbpsi_sdt_init(&s, 0x42, 0x0101, 1, true, 0x22D4);
    dvbpsi_sdt_service_add(&s, 102, false, true, 4, false);
    auto out = bytesOf(dvbpsi_sdt_sections_generate(h, &s));
    dvbpsi_sdt_empty(&s);
    dvbpsi_delete(h);
    return out;
}

std::vector<char> nit() {
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    dvbpsi_nit_t n;
    // Network 0x3001; its one transport stream entry repeats the SDT's ids.
    dvbpsi_nit_init(&n, 0x40, 0x3001, 0x3001, 1, true);
    dvbpsi_nit_ts_add(&n, 0x0101, 0x22D4);
    auto out = bytesOf(dvbpsi_nit_sections_generate(h, &n, 0x40));
    dvbpsi_nit_empty(&n);
    dvbpsi_delete(h);
    return out;
}

struct Packet {
    double t;
    std::vector<uint8_t> bytes;
    // The PID is 13 bits: the low five bits of byte 1, then byte 2.
    uint16_t pid() const { return static_cast<uint16_t>((bytes[1] & 0x1F) << 8 | bytes[2]); }
    int cc() const { return bytes[3] & 0x0F; }
    void setCc(int cc) { bytes[3] = static_cast<uint8_t>((bytes[3] & 0xF0) | (cc & 0x0F)); }
    // An adaptation field of two bytes carrying the discontinuity flag; the
    // payload keeps its section, which ends well before the packet does.
    void flagDiscontinuity() {
        // Setting both adaptation-field-control bits marks adaptation field plus payload; 0x01 is
        // the field's length and 0x80 its discontinuity flag, and the last two payload bytes are
        // dropped so the packet stays TS_PACKET long.
        std::vector<uint8_t> out(bytes.begin(), bytes.begin() + 4);
        out[3] = static_cast<uint8_t>(out[3] | 0x30);
        out.push_back(0x01);
        out.push_back(0x80);
        out.insert(out.end(), bytes.begin() + 4, bytes.begin() + TS_PACKET - 2);
        bytes = out;
    }
};

// Ten rounds a second for five seconds, each a PAT, the PMT of 102, an SDT
// and a NIT, as an output sends them, with counters running per PID.
struct Output {
    // The sign picks the PAT and the magnitude its version, so -2 sends version 2 without 102,
    // which also skips the PMT for that round.
    std::function<int(double)> patVersion = [](double) { return 1; };  // -1: the PAT without 102
    // Consulted only in rounds whose PAT lists 102.
    std::function<bool(double)> pmtOut = [](double) { return true; };
    // 253 keeps both programs in one section; 1 gives two sections.
    int patPerSection = 253;  // programs per PAT section
    std::vector<Packet> packets;

    void make() {
        // One counter each for PAT, PMT, SDT and NIT, passed by reference to packetise so that
        // counters carry on from round to round.
        unsigned cc[4] = {0, 0, 0, 0};
        for (int i = 0; i < 50; ++i) {
            // Fifty rounds at 100.0, 100.1, … 104.9, so the judge's offsets count from 100.
            const double t = 100 + i * 0.1;
            const int v = patVersion(t);
            add(t, vornal::test::packetise(pat(static_cast<uint8_t>(v < 0 ? -v : v), v > 0, patPerSection), 0x00, cc[0]));
            if (v > 0 && pmtOut(t)) add(t, vornal::test::packetise(pmt(), PMT_PID, cc[1]));
            add(t, vornal::test::packetise(sdt(), 0x11, cc[2]));
            add(t, vornal::test::packetise(nit(), 0x10, cc[3]));
        }
    }
    void add(double t, const std::vector<uint8_t>& ts) {
        // Every packet of one call gets the same time t; the buffer is taken to be a whole number
        // of packets.
        for (size_t p = 0; p < ts.size(); p += TS_PACKET)
            packets.push_back(Packet{t, std::vector<uint8_t>(ts.begin() + p, ts.begin() + p + TS_PACKET)});
    }
    // The first packet of a PID at or after t.
    Packet& at(uint16_t pid, double t) {
        // The 1e-9 slack absorbs rounding in 100 + i * 0.1, which may land just below a round time
        // such as 103.
        for (Packet& p : packets)
            if (p.pid() == pid && p.t >= t - 1e-9) return p;
        throw std::runtime_error("no packet");
    }
    void write(const std::string& file) const {
        // Besides the capture, a ".times" file gives each packet's time followed by 1.
        std::ofstream ts(file, std::ios::binary), times(file + ".times");
        for (const Packet& p : packets) {
            ts.write(reinterpret_cast<const char*>(p.bytes.data()), TS_PACKET);
            times << std::fixed << p.t << " 1\n";
        }
        // A closing line half a round after the last packet, marked 0; packets must not be empty,
        // which make ensures.
        times << std::fixed << packets.back().t + 0.05 << " 0\n";
    }
};

TEST(SiOutputWatch, JudgesTheProgramInThePatItsPmtGapsAndTheContinuityOfThePsiPids) {
    struct Case {
        const char* what;
        std::function<void(Output&)> shape;  // before the packets are made
        std::function<void(Output&)> fault;  // on the packets made
        const char* options;
        const char* faults;  // the judge's "faults: " line, in part; "none" when clean
    };
    const auto none = [](Output&) {};
    const Case cases[] = {
        {"a steady output", none, none, "--program 102", "none"},
        {"a PAT of two sections, 102 in the second", [](Output& o) { o.patPerSection = 1; }, none, "--program 102",
         "none"},
        {"a PAT of two sections without 102 for 2.4 s (version 2)",
         [](Output& o) {
             // One program per section, so 102 rides only in the second section.
             o.patPerSection = 1;
             // Versions switch at 102 and 104.35: rounds 102.0 to 104.3 lack 102, 24 rounds or 2.4
             // s, starting 2.0 s after 100.
             o.patVersion = [](double t) { return t < 102 ? 1 : t < 104.35 ? -2 : 3; };
         },
         none, "--program 102", "PAT version 2 without program 102 for 2.4 s from 2.0 s"},
        {"the PAT without 102 for 2.4 s (version 2), then back (version 3)",
         [](Output& o) { o.patVersion = [](double t) { return t < 102 ? 1 : t < 104.35 ? -2 : 3; }; }, none,
         "--program 102", "PAT version 2 without program 102 for 2.4 s from 2.0 s; PMT of 102: a gap of 2.50 s"},
        {"the PMT absent 2.6 s", [](Output& o) { o.pmtOut = [](double t) { return t < 102 || t > 104.55; }; }, none,
         "--program 102", "PMT of 102: a gap of 2.70 s from 1.9 s (at most 0.50 s)"},
        {"the PMT's counter restarted without the discontinuity flag", none,
         [](Output& o) {
             // Until 103 the PMT counter ran 0…29 modulo 16, ending at 13, so restarting at 0 is
             // one jump, "counter 0 after 13".
             int cc = 0;
             for (Packet& p : o.packets)
                 if (p.pid() == PMT_PID && p.t >= 103 - 1e-9) p.setCc(cc++);
         },
         "--program 102", "continuity of the PMT (PID 0x31): 1 error, the first at 3.0 s: counter 0 after 13"},
        {"the PMT's counter restarted with the discontinuity flag", none,
         [](Output& o) {
             int cc = 0;
             for (Packet& p : o.packets)
                 if (p.pid() == PMT_PID && p.t >= 103 - 1e-9) p.setCc(cc++);
             // The flag goes on the first restarted packet, so the same jump is allowed.
             o.at(PMT_PID, 103).flagDiscontinuity();
         },
         "--program 102", "none"},
        {"a PMT packet sent twice", none,
         [](Output& o) {
             // Copied before inserting, since insertion could invalidate the reference; placed
             // straight after the original, the duplicate repeats its counter, and the case
             // expects no fault.
             Packet copy = o.at(PMT_PID, 103);
             for (size_t i = 0; i < o.packets.size(); ++i)
                 if (o.packets[i].pid() == PMT_PID && o.packets[i].t >= 103 - 1e-9) {
                     o.packets.insert(o.packets.begin() + static_cast<long>(i) + 1, copy);
                     break;
                 }
         },
         "--program 102", "none"},
        {"an SDT packet lost", none,
         [](Output& o) {
             // The packet lost at 102.0 carried counter 4; the one at 102.1 brings 5 after 3.
             for (size_t i = 0; i < o.packets.size(); ++i)
                 if (o.packets[i].pid() == 0x11 && o.packets[i].t >= 102 - 1e-9) {
                     o.packets.erase(o.packets.begin() + static_cast<long>(i));
                     break;
                 }
         },
         "", "continuity of the SDT (PID 0x11): 1 error, the first at 2.1 s: counter 5 after 3"},
        {"a NIT packet's counter jumping", none, [](Output& o) { o.at(0x10, 101).setCc(3); }, "",
         "continuity of the NIT (PID 0x10): 2 errors, the first at 1.0 s: counter 3 after 9"},
        {"the program appearing at 2 s, judged from its first PAT",
         [](Output& o) { o.patVersion = [](double t) { return t < 102 ? -1 : 2; }; }, none,
         "--program 102 --appears", "none"},
        {"the program appearing at 2 s, judged from the start",
         [](Output& o) { o.patVersion = [](double t) { return t < 102 ? -1 : 2; }; }, none, "--program 102",
         "PAT version 1 without program 102 for 2.0 s from 0.0 s"},
    };
    // Path of the watch program under test, taken from the environment.
    const std::string watch = vornal::test::requiredEnv("SI_OUTPUT_WATCH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh scratch directory per case keeps captures apart.
        ScratchRoot root;
        Output o;
        // shape must run before make, which reads patVersion, pmtOut and patPerSection; fault then
        // edits the finished packets.
        c.shape(o);
        o.make();
        c.fault(o);
        const std::string file = root.path() + "/capture.ts";
        o.write(file);
        std::string out;
        // The judge exits 0 when clean and 1 on faults; its output is matched by substring, so a
        // case's text may be only part of the faults line.
        const int rc = runCommand(shellQuote(watch) + " judge " + shellQuote(file) + " " + c.options, &out);
        const std::string clean = "faults: none";
        if (std::string(c.faults) == "none") {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_NE(out.find(clean), std::string::npos) << out;
        } else {
            EXPECT_EQ(rc, 1) << out;
            EXPECT_NE(out.find(c.faults), std::string::npos) << out;
        }
    }
}

}  // namespace
