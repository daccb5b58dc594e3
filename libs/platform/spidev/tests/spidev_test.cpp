// Tests of the SPI access against a bus stand-in's socket under the root.
#include "platform/spidev.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A stand-in at "/dev/spidev0.0" under the root: each request is kept and
// answered with what `answer` makes of it.  Ends when the client closes.
class Bus {
public:
    // Binds a listening sequenced-packet socket at the device path under the scratch root, so
    // spidev_open reaches it. One thread then accepts a single client and serves it with its own
    // copy of answer.
    Bus(const vornal::test::ScratchRoot& root, std::function<Bytes(const Bytes&)> answer) {
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = root.file("/dev/spidev0.0");
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        thread_ = std::thread([this, answer] {
            const int c = accept(listener_, nullptr, nullptr);
            for (;;) {
                // A 256 KiB buffer holds any request the client may send: the largest is 12 +
                // 16×12 + 131072 = 131276 bytes, so no record is cut short.
                Bytes in(1 << 18);
                const ssize_t n = recv(c, in.data(), in.size(), 0);
                // The loop ends when the client closes (recv returns 0) or on a receive error.
                if (n <= 0) break;
                in.resize(n);
                requests.push_back(in);
                const Bytes out = answer(in);
                send(c, out.data(), out.size(), 0);
            }
            close(c);
        });
    }
    // join waits for the serving thread, which ends only when the client closes. Each test
    // therefore calls spidev_close before its Bus goes out of scope.
    ~Bus() {
        thread_.join();
        close(listener_);
    }
    std::vector<Bytes> requests;

private:
    int listener_ = -1;
    std::thread thread_;
};

