// How the tables of one output meet their repetition limits: a serviceMux
// sends a typical output (and one whose EIT schedule passes the output's
// budget) to a receiver on 127.0.0.1 that takes the kernel's stamp of each
// datagram, brought onto the monotonic clock; libdvbpsi reassembles the sections of each PID, and the
// figures are printed against the insertion periods and the ETSI TR 101 290
// limits.  Nothing is asserted.
#include "service_mux_bench.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/libdvbpsi.h"
#include "tablemux/service_mux.h"

using namespace vornal;
namespace dt = vornal::thrift::dvb_tables;

namespace {

// Steady-clock nanoseconds. The receiver compares these with kernel stamps brought onto
// CLOCK_MONOTONIC, so both must read the same clock.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Receiving time of a datagram and its raw bytes; a trailing piece shorter than 188 bytes is never
// analysed.
struct Datagram {
    int64_t at;
    std::string bytes;
};

// Extension and section number stay 0 for sections without the syntax indicator.
struct Section {
    int64_t at;  // arrival of its last packet
    uint16_t pid;
    uint8_t tableId;
    uint16_t extension;
    uint8_t number;
    bool crcOk;
};

// One libdvbpsi handle per PID whose gather callback takes every section.
struct Reassembler {
    // Handed to libdvbpsi as p_sys so the static gather callback can find its owner and PID.
    struct PidState {
        dvbpsi_t* handle = nullptr;
        Reassembler* owner = nullptr;
        uint16_t pid = 0;
    };
    // One state per PID, created on that PID's first packet. The unique_ptr keeps the address
    // stored in p_sys fixed.
    std::map<uint16_t, std::unique_ptr<PidState>> pids;
    std::vector<Section> sections;
    // Time of the datagram whose packet is being pushed; every section completed by that packet is
    // stamped with it.
    int64_t current = 0;

