// Tests of the character-device access against a device stand-in's socket.
#include "platform/chardev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

// Two 8-byte requests that differ only in direction, and one with no argument, whose record size
// is 0.
constexpr unsigned long READ_WRITE_8 = _IOWR('f', 4, uint64_t);  // 0xC0086604
constexpr unsigned long WRITE_8 = _IOW('f', 4, uint64_t);        // 0x40086604
constexpr unsigned long NO_ARGUMENT = _IO('f', 3);               // 0x6603

// A stand-in at "/dev/test0" under the root: answers each request with
// result = the first record word (or the request number when there is no
// record), errno 5 when that is negative, and the record with its second
// word doubled.  Every request is kept.  Ends after `answers` requests,
// closing the connection.
class StandIn {
public:
    // The socket is bound and listening before the constructor returns, so chardev_open in the
    // test can connect at once; the thread accepts a single connection.
    StandIn(const vornal::test::ScratchRoot& root, int answers) {
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = root.file("/dev/test0");
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        thread_ = std::thread([this, answers] {
            const int c = accept(listener_, nullptr, nullptr);
            for (int i = 0; i < answers; ++i) {
                unsigned char in[512];
                const ssize_t n = recv(c, in, sizeof in, 0);
                // An empty read from a closed connection, or a packet shorter than the request
                // header, ends the loop early.
                if (n < static_cast<ssize_t>(sizeof(vornal::ChardevRequest))) break;
                vornal::ChardevRequest r;
                std::memcpy(&r, in, sizeof r);
                requests.emplace_back(in, in + n);
                uint32_t words[2] = {0, 0};
                // At most 8 record bytes are read into the two words; a shorter record leaves the
                // rest zero.
                std::memcpy(words, in + sizeof r, std::min<std::size_t>(r.length, 8));
                // For the record {7, 21} the result is 7 and the answer carries the same length,
                // so the caller gets back {7, 42}; with no record the result is the request number
                // itself.
                vornal::ChardevAnswer a{r.length ? static_cast<int32_t>(words[0]) : static_cast<int32_t>(r.request), 0,
                                        r.length};
                // Record word -1 gives result -1, so the answer's errno becomes EIO.
                if (a.result < 0) a.error = EIO;
                words[1] *= 2;
                unsigned char out[64];
                std::memcpy(out, &a, sizeof a);
                std::memcpy(out + sizeof a, words, r.length);
                send(c, out, sizeof a + r.length, 0);
            }
            close(c);
        });
    }
    // join waits until the thread has answered its count or its recv failed, which chardev_close
    // causes by closing the connection.
    ~StandIn() {
        thread_.join();
        close(listener_);
    }
    std::vector<std::vector<unsigned char>> requests;

private:
    int listener_ = -1;
    std::thread thread_;
};

TEST(Chardev, EachRequestIsOneExchangeCarryingRecordResultAndErrno) {
    vornal::test::ScratchRoot root;
    {
        StandIn device(root, 3);
        const int fd = chardev_open("/dev/test0", O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);

        uint32_t record[2] = {7, 21};
        EXPECT_EQ(chardev_ioctl(fd, READ_WRITE_8, record), 7);
        EXPECT_EQ(record[1], 42u) << "a request that reads gets the answer's record";
        record[0] = static_cast<uint32_t>(-1);
        record[1] = 5;
        // Result -1 with errno EIO; WRITE_8 only writes, so the doubled record is not copied back
        // and record[1] stays 5.
        EXPECT_EQ(chardev_ioctl(fd, WRITE_8, record), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(record[1], 5u) << "a request that only writes keeps its argument";
        EXPECT_EQ(chardev_ioctl(fd, NO_ARGUMENT, nullptr), static_cast<int>(NO_ARGUMENT));
        // The stand-in has gone: the next request fails instead of waiting.
        EXPECT_EQ(chardev_ioctl(fd, NO_ARGUMENT, nullptr), -1);
        EXPECT_EQ(chardev_close(fd), 0);
    }
}

TEST(Chardev, RequestsCarryTheirNumberAndRecord) {
    vornal::test::ScratchRoot root;
    std::vector<std::vector<unsigned char>> seen;
    {
        StandIn device(root, 1);
        const int fd = chardev_open("/dev/test0", O_RDWR);
        uint32_t record[2] = {0x2490, 0xBEEF};
        chardev_ioctl(fd, WRITE_8, record);
        chardev_close(fd);
        seen = device.requests;
    }
    ASSERT_EQ(seen.size(), 1u);
    // 8 header bytes (request number and length) plus the 8-byte record.
    ASSERT_EQ(seen[0].size(), 16u);
    uint32_t words[4];
    std::memcpy(words, seen[0].data(), 16);
    EXPECT_EQ(words[0], 0x40086604u);
    EXPECT_EQ(words[1], 8u);
    EXPECT_EQ(words[2], 0x2490u);
    EXPECT_EQ(words[3], 0xBEEFu);
}

// A missing path gives ENOENT and a regular file gives ENODEV.
TEST(Chardev, WhatIsNotAStandInsSocketDoesNotOpen) {
    vornal::test::ScratchRoot root;
    errno = 0;
    EXPECT_EQ(chardev_open("/dev/missing0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    root.write("/dev/file0", "not a device");
    EXPECT_EQ(chardev_open("/dev/file0", O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace
