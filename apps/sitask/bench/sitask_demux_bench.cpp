// Demultiplexer throughput per CPU core beside libdvbpsi and dvbinfo: the SI-dense fixture (its PSI/SI every 50
// packets, a long EIT among them, a few hundred MB), clear and with the SI PIDs scrambled, and a broadcast multiplex
// made by ffmpeg (four programmes of video and audio at 38 Mbit/s, PAT and PMTs every 100 ms, SDT every second, NIT
// every 5 s), played over as many times as it takes the demultiplexer more than a second of CPU.
// Rounds are interleaved; the medians are printed with the ratio to libdvbpsi's time.
//
// Usage: sitask_demux_bench [megabytes] [directory] [rounds]   (defaults 300, a scratch folder under $TMPDIR, 3)
// Every file is written in a folder of its own under the directory, removed at the end.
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
#include <sys/stat.h>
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
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace sitest;

// Seven 188-byte packets, 1316 bytes: both demultiplexer runs copy the stream into a buffer of
// this size, one chunk at a time, so they see the same chunks.
constexpr size_t DATAGRAM = 7 * 188;  // what the reception side receives at once

// Counts only the calling thread's CPU. Work done on another thread has to be measured there,
// which is why runOurs reads the onTable thread's time separately.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Gives the cumulative user plus system time of child processes that have ended and been waited
// for. Only the difference across one runCommand call is used.
double childrenCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The monotonic clock. Only differences between two readings mean anything.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Throughput is bits divided by CPU seconds, in millions. For example, 300 MB over 1.5 s of CPU is
// 2400e6 bits / 1.5 = 1600 Mbit/s. A CPU time of zero prints 0 instead of dividing.
void report(const char* what, size_t bytes, double cpu, double wall, uint64_t count, const char* counted) {
    const double bits = static_cast<double>(bytes) * 8.0;
    std::printf("%-52s %9.1f Mbit/s per core  (%6.3f s CPU, %6.3f s wall, %llu %s)\n", what,
                cpu > 0 ? bits / cpu / 1e6 : 0.0, cpu, wall, static_cast<unsigned long long>(count), counted);
}

// Takes the vector by value, so the caller's order is left alone. An empty vector gives 0, and
// compare reads that as "no dvbinfo figure". An even count averages the middle two, so {1, 2, 3,
// 4} gives 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The PMTs of a stream: PID and program number.
using Pmts = std::vector<std::pair<uint16_t, uint16_t>>;