    static void gather(dvbpsi_t* h, dvbpsi_psi_section_t* s) {
        auto* st = static_cast<PidState*>(h->p_sys);
        // The header is read from the bytes: the gatherer is handed the
        // section as assembled.
        const uint8_t* d = s->p_data;
        // Bit 7 of byte 1 is the syntax indicator, and the length is the 3-byte header plus the
        // 12-bit section_length. For example, bytes 0xB0 0x0D give 3 + 13 = 16.
        const bool syntax = (d[1] & 0x80) != 0;
        const size_t length = 3 + (((d[1] & 0x0F) << 8) | d[2]);
        bool crc = true;
        // Only long-form sections of at least 12 bytes are checked, and short-form sections count
        // as good. Running the MPEG-2 CRC-32 (polynomial 0x04C11DB7, start value all ones) over
        // the whole section, its own CRC included, leaves 0 when the section is intact.
        if (syntax && length >= 12) {
            uint32_t c = 0xFFFFFFFFu;
            for (size_t i = 0; i < length; ++i) {
                c ^= uint32_t(d[i]) << 24;
                for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            }
            crc = c == 0;
        }
        // The table extension is read from bytes 3 and 4, and the section number from byte 6.
        st->owner->sections.push_back({st->owner->current, st->pid, d[0],
                                       syntax ? uint16_t((d[3] << 8) | d[4]) : uint16_t(0),
                                       syntax ? d[6] : uint8_t(0), crc});
        // The callback frees the sections it was handed.
        dvbpsi_DeletePSISections(s);
    }
    void push(int64_t at, const uint8_t* packet) {
        const uint16_t pid = uint16_t(((packet[1] & 0x1F) << 8) | packet[2]);
        // Null packets are never reassembled.
        if (pid == 0x1FFF) return;
        auto& st = pids[pid];
        if (!st) {
            st = std::make_unique<PidState>();
            st->owner = this;
            st->pid = pid;
            st->handle = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
            // The state pointer is attached before the decoder is made, so gather can always reach
            // it.
            st->handle->p_sys = st.get();
            st->handle->p_decoder =
                static_cast<dvbpsi_decoder_t*>(dvbpsi_decoder_new(gather, 4096, true, sizeof(dvbpsi_decoder_t)));
        }
        // current is set before the push because libdvbpsi calls gather from inside
        // dvbpsi_packet_push.
        current = at;
        dvbpsi_packet_push(st->handle, const_cast<uint8_t*>(packet));
    }
    ~Reassembler() {
        for (auto& p : pids) {
            // Each PID's decoder is deleted and its pointer cleared before the handle itself is
            // deleted.
            dvbpsi_decoder_delete(p.second->handle->p_decoder);
            p.second->handle->p_decoder = nullptr;
            dvbpsi_delete(p.second->handle);
        }
    }
};

dt::Descriptor descriptor(int tag, const std::string& data) {
    dt::Descriptor d;
    d.tag = tag;
    d.data = data;
    return d;
}

// Builds an EIT whose TSID 1 and network 0x3001 match the NIT and SDT of load(). Events are
// numbered from 0 with consecutive start times; only event 0 has running status 4, the others 1.
// Each event carries one descriptor: "eng", a length byte, the text and a zero byte.
dt::EIT eit(int tableId, int sid, int events) {
    dt::EIT e;
    e.tableId = tableId;
    e.serviceId = sid;
    e.version = 1;
    e.currentNext = true;
    e.tsid = 1;
    e.origNetworkId = 0x3001;
    e.lastTableId = tableId;
    for (int i = 0; i < events; ++i) {
        dt::EITEvent ev;
        ev.eventId = i;
        ev.startTime = 0xE0F3000000 + i;
        ev.duration = 0x003000;
        ev.runningStatus = i == 0 ? 4 : 1;
        std::string text = "Event " + std::to_string(i) + " of service " + std::to_string(sid);
        ev.descriptors = {descriptor(0x4D, "eng" + std::string(1, char(text.size())) + text + std::string(1, '\0'))};
        e.events.push_back(ev);
    }
    return e;
}

// The typical output; with `schedule`, EIT schedule actual for every
// service on every table id, past what 1024 kbit/s carries in its period.
void load(serviceMux& mux, bool schedule) {
    const int services = 10;
    dt::PAT pat;
    pat.tsid = 1;
    pat.version = 1;
    pat.currentNext = true;
    // Program number 0 in the PAT points at PID 0x10, where the NIT goes.
    dt::PATProgram nitEntry;
    nitEntry.number = 0;
    nitEntry.pid = 0x10;
    pat.programs.push_back(nitEntry);
    // Three programs on PMT PIDs 0x101 to 0x103, each with three streams at 0x200 + p*8 + k;
    // program 2 gets 0x210 to 0x212. The first stream of each has type 2 and the others type 4.
    for (int p = 1; p <= 3; ++p) {
        dt::PATProgram e;
        e.number = p;
        e.pid = 0x100 + p;
        pat.programs.push_back(e);
        dt::PMT pmt;
        pmt.programNumber = p;
        pmt.version = 1;
        pmt.currentNext = true;
        pmt.pcrPid = 0x200 + p;
        for (int k = 0; k < 3; ++k) {
            dt::PMTES es;
            es.type = k == 0 ? 2 : 4;
            es.pid = 0x200 + p * 8 + k;
            pmt.es.push_back(es);
        }
        // The PMTs are given to the multiplexer before the PAT that lists them.
        mux.newPMT(pmt, int16_t(0x100 + p));
    }
    mux.newPAT(pat);
    dt::CAT cat;
    cat.version = 1;
    cat.currentNext = true;
    cat.descriptors = {descriptor(0x09, std::string("\x0B\x00\xE0\x30", 4))};
    mux.newCAT(cat);
    dt::NIT nit;
    nit.tableId = 0x40;
    // The extension and the network id take the same value.
    nit.extension = nit.networkId = 0x3001;
    nit.version = 1;
    nit.currentNext = true;
    nit.descriptors = {descriptor(0x40, "Bench network")};
    for (int t = 1; t <= 4; ++t) {
        dt::NITTS ts;
        ts.tsid = t;
        ts.origNetworkId = 0x3001;
        nit.ts.push_back(ts);
    }
    mux.newNIT(nit);
    // TSID 1 gets the SDT actual (0x42) and TSIDs 2 to 4 get SDT other (0x46). Each lists the 10
    // services, with their EIT-schedule flag following schedule.
    for (int t = 1; t <= 4; ++t) {
        dt::SDT sdt;
        sdt.tableId = t == 1 ? 0x42 : 0x46;
        sdt.extension = t;
        sdt.origNetworkId = 0x3001;
        sdt.version = 1;
        sdt.currentNext = true;
        for (int s = 1; s <= services; ++s) {
            dt::SDTService sv;
            sv.serviceId = s;
            sv.eitPresent = true;
            sv.eitSchedule = schedule;
            sv.runningStatus = 4;
            std::string name = "Service " + std::to_string(s);
            sv.descriptors = {descriptor(0x48, std::string("\x01\x06", 2) + "Bench " + char(name.size()) + name)};
            sdt.services.push_back(sv);
        }
        if (t == 1)
            mux.newSDTActual(sdt);
        else
            mux.newSDTOthers(sdt);
    }
    serviceMux::EITMap pf;
    // Present/following actual (0x4E) for services 1 to 10, two events each.
    for (int s = 1; s <= services; ++s) pf[s][0x4E] = eit(0x4E, s, 2);
    // Present/following of a few services of the other transport streams.
    for (int s = 101; s <= 103; ++s) pf[s][0x4F] = eit(0x4F, s, 2);
    mux.newEITpf(pf);
    if (schedule) {
        serviceMux::EITMap sch;
        // 10 services × 16 table ids × 800 events give 128000 schedule events.
        for (int s = 1; s <= services; ++s)
            for (int t = 0x50; t <= 0x5F; ++t) sch[s][t] = eit(t, s, 800);
        mux.newEITsch(sch);
    }
    dvbpsi_local_time_offset_t o{};
    std::memcpy(o.i_country_code, "ESP", 3);
    o.i_local_time_offset = 0x0100;
    // Two identical offset entries for country code "ESP".
    mux.setLocalTimeOffsetTable({o, o});
}

// Threads of this process named `name`, set to SCHED_OTHER when `demote`;
// returns whether they run real-time.
bool packetThreadsRealtime(const std::string& port, bool demote) {
    // Only the producer and consumer threads named with this output's port are matched. The result
    // is true only if exactly two are found and both run SCHED_FIFO.
    bool realtime = true;
    int found = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string n;
            // Entries whose comm file cannot be read, such as "." and "..", fail getline and are
            // skipped.
            if (!std::getline(comm, n) || (n != "OPSIProd" + port && n != "OPSICons" + port)) continue;
            const pid_t tid = pid_t(std::atoi(e->d_name));
            ++found;
            if (demote) {
                sched_param p{};
                sched_setscheduler(tid, SCHED_OTHER, &p);
            }
            // The policy is read back after any demotion, so the result reflects what the kernel
            // applied, not what was asked.
            if (sched_getscheduler(tid) != SCHED_FIFO) realtime = false;
        }
        closedir(d);
    }
    return found == 2 && realtime;
}

