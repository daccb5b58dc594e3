// Pacing and throughput of the paced output muxer on the steady clock: a
// receiver on 127.0.0.1 stamps the datagrams on the monotonic clock, and the
// figures are printed (nothing is asserted).
//
// Then the table multiplexer of one output (service_mux_bench.cpp).
//
//   tablemux_bench [seconds] [output seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service_mux_bench.h"
#include "tablemux/packet_sources.h"

using namespace vornal;

namespace {

// Steady-clock nanoseconds; both the receiver's stamps and the run's duration use this one clock.
int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Arrival time of one datagram and its size in bytes.
struct Stamp {
    int64_t at;
    size_t bytes;
};

struct Run {
    std::vector<Stamp> stamps;
    // Seconds from just before the sources are made until both muxer threads have been joined.
    double seconds = 0;
};

// One 188-byte transport packet: sync byte 0x47, the payload-unit-start bit set, the 13-bit PID
// split over bytes 1 and 2, payload only with continuity counter 0, and 0xFF filling the rest.
std::string packet(uint16_t pid) {
    std::string p(188, '\xFF');
    p[0] = 0x47;
    p[1] = char(0x40 | (pid >> 8));
    p[2] = char(pid & 0xFF);
    p[3] = 0x10;
    return p;
}

// Runs a muxer at `kbps` for `seconds` with the sources `setup` makes.
template <typename Setup>
Run run(unsigned kbps, double seconds, Setup setup) {
    // Binding with a zeroed port lets the kernel pick one, and getsockname reads it back into
    // addr, which is then the muxer's destination.
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
    // The 100 ms receive timeout lets the receiver loop see done even when nothing arrives.
    timeval tv{0, 100000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    auto muxer = std::make_shared<VBRmuxer>(tx, reinterpret_cast<sockaddr*>(&addr), kbps, 7);
    Run r;
    std::atomic<bool> done{false};
    // Only this thread touches r.stamps until it is joined, so no lock is taken.
    std::thread receiver([&] {
        char buffer[2048];
        while (!done) {
            ssize_t n = recv(rx, buffer, sizeof buffer, 0);
            if (n > 0) r.stamps.push_back({monotonicNs(), size_t(n)});
        }
    });
    std::thread producer([&] { muxer->muxerRun(); });
    std::thread consumer([&] { muxer->consumerRun(); });
    // The clock starts before the sources are created, so their setup counts in the measured
    // seconds.
    int64_t start = monotonicNs();
    auto sources = setup(muxer);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    muxer->muxerStop();
    producer.join();
    consumer.join();
    r.seconds = double(monotonicNs() - start) / 1e9;
    // The 200 ms grace lets datagrams already sent reach the receiver before it stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    receiver.join();
    // The sources are destroyed only after the muxer threads have been joined.
    sources.clear();
    close(tx);
    close(rx);
    return r;
}

// Rates count 1504 bits per 188-byte packet. For example, 1000 packets in 2 s is 1000 × 1504 / 2 /
// 1000 = 752 kbit/s.
void report(const char* what, const Run& r) {
    size_t bytes = 0;
    for (const Stamp& s : r.stamps) bytes += s.bytes;
    double packets = double(bytes) / 188;
    std::printf("%s\n  %zu datagrams, %.0f packets in %.2f s: %.1f kbit/s, %.2f packets a datagram\n", what,
                r.stamps.size(), packets, r.seconds, packets * 1504 / r.seconds / 1000,
                r.stamps.empty() ? 0.0 : packets / double(r.stamps.size()));
    // The span and gap figures need at least two datagrams.
    if (r.stamps.size() < 2) return;
    // From the first datagram to the last, the first one's packets not counted.
    double span = double(r.stamps.back().at - r.stamps.front().at) / 1e9;
    std::printf("  first to last datagram: %.1f kbit/s\n", (packets - double(r.stamps.front().bytes) / 188) * 1504 / span / 1000);
    std::vector<double> gaps;
    for (size_t i = 1; i < r.stamps.size(); ++i) gaps.push_back(double(r.stamps[i].at - r.stamps[i - 1].at) / 1e6);
    std::sort(gaps.begin(), gaps.end());
    double sum = 0;
    for (double g : gaps) sum += g;
    // Percentiles are read by index into the sorted gaps. For example, 200 gaps give the median at
    // index 100 and p99 at index 198.
    std::printf("  gap between datagrams, ms: mean %.3f, min %.3f, median %.3f, p99 %.3f, max %.3f\n",
                sum / double(gaps.size()), gaps.front(), gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100],
                gaps.back());
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument is the length of each muxer run, defaulting to 3 s. The second and third
    // arguments go to the service-multiplexer bench.
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

    // A single SimpleTable on PID 0 holding one packet, with 200 passed as its interval.
    report("One table of one packet every 200 ms, 1024 kbit/s", run(1024, seconds, [](auto& m) {
               std::vector<std::unique_ptr<muxed_stream>> s;
               auto t = std::make_unique<SimpleTable>(m, 0x0000, 200);
               std::string p = packet(0);
               t->new_packetized_table(p);
               s.push_back(std::move(t));
               return s;
           }));

    // Each rate runs on a fresh muxer, receiver and socket pair.
    for (unsigned kbps : {1024u, 10000u, 100000u}) {
        std::string what = "Fifty always-due queues, " + std::to_string(kbps) + " kbit/s";
        report(what.c_str(), run(kbps, seconds, [](auto& m) {
                   std::vector<std::unique_ptr<muxed_stream>> s;
                   for (int i = 0; i < 50; ++i) {
                       // Queues on PIDs 0x100 to 0x131, each given one item of 5000 packets of its
                       // own PID.
                       auto q = std::make_unique<SectionQueue>(m, uint16_t(0x100 + i), 0);
                       std::string item;
                       // 5000 packets: under the queue's limit of 1 MB.
                       for (int n = 0; n < 5000; ++n) item += packet(uint16_t(0x100 + i));
                       q->queue_section(item, 0);
                       s.push_back(std::move(q));
                   }
                   return s;
               }));
    }

    // Long enough for a TDT/TOT limit of 30 s to be seen.
    serviceMuxBench(argc > 2 ? std::atof(argv[2]) : 35.0, argc > 3 ? argv[3] : "");
    return 0;
}