// Our demultiplexer: the input's seven fixed filters and a filter per PMT; the calling thread receives the stream
// `passes` times over.
double runOurs(const char* what, std::vector<uint8_t> ts, const std::string& key, const Pmts& pmts, int passes) {
    auto input = TestInput::create();
    // Atomic because the callbacks run on the onTable side rather than in the reception loop.
    // Relaxed ordering is enough because only the total is read, after settle.
    std::atomic<uint64_t> sections{0};
    // One fixed filter: its id, PID, first-byte value and mask, and its section length bounds.
    struct Fixed {
        uint32_t id;
        int pid, value, mask;
        uint16_t minimum, maximum;
    };
    // The masks widen some matches. For example, 0x73/0xFC accepts 0x70 to 0x73, 0x40/0xFE accepts
    // 0x40 and 0x41, and 0x42/0xFB accepts 0x42 and 0x46.
    const Fixed fixed[] = {
        {0, 0x0000, 0x00, 0xFF, 12, 1026}, {1, 0x0001, 0x01, 0xFF, 12, 1026}, {2, 0x0014, 0x73, 0xFC, 8, 1026},
        {3, 0x0010, 0x40, 0xFE, 16, 1026}, {4, 0x0011, 0x42, 0xFB, 15, 1026}, {5, 0x0011, 0x4A, 0xFF, 16, 1026},
        {6, 0x0012, 0x4E, 0xFF, 18, 4098},
    };
    // Set inside the first onTable and read inside the second, so the difference is that thread's
    // CPU from filter setup to the end of the run.
    double tableCpuBefore = 0;
    input->onTable([&] {
        tableCpuBefore = threadCpuSeconds();
        for (const auto& f : fixed) {
            // The call passes maximum before minimum, which is the reverse of the order the struct
            // declares them in.
            input->addFilter(f.id, f.pid, bytes({f.value}), bytes({f.mask}), 0,
                             [&](uint32_t, const std::string&) { sections.fetch_add(1, std::memory_order_relaxed); },
                             f.maximum, f.minimum);
        }
        for (const auto& pmt : pmts) {
            // The id is PID × 256 + 8, so PID 0x1000 gets 0x100008. This can't collide with the
            // fixed ids 0 to 6. Each of these filters accepts table id 0x02 only.
            input->addFilter(uint32_t(pmt.first) * 256 + 8, pmt.first, bytes({0x02}), bytes({0xFF}), 0,
                             [&](uint32_t, const std::string&) { sections.fetch_add(1, std::memory_order_relaxed); },
                             1026, 16);
        }
    });
    // A key is set only for the scrambled runs. The clear runs leave the input without one.
    if (!key.empty()) input->setDecryptionKey(key);
    // restart is needed because a Boost.Asio io_context that has run out of work stays stopped,
    // and poll would then return at once. poll runs the ready handlers before the clock starts.
    input->eventLoop().restart();
    input->eventLoop().poll();

    const double wall0 = wallSeconds();
    const double cpu0 = threadCpuSeconds();
    // As the reception side does: datagrams of seven packets received into one buffer, counted per datagram.
    std::array<uint8_t, DATAGRAM> buffer;
    for (int pass = 0; pass < passes; ++pass) {
        for (size_t d = 0; d < ts.size(); d += DATAGRAM) {
            // Rounds down to whole packets. A last chunk of 500 bytes becomes 376, which is two
            // packets, and the trailing partial packet is never fed.
            const size_t length = std::min(DATAGRAM, ts.size() - d) / 188 * 188;
            std::memcpy(buffer.data(), ts.data() + d, length);
            uint32_t n = 0;
            for (size_t p = 0; p < length; p += 188, ++n) {
                if (!input->processPacket(buffer.data() + p)) input->countRejectedPacket();
            }
            // n counts every packet handed over, the rejected ones included.
            input->countPackets(n);
        }
    }
    // Reception time is taken before settle, so it covers packet processing alone.
    const double rxCpu = threadCpuSeconds() - cpu0;
    input->settle();
    double tableCpu = 0;
    // The table thread's share runs from tableCpuBefore up to this second onTable call, so it
    // includes the sections delivered during settle.
    input->onTable([&] { tableCpu = threadCpuSeconds() - tableCpuBefore; });
    const double wall = wallSeconds() - wall0;
    const size_t total = ts.size() * static_cast<size_t>(passes);
    // The reported CPU is the sum of the reception thread and the table thread.
    report(what, total, rxCpu + tableCpu, wall, sections.load(), "sections to callbacks");
    std::printf("%-52s %9.1f Mbit/s on the reception thread alone; errors: cc %u crc %u scrambled-no-key %u\n", "",
                rxCpu > 0 ? static_cast<double>(total) * 8.0 / rxCpu / 1e6 : 0.0,
                input->counters().ccErrors.load(), input->counters().crcErrors.load(),
                input->counters().scrambledNoKey.load());
    return rxCpu + tableCpu;
}

// libdvbpsi alone: its PAT, PMT, SDT, NIT, EIT and TOT decoders fed the same packets.
struct DvbpsiCount {
    // Counts the tables each decoder completes. Every table is deleted as soon as it has been
    // counted.
    uint64_t tables = 0;
};

void onPat(void* d, dvbpsi_pat_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_pat_delete(t); }
void onPmt(void* d, dvbpsi_pmt_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_pmt_delete(t); }
void onNit(void* d, dvbpsi_nit_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_nit_delete(t); }
void onSdt(void* d, dvbpsi_sdt_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_sdt_delete(t); }
void onEit(void* d, dvbpsi_eit_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_eit_delete(t); }
void onTot(void* d, dvbpsi_tot_t* t) { ++static_cast<DvbpsiCount*>(d)->tables; dvbpsi_tot_delete(t); }