// Calls each with the /proc folder of every thread of this process whose
// name starts with "OPSI" (the multiplexer's producer and consumer).
template <typename Each>
void forPacketThreads(Each each) {
    // Every thread whose name starts with "OPSI" matches, whatever its port.
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = std::string("/proc/self/task/") + e->d_name;
            std::ifstream comm(task + "/comm");
            std::string n;
            if (!std::getline(comm, n) || n.compare(0, 4, "OPSI") != 0) continue;
            each(task);
        }
        closedir(d);
    }
}

// Sleeps so far of the packet threads: each is a wake-up (switches of thread
// given up, and taken away).
struct Switches {
    long long voluntary = 0, involuntary = 0;
};
Switches packetThreadsSwitches() {
    Switches total;
    forPacketThreads([&](const std::string& task) {
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // The prefixes cannot both match one line, because "nonvoluntary" does not start with
            // "voluntary". atoll skips the whitespace after the colon.
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
                total.voluntary += std::atoll(line.c_str() + 24);
            else if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0)
                total.involuntary += std::atoll(line.c_str() + 27);
        }
    });
    return total;
}

// CPU time (ns) used so far by the packet threads.
int64_t packetThreadsCpuNs() {
    int64_t total = 0;
    forPacketThreads([&](const std::string& task) {
        std::ifstream sched(task + "/schedstat");
        long long onCpu = 0;
        // The first field of schedstat is the thread's time on the CPU in nanoseconds.
        if (sched >> onCpu) total += onCpu;
    });
    return total;
}

