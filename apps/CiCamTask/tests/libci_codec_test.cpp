// The stack's messages and PDU codecs: the layer queues with their send and
// receive rules, the TPDU, SPDU and APDU codecs, and the decoders fed with
// random and mutated input (ASan checks they stay within what they got).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <platform/log.h>
#include <platform/ticks.h>
#include <testsupport/testsupport.h>

#include "libci/os/ci_msg.h"
#include "libci/os/os_layer.h"

using vornal::test::waitFor;
using Bytes = std::vector<uint8_t>;

namespace {

// Task clock in nanoseconds that moves only when the test adds to it; atomic because the receiver
// thread reads it through taskClock while the main thread advances it.
std::atomic<int64_t> g_taskNs{7000000000000LL};
int64_t taskClock() { return g_taskNs.load(); }

// Each test starts from freshly initialised queues and has them destroyed afterwards, so queues
// and messages never carry over between tests.
class Queues : public ::testing::Test {
protected:
    void SetUp() override { init_queues(); }
    void TearDown() override { destroy_queues(); }
};

// The single body byte is what the order checks below read back to tell messages apart.
ci_msg slotMessage(uint8_t addr, uint8_t type, uint8_t value) { return ci_make_bytes(addr, type, &value, 1); }

// The copy gets its own heap buffer of exactly the input's size, so AddressSanitizer reports any
// decoder read past the last byte instead of letting it run on into the constant case table.
Bytes heapCopy(const Bytes& b) { return b; }

}  // namespace

// The low nibble of addr picks the target queue and only 1 to 5 exist here: 0x20 and 0x26 name 0
// and 6 and fail with -EINTR before any queue is looked at, while 0x45 names queue 5 and fails
// with -ESRCH only until that queue is created.
TEST_F(Queues, SendRefusesBadTargetsAndMissingQueues) {
    ci_msg m = slotMessage(0x20, LN_CONNECTED, 0);
    EXPECT_EQ(send_message(&m), -EINTR);  // target 0
    m.addr = 0x26;
    EXPECT_EQ(send_message(&m), -EINTR);  // target 6
    m.addr = 0x45;
    EXPECT_EQ(send_message(&m), -ESRCH);  // no resource manager queue yet
    // create_queue answers -1 both for a queue that already exists and for a number outside 1 to
    // 5.
    EXPECT_EQ(create_queue(5), 0);
    EXPECT_EQ(create_queue(5), -1);
    EXPECT_EQ(create_queue(0), -1);
    EXPECT_EQ(create_queue(6), -1);
    EXPECT_EQ(send_message(&m), 0);
    ci_msg got{};
    // A return of 1 means a message was delivered; the message is already queued, so this returns
    // at once even with a wait of 0.
    EXPECT_EQ(get_message(5, &got, 0), 1);
    EXPECT_EQ(got.addr, 0x45);
    EXPECT_EQ(got.type, LN_CONNECTED);
    EXPECT_EQ(got.len, 1);
    // Queue 6 is out of range and queue 4 was never created; both fail with -1 at once instead of
    // waiting.
    EXPECT_EQ(get_message(6, &got, 1), -1);
    EXPECT_EQ(get_message(4, &got, 1), -1);
}

// get_message's last argument is a limit in milliseconds on the steady source, and a return of 0
// means the limit passed with no message.
TEST_F(Queues, AReceiveTimesOutOnTheTaskClockAndADestroyedQueueAnswersAtOnce) {
    vornal::set_steady_source(&taskClock);
    ASSERT_EQ(create_queue(3), 0);
    std::atomic<int> result{99};
    std::thread receiver([&] {
        ci_msg m{};
        result = get_message(3, &m, 100);
    });
    // queue_users reaching 2 is the sign this test uses that the receiver has entered its wait.
    ASSERT_TRUE(waitFor([] { return queue_users(3) == 2; }));
    // Real time passing does not end the wait: only the task clock counts, so the result must
    // still be the untouched 99.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), 99);
    // 101 ms is 101,000,000 ns added to the task clock, one past the 100 ms limit, so the receiver
    // gives up and returns 0.
    g_taskNs += 101 * 1000000LL;
    receiver.join();
    // Put back the default steady source before the blocked case below and before later tests.
    vornal::set_steady_source(nullptr);
    EXPECT_EQ(result.load(), 0);

    // one blocked when the queues are destroyed gets -ENOENT; later calls -1
    std::thread blocked([&] {
        ci_msg m{};
        // A limit of 0 waits with no end, so only destroy_queues can return this call.
        result = get_message(3, &m, 0);
    });
    ASSERT_TRUE(waitFor([] { return queue_users(3) == 2; }));
    destroy_queues();
    blocked.join();
    EXPECT_EQ(result.load(), -ENOENT);
    ci_msg m{};
    EXPECT_EQ(get_message(3, &m, 0), -1);
}

