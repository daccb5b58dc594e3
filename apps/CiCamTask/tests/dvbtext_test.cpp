// The DVB text decoder of CAM screens: selectors, flags, emphasis, CR/LF,
// capacity and the '*' replacement, each UTF-8 result read by Python's codecs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <platform/log.h>
#include <testsupport/testsupport.h>

#include "libci/resources/dvbtext.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds a byte vector from ints, keeping the low eight bits of each, so byte tables can be
// written as hex literals.
bytes B(std::initializer_list<int> v) {
    bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}
bytes S(const std::string& s) { return bytes(s.begin(), s.end()); }
// Takes the left vector by value and appends the right, so B(...) + S(...) chains build a source
// without touching either operand.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every table of the selectors is looked up in the C library once, at the
// first conversion (the task asks at its start): here only ISO-8859-12
// (which no library has) is missing, logged once, not again for its
// characters.  First of the tests, so that it sees the lookup.
TEST(DvbText, TheTablesTheLibraryLacksAreLoggedOnceAtTheFirstLookup) {
    std::vector<std::string> lines;
    std::mutex mutex;
    // Every line logged while the capture is set lands in lines, so the count below covers both
    // table checks and all three decodes.
    vornal::setLogCapture([&](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    // The list holds the names of the selector tables the C library could not provide.
    EXPECT_EQ(check_dvb_text_tables(), std::vector<std::string>{"ISO-8859-12"});
    // Selector 0x08 followed by 60 bytes 0xE9; under flags 0x42 each byte of the unavailable table
    // becomes '*', and 60 bytes fit the 64-byte buffer.
    const bytes text = B({0x08}) + bytes(60, 0xE9);
    for (int i = 0; i < 3; ++i) {
        uint8_t out[64];
        uint16_t length = sizeof out;
        decode_dvb_text(text.data(), out, text.size(), &length, 0x42);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), std::string(60, '*'));
    }
    // Asking again returns the same list and must log nothing new.
    EXPECT_EQ(check_dvb_text_tables(), std::vector<std::string>{"ISO-8859-12"});
    // The capture is cleared before the checks, so no later log line reaches lines and mutex after
    // they leave scope, even when an assertion below fails.
    vornal::setLogCapture({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ISO-8859-12"), std::string::npos) << lines[0];
}

// One decode: source and flags go in, capacity is the size of the output buffer, and table is the
// value decode_dvb_text must return, as 5 for selector 0x05 or 0x102 for 0x10 0x00 0x02. With
// python null and expected empty, nothing may be written.
struct text_case {
    const char* name;
    bytes source;
    uint32_t flags;
    uint16_t capacity;
    uint32_t table;
    bytes expected;      // compared byte for byte when python is empty
    const char* python;  // else: a Python expression for the expected text of a UTF-8 result
};

std::vector<text_case> cases() {
    // The emphasis pair 0x86/0x87 around "Big": flags 0x06 keep only "Big", 0x02 drops the codes
    // and keeps all the words, and 0x12 copies the source unchanged.
    const bytes movie = S("The") + B({0x86}) + S("Big") + B({0x87}) + S("Movie");
    // Capacity traces: with capacity 2, the three-byte selector 0x10 0x00 0x02 does not fit and
    // only 'A' is written; CR/LF with one byte left writes only 0x0A and ends there, losing 0x42;
    // with capacity 3 under UTF-8 output each 0xE9 takes two bytes, so only one U+00E9 fits.
    return {
        {"plain text", S("Hello"), 0x03, 64, 0, S("Hello"), nullptr},
        {"ISO-8859-9 raw", B({0x05, 0x41, 0xE9}), 0x03, 64, 5, B({0x41, 0xE9}), nullptr},
        {"ISO-8859-9 to UTF-8", B({0x05, 0x41, 0xE9}), 0x43, 64, 5, {}, "b'\\x41\\xe9'.decode('iso8859_9')"},
        {"selector copied", B({0x05, 0x41}), 0x00, 64, 5, B({0x05, 0x41}), nullptr},
        {"selector not fitting", B({0x10, 0x00, 0x02, 0x41}), 0x00, 2, 0x102, S("A"), nullptr},
        {"three-byte selector to UTF-8", B({0x10, 0x00, 0x02, 0xB1, 0x41}), 0x43, 64, 0x102, {},
         "b'\\xb1\\x41'.decode('iso8859_2')"},
        {"no selector is Latin-1", B({0x41, 0xE9, 0xFF}), 0x42, 64, 0, {}, "b'\\x41\\xe9\\xff'.decode('latin_1')"},
        {"ISO-8859-7 to UTF-8", B({0x03, 0xC1, 0xE2, 0xE3}), 0x43, 64, 3, {}, "b'\\xc1\\xe2\\xe3'.decode('iso8859_7')"},
        {"ISO-8859-15 to UTF-8", B({0x0B, 0xA4, 0x41}), 0x43, 64, 11, {}, "b'\\xa4\\x41'.decode('iso8859_15')"},
        {"KS X 1001 to UTF-8", B({0x12, 0xB0, 0xA1, 0xC7, 0xD1}), 0x42, 64, 0x12, {},
         "b'\\xb0\\xa1\\xc7\\xd1'.decode('euc_kr')"},
        {"GB 2312 to UTF-8", B({0x13, 0xD6, 0xD0, 0xCE, 0xC4}), 0x42, 64, 0x13, {},
         "b'\\xd6\\xd0\\xce\\xc4'.decode('gb2312')"},
        {"Big5 to UTF-8", B({0x14, 0xA4, 0xA4, 0xA4, 0xE5}), 0x42, 64, 0x14, {}, "b'\\xa4\\xa4\\xa4\\xe5'.decode('big5')"},
        {"two-byte table, single-byte only", B({0x11, 0x00, 0x41}), 0x03, 64, 0x11, {}, nullptr},
        {"two-byte table to UTF-8", B({0x11, 0x00, 0x41, 0x04, 0x16, 0x00}), 0x42, 64, 0x11, {},
         "b'\\x00\\x41\\x04\\x16'.decode('utf_16_be')"},
        {"two-byte table, CR/LF code dropped", B({0x11, 0x00, 0x41, 0xE0, 0x8A, 0x00, 0x42}), 0x4A, 64, 0x11, {},
         "'AB'"},
        {"emphasis kept", movie, 0x06, 64, 0, S("Big"), nullptr},
        {"emphasis never closed", S("The") + B({0x86}) + S("BigMovie"), 0x06, 64, 0, S("BigMovie"), nullptr},
        {"emphasis mode without emphasis", S("TheBigMovie"), 0x06, 64, 0, S("TheBigMovie"), nullptr},
        {"emphasis codes without the flag", movie, 0x02, 64, 0, S("TheBigMovie"), nullptr},
        {"empty emphasis drops what came before", S("A") + B({0x86, 0x87}) + S("B"), 0x06, 64, 0, S("B"), nullptr},
        {"control codes kept", movie, 0x12, 64, 0, movie, nullptr},
        {"CR/LF written", B({0x41, 0x8A, 0x42}), 0x0A, 64, 0, B({0x41, 0x0D, 0x0A, 0x42}), nullptr},
        {"CR/LF dropped", B({0x41, 0x8A, 0x42}), 0x02, 64, 0, B({0x41, 0x42}), nullptr},
        {"CR/LF with one byte left", B({0x41, 0x8A, 0x42}), 0x0A, 2, 0, B({0x41, 0x0A}), nullptr},
        {"CR/LF in UTF-8", B({0x15, 0x41, 0xC2, 0x8A, 0x42}), 0x4A, 64, 0x15, {}, "'A\\r\\nB'"},
        {"spaces only, blank flag", S("   "), 0x22, 64, 0, {}, nullptr},
        {"spaces only", S("   "), 0x02, 64, 0, S("   "), nullptr},
        {"spaces only keep the selector", B({0x05, 0x20}), 0x20, 64, 5, B({0x05}), nullptr},
        {"capacity cuts", S("Hello"), 0x03, 4, 0, S("Hell"), nullptr},
        {"capacity cuts at a whole UTF-8 character", B({0x05, 0xE9, 0xE9}), 0x42, 3, 5, {}, "'\\u00e9'"},
        {"UTF-8 copied", B({0x15, 0xC3, 0xA9}), 0x02, 64, 0x15, B({0xC3, 0xA9}), nullptr},
        {"UTF-8 under the conversion flag", B({0x15, 0xC3, 0xA9}), 0x42, 64, 0x15, {}, "'*'"},
        {"UTF-8 emphasis", B({0x15, 0x61, 0xEE, 0x82, 0x86, 0x62, 0xEE, 0x82, 0x87, 0x63}), 0x06, 64, 0x15, S("b"),
         nullptr},
        {"UTF-8 lead byte of five bytes ends the text", B({0x15, 0x61, 0xF8, 0x62}), 0x02, 64, 0x15, S("a"),
         nullptr},
        {"UTF-8 character cut by the source end", B({0x15, 0x61, 0xE2, 0x82}), 0x02, 64, 0x15, S("a"), nullptr},
        {"unnamed table gives '*'", B({0x1F, 0x01, 0x41, 0xE9}), 0x42, 64, 0x201, {}, "'A*'"},
        {"unavailable ISO-8859-12 gives '*'", B({0x08, 0x41, 0xE9}), 0x42, 64, 8, {}, "'A*'"},
        {"empty source", {}, 0x43, 64, 0, {}, nullptr},
    };
}

// Two lowercase hex digits per byte; h holds two digits and the terminating NUL. The same string
// feeds gtest messages and Python's bytes.fromhex.
std::string hex(const bytes& b) {
    std::string s;
    char h[3];
    for (uint8_t x : b) {
        std::snprintf(h, sizeof h, "%02x", x);
        s += h;
    }
    return s;
}

// out is sized exactly to the capacity, and length goes in as that capacity and comes back as the
// count written; the return value, the table found, goes to *table.
bytes decode(const text_case& c, uint32_t* table) {
    bytes out(c.capacity);
    uint16_t length = c.capacity;
    *table = decode_dvb_text(c.source.data(), out.data(), c.source.size(), &length, c.flags);
    // Checked before resize, which would otherwise grow out and hide a length past the capacity.
    EXPECT_LE(length, c.capacity) << c.name;
    out.resize(length);
    return out;
}

// Byte cases are compared here; every UTF-8 case adds a block to one script, so Python starts once
// for the whole table, prints each mismatch and finally 'bad' with their count.
TEST(DvbText, CasesOfTheTable) {
    std::string script = "import sys\nbad = 0\n";
    for (const text_case& c : cases()) {
        uint32_t table = 0;
        const bytes out = decode(c, &table);
        EXPECT_EQ(table, c.table) << c.name;
        if (c.python == nullptr) {
            EXPECT_EQ(hex(out), hex(c.expected)) << c.name;
            continue;
        }
        // Python reads the result as UTF-8 (strictly) and compares it with the
        // text its own codecs make of the source.
        script += "try:\n    got = bytes.fromhex('" + hex(out) + "').decode('utf-8')\nexcept Exception as e:\n"
                  "    got = repr(e)\nwant = " + std::string(c.python) +
                  "\nif got != want:\n    bad += 1\n    print('" + c.name + ": got %r want %r' % (got, want))\n";
    }
    script += "print('bad', bad)\nsys.exit(1 if bad else 0)\n";
    std::string output;
    EXPECT_EQ(vornal::test::runCommand(vornal::test::python() + " -c " + vornal::test::shellQuote(script), &output), 0)
        << output;
    // Only the final count line may appear, so no case printed a mismatch.
    EXPECT_EQ(output, "bad 0\n");
}

// charset_name maps the value decode_dvb_text returns to a name: a one-byte selector and its 0x10
// 0x00 form share a name, as 5 and 0x109 do, and values with no table give null. is_control_code
// reads a code in the encoding of the given table: one byte in the default table, 0xE0 then the
// code in table 0x11, and the UTF-8 bytes in table 0x15. So 0x9F alone counts only in the default
// table.
TEST(DvbText, CharacterSetNamesAndControlCodes) {
    EXPECT_STREQ(charset_name(0), "ISO-8859-1");
    EXPECT_STREQ(charset_name(0x101), "ISO-8859-1");
    EXPECT_STREQ(charset_name(5), "ISO-8859-9");
    EXPECT_STREQ(charset_name(0x109), "ISO-8859-9");
    EXPECT_STREQ(charset_name(0x10F), "ISO-8859-15");
    EXPECT_STREQ(charset_name(0x15), "UTF-8");
    EXPECT_STREQ(charset_name(0x12), "KSC_5601");  // converted as EUC-KR
    EXPECT_EQ(charset_name(0x10C), nullptr);
    EXPECT_EQ(charset_name(0x201), nullptr);
    const uint8_t c1[] = {0x9F}, c2[] = {0xE0, 0x86}, c3[] = {0xC2, 0x86}, c4[] = {0xEE, 0x82, 0x9F}, c5[] = {0xA0};
    EXPECT_TRUE(is_control_code(c1, 1, 0));
    EXPECT_FALSE(is_control_code(c5, 1, 0));
    EXPECT_TRUE(is_control_code(c2, 2, 0x11));
    EXPECT_FALSE(is_control_code(c1, 1, 0x11));
    EXPECT_TRUE(is_control_code(c3, 2, 0x15));
    EXPECT_TRUE(is_control_code(c4, 3, 0x15));
    EXPECT_FALSE(is_control_code(c1, 1, 0x15));
}

// Several threads decoding at once on the converters kept per table: each
// gets its own text whole.
TEST(DvbText, ThreadsDecodingAtOnceEachGetTheirOwnText) {
    // Four threads per text, 2000 decodes each, all with flags 0x42; every result that differs
    // from the expected UTF-8 adds to bad.
    const bytes korean = B({0x12, 0xB0, 0xA1, 0xC7, 0xD1}), greek = B({0x03, 0xC1, 0xE2, 0xE3});
    auto run = [](const bytes& text, const std::string& want, std::atomic<int>* bad) {
        for (int i = 0; i < 2000; ++i) {
            uint8_t out[64];
            uint16_t length = sizeof out;
            decode_dvb_text(text.data(), out, text.size(), &length, 0x42);
            if (std::string(reinterpret_cast<char*>(out), length) != want) ++*bad;
        }
    };
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(run, korean, "\xEA\xB0\x80\xED\x95\x9C", &bad);  // 가한
        threads.emplace_back(run, greek, "\xCE\x91\xCE\xB2\xCE\xB3", &bad);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Random texts with every flag set and small capacities: nothing is read or
// written out of bounds (the sanitizers watch) and the length stays within
// the capacity.
TEST(DvbText, MutatedTextsStayInBounds) {
    // Fixed seed: every run mutates the same sequence of texts, so a failure repeats.
    std::mt19937 rng(62);
    const bytes seeds[] = {B({0x15, 0xC3, 0xA9, 0xEE, 0x82, 0x86, 0x41}), B({0x10, 0x00, 0x02, 0xB1, 0x8A}),
                           B({0x11, 0x00, 0x41, 0xE0, 0x86}), B({0x1F, 0x05, 0x86, 0x41, 0x87}), S("Hello")};
    for (int round = 0; round < 20000; ++round) {
        bytes text = seeds[round % 5];
        // One to four edits, each replacing, inserting or cutting the text at a random position; a
        // cut at 0 empties it.
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = text.empty() ? 0 : rng() % text.size();
            switch (rng() % 3) {
            case 0:
                if (!text.empty()) text[at] = static_cast<uint8_t>(rng());
                break;
            case 1: text.insert(text.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
            default:
                if (!text.empty()) text.resize(at);
                break;
            }
        }
        // Capacity runs from 0 to 11, zero included, so many texts do not fit the buffer.
        const uint16_t capacity = static_cast<uint16_t>(rng() % 12);
        bytes out(capacity);  // exact size, so ASan sees any overrun
        uint16_t length = capacity;
        // An exactly sized copy of the text too.
        bytes source(text);
        // An empty text is passed as nullptr with size 0; the flags cover every value of the seven
        // low bits.
        decode_dvb_text(source.empty() ? nullptr : source.data(), out.data(), source.size(), &length,
                        static_cast<uint32_t>(rng() % 0x80));
        ASSERT_LE(length, capacity);
    }
}

}  // namespace