// partMs is the multiplexer's insertion period for the table id; limitMs is the repetition limit
// in milliseconds.
struct Limit {
    double partMs;
    double limitMs;  // 0: none
};

// Periods are read from the serviceMux's own fields. Table ids not named here get period 0 and no
// limit.
Limit limitOf(const serviceMux& m, uint8_t tid) {
    switch (tid) {
    case 0x00: return {double(m.patPeriod), 500};
    case 0x01: return {double(m.catPeriod), 0};
    case 0x02: return {double(m.pmtPeriod), 500};
    case 0x40: return {double(m.nitPeriod), 10000};
    case 0x42: return {double(m.sdtActualPeriod), 2000};
    case 0x46: return {double(m.sdtOtherPeriod), 10000};
    case 0x4E: return {double(m.eitPfActualPeriod), 2000};
    case 0x4F: return {double(m.eitPfOtherPeriod), 10000};
    // TDT and TOT share a period and the 30 s limit.
    case 0x70:
    case 0x73: return {double(m.tdtTotPeriod), 30000};
    // ATSC: the A/65 cycle times stand for the limits.
    case 0xC7: return {double(m.mgtPeriod), 150};
    case 0xC8: return {double(m.tvctPeriod), 400};
    case 0xC9: return {double(m.cvctPeriod), 400};
    case 0xCA: return {double(m.rrtPeriod), 60000};
    case 0xCD: return {double(m.sttPeriod), 1000};
    default:
        // The EIT schedule ranges have a period but no limit.
        if (tid >= 0x50 && tid <= 0x5F) return {double(m.eitSchActualPeriod), 0};
        if (tid >= 0x60 && tid <= 0x6F) return {double(m.eitSchOtherPeriod), 0};
        return {0, 0};
    }
}

