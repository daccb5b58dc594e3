// Demultiplexer throughput per CPU core beside libdvbpsi and dvbinfo, on two streams of a few hundred MB each: the
// SI-dense fixture (its PSI/SI every 50 packets, a long EIT among them), clear and with the SI PIDs scrambled, and a
// realistic multiplex (38 Mbit/s of programmes carrying the fixture's tables at the usual repetition rates).
// Rounds are interleaved; the medians are printed with the ratio to libdvbpsi's time.
//
// Usage: sitask_demux_bench [megabytes] [directory] [rounds]   (defaults 300, a scratch folder under $TMPDIR, 3)
// Prints figures only; it asserts nothing.  Build without sanitizers for meaningful figures.
#include "sitask_test_support.h"

#include <testsupport/testsupport.h>
#include <testsupport/tswriter.h>

#include <dvbcsa/dvbcsa.h>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/tot.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <tuple>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace sitest;

constexpr size_t DATAGRAM = 7 * 188;  // what the reception side receives at once

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double childrenCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void report(const char* what, size_t bytes, double cpu, double wall, uint64_t count, const char* counted) {
    const double bits = static_cast<double>(bytes) * 8.0;
    std::printf("%-52s %9.1f Mbit/s per core  (%6.3f s CPU, %6.3f s wall, %llu %s)\n", what,
                cpu > 0 ? bits / cpu / 1e6 : 0.0, cpu, wall, static_cast<unsigned long long>(count), counted);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Our demultiplexer: the input's seven fixed filters and the two PMT filters; the calling thread receives.
double runOurs(const char* what, std::vector<uint8_t> ts, const std::string& key) {
    auto input = TestInput::create();
    std::atomic<uint64_t> sections{0};
    struct Fixed {
        uint32_t id;
        int pid, value, mask;
        uint16_t minimum, maximum;
    };
    const Fixed fixed[] = {
        {0, 0x0000, 0x00, 0xFF, 12, 1026}, {1, 0x0001, 0x01, 0xFF, 12, 1026}, {2, 0x0014, 0x73, 0xFC, 8, 1026},
        {3, 0x0010, 0x40, 0xFE, 16, 1026}, {4, 0x0011, 0x42, 0xFB, 15, 1026}, {5, 0x0011, 0x4A, 0xFF, 16, 1026},
        {6, 0x0012, 0x4E, 0xFF, 18, 4098}, {0x1000 * 256 + 8, 0x1000, 0x02, 0xFF, 16, 1026},
        {0x1001 * 256 + 8, 0x1001, 0x02, 0xFF, 16, 1026},
    };
    double tableCpuBefore = 0;
    input->onTable([&] {
        tableCpuBefore = threadCpuSeconds();
        for (const auto& f : fixed) {
            input->addFilter(f.id, f.pid, bytes({f.value}), bytes({f.mask}), 0,
                             [&](uint32_t, const std::string&) { sections.fetch_add(1, std::memory_order_relaxed); },
                             f.maximum, f.minimum);
        }
    });
    if (!key.empty()) input->setDecryptionKey(key);
    input->eventLoop().restart();
    input->eventLoop().poll();

    const double wall0 = wallSeconds();
    const double cpu0 = threadCpuSeconds();
    // As the reception side does: datagrams of seven packets received into one buffer, counted per datagram.
    std::array<uint8_t, DATAGRAM> buffer;
    for (size_t d = 0; d < ts.size(); d += DATAGRAM) {
        const size_t length = std::min(DATAGRAM, ts.size() - d) / 188 * 188;
        std::memcpy(buffer.data(), ts.data() + d, length);
        uint32_t n = 0;
        for (size_t p = 0; p < length; p += 188, ++n) {
            if (!input->processPacket(buffer.data() + p)) input->countRejectedPacket();
        }
        input->countPackets(n);
    }
    const double rxCpu = threadCpuSeconds() - cpu0;
    input->settle();
    double tableCpu = 0;
    input->onTable([&] { tableCpu = threadCpuSeconds() - tableCpuBefore; });
    const double wall = wallSeconds() - wall0;
    report(what, ts.size(), rxCpu + tableCpu, wall, sections.load(), "sections to callbacks");
    std::printf("%-52s %9.1f Mbit/s on the reception thread alone; errors: cc %u crc %u scrambled-no-key %u\n", "",
                rxCpu > 0 ? static_cast<double>(ts.size()) * 8.0 / rxCpu / 1e6 : 0.0,
                input->counters().ccErrors.load(), input->counters().crcErrors.load(),
                input->counters().scrambledNoKey.load());
    return rxCpu + tableCpu;
}

// libdvbpsi alone: its PAT, PMT, SDT, NIT, EIT and TOT decoders fed the same packets.
struct DvbpsiCount {
    uint64_t tables = 0;
};

void onPat(void* d, dvbpsi_pat_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_pat_delete(t); }
void onPmt(void* d, dvbpsi_pmt_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_pmt_delete(t); }
void onNit(void* d, dvbpsi_nit_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_nit_delete(t); }
void onSdt(void* d, dvbpsi_sdt_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_sdt_delete(t); }
void onEit(void* d, dvbpsi_eit_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_eit_delete(t); }
void onTot(void* d, dvbpsi_tot_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_tot_delete(t); }

void onSubtable(dvbpsi_t* h, uint8_t tableId, uint16_t extension, void* d) {
    if (tableId == 0x40) dvbpsi_nit_attach(h, tableId, extension, onNit, d);
    if (tableId == 0x42) dvbpsi_sdt_attach(h, tableId, extension, onSdt, d);
    if (tableId == 0x4E) dvbpsi_eit_attach(h, tableId, extension, onEit, d);
    if (tableId == 0x70 || tableId == 0x73) dvbpsi_tot_attach(h, tableId, extension, onTot, d);
}

double runLibdvbpsi(const char* what, std::vector<uint8_t> ts, const std::string& controlWord) {
    DvbpsiCount count;
    std::array<dvbpsi_t*, 8192> handles{};
    auto make = [&](uint16_t pid) { return handles[pid] = dvbpsi_new(nullptr, DVBPSI_MSG_NONE); };
    dvbpsi_pat_attach(make(0x0000), onPat, &count);
    dvbpsi_pmt_attach(make(0x1000), 101, onPmt, &count);
    dvbpsi_pmt_attach(make(0x1001), 102, onPmt, &count);
    for (uint16_t pid : {0x0010, 0x0011, 0x0012, 0x0014}) dvbpsi_AttachDemux(make(pid), onSubtable, &count);
    dvbcsa_key_s* key = nullptr;
    if (!controlWord.empty()) {
        dvbcsa_cw_t cw;
        for (size_t i = 0; i < sizeof cw; ++i) cw[i] = static_cast<unsigned char>(controlWord[i]);
        key = dvbcsa_key_alloc();
        dvbcsa_key_set(cw, key);
    }
    const double wall0 = wallSeconds();
    const double cpu0 = threadCpuSeconds();
    // The same datagrams in the same buffer.
    std::array<uint8_t, DATAGRAM> buffer;
    for (size_t d = 0; d < ts.size(); d += DATAGRAM) {
        const size_t length = std::min(DATAGRAM, ts.size() - d) / 188 * 188;
        std::memcpy(buffer.data(), ts.data() + d, length);
        for (size_t p = 0; p < length; p += 188) {
            uint8_t* pk = buffer.data() + p;
            dvbpsi_t* h = handles[(pk[1] & 0x1F) << 8 | pk[2]];
            if (h == nullptr) continue;
            if (key != nullptr && (pk[3] & 0xC0) != 0) {
                size_t at = 4;
                if ((pk[3] & 0x20) != 0) at += 1 + pk[4];
                if (at < 188) dvbcsa_decrypt(key, pk + at, static_cast<unsigned>(188 - at));
                pk[3] &= 0x3F;
            }
            dvbpsi_packet_push(h, pk);
        }
    }
    const double cpu = threadCpuSeconds() - cpu0;
    report(what, ts.size(), cpu, wallSeconds() - wall0, count.tables, "tables decoded");
    if (key != nullptr) dvbcsa_key_free(key);
    dvbpsi_pat_detach(handles[0x0000]);
    dvbpsi_pmt_detach(handles[0x1000]);
    dvbpsi_pmt_detach(handles[0x1001]);
    for (uint16_t pid : {0x0010, 0x0011, 0x0012, 0x0014}) dvbpsi_DetachDemux(handles[pid]);
    for (auto* h : handles) {
        if (h != nullptr) dvbpsi_delete(h);
    }
    return cpu;
}

double runDvbinfo(const std::string& path, size_t bytes) {
    const double cpu0 = childrenCpuSeconds();
    const double wall0 = wallSeconds();
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    const int status = vornal::test::runCommand("cd " + vornal::test::shellQuote(folder) + " && dvbinfo -f " +
                                                vornal::test::shellQuote(path) +
                                                " --summary=table >/dev/null 2>&1");
    const double cpu = childrenCpuSeconds() - cpu0;
    report(status == 0 ? "dvbinfo -f (tables summary)" : "dvbinfo -f (failed)", bytes, cpu, wallSeconds() - wall0, 0,
           "");
    return status == 0 ? cpu : 0;
}

// The fixture's tables at the repetition rates of a broadcast multiplex of 38 Mbit/s (about 25,260 packets a second):
// PAT and PMTs every 100 ms, CAT every second, SDT actual and EIT present/following every 2 s, NIT, SDT other and
// BAT every 10 s, TDT and TOT every 30 s; the rest of the multiplex is the fixture's video packets, over and over.
std::vector<uint8_t> realisticMultiplex(const std::vector<uint8_t>& fixture, size_t bytes) {
    constexpr size_t PACKETS_PER_10MS = 253;
    std::vector<const uint8_t*> video;
    for (size_t p = 0; p + 188 <= fixture.size(); p += 188) {
        const uint16_t pid = static_cast<uint16_t>((fixture[p + 1] & 0x1F) << 8 | fixture[p + 2]);
        if (pid == 0x0100 || pid == 0x0101) video.push_back(fixture.data() + p);
    }
    // One copy of every section, by PID, table and section number, with its period in 10 ms slots.
    struct Table {
        uint16_t pid;
        unsigned period;
        std::vector<std::string> sections;
    };
    std::map<std::tuple<uint16_t, uint8_t, uint16_t>, Table> tables;
    std::map<std::tuple<uint16_t, uint8_t, uint16_t, uint8_t>, bool> seen;
    for (const auto& [pid, sections] : sitest::libdvbpsiSections(fixture, fixtureSiPids())) {
        for (const std::string& s : sections) {
            const uint8_t table = static_cast<uint8_t>(s[0]);
            const bool longForm = (static_cast<uint8_t>(s[1]) & 0x80) != 0 && s.size() >= 8;
            const uint16_t extension =
                longForm ? static_cast<uint16_t>(static_cast<uint8_t>(s[3]) << 8 | static_cast<uint8_t>(s[4])) : 0;
            const uint8_t number = longForm ? static_cast<uint8_t>(s[6]) : 0;
            if (seen[{pid, table, extension, number}]) continue;
            seen[{pid, table, extension, number}] = true;
            unsigned period = 1000;
            if (table == 0x00 || table == 0x02) period = 10;
            if (table == 0x01) period = 100;
            if (table == 0x42 || table == 0x4E) period = 200;
            if (table == 0x70 || table == 0x73) period = 3000;
            Table& t = tables[{pid, table, extension}];
            t.pid = pid;
            t.period = period;
            t.sections.push_back(s);
        }
    }
    vornal::test::TsWriter writer;
    size_t next = 0;
    for (unsigned slot = 0; writer.bytes().size() < bytes && !video.empty(); ++slot) {
        size_t written = 0;
        for (const auto& entry : tables) {
            const Table& t = entry.second;
            if (slot % t.period != 0) continue;
            const size_t before = writer.bytes().size();
            for (const std::string& s : t.sections) writer.section(t.pid, s);
            written += (writer.bytes().size() - before) / 188;
        }
        for (; written < PACKETS_PER_10MS; ++written) writer.packet(video[next++ % video.size()]);
    }
    return writer.take();
}

bool writeStream(const std::string& path, const std::vector<uint8_t>& ts) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
    return static_cast<bool>(out);
}