// A layer thread's send never waits on a full queue; the driver's and the
// application's do.  Either way the order between two layers is kept.
TEST_F(Queues, LayersFailOnAFullQueueWhileTheDriverWaits) {
    // Address 0x32 has source 3, a layer, so its send fails with -1 on a full queue, while 0x02
    // has source 0, the driver, whose send waits for room.
    ASSERT_EQ(create_queue(2), 0);
    for (unsigned i = 0; i < CI_QUEUE_CAPACITY; ++i) {
        ci_msg m = slotMessage(0x32, PH_SENT, static_cast<uint8_t>(i));
        ASSERT_EQ(send_message(&m), 0) << i;
    }
    ci_msg extra = slotMessage(0x32, PH_SENT, 0xEE);
    EXPECT_EQ(send_message(&extra), -1);
    std::atomic<bool> sent{false};
    std::thread driver([&] {
        ci_msg m = slotMessage(0x02, PH_SENT, 0xDD);
        EXPECT_EQ(send_message(&m), 0);
        sent = true;
    });
    ASSERT_TRUE(waitFor([] { return queue_users(2) == 2; }));  // its hold and its wait
    // The queue is still full, so the driver's send must still be waiting.
    EXPECT_FALSE(sent.load());
    std::vector<uint8_t> order;
    ci_msg m{};
    // One more receive than the capacity: the first CAPACITY take the layer's messages and taking
    // them makes room for the driver's 0xDD, which comes last.
    for (unsigned i = 0; i <= CI_QUEUE_CAPACITY; ++i)
        if (get_message(2, &m, 0) == 1) order.push_back(m.body[0]);
    driver.join();
    EXPECT_EQ(queue_depth(2), 0u);
    ASSERT_EQ(order.size(), CI_QUEUE_CAPACITY + 1);
    for (unsigned i = 0; i < CI_QUEUE_CAPACITY; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(order.back(), 0xDD);
}

// Messages left in the queues are released with the PDU blocks they carry
// (LeakSanitizer checks the blocks), each with its line.
TEST_F(Queues, DestroyReleasesEveryQueuedMessageAndItsBlock) {
    ASSERT_EQ(create_queue(1), 0);
    ASSERT_EQ(create_queue(4), 0);
    std::mutex mutex;
    int freed = 0;
    // Every released message logs "msg_free", so counting those lines counts the messages
    // destroy_queues let go.
    vornal::setLogCapture([&](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        if (line == "msg_free") ++freed;
    });
    // Both blocks come from os_malloc and are owned by their messages once sent, so destroy_queues
    // has to free them through the message bodies.
    uint8_t* lpdu = static_cast<uint8_t*>(os_malloc(10));
    ci_msg a = ci_make(0x01, DRV_DATA, ci_lpdu_body{0, 10, lpdu});
    uint8_t* spdu = static_cast<uint8_t*>(os_malloc(20));
    ci_msg b = ci_make(0x34, TR_SPDU, ci_spdu_body{1, spdu, 20});
    // This message carries no block, yet its release is logged as well, which brings the expected
    // count to 3.
    ci_msg c = slotMessage(0x01, DRV_REMOVED, 0);
    ASSERT_EQ(send_message(&a), 0);
    ASSERT_EQ(send_message(&b), 0);
    ASSERT_EQ(send_message(&c), 0);
    destroy_queues();
    // Capture stops before mutex and freed, which the callback refers to, go out of scope.
    vornal::setLogCapture({});
    EXPECT_EQ(freed, 3);
}

TEST(TpduCodec, EncodesTheLengthFormsAndControlTpdus) {
    struct Case {
        uint8_t tag, tcid;
        uint32_t length;  // counts the tcid byte
        uint8_t arg;
        Bytes head;       // bytes before the data
        size_t total;
    };
    // Lengths up to 127 take one byte; 201 becomes 0x81 0xC9, so tag, two length bytes and 201
    // bytes (the tcid first) give 204; 1024 becomes 0x82 0x04 0x00 for 1028 in all. Tag 0xA2 with
    // length 0 comes out as 0xA0 carrying just the tcid, and 0x87 and 0x88 carry their single
    // argument byte after the tcid.
    const Case cases[] = {
        {0xA0, 1, 201, 0, {0xA0, 0x81, 0xC9, 0x01}, 204},
        {0xA1, 1, 1024, 0, {0xA1, 0x82, 0x04, 0x00, 0x01}, 1028},
        {0xA0, 1, 127, 0, {0xA0, 0x7F, 0x01}, 129},
        {0xA0, 1, 128, 0, {0xA0, 0x81, 0x80, 0x01}, 131},
        {0xA0, 1, 256, 0, {0xA0, 0x82, 0x01, 0x00, 0x01}, 260},
        {0xA0, 9, 1, 0, {0xA0, 0x01, 0x09}, 3},
        {0xA2, 5, 0, 0, {0xA0, 0x01, 0x05}, 3},
        {0x82, 3, 0, 0, {0x82, 0x01, 0x03}, 3},
        {0x81, 2, 0, 0, {0x81, 0x01, 0x02}, 3},
        {0x84, 2, 0, 0, {0x84, 0x01, 0x02}, 3},
        {0x85, 2, 0, 0, {0x85, 0x01, 0x02}, 3},
        {0x87, 1, 0, 2, {0x87, 0x02, 0x01, 0x02}, 4},
        {0x88, 1, 0, 1, {0x88, 0x02, 0x01, 0x01}, 4},
    };
    Bytes data(2000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    for (const Case& c : cases) {
        // Room for the longest head plus the data; the 0xEE filler stays past n.
        Bytes out(c.length + 10, 0xEE);
        // For 0x87 and 0x88 the argument is the one byte in c.arg; every other tag reads its data
        // from the pattern buffer.
        const uint8_t* arg = (c.tag == 0x87 || c.tag == 0x88) ? &c.arg : data.data();
        const int n = tpdu_encode(c.tag, c.tcid, arg, c.length, out.data());
        ASSERT_EQ(static_cast<size_t>(n), c.total) << std::hex << int(c.tag) << " " << c.length;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.head.size()), c.head) << std::hex << int(c.tag);
        if (c.tag == 0xA0 || c.tag == 0xA1) {
            // Only length minus one data bytes follow the head, because the length already counts
            // the tcid.
            EXPECT_EQ(Bytes(out.begin() + c.head.size(), out.begin() + n),
                      Bytes(data.begin(), data.begin() + c.length - 1));
        }
    }
}