void runCase(const char* what, const std::function<void(serviceMux&)>& loader, bool realtime, double seconds) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
    // An 8 MiB receive buffer is requested so that bursts wait in the kernel while the receiver is
    // slow.
    int rcvbuf = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{0, 100000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::vector<Datagram> got;
    // Room for about 400 datagrams a second, plus 4096; 35 s reserves 18096.
    got.reserve(size_t(seconds * 400) + 4096);
    std::atomic<bool> stop{false};
    // Each datagram is stamped by the kernel as it is sent on loopback (the
    // consumer's sendto), not when this thread, at normal priority on a
    // busy machine, gets round to reading it; the stamps are of the real-time
    // clock, brought onto the monotonic one.
    int stampOn = 1;
    // When the option is refused, arrival times fall back to nowNs() taken after recvmsg returns.
    const bool kernelStamps = setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &stampOn, sizeof stampOn) == 0;
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The offset from the real-time clock to the monotonic clock is taken once, before the run,
    // and added to every kernel stamp.
    const int64_t realToMono = (int64_t(mono.tv_sec) - int64_t(real.tv_sec)) * 1'000'000'000 +
                               (int64_t(mono.tv_nsec) - int64_t(real.tv_nsec));
    std::thread receiver([&] {
        char buffer[2048];
        char control[256];
        while (!stop.load()) {
            iovec io{buffer, sizeof buffer};
            msghdr m{};
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            ssize_t n = recvmsg(rx, &m, 0);
            // A timeout or error returns 0 or less, and the loop goes back to check stop.
            if (n <= 0) continue;
            int64_t at = nowNs();
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t;
                    std::memcpy(&t, CMSG_DATA(c), sizeof t);
                    at = int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec + realToMono;
                }
            }
            // got is written only by this thread until it is joined.
            got.push_back({at, std::string(buffer, size_t(n))});
        }
    });

    thrift::general::OutputAddress a;
    a.ipAddress = "127.0.0.1";
    // The multiplexer sends to the port the kernel gave the receiver.
    a.port = ntohs(addr.sin_port);
    a.vlan = thrift::general::VLAN_INTERNAL;
    const std::string port = std::to_string(a.port);
    auto mux = std::make_unique<serviceMux>("bench", a, "");
    // With real-time not asked, the packet threads are demoted before any table is loaded; either
    // way their real-time state is recorded.
    const bool rt = packetThreadsRealtime(port, !realtime);
    // loadEnd is the line after which every figure below is judged.
    const int64_t loadStart = nowNs();
    loader(*mux);
    const int64_t loadEnd = nowNs();
    const double loadMs = double(loadEnd - loadStart) / 1e6;
    // The CPU and context-switch baselines are taken after loading, so they cover only the steady
    // run.
    const int64_t cpuStart = packetThreadsCpuNs();
    const Switches switchesStart = packetThreadsSwitches();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double measured = double(nowNs() - loadEnd);
    // CPU time as a share of one core over the time since loadEnd. For example, 0.3 s of CPU in 10
    // s is 3 %.
    const double cpuShare = double(packetThreadsCpuNs() - cpuStart) / measured;
    const Switches switchesEnd = packetThreadsSwitches();
    const serviceMux& m = *mux;
    // Limits for all 256 table ids are copied before the multiplexer is destroyed, because m
    // refers to it.
    Limit limits[256];
    for (int t = 0; t < 256; ++t) limits[t] = limitOf(m, uint8_t(t));
    // The multiplexer is destroyed before the receiver is told to stop.
    mux.reset();
    stop = true;
    receiver.join();
    close(rx);

    std::printf("\n== %s, %s (packet threads %s) ==\n", what, realtime ? "real-time asked" : "normal priority",
                rt ? "SCHED_FIFO" : "not real-time");
    std::printf("tables given in %.1f ms; datagrams stamped %s\n", loadMs,
                kernelStamps ? "by the kernel when sent" : "when read");
    std::printf("CPU of the packet threads once every table was given: %.2f %% of a core (reference 3 %%, ratio %.2f)\n",
                100.0 * cpuShare, 100.0 * cpuShare / 3.0);
    std::printf("wake-ups of the packet threads: %.0f a second (and %.0f a second taken off the CPU)\n",
                double(switchesEnd.voluntary - switchesStart.voluntary) * 1e9 / measured,
                double(switchesEnd.involuntary - switchesStart.involuntary) * 1e9 / measured);
    // The rate needs a span between two datagrams.
    if (got.size() < 2) {
        std::printf("fewer than two datagrams received\n");
        return;
    }

    // Per output.
    size_t packets = 0, ccErrors = 0, loadedPackets = 0;
    std::map<uint16_t, int> lastCC;
    std::map<uint16_t, std::vector<int64_t>> packetTimes;
    Reassembler re;
    for (const Datagram& d : got) {
        // Datagrams are split into 188-byte packets, and any shorter tail is ignored.
        for (size_t at = 0; at + 188 <= d.bytes.size(); at += 188) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(d.bytes.data()) + at;
            const uint16_t pid = uint16_t(((p[1] & 0x1F) << 8) | p[2]);
            ++packets;
            // Only packets in datagrams stamped at or after loadEnd count towards the loaded rate
            // and the per-PID intervals.
            if (d.at >= loadEnd) ++loadedPackets;
            if (d.at >= loadEnd) packetTimes[pid].push_back(d.at);
            // Only packets with a payload are checked. The counter must be the previous one plus
            // 1, mod 16, so 15 followed by 0 is fine. A PID's first packet only records its
            // counter, and the null PID is never judged.
            if (p[3] & 0x10) {
                const int cc = p[3] & 0x0F;
                auto it = lastCC.find(pid);
                if (it != lastCC.end() && pid != 0x1FFF && cc != ((it->second + 1) & 0x0F)) ++ccErrors;
                lastCC[pid] = cc;
            }
            // Every packet goes to the reassembler, including those sent before loadEnd.
            re.push(d.at, p);
        }
    }
    // From the first datagram to the last, at 1504 bits per packet.
    const double span = double(got.back().at - got.front().at) / 1e9;
    std::printf("output: %zu datagrams, %zu packets in %.2f s: %.1f kbit/s (limit 1024), %.2f packets per datagram,"
                " %zu continuity errors\n",
                got.size(), packets, span, double(packets) * 1504 / span / 1000, double(packets) / double(got.size()),
                ccErrors);
    const double loaded = double(got.back().at - loadEnd) / 1e9;
    if (loaded > 0)
        std::printf("once every table was given: %.1f kbit/s over %.2f s\n", double(loadedPackets) * 1504 / loaded / 1000,
                    loaded);

    // Per table: repetition of section 0, against the period and the limit.
    std::map<std::tuple<uint16_t, uint8_t, uint16_t>, std::vector<int64_t>> starts;
    // Per section of a table: the least gap between two of its repetitions
    // (sections of different tables, or the sections of one table sent one
    // after the other, are no repetition).
    std::map<std::tuple<uint16_t, uint8_t, uint16_t, uint8_t>, int64_t> lastOfSection;
    // Per PID and table id: the number of tables, the tables with an interval over the limit, the
    // number of intervals, the longest interval, the least gap in ns between repeats of one
    // section, and how many of those gaps were under 25 ms.
    struct IdFigures {
        size_t tables = 0, over = 0, intervals = 0;
        double longestMs = 0;
        int64_t leastRepeat = INT64_MAX;
        size_t repeatsUnder25 = 0;
    };
    std::map<std::pair<uint16_t, uint8_t>, IdFigures> perId;
    size_t crcErrors = 0;
    // Judged once every table was given: while the tables are given, this
    // process's own loading competes with the receiver that stamps the
    // datagrams.
    for (const Section& s : re.sections) {
        // CRC errors are counted over every section, those before loadEnd included.
        if (!s.crcOk) ++crcErrors;
        if (s.at < loadEnd) continue;
        // A table's repetition is timed by its section 0, keyed by PID, table id and extension.
        if (s.number == 0) starts[{s.pid, s.tableId, s.extension}].push_back(s.at);
        IdFigures& f = perId[{s.pid, s.tableId}];
        auto key = std::make_tuple(s.pid, s.tableId, s.extension, s.number);
        auto it = lastOfSection.find(key);
        // The first arrival of a section only sets the baseline; each later one gives a gap from
        // the previous one.
        if (it != lastOfSection.end()) {
            const int64_t gap = s.at - it->second;
            f.leastRepeat = std::min(f.leastRepeat, gap);
            // 25 ms is 25'000'000 ns.
            if (gap < 25'000'000) ++f.repeatsUnder25;
        }
        lastOfSection[key] = s.at;
    }
    std::printf("sections: %zu, CRC errors %zu\n", re.sections.size(), crcErrors);
    std::printf("%-6s %-4s %-6s %5s %9s %9s %9s %8s %8s %7s\n", "PID", "tid", "ext", "n", "mean ms", "min ms",
                "max ms", "period", "limit", "over");
    std::map<uint8_t, size_t> shown;
    for (const auto& e : starts) {
        const auto& times = e.second;
        const uint8_t tid = std::get<1>(e.first);
        // Limits are indexed by table id.
        const Limit l = limits[tid];
        IdFigures& f = perId[{std::get<0>(e.first), tid}];
        ++f.tables;
        double mn = 1e18, mx = 0, sum = 0;
        size_t over = 0;
        // Intervals in ms between consecutive section-0 arrivals. over counts only where a limit
        // exists.
        for (size_t i = 1; i < times.size(); ++i) {
            const double g = double(times[i] - times[i - 1]) / 1e6;
            mn = std::min(mn, g);
            mx = std::max(mx, g);
            sum += g;
            if (l.limitMs > 0 && g > l.limitMs) ++over;
        }
        f.longestMs = std::max(f.longestMs, mx);
        // A table seen once adds no interval.
        f.intervals += times.size() > 1 ? times.size() - 1 : 0;
        if (over > 0) ++f.over;
        // A few tables of each id stand for all; the summary below has them all.
        if (++shown[tid] > 3) continue;
        if (times.size() < 2) {
            std::printf("0x%04x 0x%02x 0x%04x %5zu %9s %9s %9s %8.0f %8.0f %7s\n", std::get<0>(e.first), tid,
                        std::get<2>(e.first), times.size(), "-", "-", "-", l.partMs, l.limitMs, "-");
            continue;
        }
        char overText[16] = "-";
        // Tables over the limit as a share of intervals; 3 of 60 shows "5.0%".
        if (l.limitMs > 0) std::snprintf(overText, sizeof overText, "%.1f%%", 100.0 * double(over) / double(times.size() - 1));
        std::printf("0x%04x 0x%02x 0x%04x %5zu %9.1f %9.1f %9.1f %8.0f %8.0f %7s\n", std::get<0>(e.first), tid,
                    std::get<2>(e.first), times.size(), sum / double(times.size() - 1), mn, mx, l.partMs, l.limitMs,
                    overText);
    }

    // Per table id: its limit beside the longest interval of any of its
    // tables (ratio = longest / limit), and the 25 ms rule between two
    // repetitions of a section of one table.
    std::printf("(tables and packets below: from the moment every table was given)\n");
    std::printf("per table id (longest interval of any of its tables against the limit; least gap between two "
                "repetitions of one section, limit 25 ms at least):\n");
    std::printf("%-6s %-4s %7s %8s %8s %10s %6s %11s %9s %8s\n", "PID", "tid", "tables", "period", "limit",
                "longest", "ratio", "tables over", "least rep", "<25 ms");
    for (const auto& e : perId) {
        const IdFigures& f = e.second;
        const Limit l = limits[e.first.second];
        char limitText[16] = "-", ratioText[16] = "-", longestText[16] = "-", leastText[16] = "-";
        if (l.limitMs > 0) std::snprintf(limitText, sizeof limitText, "%.0f", l.limitMs);
        if (f.intervals > 0) std::snprintf(longestText, sizeof longestText, "%.1f", f.longestMs);
        // The ratio needs both a limit and at least one interval. For example, a longest interval
        // of 550 ms against 500 gives 1.100.
        if (l.limitMs > 0 && f.intervals > 0)
            std::snprintf(ratioText, sizeof ratioText, "%.3f", f.longestMs / l.limitMs);
        // INT64_MAX means no section of this id was seen twice.
        if (f.leastRepeat != INT64_MAX)
            std::snprintf(leastText, sizeof leastText, "%.1f", double(f.leastRepeat) / 1e6);
        std::printf("0x%04x 0x%02x %7zu %8.0f %8s %10s %6s %11zu %9s %8zu\n", e.first.first, e.first.second,
                    f.tables, l.partMs, limitText, longestText, ratioText, f.over, leastText, f.repeatsUnder25);
    }

    // Packets of one datagram share its stamp, so gaps of 0 appear whenever a PID has several
    // packets in one datagram.
    std::printf("packet interval per PID (mean, standard deviation, min, max in ms):\n");
    for (const auto& p : packetTimes) {
        const auto& t = p.second;
        if (t.size() < 2) continue;
        double sum = 0, sq = 0, mn = 1e18, mx = 0;
        for (size_t i = 1; i < t.size(); ++i) {
            const double g = double(t[i] - t[i - 1]) / 1e6;
            sum += g;
            sq += g * g;
            mn = std::min(mn, g);
            mx = std::max(mx, g);
        }
        const double n = double(t.size() - 1), mean = sum / n;
        // The deviation comes from the mean of the squares minus the square of the mean, clamped
        // at 0 against rounding.
        std::printf("  PID 0x%04x: %zu packets, %.2f ± %.2f, %.2f .. %.2f\n", p.first, t.size(), mean,
                    std::sqrt(std::max(0.0, sq / n - mean * mean)), mn, mx);
    }
}

