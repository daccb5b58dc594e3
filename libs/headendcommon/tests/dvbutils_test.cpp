/*
 * Tests the DVB helpers against fixed values and independent references. CRC results are checked
 * against PAT sections built by libdvbpsi, and MJD/BCD time conversion is compared with gmtime_r
 * and timegm over every day that 16 bits of MJD hold. Text is checked for its selector bytes and
 * its decoding to UTF-8, alongside service-type, orbit, bandwidth and satellite IF mappings. Each
 * table-driven test loops over a case array and tags any failure with its input.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/psi.h>

#include "headendcommon/dvbutils.h"

using namespace vornal;

namespace {

// Copies the characters without the terminator, so "123456789" gives nine bytes.
std::vector<char> bytes(const std::string& s) {
    return std::vector<char>(s.begin(), s.end());
}

// A PAT section built, CRC included, by libdvbpsi.
std::vector<char> dvbpsiPatSection(int programs) {
    dvbpsi_t* handle = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    // The handle, table and section are freed in the reverse order of their creation, and only
    // after the bytes have been copied out.
    dvbpsi_pat_t* pat = dvbpsi_pat_new(0x1234, 5, true);
    for (int i = 0; i < programs; ++i)
        dvbpsi_pat_program_add(pat, static_cast<uint16_t>(100 + i), static_cast<uint16_t>(0x100 + i));
    // The case counts stay far below the per-section limit passed here, so one section holds every
    // program and only that section is copied.
    dvbpsi_psi_section_t* section = dvbpsi_pat_sections_generate(handle, pat, 253);
    // p_payload_end points just past the payload; the 4 extra bytes take in the CRC_32 that
    // follows it.
    std::vector<char> out(section->p_data, section->p_payload_end + 4);
    dvbpsi_DeletePSISections(section);
    dvbpsi_pat_delete(pat);
    dvbpsi_delete(handle);
    return out;
}

}  // namespace

TEST(MpegCrc, MatchesCheckValueAndLibdvbpsi) {
    EXPECT_EQ(0x0376E6E7UL, mpeg_crc(0xFFFFFFFFUL, bytes("123456789"), 9));
    // A byte count of zero processes nothing, so the initial register comes back unchanged.
    EXPECT_EQ(0xFFFFFFFFUL, mpeg_crc(0xFFFFFFFFUL, bytes("123456789"), 0));

    for (int programs : {0, 1, 7, 60}) {
        SCOPED_TRACE(programs);
        const std::vector<char> reference = dvbpsiPatSection(programs);
        // A correct section run through the CRC, CRC included, leaves 0.
        EXPECT_EQ(0UL, mpeg_crc(0xFFFFFFFFUL, reference, reference.size()));

        std::vector<char> rebuilt = reference;
        // The CRC bytes are overwritten with filler, so generar_new_crc has to recompute them from
        // the rest of the section. Equality with libdvbpsi's bytes also pins down the order in
        // which the four bytes are written.
        for (size_t i = rebuilt.size() - 4; i < rebuilt.size(); ++i) rebuilt[i] = '\x5A';
        generar_new_crc(rebuilt);
        EXPECT_EQ(reference, rebuilt);
    }
}

TEST(MpegCrc, OutOfRangeInputIsSafe) {
    // A count past the end stops at the end; a section too short for a CRC
    // is left alone; sections over 64 KiB are not cut short.
    const std::vector<char> v = bytes("123456789");
    // A count of 1000 on nine bytes is treated as nine.
    EXPECT_EQ(mpeg_crc(0xFFFFFFFFUL, v, 9), mpeg_crc(0xFFFFFFFFUL, v, 1000));

    // Two bytes are fewer than the four a CRC needs.
    std::vector<char> tiny = bytes("ab");
    generar_new_crc(tiny);
    EXPECT_EQ(bytes("ab"), tiny);

    // 70000 is more than a 16-bit length can hold, so the size and a whole-buffer residue of 0
    // show that nothing was truncated.
    std::vector<char> big(70000, '\x11');
    generar_new_crc(big);
    ASSERT_EQ(70000U, big.size());
    EXPECT_EQ(0UL, mpeg_crc(0xFFFFFFFFUL, big, big.size()));
}

TEST(Bcd, Conversions) {
    // Each decimal digit goes into one nibble, with the lowest digit in the lowest nibble.
    EXPECT_EQ(0x1234UL, bin2bcd(1234));
    EXPECT_EQ(0UL, bin2bcd(0));
    EXPECT_EQ(0x99999999UL, bin2bcd(99999999));
    EXPECT_EQ(0x23456789UL, bin2bcd(123456789));  // digits beyond the eighth are lost
    EXPECT_EQ(275000UL, bcd2bin(0x00275000));
    EXPECT_EQ(99999999UL, bcd2bin(0x99999999));
    // The bcd4 forms pack two digits into one byte; the loop below checks every value from 0 to 99
    // both ways.
    EXPECT_EQ(59, bcd4_2_bin(0x59));
    EXPECT_EQ(0x07, bin_2_bcd4(7));
    EXPECT_EQ(0x99, bin_2_bcd4(99));
    for (unsigned v = 0; v < 100; ++v)
        EXPECT_EQ(v, bcd4_2_bin(bin_2_bcd4(static_cast<unsigned char>(v))));
}

TEST(DvbTime, MjdToBrokenDownTime) {
    struct Case {
        unsigned long long utc;
        int year, mon, mday, wday, yday, hour, min, sec;
    };
    // Each value keeps the MJD in its top 16 bits and six BCD digits hhmmss in its low 24 bits;
    // 0xC079124500 is MJD 49273 at 12:45:00. Years count from 1900 and months from 0, as in tm.
    const Case cases[] = {
        {0xC079124500ULL, 93, 9, 13, 3, 285, 12, 45, 0},    // 1993-10-13 12:45:00
        {0xEBD1000000ULL, 124, 1, 29, 4, 59, 0, 0, 0},      // 2024-02-29 (leap day)
        {0xEBD2235959ULL, 124, 2, 1, 5, 60, 23, 59, 59},    // 2024-03-01
        {0xD79D000000ULL, 110, 0, 1, 5, 0, 0, 0, 0},        // 2010-01-01
        {0xC993000000ULL, 100, 1, 29, 2, 59, 0, 0, 0},      // 2000-02-29
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.utc));
        tm t{};
        t.tm_gmtoff = 1234;  // left alone
        mjd_utc_to_gmt_time(c.utc, t);
        EXPECT_EQ(c.year, t.tm_year);
        EXPECT_EQ(c.mon, t.tm_mon);
        EXPECT_EQ(c.mday, t.tm_mday);
        EXPECT_EQ(c.wday, t.tm_wday);
        EXPECT_EQ(c.yday, t.tm_yday);
        EXPECT_EQ(c.hour, t.tm_hour);
        EXPECT_EQ(c.min, t.tm_min);
        EXPECT_EQ(c.sec, t.tm_sec);
        // The conversion always sets tm_isdst to 0.
        EXPECT_EQ(0, t.tm_isdst);
        EXPECT_EQ(1234, t.tm_gmtoff);
    }
}

TEST(DvbTime, EveryDayAgreesWithTheCLibrary) {
    // Every MJD from 1900-03-01 to the last day 16 bits hold.
    for (unsigned long long mjd = 15079; mjd <= 0xFFFF; ++mjd) {
        tm got{};
        // The MJD is shifted above a fixed BCD time of 23:59:58. The hour and second are then
        // checked against that time, and the date fields against the C library.
        mjd_utc_to_gmt_time(mjd << 24 | 0x235958ULL, got);
        // 40587 is the MJD of 1970-01-01, so this is midnight of the same day in Unix seconds.
        const time_t seconds = static_cast<time_t>((static_cast<long long>(mjd) - 40587) * 86400);
        tm want{};
        gmtime_r(&seconds, &want);
        ASSERT_EQ(want.tm_year, got.tm_year) << mjd;
        ASSERT_EQ(want.tm_mon, got.tm_mon) << mjd;
        ASSERT_EQ(want.tm_mday, got.tm_mday) << mjd;
        ASSERT_EQ(want.tm_wday, got.tm_wday) << mjd;
        ASSERT_EQ(want.tm_yday, got.tm_yday) << mjd;
        ASSERT_EQ(23, got.tm_hour);
        ASSERT_EQ(58, got.tm_sec);
    }
}

TEST(DvbTime, SecondsToMjd) {
    // Presetting out to 77 shows it is overwritten on success and zeroed on failure.
    unsigned long long out = 77;
    EXPECT_TRUE(std_time_to_mjd_utc(1262304000UL, out));  // 2010-01-01 00:00:00
    // (55197 - 40587) * 86400 = 1262304000, so this midnight maps to MJD 55197 with a time of
    // zero.
    EXPECT_EQ(55197ULL << 24, out);

    out = 77;
    // One second earlier is rejected.
    EXPECT_FALSE(std_time_to_mjd_utc(1262303999UL, out));
    EXPECT_EQ(0ULL, out);

    EXPECT_TRUE(std_time_to_mjd_utc(1709251199UL, out));  // 2024-02-29 23:59:59
    // 0xEBD1 is MJD 60369, and (60369 - 40587) * 86400 + 86399 = 1709251199.
    EXPECT_EQ(0xEBD1235959ULL, out);

    // Beyond 16 bits of MJD (2038-04-23 on) nothing fits in 40 bits.
    EXPECT_TRUE(std_time_to_mjd_utc((0xFFFFUL - 40587) * 86400 + 86399, out));
    EXPECT_EQ(0xFFFF235959ULL, out);
    out = 77;
    EXPECT_FALSE(std_time_to_mjd_utc((0x10000UL - 40587) * 86400, out));
    EXPECT_EQ(0ULL, out);

    // Round trip through the broken-down form.
    const unsigned long when = 1700000000UL;
    ASSERT_TRUE(std_time_to_mjd_utc(when, out));
    tm t{};
    mjd_utc_to_gmt_time(out, t);
    EXPECT_EQ(static_cast<time_t>(when), timegm(&t));
}

// From these rows: no selector means ISO-8859-1 and no skip, and a leading zero byte or empty text
// gives an empty name. A 0x10 prefix consumes three bytes even when its table is unknown or
// reserved, but one byte when truncated. 0x1F consumes two bytes, or one when alone, and other
// unrecognised selectors consume one byte and give an empty name.
TEST(DvbText, SelectorBytesAndEncoding) {
    struct Case {
        std::string text;
        std::string encoding;
        unsigned short skip;
    };
    const Case cases[] = {
        {"", "", 0},
        {std::string("\x00x", 2), "", 0},
        {"Abc", "ISO-8859-1", 0},
        {std::string("\x10\x00\x05x", 4), "ISO-8859-5", 3},
        {std::string("\x10\x00\x0Cx", 4), "", 3},
        {std::string("\x10\x01\x05x", 4), "", 3},
        {std::string("\x10\x00\x00x", 4), "", 3},
        {std::string("\x10", 1), "", 1},
        {std::string("\x10\x00", 2), "", 1},
        {"\x1F\x01x", "", 2},
        {"\x1F", "", 1},
        {"\x01x", "ISO-8859-5", 1},
        {"\x08x", "", 1},
        {"\x0Cx", "", 1},
        {"\x11x", "UTF-16", 1},
        {"\x12x", "KSC5601-1987", 1},
        {"\x15x", "UTF-8", 1},
        {"\x1Ex", "", 1},
    };
    for (const Case& c : cases) {
        unsigned short skip = 10;  // added to, not set
        EXPECT_EQ(c.encoding, dvb_string_get_encoding(c.text, skip)) << testing::PrintToString(c.text);
        EXPECT_EQ(10 + c.skip, skip) << testing::PrintToString(c.text);
    }
}

// After a selector only the body is converted. Without a selector the whole text is taken as
// ISO-8859-1, so 0x86 becomes C2 86. When the table is unknown or conversion fails, the body is
// returned as it stands.
TEST(DvbText, EachCharacterTableDecodesToUtf8) {
    struct Case {
        std::string text;
        std::string utf8;
    };
    const Case cases[] = {
        {"\x01\xB0", "\xD0\x90"},                              // ISO-8859-5 Cyrillic A
        {"\x02\xC7", "\xD8\xA7"},                              // ISO-8859-6 alef
        {"\x03\xE1", "\xCE\xB1"},                              // ISO-8859-7 alpha
        {"\x04\xE0", "\xD7\x90"},                              // ISO-8859-8 alef
        {"\x05\xF0", "\xC4\x9F"},                              // ISO-8859-9 g breve
        {"\x06\xA1", "\xC4\x84"},                              // ISO-8859-10 A ogonek
        {"\x07\xA1", "\xE0\xB8\x81"},                          // ISO-8859-11 ko kai
        {"\x09\xE0", "\xC4\x85"},                              // ISO-8859-13 a ogonek
        {"\x0A\xA1", "\xE1\xB8\x82"},                          // ISO-8859-14 B dot
        {"\x0B\xA4", "\xE2\x82\xAC"},                          // ISO-8859-15 euro
        {std::string("\x10\x00\x05\xB0", 4), "\xD0\x90"},      // 0x10 0x00 0x05: Cyrillic
        {std::string("\x10\x00\x02\xA1", 4), "\xC4\x84"},      // 0x10 0x00 0x02: Latin-2
        {std::string("\x11\x04\x10\x00\x41", 5), "\xD0\x90" "A"},  // UTF-16, big-endian
        {"\x12\xB0\xA1", "\xEA\xB0\x80"},                      // Korean
        {"\x13\xC4\xE3", "\xE4\xBD\xA0"},                      // GB2312
        {"\x14\xA4\xA4", "\xE4\xB8\xAD"},                      // Big5
        {"\x15\xC3\x91o", "\xC3\x91o"},                        // UTF-8 kept, selector dropped
        {"Caf\xE9\x86", "Caf\xC3\xA9\xC2\x86"},                // no selector: ISO-8859-1, whole
        // Unconverted: unknown table, reserved selectors, empty body.
        {std::string("\x10\x00\x0C\xB0", 4), "\xB0"},
        {std::string("\x10\x01\x05\xB0", 4), "\xB0"},
        {"\x1F\x01\xB0z", "\xB0z"},
        {"\x08\xB0", "\xB0"},
        {"\x01", ""},
        {"", ""},
        // A conversion failure gives the body unconverted.
        {"\x15\xFFok", "\xFFok"},
        {"\x11\x04", "\x04"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.utf8, DVB_text_decode(c.text)) << testing::PrintToString(c.text);
}

TEST(DvbCodes, ServiceTypeOrbitBandwidth) {
    const std::pair<unsigned short, int> serviceTypes[] = {
        {0x01, 1}, {0x04, 1}, {0x05, 1}, {0x16, 1}, {0x1C, 1}, {0x1E, 1}, {0x22, 1},
        {0x02, 0}, {0x07, 0}, {0x0A, 0},
        {0x00, 2}, {0x03, 2}, {0x06, 2}, {0x0B, 2}, {0x15, 2}, {0x1D, 2}, {0x23, 2}, {0xFF, 2},
    };
    // Each service type falls into one of three groups, returned as 1, 0 or 2; unlisted values
    // such as 0xFF give 2.
    for (const auto& st : serviceTypes) EXPECT_EQ(st.second, getTipoServicio(st.first)) << st.first;

    EXPECT_EQ(192, getOrbitafromNITdata(192, 1));
    // A zero flag negates the position and then adds 3600 when the result would be -1800 or less,
    // keeping results in (-1800, 1800]; 1900 becomes -1900 + 3600 = 1700 and 1800 stays 1800.
    EXPECT_EQ(-300, getOrbitafromNITdata(300, 0));
    EXPECT_EQ(-1799, getOrbitafromNITdata(1799, 0));
    EXPECT_EQ(1800, getOrbitafromNITdata(1800, 0));
    EXPECT_EQ(1700, getOrbitafromNITdata(1900, 0));

    for (unsigned short mhz : {8, 7, 6, 5})
        EXPECT_EQ(mhz, getAncho_BandaOut_MHZ(static_cast<unsigned short>(getBWOutputValueFromMHZ(mhz))));
    // Unsupported widths map to 0 in both directions. Input codes go 6 to 0, 7 to 1 and 8 to 2,
    // and anything else, 0 included, gives 2.
    EXPECT_EQ(0, getBWOutputValueFromMHZ(9));
    EXPECT_EQ(0, getAncho_BandaOut_MHZ(4));
    EXPECT_EQ(0, getBWInputValueFromMHZ(6));
    EXPECT_EQ(1, getBWInputValueFromMHZ(7));
    EXPECT_EQ(2, getBWInputValueFromMHZ(8));
    EXPECT_EQ(2, getBWInputValueFromMHZ(0));
}

TEST(DvbCodes, SatelliteIntermediateFrequency) {
    struct Case {
        unsigned short freq, oscHigh, oscLow;
        int ifreq;
        unsigned short band;
    };
    // From these rows the usable IF range is 950 to 2150 inclusive. When both oscillators give a
    // usable IF the high band wins, ties included. When neither does, the result is 950 with band
    // 0.
    const Case cases[] = {
        {11700, 10600, 9750, 1100, 1},
        {11000, 10600, 9750, 1250, 0},
        {5000, 10600, 9750, 950, 0},    // neither usable
        {12750, 10600, 9750, 2150, 1},  // only the high IF usable
        {10700, 10600, 9750, 950, 0},   // only the low IF usable (high one wraps)
        {2000, 1000, 1000, 1000, 1},    // tie: the high band
    };
    for (const Case& c : cases) {
        // Preset to 7 so the test shows the band is written on every path.
        unsigned short band = 7;
        EXPECT_EQ(c.ifreq, convertir_TS_freq(c.freq, band, c.oscHigh, c.oscLow)) << c.freq;
        EXPECT_EQ(c.band, band) << c.freq;
        EXPECT_EQ(c.band, getBandaFromFrecuencia(c.freq, c.oscHigh, c.oscLow)) << c.freq;
    }
}