// Called by the libdvbpsi demux for each new combination of table id and extension. It attaches
// the decoder for that table id; other table ids stay unattached, so their sections go undecoded.
// Both 0x70 and 0x73 go to the TOT decoder.
void onSubtable(dvbpsi_t* h, uint8_t tableId, uint16_t extension, void* d) {
    if (tableId == 0x40) dvbpsi_nit_attach(h, tableId, extension, onNit, d);
    if (tableId == 0x42) dvbpsi_sdt_attach(h, tableId, extension, onSdt, d);
    if (tableId == 0x4E) dvbpsi_eit_attach(h, tableId, extension, onEit, d);
    if (tableId == 0x70 || tableId == 0x73) dvbpsi_tot_attach(h, tableId, extension, onTot, d);
}

double runLibdvbpsi(const char* what, std::vector<uint8_t> ts, const std::string& controlWord, const Pmts& pmts,
                    int passes) {
    DvbpsiCount count;
    // Indexed by the 13-bit PID, 0 to 8191. A null entry means packets on that PID are skipped.
    std::array<dvbpsi_t*, 8192> handles{};
    // Stores the new handle for the PID and also returns it, so it can be attached in the same
    // expression.
    auto make = [&](uint16_t pid) { return handles[pid] = dvbpsi_new(nullptr, DVBPSI_MSG_NONE); };
    dvbpsi_pat_attach(make(0x0000), onPat, &count);
    for (const auto& pmt : pmts) dvbpsi_pmt_attach(make(pmt.first), pmt.second, onPmt, &count);
    for (uint16_t pid : {0x0010, 0x0011, 0x0012, 0x0014}) dvbpsi_AttachDemux(make(pid), onSubtable, &count);
    dvbcsa_key_s* key = nullptr;
    if (!controlWord.empty()) {
        dvbcsa_cw_t cw;
        // Reads sizeof cw bytes from controlWord, so the word must hold at least that many bytes.
        for (size_t i = 0; i < sizeof cw; ++i) cw[i] = static_cast<unsigned char>(controlWord[i]);
        key = dvbcsa_key_alloc();
        dvbcsa_key_set(cw, key);
    }
    const double wall0 = wallSeconds();
    const double cpu0 = threadCpuSeconds();
    // The same datagrams in the same buffer.
    std::array<uint8_t, DATAGRAM> buffer;
    // One loop covers every pass. When d runs past the end of ts it wraps to 0 and pass
    // increments. For example, with three datagrams and passes = 2, d goes 0, 1316, 2632, then
    // wraps and repeats once. With an empty ts, each iteration only increments pass, until it
    // reaches passes.
    for (size_t d = 0, pass = 0; pass < static_cast<size_t>(passes); d += DATAGRAM) {
        if (d >= ts.size()) {
            d = 0;
            if (++pass == static_cast<size_t>(passes)) break;
        }
        const size_t length = std::min(DATAGRAM, ts.size() - d) / 188 * 188;
        std::memcpy(buffer.data(), ts.data() + d, length);
        for (size_t p = 0; p < length; p += 188) {
            uint8_t* pk = buffer.data() + p;
            // The PID comes from the low 5 bits of byte 1 and all of byte 2, so bytes 0x40 0x11
            // give 0x0011. No sync byte check is made here.
            dvbpsi_t* h = handles[(pk[1] & 0x1F) << 8 | pk[2]];
            if (h == nullptr) continue;
            // Decrypts the payload after the adaptation field in place, then clears the two
            // scrambling bits so libdvbpsi treats the packet as clear. Because this writes into
            // the packet, packets are taken from the copied buffer, never from ts.
            if (key != nullptr && (pk[3] & 0xC0) != 0) {
                size_t at = 4;
                // An adaptation field of length L moves the payload start to 5 + L. The start is
                // checked against 188 before decrypting.
                if ((pk[3] & 0x20) != 0) at += 1 + pk[4];
                if (at < 188) dvbcsa_decrypt(key, pk + at, static_cast<unsigned>(188 - at));
                pk[3] &= 0x3F;
            }
            dvbpsi_packet_push(h, pk);
        }
    }
    // CPU is read before teardown, so detaching and deleting are not timed.
    const double cpu = threadCpuSeconds() - cpu0;
    report(what, ts.size() * static_cast<size_t>(passes), cpu, wallSeconds() - wall0, count.tables, "tables decoded");
    if (key != nullptr) dvbcsa_key_free(key);
    dvbpsi_pat_detach(handles[0x0000]);
    for (const auto& pmt : pmts) dvbpsi_pmt_detach(handles[pmt.first]);
    for (uint16_t pid : {0x0010, 0x0011, 0x0012, 0x0014}) dvbpsi_DetachDemux(handles[pid]);
    // Deletes every handle created by make, the PMT and demux handles included.
    for (auto* h : handles) {
        if (h != nullptr) dvbpsi_delete(h);
    }
    return cpu;
}