// An ATSC output: PAT, three PMTs, MGT, terrestrial VCT and the generated
// STT on 0x1FFB.
void loadAtsc(serviceMux& mux) {
    dt::PAT pat;
    pat.tsid = 1;
    pat.version = 1;
    pat.currentNext = true;
    for (int p = 1; p <= 3; ++p) {
        dt::PATProgram e;
        e.number = p;
        e.pid = 0x100 + p;
        pat.programs.push_back(e);
        dt::PMT pmt;
        pmt.programNumber = p;
        pmt.version = 1;
        pmt.currentNext = true;
        pmt.pcrPid = 0x200 + p;
        dt::PMTES es;
        es.type = 2;
        es.pid = 0x200 + p;
        pmt.es.push_back(es);
        mux.newPMT(pmt, int16_t(0x100 + p));
    }
    mux.newPAT(pat);
    dt::MGT mgt;
    mgt.tableId = 0xC7;
    mgt.version = 1;
    mgt.currentNext = true;
    dt::MGTTBL entry;
    entry.table_type = 0;
    // The MGT lists a single table, of type 0, on PID 0x1FFB with 100 bytes.
    entry.table_type_pid = 0x1FFB;
    entry.number_bytes = 100;
    mgt.mgttbls = {entry};
    mux.newMGT(mgt);
    dt::VCT vct;
    vct.tableId = 0xC8;
    vct.extension = 1;
    vct.version = 1;
    vct.currentNext = true;
    for (int p = 1; p <= 3; ++p) {
        dt::VCTChannel c;
        c.short_name = "CH" + std::to_string(p);
        c.major_number = 7;
        c.minor_number = p;
        c.modulation = 4;
        c.channel_tsid = 1;
        c.program_number = p;
        c.service_type = 2;
        c.source_id = p;
        vct.vctchannels.push_back(c);
    }
    mux.newVCT(vct);
    // The STT is generated from a default LocalTimeOffset.
    mux.newSTT(dt::LocalTimeOffset());
}