TEST(TpduCodec, DecodesWhatTheHostAcceptsAndRefusesTheRest) {
    struct Case {
        Bytes in;
        uint8_t tcid;
        int result;
        uint8_t tag;
        uint8_t dataAvailable;
        Bytes data;
    };
    // The result is the count of bytes consumed. A block whose tcid differs from the expected one
    // gives -ENOENT, and the tags listed with -ESRCH are refused. 0x86 consumes only its own 3
    // bytes and leaves the status that follows, so the caller reads it next. In 0xA1 0x81 0x03 the
    // length 3 counts the tcid, which leaves 2 data bytes and 6 consumed.
    const Case cases[] = {
        {{0x80, 0x02, 0x01, 0x80}, 1, 4, 0x80, 1, {}},
        {{0x80, 0x02, 0x01, 0x00}, 1, 4, 0x80, 0, {}},
        {{0x80, 0x02, 0x01, 0x80}, 2, -ENOENT, 0, 0, {}},
        {{0x81, 0x01, 0x01}, 1, -ESRCH, 0, 0, {}},
        {{0x87, 0x02, 0x01, 0x02}, 1, -ESRCH, 0, 0, {}},
        {{0x88, 0x02, 0x01, 0x01}, 1, -ESRCH, 0, 0, {}},
        {{0x7F, 0x01, 0x01}, 1, -ESRCH, 0, 0, {}},
        {{0x83, 0x01, 0x01}, 1, 3, 0x83, 0, {}},
        {{0x86, 0x01, 0x01, 0x80, 0x02, 0x01, 0x00}, 1, 3, 0x86, 0, {}},
        {{0xA0, 0x03, 0x01, 0xAA, 0xBB}, 1, 5, 0xA0, 0, {0xAA, 0xBB}},
        {{0xA1, 0x81, 0x03, 0x01, 0xAA, 0xBB}, 1, 6, 0xA1, 0, {0xAA, 0xBB}},
        {{0xA0, 0x82, 0x00, 0x02, 0x01, 0xCC}, 1, 6, 0xA0, 0, {0xCC}},
        {{0xA0, 0x05, 0x01, 0xAA}, 1, -E2BIG, 0, 0, {}},        // runs past the block
        {{0xA0, 0x83, 0x00, 0x00, 0x01}, 1, -1, 0, 0, {}},     // length form 0x83
        {{0xA0, 0x82, 0x00}, 1, -1, 0, 0, {}},                 // length field cut
        {{0x80, 0x01, 0x01}, 1, -1, 0, 0, {}},                 // T_SB without its status byte
        {{0x83, 0x00}, 1, -1, 0, 0, {}},                       // no room for the tcid
        {{0x80}, 1, -1, 0, 0, {}},
    };
    for (const Case& c : cases) {
        Bytes in = heapCopy(c.in);
        uint8_t tag = 0;
        tpdu_arg arg;
        // The input is an exact-size heap block, so any read beyond in.size() is caught.
        const int r = tpdu_decode(in.data(), in.size(), c.tcid, &tag, &arg);
        EXPECT_EQ(r, c.result) << testing::PrintToString(c.in);
        // After a failure tag and arg are not checked.
        if (r <= 0) continue;
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(arg.dataAvailable, c.dataAvailable);
        // arg.data points into the input block; it holds no copy of the bytes.
        EXPECT_EQ(Bytes(arg.data, arg.data + arg.length), c.data);
    }
}