double runDvbinfo(const std::string& path, size_t bytes, int passes) {
    const double cpu0 = childrenCpuSeconds();
    const double wall0 = wallSeconds();
    // Keeps everything up to and including the last '/'. For a path with no slash, npos + 1 wraps
    // to 0, giving an empty folder.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    // One play of the file; its time counts once per play of the others.
    const int status = vornal::test::runCommand("cd " + vornal::test::shellQuote(folder) + " && dvbinfo -f " +
                                                vornal::test::shellQuote(path) + " --summary=table >/dev/null 2>&1");
    bytes *= static_cast<size_t>(passes);
    // One play is timed and scaled. For example, 0.4 s of child CPU with passes = 6 reports 2.4 s,
    // to match the other runs' passes plays.
    const double cpu = (childrenCpuSeconds() - cpu0) * passes;
    report(status == 0 ? (passes > 1 ? "dvbinfo -f (tables summary), one play counted for each"
                                     : "dvbinfo -f (tables summary)")
                       : "dvbinfo -f (failed)",
           bytes, cpu, wallSeconds() - wall0, 0, "");
    // A failed run returns 0. If that wins the median, compare prints no dvbinfo ratio.
    return status == 0 ? cpu : 0;
}

// A broadcast multiplex made by ffmpeg: four programmes of MPEG-2 video (kept at 8 Mbit/s) and MP2 audio in a 38 Mbit/s
// transport stream, with the tables ffmpeg writes at their usual rates: PAT and PMTs every 100 ms, SDT every
// second, NIT every 5 s.  Empty when ffmpeg fails.
std::vector<uint8_t> ffmpegMultiplex(const std::string& folder, int seconds) {
    const std::string path = folder + "/multiplex.ts";
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y";
    const char* sources[] = {"testsrc", "testsrc2", "rgbtestsrc", "smptebars"};
    for (const char* source : sources)
        command += std::string(" -f lavfi -i ") + source + "=size=320x240:rate=25";
    // Audio inputs 4 to 7 are sines at 440, 550, 660 and 770 Hz.
    for (int i = 0; i < 4; ++i) command += " -f lavfi -i sine=frequency=" + std::to_string(440 + 110 * i);
    command += " -t " + std::to_string(seconds);
    // Video input i and audio input 4 + i become output streams 2i and 2i + 1. These are the
    // indices each -program option names with st=.
    for (int i = 0; i < 4; ++i) command += " -map " + std::to_string(i) + ":v -map " + std::to_string(4 + i) + ":a";
    command += " -c:v mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 2M -c:a mp2 -b:a 192k";
    for (int i = 0; i < 4; ++i)
        command += " -program program_num=" + std::to_string(101 + i) + ":title=P" + std::to_string(i + 1) +
                   ":st=" + std::to_string(2 * i) + ":st=" + std::to_string(2 * i + 1);
    command += " -muxrate 38M -pat_period 0.1 -sdt_period 1 -nit_period 5 -mpegts_flags +nit"
               " -mpegts_transport_stream_id 0x0456 -mpegts_original_network_id 0x2123 -fflags +bitexact -f mpegts " +
               vornal::test::shellQuote(path);
    // A failing command yields an empty stream. main tests for that and stops.
    if (vornal::test::runCommand(command) != 0) return {};
    std::vector<uint8_t> ts = vornal::test::readTsFile(path);
    ::unlink(path.c_str());
    return ts;
}