// Overloads past the output's budget, beside the typical output's tables.
void loadManyPrograms(serviceMux& mux) {
    // Adds 1000 PMTs for programs 10 to 1009 on PIDs 0x40A to 0x7F1, none of them in the PAT. Each
    // lists 20 streams, all on the PID 0x1000 + p.
    load(mux, false);
    for (int p = 10; p < 1010; ++p) {
        dt::PMT pmt;
        pmt.programNumber = p;
        pmt.version = 1;
        pmt.currentNext = true;
        pmt.pcrPid = 0x1000 + p;
        for (int k = 0; k < 20; ++k) {
            dt::PMTES es;
            es.type = k == 0 ? 2 : 4;
            es.pid = 0x1000 + p;
            pmt.es.push_back(es);
        }
        mux.newPMT(pmt, int16_t(0x400 + p));
    }
}

// Adds count SDT other tables with extensions 10 to 9 + count under network 0x3002, each with one
// service.
void loadSdtOthers(serviceMux& mux, int count) {
    load(mux, false);
    for (int t = 10; t < 10 + count; ++t) {
        dt::SDT sdt;
        sdt.tableId = 0x46;
        sdt.extension = t;
        sdt.origNetworkId = 0x3002;
        sdt.version = 1;
        sdt.currentNext = true;
        dt::SDTService sv;
        sv.serviceId = 1;
        sv.runningStatus = 4;
        sv.descriptors = {descriptor(0x48, std::string("\x01\x05" "Bench" "\x05" "Other", 13))};
        sdt.services = {sv};
        mux.newSDTOthers(sdt);
    }
}

