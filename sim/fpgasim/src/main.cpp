// fpgasim: plays the FPGA's copies of the module's inputs to the PSI/SI input task: TS files replayed from a local
// address to the task's multicast group, paced and looping, with packets spoiled on request.
//
//   fpgasim [options] STREAM...
//     STREAM   rf:INDEX=FILE  RF input INDEX (1-8): plain 188-byte packets on port 1247 + INDEX
//              ip:TAG=FILE    IP input with tag TAG (0-255): 189-byte records (tag, packet) on port 1256; the records
//                             of every IP stream share datagrams, taken in turn
//     -r BITS  rate of each stream in bit/s (default 2000000)
//     -n N     plays each file N times (default 1; 0 = until ended by a signal)
//     -k N     packets (or records) per datagram, 1-7 (default 7)
//     -g ADDR  group (default 232.0.1.1)
//     -s ADDR  source address the datagrams leave from (default 127.0.0.1)
//     -i ADDR  interface address of the multicast sends (default 127.0.0.1)
//     -x KIND:EVERY  spoils every EVERY-th packet of each stream: sync (0x48 for the sync byte), tei (error bit set),
//                    cc (continuity counter moved on), tag (tag 200, IP streams only); may be repeated
//     -w       stepped: each round after the first waits for a line on standard input instead of the rate's
//              period; the end of the input ends the play
// At the end it prints "sent P packets in D datagrams".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t PACKET = 188;
constexpr uint16_t RF_PORT_BASE = 1247;
constexpr uint16_t MUXED_PORT = 1256;
constexpr uint8_t UNKNOWN_TAG = 200;

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

struct Spoil {
    std::string kind;
    unsigned long every = 0;
};

struct Stream {
    bool ip = false;
    unsigned number = 0;  // RF index or IP tag
    std::vector<uint8_t> ts;
    size_t next = 0;       // packet index in the file
    unsigned long sent = 0;
    unsigned long plays = 0;
    bool done = false;
};

int usage() {
    std::fprintf(stderr,
                 "usage: fpgasim [-r BITS] [-n LOOPS] [-k PACKETS] [-g GROUP] [-s SOURCE] [-i IFADDR] [-w]\n"
                 "               [-x sync|tei|cc|tag:EVERY]... rf:INDEX=FILE|ip:TAG=FILE...\n");
    return 2;
}

bool number(const std::string& text, unsigned long low, unsigned long high, unsigned long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 10);
    return *end == '\0' && value >= low && value <= high;
}

bool parseStream(const std::string& text, Stream& stream, std::string& why) {
    const size_t colon = text.find(':'), equal = text.find('=');
    if (colon == std::string::npos || equal == std::string::npos || equal < colon) {
        why = "a stream is rf:INDEX=FILE or ip:TAG=FILE: " + text;
        return false;
    }
    const std::string kind = text.substr(0, colon);
    unsigned long n = 0;
    if (kind == "rf") {
        if (!number(text.substr(colon + 1, equal - colon - 1), 1, 8, n)) {
            why = "an RF index is 1 to 8: " + text;
            return false;
        }
    } else if (kind == "ip") {
        if (!number(text.substr(colon + 1, equal - colon - 1), 0, 255, n)) {
            why = "an IP tag is 0 to 255: " + text;
            return false;
        }
        stream.ip = true;
    } else {
        why = "unknown stream kind " + kind;
        return false;
    }
    stream.number = static_cast<unsigned>(n);
    const std::string file = text.substr(equal + 1);
    std::ifstream in(file, std::ios::binary);
    stream.ts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    stream.ts.resize(stream.ts.size() / PACKET * PACKET);
    if (!in.good() && !in.eof()) {
        why = "cannot read " + file;
        return false;
    }
    if (stream.ts.empty()) {
        why = "no whole packet in " + file;
        return false;
    }
    return true;
}