// The PMTs the stream's PAT lists.
Pmts pmtsOf(const std::vector<uint8_t>& ts) {
    Pmts pmts;
    // Looks only at the first 20000 packets, about 3.76 MB, for the PAT on PID 0.
    const auto pat = sitest::libdvbpsiSections(std::vector<uint8_t>(ts.begin(), ts.begin() + std::min<size_t>(
                                                                                     ts.size(), 188 * 20000)),
                                               {0x0000});
    auto found = pat.find(0x0000);
    if (found == pat.end() || found->second.empty()) return pmts;
    const std::string& s = found->second.front();
    // end is the offset of the CRC: 3 + section_length − 4. For section_length 29, end is 28, and
    // entries are read at offsets 8, 12, 16, 20 and 24, which makes five programmes. Only the
    // first PAT section found is used.
    const size_t end = 3 + ((static_cast<uint8_t>(s[1]) & 0x0F) << 8 | static_cast<uint8_t>(s[2])) - 4;
    for (size_t at = 8; at + 4 <= end && at + 4 <= s.size(); at += 4) {
        const uint16_t program = static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
        const uint16_t pid =
            static_cast<uint16_t>((static_cast<uint8_t>(s[at + 2]) & 0x1F) << 8 | static_cast<uint8_t>(s[at + 3]));
        // Program number 0 gives the network PID, not a PMT, so it is skipped.
        if (program != 0) pmts.emplace_back(pid, program);
    }
    return pmts;
}

bool writeStream(const std::string& path, const std::vector<uint8_t>& ts) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
    // Reports whether the stream is still good after the write. False makes compare leave dvbinfo
    // out.
    return static_cast<bool>(out);
}

// Interleaved rounds of the demultiplexer, libdvbpsi and (clear streams) dvbinfo on one stream; medians and ratios.
void compare(const char* title, const std::vector<uint8_t>& ts, const std::string& path, const std::string& key,
             const std::string& word, int rounds, const Pmts& pmts, int passes = 1) {
    std::printf("\n%s: %zu packets (%.1f MB)%s\n", title, ts.size() / 188, static_cast<double>(ts.size()) / 1e6,
                passes > 1 ? (", played " + std::to_string(passes) + " times a round").c_str() : "");
    // dvbinfo runs only on clear streams, and only when the file could be written.
    const bool withDvbinfo = key.empty() && writeStream(path, ts);
    std::vector<double> ours, theirs, dvbinfo;
    // The rounds interleave the three tools, so slow drift in the machine's speed touches each of
    // them alike.
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(runOurs("sitask demultiplexer", ts, key, pmts, passes));
        theirs.push_back(runLibdvbpsi(key.empty() ? "libdvbpsi decoders alone" : "libdvbpsi after dvbcsa_decrypt", ts,
                                      word, pmts, passes));
        if (withDvbinfo) dvbinfo.push_back(runDvbinfo(path, ts.size(), passes));
    }
    if (withDvbinfo) ::unlink(path.c_str());
    const double o = median(ours), t = median(theirs), d = median(dvbinfo);
    std::printf("median of %d rounds: demultiplexer %.3f s CPU, libdvbpsi %.3f s (the reference): %.2fx libdvbpsi's "
                "time",
                rounds, o, t, t > 0 ? o / t : 0.0);
    if (d > 0) std::printf("; dvbinfo %.3f s: %.2fx dvbinfo's time", d, o / d);
    std::printf("\n");
}

// A folder of its own under `parent`, removed with everything in it when the bench ends.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& parent) {
        std::string pattern = parent + "/sitask-demux-XXXXXX";
        // mkdtemp replaces the XXXXXX in the string in place. On failure, path_ stays empty and
        // main stops.
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // Uses the error_code overload so the destructor never throws. A folder that can't be
        // removed is left in place.
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Not copyable, so only one destructor ever removes the folder.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered, so progress lines appear at once even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // strtoul returns 0 for text that isn't a number. The writer loop then never runs, and the
    // dense stream is empty.
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    // Clamped to at least one round, so median always has a figure.
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    std::unique_ptr<vornal::test::ScratchRoot> scratch;
    std::string parent;
    // An empty second argument counts as absent.
    if (argc > 2 && argv[2][0] != '\0') {
        parent = argv[2];
    } else {
        // scratch is declared before folder, so it is destroyed after it. The folder is removed
        // before its parent goes.
        scratch = std::make_unique<vornal::test::ScratchRoot>();
        parent = scratch->path();
    }
    TemporaryFolder folder(parent);
    if (folder.path().empty()) {
        std::fprintf(stderr, "no folder could be made under %s\n", parent.c_str());
        return 1;
    }
    const std::string directory = folder.path();
    std::printf("Building the fixture stream with ffmpeg in %s ...\n", directory.c_str());
    const std::vector<uint8_t> fixture = buildFixture(directory, 20);
    if (fixture.empty()) {
        std::fprintf(stderr, "ffmpeg could not write the fixture\n");
        return 1;
    }
    const std::string path = directory + "/bench.ts";
    // The same eight bytes twice: as raw bytes for dvbcsa, and as hex text for the demultiplexer's
    // setDecryptionKey.
    const std::string word = bytes({0x11, 0x22, 0x33, 0x44, 0xA5, 0xB6, 0xC7, 0xD8});
    const std::string key = "11223344a5b6c7d8";
    const Pmts fixturePmts = {{0x1000, 101}, {0x1001, 102}};
    {
        vornal::test::TsWriter writer;
        while (writer.bytes().size() < megabytes * 1000000) writer.packets(fixture);
        // dense lives only in this block, so its memory is freed before the multiplex is built.
        const std::vector<uint8_t> dense = writer.take();
        compare("SI-dense stream, clear", dense, path, "", "", rounds, fixturePmts);
        compare("SI-dense stream, SI PIDs scrambled, key set", scramble(dense, fixtureSiPids(), word, 2), path, key,
                word, rounds, fixturePmts);
    }
    std::printf("\nBuilding the broadcast multiplex with ffmpeg ...\n");
    const std::vector<uint8_t> multiplex = ffmpegMultiplex(directory, 30);
    const Pmts pmts = pmtsOf(multiplex);
    if (multiplex.empty() || pmts.empty()) {
        std::fprintf(stderr, "ffmpeg could not write the multiplex\n");
        return 1;
    }
    // As many plays a round as take the demultiplexer past two seconds of CPU, sized on a few warm plays.
    constexpr int SIZING_PLAYS = 5;
    const double once =
        runOurs("sitask demultiplexer, five plays to size the rounds", multiplex, "", pmts, SIZING_PLAYS) /
        SIZING_PLAYS;
    // The plays are the whole part of 2 / once, plus one. With once = 0.35 s, that is 5 + 1 = 6
    // plays, about 2.1 s. The 1e-4 floor prevents division by zero and caps the count at 20001.
    const int passes = std::max(1, static_cast<int>(2.0 / std::max(once, 1e-4)) + 1);
    compare("ffmpeg multiplex of 4 programmes, clear", multiplex, path, "", "", rounds, pmts, passes);
    // Scrambles the PAT, NIT and SDT PIDs plus each PMT PID that the PAT lists.
    std::vector<uint16_t> siPids = {0x0000, 0x0010, 0x0011};
    for (const auto& pmt : pmts) siPids.push_back(pmt.first);
    compare("ffmpeg multiplex of 4 programmes, SI PIDs scrambled, key set", scramble(multiplex, siPids, word, 2), path,
            key, word, rounds, pmts, passes);
    return 0;
}