void loadManySchedules(serviceMux& mux) {
    load(mux, false);
    serviceMux::EITMap sch;
    // Services 100 to 10099, each with one schedule table 0x50 of 4 events.
    for (int s = 100; s < 10100; ++s) sch[s][0x50] = eit(0x50, s, 4);
    mux.newEITsch(sch);
}

}  // namespace

void serviceMuxBench(double seconds, const std::string& only) {
    // Runs a case only when only is empty or its title contains only as a substring; this lambda
    // shadows ::runCase.
    auto runCase = [&](const char* what, const std::function<void(serviceMux&)>& loader, bool realtime,
                       double s) {
        if (only.empty() || std::string(what).find(only) != std::string::npos) ::runCase(what, loader, realtime, s);
    };
    // Only the typical cases are run twice, first with real-time asked and then at normal
    // priority; every other case asks for real-time.
    for (bool realtime : {true, false}) {
        runCase("Typical output", [](serviceMux& m) { load(m, false); }, realtime, seconds);
        runCase("Typical output with an EIT schedule past the budget", [](serviceMux& m) { load(m, true); }, realtime,
                seconds);
    }
    runCase("ATSC output", loadAtsc, true, seconds);
    runCase("Overload: 1000 more programs of 20 streams", loadManyPrograms, true, seconds);
    runCase("5000 SDT other", [](serviceMux& m) { loadSdtOthers(m, 5000); }, true, seconds);
    runCase("Overload: 12000 SDT other, past the budget", [](serviceMux& m) { loadSdtOthers(m, 12000); }, true,
            seconds);
    runCase("Overload: EIT schedule of 10000 services", loadManySchedules, true, seconds);
}