TEST(SpduCodec, DecodesTheModulesSpdusAndRefusesBadLengths) {
    struct Case {
        Bytes in;
        int result;
        uint8_t tag;
        uint16_t ssnb;
        uint8_t status;
        Bytes resource;
        Bytes apdu;
    };
    // In these cases a length the tag does not allow (0x95 with 3) and the host's own tags 0x92
    // and 0x93 give -ENOENT, while unknown tags give -1 and input that ends too soon gives -ESRCH.
    // The ssnb is read high byte first, as 0x01 0x02 gives 0x0102. For 0x90 the bytes after the
    // ssnb are the APDU, so the 8-byte block carries a 4-byte APDU.
    const Case cases[] = {
        {{0x91, 0x04, 0x00, 0x01, 0x00, 0x41}, 6, 0x91, 0, 0, {0x00, 0x01, 0x00, 0x41}, {}},
        {{0x95, 0x03, 0x00, 0x00, 0x03}, -ENOENT, 0, 0, 0, {}, {}},
        {{0x90, 0x02, 0x00}, -ESRCH, 0, 0, 0, {}, {}},
        {{0x90, 0x02, 0x00, 0x05, 0x9F, 0x80, 0x10, 0x00}, 8, 0x90, 5, 0, {}, {0x9F, 0x80, 0x10, 0x00}},
        {{0x90, 0x02, 0x01, 0x02}, 4, 0x90, 0x0102, 0, {}, {}},
        {{0x94, 0x07, 0x00, 0x00, 0x01, 0x00, 0x41, 0x00, 0x03}, 9, 0x94, 3, 0, {0x00, 0x01, 0x00, 0x41}, {}},
        {{0x95, 0x02, 0x00, 0x07}, 4, 0x95, 7, 0, {}, {}},
        {{0x96, 0x03, 0xF0, 0x00, 0x07}, 5, 0x96, 7, 0xF0, {}, {}},
        {{0x92, 0x07, 0, 0, 1, 0, 0x41, 0, 1}, -ENOENT, 0, 0, 0, {}, {}},
        {{0x93, 0x06, 0, 1, 0, 0x41, 0, 1}, -ENOENT, 0, 0, 0, {}, {}},
        {{0x97, 0x00}, -1, 0, 0, 0, {}, {}},
        {{0x8F, 0x00}, -1, 0, 0, 0, {}, {}},
        {{0x95, 0x02, 0x01}, -ESRCH, 0, 0, 0, {}, {}},
        {{0x95}, -ESRCH, 0, 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        Bytes in = heapCopy(c.in);
        uint8_t tag = 0;
        uint16_t ssnb = 0;
        spdu_arg arg;
        const int r = spdu_decode(in.data(), in.size(), &tag, &ssnb, &arg);
        EXPECT_EQ(r, c.result) << testing::PrintToString(c.in);
        if (r <= 0) continue;
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(ssnb, c.ssnb);
        EXPECT_EQ(arg.status, c.status);
        // Only tags that carry a resource have one listed; for the rest arg.resource is not read.
        if (!c.resource.empty()) {
            EXPECT_EQ(Bytes(arg.resource, arg.resource + 4), c.resource);
        }
        EXPECT_EQ(Bytes(arg.apdu, arg.apdu + arg.apduLength), c.apdu);
    }
}

TEST(SpduCodec, EncodesTheHostsSpdus) {
    // One arg serves every tag, and each tag writes only the fields it uses: 0x92 writes status,
    // resource and ssnb (length 7), 0x93 resource and ssnb (6), 0x95 just the ssnb (2), 0x96
    // status and ssnb (3).
    spdu_arg arg;
    arg.status = 0xF0;
    const uint8_t resource[4] = {0x00, 0x03, 0x00, 0x41};
    std::copy(resource, resource + 4, arg.resource);
    const Bytes apdu = {0x9F, 0x80, 0x32, 0x01, 0x03};
    arg.apdu = apdu.data();
    arg.apduLength = static_cast<uint32_t>(apdu.size());
    struct Case {
        uint8_t tag;
        Bytes expected;
    };
    // For 0x90 the length field is 2, covering only the ssnb 01 03, and the five APDU bytes follow
    // it, 9 bytes in all.
    const Case cases[] = {
        {0x92, {0x92, 0x07, 0xF0, 0x00, 0x03, 0x00, 0x41, 0x01, 0x03}},
        {0x93, {0x93, 0x06, 0x00, 0x03, 0x00, 0x41, 0x01, 0x03}},
        {0x95, {0x95, 0x02, 0x01, 0x03}},
        {0x96, {0x96, 0x03, 0xF0, 0x01, 0x03}},
        {0x90, {0x90, 0x02, 0x01, 0x03, 0x9F, 0x80, 0x32, 0x01, 0x03}},
    };
    for (const Case& c : cases) {
        Bytes out(32, 0xEE);
        const int n = spdu_encode(c.tag, 0x0103, arg, out.data());
        // Only the first n bytes are compared, so the 0xEE filler after them is not checked.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.expected) << std::hex << int(c.tag);
    }
    uint8_t be[2];
    put_u16_be(0xABCD, be);
    EXPECT_EQ(Bytes(be, be + 2), (Bytes{0xAB, 0xCD}));
}

TEST(ApduCodec, LengthFieldsGiveTheBodyPosition) {
    struct Case {
        Bytes in;
        int position;
        uint32_t value;
    };
    // The position is where the body begins: 0x81 0xC8 has one length byte following, which gives
    // 200 with the body at 2, and 0x82 0x01 0x00 gives 256 at 3. Truncated or empty input gives
    // -1.
    const Case cases[] = {
        {{0x05}, 1, 5},      {{0x7F}, 1, 127},   {{0x81, 0xC8}, 2, 200}, {{0x82, 0x01, 0x00}, 3, 256},
        {{0x83, 0x00}, 1, 0}, {{0x81}, -1, 0},   {{0x82, 0x01}, -1, 0},  {{}, -1, 0},
    };
    for (const Case& c : cases) {
        Bytes in = heapCopy(c.in);
        // Starting at 99 shows that the decoder also writes value on failure; every failing case
        // expects 0.
        uint32_t value = 99;
        EXPECT_EQ(apdu_length_decode(in.data(), in.size(), &value), c.position) << testing::PrintToString(c.in);
        EXPECT_EQ(value, c.value) << testing::PrintToString(c.in);
    }
}

// Random bytes and mutations of valid PDUs, each in a block of exactly its
// size: every result stays within the block.
TEST(PduDecoders, RandomAndMutatedInputStaysWithinTheBytesReceived) {
    // A fixed seed makes the 20000 rounds the same on every run, so a failure can be reproduced.
    std::mt19937 rng(20261214);
    const std::vector<Bytes> seeds = {
        {0x80, 0x02, 0x01, 0x80}, {0xA0, 0x82, 0x00, 0x04, 0x01, 1, 2, 3}, {0x83, 0x01, 0x01, 0x80, 0x02, 0x01, 0x00},
        {0x90, 0x02, 0x00, 0x05, 0x9F, 0x80, 0x10, 0x00}, {0x94, 0x07, 0x00, 0x00, 0x01, 0x00, 0x41, 0x00, 0x03},
        {0x81, 0xC8}, {0x82, 0x01, 0x00},
    };
    for (int round = 0; round < 20000; ++round) {
        Bytes in;
        // Even rounds use 0 to 11 random bytes; odd rounds apply one to three edits to a valid
        // seed (overwrite a byte, cut the tail, or append a byte), and the edits stop once the
        // input is empty.
        if (round % 2 == 0) {
            in.resize(rng() % 12);
            for (auto& b : in) b = static_cast<uint8_t>(rng());
        } else {
            in = seeds[rng() % seeds.size()];
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !in.empty(); ++e) {
                switch (rng() % 3) {
                case 0: in[rng() % in.size()] = static_cast<uint8_t>(rng()); break;
                case 1: in.resize(rng() % (in.size() + 1)); break;
                default: in.push_back(static_cast<uint8_t>(rng())); break;
                }
            }
        }
        // The block is exactly in.size() bytes, so AddressSanitizer flags any read past it; empty
        // input passes a null pointer with size 0.
        std::unique_ptr<uint8_t[]> block(in.empty() ? nullptr : new uint8_t[in.size()]);
        std::copy(in.begin(), in.end(), block.get());
        const uint8_t* p = block.get();
        uint8_t tag;
        tpdu_arg targ;
        // A tcid of 0 to 2 lets a block's tcid match in some rounds and differ in others.
        const int t = tpdu_decode(p, in.size(), static_cast<uint8_t>(rng() % 3), &tag, &targ);
        if (t > 0) {
            // The count consumed and any data range must both lie inside the bytes given.
            ASSERT_LE(static_cast<size_t>(t), in.size());
            if (targ.data != nullptr) {
                ASSERT_LE(targ.data + targ.length, p + in.size());
            }
        }
        uint16_t ssnb;
        spdu_arg sarg;
        const int s = spdu_decode(p, in.size(), &tag, &ssnb, &sarg);
        if (s > 0 && sarg.apdu != nullptr) {
            ASSERT_LE(sarg.apdu + sarg.apduLength, p + in.size());
        }
        uint32_t value;
        const int a = apdu_length_decode(p, in.size(), &value);
        if (a > 0) {
            ASSERT_LE(static_cast<size_t>(a), in.size());
        }
    }
}
