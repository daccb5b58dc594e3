// Watches an output on the air across a change: receives its datagrams,
// each stamped on the monotonic clock, then judges the capture as a receiver
// would meet it.  libdvbpsi gathers the sections (its CRC check included);
// the judgement is ours: a program kept in every PAT, its PMT repeated
// without a long gap, and no continuity-counter error on the PSI/SI PIDs.
//
//   si_output_watch receive PORT FILE
//       datagrams sent to 127.0.0.1:PORT until SIGTERM or SIGINT: the
//       packets into FILE (a transport stream dvbinfo reads), and per
//       datagram "SECONDS PACKETS" into FILE.times (the last line "SECONDS 0"
//       when reception stopped).  "receiving on 127.0.0.1:PORT" once bound.
//   si_output_watch judge FILE [--program N [--appears]] [--pmt-gap SECONDS]
//       one line per table and a last "faults: ..." line naming every table
//       at fault; exit 1 when there is one.  --program N: N is in every PAT
//       (--appears: from the first PAT that lists it), and its PMT comes at
//       most --pmt-gap apart (0.5 s by default) from then to the end.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/files.h>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>

namespace {

const size_t TS_PACKET = 188;
const uint16_t PID_PAT = 0x0000;
const uint16_t PID_NIT = 0x0010;
const uint16_t PID_SDT = 0x0011;
const uint16_t PID_NULL = 0x1FFF;
// A capture holds at most 64 MB: hours of a PSI/SI output (about 13 packets
// a second here), and what the judge holds twice in memory.
const size_t MAX_CAPTURE_BYTES = size_t{64} << 20;
// Reception ends by itself after 30 minutes, whoever forgot to stop it.
const double MAX_RECEIVE_SECONDS = 1800;
// A datagram of more than 64 kB is cut there (a UDP payload is no larger).
const size_t MAX_DATAGRAM = 65536;
// The times file: at most one line of 40 bytes per datagram of one packet.
const off_t MAX_TIMES_BYTES = static_cast<off_t>(MAX_CAPTURE_BYTES / TS_PACKET * 40);

double monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

int receive(int port, const std::string& file) {
    struct sigaction sa {};
    sa.sa_handler = onStop;  // no SA_RESTART: a blocked recv returns at once
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return 2;
    }
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        return 2;
    }
    FILE* ts = std::fopen(file.c_str(), "wbx");
    FILE* times = std::fopen((file + ".times").c_str(), "wx");
    if (ts == nullptr || times == nullptr) {
        std::fprintf(stderr, "si_output_watch: cannot create %s and its .times\n", file.c_str());
        return 2;
    }
    std::printf("receiving on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    const double start = monotonic();
    size_t bytes = 0, datagrams = 0, odd = 0;
    bool capped = false;
    while (!g_stop && monotonic() - start < MAX_RECEIVE_SECONDS) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        const double t = monotonic();
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            std::perror("recv");
            break;
        }
        ++datagrams;
        const size_t whole = static_cast<size_t>(n) / TS_PACKET;
        if (static_cast<size_t>(n) % TS_PACKET != 0) ++odd;
        if (bytes + whole * TS_PACKET > MAX_CAPTURE_BYTES) {
            capped = true;
            break;
        }
        std::fwrite(buf.data(), TS_PACKET, whole, ts);
        std::fprintf(times, "%.6f %zu\n", t, whole);
        bytes += whole * TS_PACKET;
    }
    std::fprintf(times, "%.6f 0\n", monotonic());
    const bool written = std::fclose(ts) == 0 && std::fclose(times) == 0;
    close(fd);
    std::printf("received %zu datagrams, %zu packets in %.1f s%s%s\n", datagrams, bytes / TS_PACKET,
                monotonic() - start, odd ? ", some not whole packets" : "", capped ? ", stopped at the size cap" : "");
    if (odd) std::printf("%zu datagrams were not whole 188-byte packets\n", odd);
    return written && !capped ? 0 : 1;
}

// ---------------------------------------------------------------- judge

struct Section {
    double t;
    uint16_t pid;
    uint8_t table_id;
    uint16_t extension;
    uint8_t version;
    uint8_t number, last;          // section_number, last_section_number
    std::vector<uint8_t> payload;  // between the header and the CRC
};

struct PidState {
    dvbpsi_t* handle = nullptr;
    std::vector<Section>* sections = nullptr;
    uint16_t pid = 0;
    double now = 0;
};

void quiet(dvbpsi_t*, const dvbpsi_msg_level_t, const char*) {}

void gather(dvbpsi_t* h, dvbpsi_psi_section_t* s) {
    auto* st = static_cast<PidState*>(h->p_sys);
    for (dvbpsi_psi_section_t* one = s; one != nullptr; one = one->p_next) {
        if (!one->b_syntax_indicator || !dvbpsi_ValidPSISection(one)) continue;
        st->sections->push_back(Section{st->now, st->pid, one->i_table_id, one->i_extension, one->i_version,
                                        one->i_number, one->i_last_number,
                                        std::vector<uint8_t>(one->p_payload_start, one->p_payload_end)});
    }
    dvbpsi_DeletePSISections(s);
}

struct CcFault {
    uint16_t pid;
    double t;
    int last, got;
};

struct Capture {
    std::vector<uint8_t> packets;
    std::vector<double> when;  // per packet, its datagram's time
    double start = 0, end = 0;
};

bool load(const std::string& file, Capture& c) {
    std::string ts, times;
    if (!vornal::readRegularFile(file, static_cast<off_t>(MAX_CAPTURE_BYTES), ts) ||
        !vornal::readRegularFile(file + ".times", MAX_TIMES_BYTES, times)) {
        std::fprintf(stderr, "si_output_watch: %s or its .times is not a regular file of sane size\n", file.c_str());
        return false;
    }
    c.packets.assign(ts.begin(), ts.end());
    const size_t count = c.packets.size() / TS_PACKET;
    bool first = true;
    for (size_t at = 0; at < times.size();) {
        size_t eol = times.find('\n', at);
        if (eol == std::string::npos) eol = times.size();
        double t = 0;
        size_t n = 0;
        if (std::sscanf(times.substr(at, eol - at).c_str(), "%lf %zu", &t, &n) == 2) {
            if (first) c.start = t;
            first = false;
            c.end = t;
            for (size_t i = 0; i < n && c.when.size() < count; ++i) c.when.push_back(t);
        }
        at = eol + 1;
    }
    if (c.when.size() != count) {
        std::fprintf(stderr, "si_output_watch: %s holds %zu packets, its .times %zu\n", file.c_str(), count,
                     c.when.size());
        return false;
    }
    return true;
}

std::string pidName(uint16_t pid) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%02X", pid);
    return b;
}

// The programs of a PAT section: program number -> PMT PID (the network PID,
// program 0, left out).
std::map<uint16_t, uint16_t> programs(const Section& s) {
    std::map<uint16_t, uint16_t> out;
    for (size_t i = 0; i + 4 <= s.payload.size(); i += 4) {
        const uint16_t number = static_cast<uint16_t>(s.payload[i] << 8 | s.payload[i + 1]);
        const uint16_t pid = static_cast<uint16_t>((s.payload[i + 2] & 0x1F) << 8 | s.payload[i + 3]);
        if (number != 0) out[number] = pid;
    }
    return out;
}