// The next packet of the stream, spoiled as asked; false once the stream has played its loops.
bool nextPacket(Stream& s, unsigned long loops, const std::vector<Spoil>& spoils, uint8_t* out, bool& badTag) {
    if (s.done) return false;
    std::memcpy(out, s.ts.data() + s.next * PACKET, PACKET);
    ++s.sent;
    badTag = false;
    for (const Spoil& spoil : spoils) {
        if (s.sent % spoil.every != 0) continue;
        if (spoil.kind == "sync") out[0] = 0x48;
        else if (spoil.kind == "tei") out[1] |= 0x80;
        else if (spoil.kind == "cc") out[3] = static_cast<uint8_t>((out[3] & 0xF0) | ((out[3] + 1) & 0x0F));
        else if (spoil.kind == "tag") badTag = true;
    }
    if (++s.next * PACKET >= s.ts.size()) {
        s.next = 0;
        if (loops != 0 && ++s.plays >= loops) s.done = true;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long rate = 2000000, loops = 1, perDatagram = 7;
    std::string group = "232.0.1.1", source = "127.0.0.1", interface = "127.0.0.1";
    std::vector<Spoil> spoils;
    bool stepped = false;
    int opt;
    while ((opt = getopt(argc, argv, "r:n:k:g:s:i:x:wh")) != -1) {
        switch (opt) {
        case 'r':
            if (!number(optarg, 1504, 1000000000UL, rate)) return usage();
            break;
        case 'n':
            if (!number(optarg, 0, 1000000UL, loops)) return usage();
            break;
        case 'k':
            if (!number(optarg, 1, 7, perDatagram)) return usage();
            break;
        case 'g': group = optarg; break;
        case 's': source = optarg; break;
        case 'i': interface = optarg; break;
        case 'w': stepped = true; break;
        case 'x': {
            const std::string text = optarg;
            const size_t colon = text.find(':');
            Spoil spoil;
            spoil.kind = text.substr(0, colon);
            if (colon == std::string::npos || !number(text.substr(colon + 1), 1, 1000000000UL, spoil.every) ||
                (spoil.kind != "sync" && spoil.kind != "tei" && spoil.kind != "cc" && spoil.kind != "tag"))
                return usage();
            spoils.push_back(spoil);
            break;
        }
        default: return usage();
        }
    }
    std::vector<Stream> streams;
    for (int i = optind; i < argc; ++i) {
        Stream s;
        std::string why;
        if (!parseStream(argv[i], s, why)) {
            std::fprintf(stderr, "fpgasim: %s\n", why.c_str());
            return 2;
        }
        streams.push_back(std::move(s));
    }
    if (streams.empty()) return usage();

    struct in_addr groupAddress, sourceAddress, interfaceAddress;
    if (inet_pton(AF_INET, group.c_str(), &groupAddress) != 1 || inet_pton(AF_INET, source.c_str(), &sourceAddress) != 1 ||
        inet_pton(AF_INET, interface.c_str(), &interfaceAddress) != 1) {
        std::fprintf(stderr, "fpgasim: addresses are dotted IPv4 texts\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr = sourceAddress;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress) != 0) {
        std::fprintf(stderr, "fpgasim: cannot send from %s: %s\n", source.c_str(), std::strerror(errno));
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    auto send = [&](uint16_t port, const uint8_t* data, size_t length) {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr = groupAddress;
        to.sin_port = htons(port);
        return sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(length);
    };

    // One round: a datagram per RF stream and one of IP records, every k x 1504 / rate seconds.
    const auto period = std::chrono::nanoseconds(static_cast<long long>(perDatagram * 1504ULL * 1000000000ULL / rate));
    auto due = std::chrono::steady_clock::now();
    unsigned long packets = 0, datagrams = 0;
    std::vector<uint8_t> datagram(7 * (PACKET + 1));
    size_t ipTurn = 0;
    for (;;) {
        bool any = false;
        for (Stream& s : streams) {
            if (s.ip) continue;
            size_t length = 0;
            bool badTag;
            while (length / PACKET < perDatagram && nextPacket(s, loops, spoils, datagram.data() + length, badTag))
                length += PACKET;
            if (length == 0) continue;
            any = true;
            if (send(static_cast<uint16_t>(RF_PORT_BASE + s.number), datagram.data(), length)) {
                packets += length / PACKET;
                ++datagrams;
            }
        }
        size_t length = 0, records = 0, idle = 0;
        while (records < perDatagram && !streams.empty()) {
            Stream& s = streams[ipTurn++ % streams.size()];
            bool badTag;
            if (!s.ip || !nextPacket(s, loops, spoils, datagram.data() + length + 1, badTag)) {
                if (++idle > streams.size()) break;
                continue;
            }
            idle = 0;
            datagram[length] = badTag ? UNKNOWN_TAG : static_cast<uint8_t>(s.number);
            length += PACKET + 1;
            ++records;
        }
        if (length != 0) {
            any = true;
            if (send(MUXED_PORT, datagram.data(), length)) {
                packets += records;
                ++datagrams;
            }
        }
        if (!any || g_stop) break;
        if (stepped) {
            int c;
            while ((c = std::getchar()) != EOF && c != '\n') {
            }
            if (c == EOF) break;
            continue;
        }
        due += period;
        std::this_thread::sleep_until(due);
    }
    close(fd);
    std::printf("sent %lu packets in %lu datagrams\n", packets, datagrams);
    return 0;
}