// Interleaved rounds of the demultiplexer, libdvbpsi and (clear streams) dvbinfo on one stream; medians and ratios.
void compare(const char* title, const std::vector<uint8_t>& ts, const std::string& path, const std::string& key,
             const std::string& word, int rounds) {
    std::printf("\n%s: %zu packets (%.1f MB)\n", title, ts.size() / 188, static_cast<double>(ts.size()) / 1e6);
    const bool withDvbinfo = key.empty() && writeStream(path, ts);
    std::vector<double> ours, theirs, dvbinfo;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(runOurs("sitask demultiplexer", ts, key));
        theirs.push_back(runLibdvbpsi(key.empty() ? "libdvbpsi decoders alone" : "libdvbpsi after dvbcsa_decrypt", ts,
                                      word));
        if (withDvbinfo) dvbinfo.push_back(runDvbinfo(path, ts.size()));
    }
    if (withDvbinfo) ::unlink(path.c_str());
    const double o = median(ours), t = median(theirs), d = median(dvbinfo);
    std::printf("median of %d rounds: demultiplexer %.3f s CPU, libdvbpsi %.3f s: %.2fx libdvbpsi's time", rounds, o, t,
                t > 0 ? o / t : 0.0);
    if (d > 0) std::printf("; dvbinfo %.3f s: %.2fx dvbinfo's time", d, o / d);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    std::unique_ptr<vornal::test::ScratchRoot> scratch;
    std::string directory;
    if (argc > 2) {
        directory = argv[2];
    } else {
        scratch = std::make_unique<vornal::test::ScratchRoot>();
        directory = scratch->path();
    }
    std::printf("Building the fixture stream with ffmpeg in %s ...\n", directory.c_str());
    const std::vector<uint8_t> fixture = buildFixture(directory, 20);
    if (fixture.empty()) {
        std::fprintf(stderr, "ffmpeg could not write the fixture\n");
        return 1;
    }
    const std::string path = directory + "/bench.ts";
    const std::string word = bytes({0x11, 0x22, 0x33, 0x44, 0xA5, 0xB6, 0xC7, 0xD8});
    const std::string key = "11223344a5b6c7d8";
    {
        vornal::test::TsWriter writer;
        while (writer.bytes().size() < megabytes * 1000000) writer.packets(fixture);
        const std::vector<uint8_t> dense = writer.take();
        compare("SI-dense stream, clear", dense, path, "", "", rounds);
        compare("SI-dense stream, SI PIDs scrambled, key set", scramble(dense, fixtureSiPids(), word, 2), path, key,
                word, rounds);
    }
    const std::vector<uint8_t> realistic = realisticMultiplex(fixture, megabytes * 1000000);
    compare("Realistic multiplex, clear", realistic, path, "", "", rounds);
    compare("Realistic multiplex, SI PIDs scrambled, key set", scramble(realistic, fixtureSiPids(), word, 2), path, key,
            word, rounds);
    return 0;
}