int judge(const std::string& file, int program, bool appears, double pmtGap) {
    Capture c;
    if (!load(file, c)) return 2;
    const size_t count = c.packets.size() / TS_PACKET;
    auto pidOf = [&](size_t i) {
        const uint8_t* k = &c.packets[i * TS_PACKET];
        return static_cast<uint16_t>((k[1] & 0x1F) << 8 | k[2]);
    };

    // The PMT PIDs are those any PAT names: a first pass finds the PATs.
    std::vector<Section> sections;
    std::map<uint16_t, PidState> states;
    auto watchPid = [&](uint16_t pid) {
        if (states.count(pid)) return;
        PidState& st = states[pid];
        st.pid = pid;
        st.sections = &sections;
        st.handle = dvbpsi_new(quiet, DVBPSI_MSG_NONE);
        st.handle->p_sys = &st;
        st.handle->p_decoder =
            static_cast<dvbpsi_decoder_t*>(dvbpsi_decoder_new(gather, 4096, true, sizeof(dvbpsi_decoder_t)));
    };
    auto closeAll = [&]() {
        for (auto& [pid, st] : states) {
            dvbpsi_decoder_delete(st.handle->p_decoder);
            st.handle->p_decoder = nullptr;
            dvbpsi_delete(st.handle);
        }
        states.clear();
    };
    auto feed = [&](const std::set<uint16_t>& only) {
        for (size_t i = 0; i < count; ++i) {
            uint8_t* k = &c.packets[i * TS_PACKET];
            auto it = states.find(pidOf(i));
            if (k[0] != 0x47 || it == states.end() || (only.size() && !only.count(it->first))) continue;
            it->second.now = c.when[i];
            dvbpsi_packet_push(it->second.handle, k);
        }
    };
    watchPid(PID_PAT);
    feed({PID_PAT});
    std::set<uint16_t> pmtPids;
    for (const Section& s : sections)
        if (s.table_id == 0x00)
            for (const auto& [number, pid] : programs(s)) pmtPids.insert(pid);
    closeAll();
    sections.clear();

    // Continuity, and every section of the PSI/SI PIDs.
    std::map<uint16_t, const char*> kind = {{PID_PAT, "PAT"}, {PID_NIT, "NIT"}, {PID_SDT, "SDT"}};
    for (uint16_t pid : pmtPids)
        if (!kind.count(pid)) kind[pid] = "PMT";
    for (const auto& [pid, name] : kind) watchPid(pid);
    std::map<uint16_t, int> lastCc;
    std::map<uint16_t, bool> duplicated;
    std::vector<CcFault> ccFaults;
    size_t lostSync = 0, errored = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* k = &c.packets[i * TS_PACKET];
        if (k[0] != 0x47) {
            ++lostSync;
            continue;
        }
        const uint16_t pid = pidOf(i);
        if (pid == PID_NULL || !kind.count(pid)) continue;
        if (k[1] & 0x80) ++errored;
        const int afc = (k[3] >> 4) & 3, cc = k[3] & 0x0F;
        const bool payload = afc & 1;
        const bool discontinuity = (afc & 2) && k[4] > 0 && (k[5] & 0x80);
        auto last = lastCc.find(pid);
        if (last != lastCc.end() && !discontinuity) {
            bool ok;
            if (!payload) {
                ok = cc == last->second;
            } else if (cc == ((last->second + 1) & 0x0F)) {
                ok = true;
                duplicated[pid] = false;
            } else {
                // One repeated packet is allowed (ISO/IEC 13818-1 2.4.3.3).
                ok = cc == last->second && !duplicated[pid];
                duplicated[pid] = ok;
            }
            if (!ok) ccFaults.push_back(CcFault{pid, c.when[i], last->second, cc});
        }
        lastCc[pid] = cc;
    }
    feed({});
    closeAll();

    std::vector<std::string> faults;
    auto at = [&](double t) {
        char b[32];
        std::snprintf(b, sizeof b, "%.1f s", t - c.start);
        return std::string(b);
    };
    std::printf("capture: %.1f s, %zu packets\n", c.end - c.start, count);

    // PAT: the program in every PAT, from the start or from when it
    // appears.  A PAT of several sections is judged whole: at each section
    // of a version whose sections have all come, on all of them together.
    struct PatSeen {
        double t;
        int version;
        bool lists;
    };
    std::vector<PatSeen> pats;
    size_t patSections = 0;
    std::map<int, std::map<int, std::set<uint16_t>>> parts;  // version -> section number -> programs
    for (const Section& s : sections) {
        if (s.pid != PID_PAT || s.table_id != 0x00) continue;
        ++patSections;
        auto& version = parts[s.version];
        version.erase(version.upper_bound(s.last), version.end());
        auto& numbers = version[s.number];
        numbers.clear();
        for (const auto& entry : programs(s)) numbers.insert(entry.first);
        if (version.size() != static_cast<size_t>(s.last) + 1) continue;
        bool lists = false;
        for (const auto& part : version) lists = lists || part.second.count(static_cast<uint16_t>(program));
        pats.push_back(PatSeen{s.t, s.version, lists});
    }
    std::string versionText;
    for (size_t i = 0; i < pats.size(); ++i)
        if (i == 0 || pats[i].version != pats[i - 1].version)
            versionText += (versionText.empty() ? "" : " ") + std::to_string(pats[i].version);
    double from = c.start;
    if (pats.empty()) {
        std::printf("PAT: none whole (%zu sections)\n", patSections);
        faults.push_back("PAT: none whole in the capture");
    } else if (program < 0) {
        std::printf("PAT: %zu sections, versions %s\n", patSections, versionText.c_str());
    } else {
        size_t first = 0;
        if (appears) {
            while (first < pats.size() && !pats[first].lists) ++first;
            if (first == pats.size()) {
                std::printf("PAT: %zu sections, versions %s, program %d in none\n", patSections, versionText.c_str(),
                            program);
                faults.push_back("PAT: program " + std::to_string(program) + " never listed");
            } else {
                from = pats[first].t;
            }
        }
        std::vector<std::string> lost;
        for (size_t i = first; i < pats.size();) {
            if (pats[i].lists) {
                ++i;
                continue;
            }
            size_t j = i;
            std::set<int> without;
            while (j < pats.size() && !pats[j].lists) without.insert(pats[j++].version);
            const double until = j < pats.size() ? pats[j].t : c.end;
            std::string vs;
            for (int v : without) vs += (vs.empty() ? "" : " ") + std::to_string(v);
            char b[200];
            std::snprintf(b, sizeof b, "version %s without program %d for %.1f s from %s%s", vs.c_str(), program,
                          until - pats[i].t, at(pats[i].t).c_str(), j < pats.size() ? "" : " to the end");
            lost.push_back(b);
            i = j;
        }
        if (first < pats.size()) {
            if (lost.empty()) {
                std::printf("PAT: %zu sections, versions %s, program %d in every one%s\n", patSections,
                            versionText.c_str(), program, appears ? (" from " + at(from)).c_str() : "");
            } else {
                std::string all;
                for (const std::string& l : lost) all += (all.empty() ? "" : ", ") + l;
                std::printf("PAT: %zu sections, versions %s; %s\n", patSections, versionText.c_str(), all.c_str());
                faults.push_back("PAT " + all);
            }
        }
    }

    // PMT of the program: no gap longer than pmtGap from `from` to the end.
    if (program >= 0 && !pats.empty() && from <= c.end) {
        std::vector<double> times;
        std::set<uint16_t> on;
        for (const Section& s : sections)
            if (s.table_id == 0x02 && s.extension == program && s.t >= from) {
                times.push_back(s.t);
                on.insert(s.pid);
            }
        std::string pids;
        for (uint16_t p : on) pids += (pids.empty() ? "" : " ") + pidName(p);
        double worst = 0, worstAt = from, prev = from;
        times.push_back(c.end);
        for (double t : times) {
            if (t - prev > worst) {
                worst = t - prev;
                worstAt = prev;
            }
            prev = t;
        }
        char b[200];
        std::snprintf(b, sizeof b, "PMT of %d (PID %s): %zu sections, largest gap %.2f s from %s", program,
                      pids.empty() ? "none" : pids.c_str(), times.size() - 1, worst, at(worstAt).c_str());
        std::printf("%s\n", b);
        if (worst > pmtGap) {
            std::snprintf(b, sizeof b, "PMT of %d: a gap of %.2f s from %s (at most %.2f s)", program, worst,
                          at(worstAt).c_str(), pmtGap);
            faults.push_back(b);
        }
    }

    // Continuity per table.
    std::string ccText;
    for (const char* name : {"PAT", "PMT", "SDT", "NIT"}) {
        size_t n = 0;
        const CcFault* firstFault = nullptr;
        for (const CcFault& f : ccFaults)
            if (std::string(kind[f.pid]) == name && ++n == 1) firstFault = &f;
        ccText += std::string(ccText.empty() ? "" : ", ") + name + " " + std::to_string(n);
        if (firstFault != nullptr) {
            char b[200];
            std::snprintf(b, sizeof b, "continuity of the %s (PID %s): %zu error%s, the first at %s: counter %d after %d,"
                          " no discontinuity flag", name, pidName(firstFault->pid).c_str(), n, n == 1 ? "" : "s",
                          at(firstFault->t).c_str(), firstFault->got, firstFault->last);
            faults.push_back(b);
        }
    }
    std::printf("continuity errors: %s\n", ccText.c_str());
    if (lostSync || errored) {
        faults.push_back("packets: " + std::to_string(lostSync) + " without sync byte, " + std::to_string(errored) +
                         " with the transport error flag");
    }
    std::string all;
    for (const std::string& f : faults) all += (all.empty() ? "" : "; ") + f;
    std::printf("faults: %s\n", all.empty() ? "none" : all.c_str());
    return faults.empty() ? 0 : 1;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s receive PORT FILE\n"
                 "       %s judge FILE [--program N [--appears]] [--pmt-gap SECONDS]\n",
                 self, self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "receive") == 0) {
        const int port = std::atoi(argv[2]);
        if (port <= 0 || port > 65535) return usage(argv[0]);
        return receive(port, argv[3]);
    }
    if (argc < 3 || std::strcmp(argv[1], "judge") != 0) return usage(argv[0]);
    int program = -1;
    bool appears = false;
    double gap = 0.5;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
            program = std::atoi(argv[++i]);
            if (program <= 0 || program > 65535) return usage(argv[0]);
        } else if (std::strcmp(argv[i], "--appears") == 0) {
            appears = true;
        } else if (std::strcmp(argv[i], "--pmt-gap") == 0 && i + 1 < argc) {
            gap = std::atof(argv[++i]);
            if (!(gap > 0)) return usage(argv[0]);
        } else {
            return usage(argv[0]);
        }
    }
    return judge(argv[2], program, appears, gap);
}