// Builds an answer head whose length is the record's size, followed by the record. Callers may
// still cut bytes off afterwards to make a malformed answer.
Bytes answerOf(int32_t result, int32_t error, const Bytes& record) {
    const vornal::SpidevAnswer a{result, error, static_cast<uint32_t>(record.size())};
    Bytes out(sizeof a);
    std::memcpy(out.data(), &a, sizeof a);
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// Reads only the fixed request head from the start of a received record.
vornal::SpidevRequest requestOf(const Bytes& in) {
    vornal::SpidevRequest r{};
    std::memcpy(&r, in.data(), sizeof r);
    return r;
}

TEST(Spidev, ModeAndSpeedAreOneExchangeEachAndReadBackCarriesTheValue) {
    vornal::test::ScratchRoot root;
    {
        uint32_t mode = 0, speed = 0;
        Bus bus(root, [&](const Bytes& in) {
            const auto r = requestOf(in);
            uint32_t v = 0;
            switch (r.op) {
            case vornal::SPIDEV_WR_MODE: mode = r.value; return answerOf(0, 0, {});
            case vornal::SPIDEV_WR_MAX_SPEED: speed = r.value; return answerOf(0, 0, {});
            case vornal::SPIDEV_RD_MODE: v = mode; break;
            case vornal::SPIDEV_RD_MAX_SPEED: v = speed; break;
            default: return answerOf(-1, EINVAL, {});
            }
            Bytes rec(4);
            std::memcpy(rec.data(), &v, 4);
            return answerOf(0, 0, rec);
        });
        const int fd = spidev_open("/dev/spidev0.0", O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(spidev_set_mode(fd, 3), 0);
        EXPECT_EQ(spidev_set_speed(fd, 12000000), 0);
        uint8_t m = 0;
        uint32_t s = 0;
        EXPECT_EQ(spidev_get_mode(fd, &m), 0);
        EXPECT_EQ(spidev_get_speed(fd, &s), 0);
        EXPECT_EQ(m, 3);
        EXPECT_EQ(s, 12000000u);
        spidev_close(fd);
    }
}

// Expected request: 12-byte head, three 12-byte transfer heads, then the 4 command bytes, 52 bytes
// in all. The 5-byte record splits as 3 to first and 2 to second, and result 9 is passed through.
TEST(Spidev, MessageSendsHeadsThenBytesAndSpreadsTheReceivedBytesOverTheTransfers) {
    vornal::test::ScratchRoot root;
    Bytes seen;
    {
        Bus bus(root, [&](const Bytes& in) {
            seen = in;
            return answerOf(9, 0, {0xA1, 0xA2, 0xA3, 0xB1, 0xB2});
        });
        const int fd = spidev_open("/dev/spidev0.0", O_RDWR);
        ASSERT_GE(fd, 0);
        const uint8_t command[4] = {0x7F, 0x80, 0x00, 0x02};
        uint8_t first[3] = {}, second[2] = {};
        spidev_transfer t[3];
        t[0].tx = command;
        t[0].len = 4;
        t[0].delay_usecs = 1;
        t[1].rx = first;
        t[1].len = 3;
        t[1].cs_change = 1;
        t[2].rx = second;
        t[2].len = 2;
        EXPECT_EQ(spidev_message(fd, t, 3), 9);
        EXPECT_EQ(Bytes(first, first + 3), (Bytes{0xA1, 0xA2, 0xA3}));
        EXPECT_EQ(Bytes(second, second + 2), (Bytes{0xB1, 0xB2}));
        spidev_close(fd);
    }
    // seen is read only after the block has closed the descriptor and joined the bus thread, so
    // the serving thread no longer writes it.
    const auto r = requestOf(seen);
    EXPECT_EQ(r.op, vornal::SPIDEV_MESSAGE);
    ASSERT_EQ(r.count, 3u);
    ASSERT_EQ(seen.size(), sizeof r + 3 * sizeof(vornal::SpidevTransferHead) + 4);
    vornal::SpidevTransferHead h[3];
    std::memcpy(h, seen.data() + sizeof r, sizeof h);
    EXPECT_EQ(h[0].flags, vornal::SPIDEV_TX);
    EXPECT_EQ(h[0].delay_usecs, 1);
    // The receiving transfer with cs_change set carries SPIDEV_RX and SPIDEV_CS_CHANGE, 0x02 |
    // 0x04.
    EXPECT_EQ(h[1].flags, vornal::SPIDEV_RX | vornal::SPIDEV_CS_CHANGE);
    EXPECT_EQ(h[2].length, 2u);
    EXPECT_EQ(Bytes(seen.end() - 4, seen.end()), (Bytes{0x7F, 0x80, 0x00, 0x02}));
}

// What the bus answers that the caller must not take: each ends in -1 with
// the errno shown and leaves the caller's buffer untouched.
TEST(Spidev, BadAnswersFailWithoutTouchingTheBuffer) {
    struct Case {
        const char* name;
        Bytes answer;
        int error;
    };
    // The request expects 4 received bytes. The short and long records declare 3 and 5; the fourth
    // case declares 4 but carries 3; the last is 3 bytes, shorter than the 12-byte answer head.
    const std::vector<Case> cases = {
        {"refused", answerOf(-1, EPROTO, {}), EPROTO},
        {"short record", answerOf(4, 0, {1, 2, 3}), EIO},
        {"long record", answerOf(4, 0, {1, 2, 3, 4, 5}), EIO},
        {"length beyond the bytes", [] { Bytes b = answerOf(4, 0, {1, 2, 3, 4}); b.pop_back(); return b; }(), EIO},
        {"truncated head", {1, 0, 0}, EIO},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh root and bus, since a Bus serves one connection and then ends.
        vornal::test::ScratchRoot root;
        Bus bus(root, [&](const Bytes&) { return c.answer; });
        const int fd = spidev_open("/dev/spidev0.0", O_RDWR);
        ASSERT_GE(fd, 0);
        // The 0xEE fill shows whether a failed call wrote anything into the buffer.
        uint8_t rx[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        spidev_transfer t;
        t.rx = rx;
        t.len = 4;
        errno = 0;
        EXPECT_EQ(spidev_message(fd, &t, 1), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
        EXPECT_EQ(Bytes(rx, rx + 4), (Bytes{0xEE, 0xEE, 0xEE, 0xEE})) << c.name;
        spidev_close(fd);
    }
}

// 131073 bytes is one past SPIDEV_MAX_BYTES and fails with EMSGSIZE. 17 transfers is one past the
// limit and fails with EINVAL. Neither check sends a request.
TEST(Spidev, OversizedMessagesAndPlainFilesNeverReachABus) {
    vornal::test::ScratchRoot root;
    {
        Bus bus(root, [](const Bytes&) { return answerOf(0, 0, {}); });
        const int fd = spidev_open("/dev/spidev0.0", O_RDWR);
        ASSERT_GE(fd, 0);
        Bytes big(vornal::SPIDEV_MAX_BYTES + 1);
        spidev_transfer t;
        t.tx = big.data();
        t.len = static_cast<uint32_t>(big.size());
        EXPECT_EQ(spidev_message(fd, &t, 1), -1);
        EXPECT_EQ(errno, EMSGSIZE);
        spidev_transfer many[vornal::SPIDEV_MAX_TRANSFERS + 1];
        EXPECT_EQ(spidev_message(fd, many, vornal::SPIDEV_MAX_TRANSFERS + 1), -1);
        EXPECT_EQ(errno, EINVAL);
        spidev_close(fd);
        EXPECT_TRUE(bus.requests.empty());
    }
    // A regular file at the device path is refused with ENODEV, as the expectations below require.
    std::ofstream(root.file("/dev/spidev0.1")) << "x";
    EXPECT_EQ(spidev_open("/dev/spidev0.1", O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace
