/*
 * Helpers for DVB broadcast data: the section CRC, BCD and MJD/UTC time conversions, decoding of
 * DVB text strings to UTF-8, and small code mappings for service types, orbital positions,
 * bandwidths and oscillator bands. generar_new_crc builds on mpeg_crc. The two time conversions
 * pack hours, minutes and seconds with the one-byte BCD helpers. DVB_text_decode asks
 * dvb_string_get_encoding for the character table and the number of selector bytes, then converts
 * through a per-thread cache of iconv descriptors. Apart from that cache, every function works
 * only on its arguments.
 */
#include "headendcommon/dvbutils.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <utility>

#include <constants/si_tables.h>
#include <platform/log.h>
#include <zezaderodizado/crc32.h>

namespace vornal {

// Clamps count to the vector's size, so a count past the end checks only the bytes present; the
// pointer overload takes count as given.
unsigned long mpeg_crc(unsigned long crc, const std::vector<char>& bytes, unsigned long count) {
    if (count > bytes.size()) count = bytes.size();
    return crc32_16bytes(bytes.data(), count, static_cast<uint32_t>(crc));
}

unsigned long mpeg_crc(unsigned long crc, const char* bytes, size_t count) {
    return crc32_16bytes(bytes, count, static_cast<uint32_t>(crc));
}

// The last four bytes are room for the CRC. They are dropped, the CRC of everything before them is
// computed from an all-ones start, and it is appended most significant byte first, so the size is
// unchanged. A section shorter than four bytes is logged and left as it is.
void generar_new_crc(std::vector<char>& section) {
    const size_t n = section.size();
    VORNAL_LOG(LOG_DEBUG, "generar_crc: %d", static_cast<int>(n));
    if (n < 4) {
        logSys(LOG_ERR, "generar_crc: section of %d bytes has no room for a CRC",
               static_cast<int>(n));
        return;
    }
    section.resize(n - 4);
    const uint32_t crc = static_cast<uint32_t>(mpeg_crc(0xFFFFFFFFUL, section, n - 4));
    VORNAL_LOG(LOG_DEBUG, "section_CRC: %d", static_cast<int>(crc));
    section.push_back(static_cast<char>((crc >> 24) & 0xFF));
    section.push_back(static_cast<char>((crc >> 16) & 0xFF));
    section.push_back(static_cast<char>((crc >> 8) & 0xFF));
    section.push_back(static_cast<char>(crc & 0xFF));
}

// Packs decimal digits into nibbles, lowest digit lowest: 1234 gives 0x1234. Only the eight lowest
// digits fit, and 0 gives 0.
unsigned long bin2bcd(unsigned long value) {
    unsigned long bcd = 0;
    for (int nibble = 0; nibble < 8 && value != 0; ++nibble) {
        bcd |= (value % 10) << (4 * nibble);
        value /= 10;
    }
    return bcd;
}

// Reads all eight nibbles as decimal digits: 0x1234 gives 1234. A nibble above 9 counts at face
// value, so 0x1A gives 20.
unsigned long bcd2bin(unsigned long bcd) {
    unsigned long value = 0;
    unsigned long weight = 1;
    for (int nibble = 0; nibble < 8; ++nibble) {
        value += ((bcd >> (4 * nibble)) & 0xF) * weight;
        weight *= 10;
    }
    return value;
}

unsigned char bcd4_2_bin(unsigned char bcd) {
    return static_cast<unsigned char>((bcd >> 4) * 10 + (bcd & 0x0F));
}

// Inverse of bcd4_2_bin for 0 to 99: 59 gives 0x59.
unsigned char bin_2_bcd4(unsigned char value) {
    return static_cast<unsigned char>(((value / 10) << 4) | (value % 10));
}

namespace {

bool isLeapYear(long year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

// The 40-bit time holds a 16-bit MJD in bits 24 to 39, with hours, minutes and seconds as BCD
// bytes below it. The result gives tm_year as years since 1900 and tm_mon counted from 0. Example:
// MJD 55633 gives yp 111, yDays 40542, mp 4, day 13 and k 0, which is 13 March 2011. tm_wday is
// (55633+3)%7 = 0 and tm_yday is 59 + 12 = 71.
void mjd_utc_to_gmt_time(const unsigned long long& utc, tm& out) {
    const long mjd = static_cast<long>((utc >> 24) & 0xFFFF);
    const long yp = (mjd * 40 - 603128) / 14610;
    const long yDays = (yp * 1461) / 4;
    const long mp = ((mjd - yDays) * 10000 - 149561000) / 306001;
    const long day = mjd - 14956 - yDays - (mp * 306001) / 10000;
    // k carries the year over for January and February, where mp is 14 or 15.
    const long k = (mp == 14 || mp == 15) ? 1 : 0;

    out.tm_year = static_cast<int>(yp + k);
    out.tm_mon = static_cast<int>(mp - 2 - 12 * k);
    out.tm_mday = static_cast<int>(day);
    out.tm_wday = static_cast<int>((mjd + 3) % 7);

    static const int daysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // The month table assumes a common year, so a leap day is added after February.
    int yday = day > 0 ? static_cast<int>(day) - 1 : 0;
    if (out.tm_mon >= 0 && out.tm_mon < 12) {
        yday += daysBefore[out.tm_mon];
        if (out.tm_mon > 1 && isLeapYear(1900L + out.tm_year)) ++yday;
    }
    out.tm_yday = yday;

    out.tm_hour = bcd4_2_bin(static_cast<unsigned char>((utc >> 16) & 0xFF));
    out.tm_min = bcd4_2_bin(static_cast<unsigned char>((utc >> 8) & 0xFF));
    out.tm_sec = bcd4_2_bin(static_cast<unsigned char>(utc & 0xFF));
    out.tm_isdst = 0;
}

// Builds the same 40-bit form from seconds since 1970. Example: 1300000000 gives 15046 days and
// 25600 s, so MJD 55633 and the BCD bytes 0x07 0x06 0x40 for 07:06:40. out is 0 whenever false is
// returned.
bool std_time_to_mjd_utc(unsigned long seconds, unsigned long long& out) {
    out = 0;
    const unsigned long days = seconds / 86400;
    const unsigned long rest = seconds % 86400;
    const unsigned long mjd = days + 40587;
    if (mjd <= 55196) return false;  // before 2010-01-01
    if (mjd > 0xFFFF) return false;  // beyond what 16 bits of MJD hold
    const unsigned long long hours = bin_2_bcd4(static_cast<unsigned char>(rest / 3600));
    const unsigned long long minutes = bin_2_bcd4(static_cast<unsigned char>((rest % 3600) / 60));
    const unsigned long long secs = bin_2_bcd4(static_cast<unsigned char>(rest % 60));
    out = (static_cast<unsigned long long>(mjd) << 24) | (hours << 16) | (minutes << 8) | secs;
    return true;
}

// Adds the number of selector bytes to skip, so the caller starts skip at 0. An empty text or a
// first byte of 0 gives no encoding and no skip. A first byte of 0x20 or above means there is no
// selector, and ISO-8859-1 is used. 0x10 with at least three bytes skips three and names a table
// only when the second byte is 0 and the third is 1 to 15. 0x1F skips two and gives no encoding.
// Any other byte skips one and is looked up in CHARSET_SELECTOR_NAMES.
std::string dvb_string_get_encoding(const std::string& text, unsigned short& skip) {
    if (text.empty()) return std::string();
    const unsigned char b = static_cast<unsigned char>(text[0]);
    VORNAL_LOG(LOG_DEBUG, "PRIMER CARACTER %x", b);
    if (b == 0x00) return std::string();
    if (b >= 0x20) return "ISO-8859-1";
    if (b == 0x10 && text.size() >= 3) {
        skip = static_cast<unsigned short>(skip + 3);
        const unsigned char n = static_cast<unsigned char>(text[2]);
        if (text[1] == 0x00 && n >= 1 && n <= 15) return CHARSET_ISO8859_NAMES[n];
        return std::string();
    }
    if (b == 0x1F && text.size() >= 2) {
        skip = static_cast<unsigned short>(skip + 2);
        return std::string();
    }
    skip = static_cast<unsigned short>(skip + 1);
    return CHARSET_SELECTOR_NAMES[b];
}

namespace {

// The names iconv of the C library knows for the character tables whose
// table names it does not: selector 0x11 is big-endian UCS-2/UTF-16 and 0x12
// is KS X 1001 in its EUC-KR form.
std::string iconvName(const std::string& encoding) {
    if (encoding == CHARSET_SELECTOR_NAMES[0x11]) return "UTF-16BE";
    if (encoding == CHARSET_SELECTOR_NAMES[0x12]) return "EUC-KR";
    return encoding;
}

}  // namespace

namespace {

// Conversion descriptors of this thread by source character set, opened on
// first use and kept: opening one costs far more than a conversion.
class IconvCache {
public:
    ~IconvCache() {
        for (auto& e : open_) iconv_close(e.second);
    }
    // (iconv_t)-1 with errno set when the conversion cannot be opened.
    iconv_t get(const std::string& from) {
        // Linear search over the descriptors opened so far. A failed open is not stored, so it is
        // tried again on the next call.
        for (auto& e : open_)
            if (e.first == from) return e.second;
        iconv_t cd = iconv_open(CHARSET_UTF8_TRANSLIT.c_str(), from.c_str());
        if (cd != reinterpret_cast<iconv_t>(-1)) open_.emplace_back(from, cd);
        return cd;
    }

private:
    std::vector<std::pair<std::string, iconv_t>> open_;
};

// One cache per thread, because an iconv descriptor carries conversion state and is reused between
// calls. Its destructor closes the descriptors when the thread ends.
thread_local IconvCache t_iconv;

// Character tables that hold ASCII as it is in their first 128 codes.
bool asciiCompatible(const std::string& charset) {
    return charset == "UTF-8" || charset.compare(0, 9, "ISO-8859-") == 0;
}

bool isAscii(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

// Strips the selector bytes and returns the body unchanged when there is no encoding or it is
// already the target. Pure ASCII in an ASCII-compatible table is copied without a conversion.
// Anything else goes through the cached descriptor. Every failure returns the undecoded body.
std::string DVB_text_decode(std::string text) {
    VORNAL_LOG(LOG_DEBUG, "String ORGINAL %s", text.c_str());
    if (text.empty()) return std::string();

    unsigned short skip = 0;
    const std::string encoding = dvb_string_get_encoding(text, skip);
    VORNAL_LOG(LOG_DEBUG, "ENCODING %s", encoding.c_str());
    // A text made only of selector bytes gives an empty body.
    std::string body = skip < text.size() ? text.substr(skip) : std::string();
    if (encoding.empty() || body.empty()) return body;
    if (encoding == CHARSET_UTF8_TRANSLIT) return body;

    const std::string from = iconvName(encoding);
    if (asciiCompatible(from) && isAscii(body)) {
        // What the conversion gives for these bytes: the text up to a NUL.
        std::string result(body.c_str());
        VORNAL_LOG(LOG_DEBUG, "STRING FINAL %s", result.c_str());
        return result;
    }
    iconv_t cd = t_iconv.get(from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        const int err = errno;
        if (err == EINVAL) logSys(LOG_ERR, "ERROR ES EL EINVAL!!");
        errno = err;
        logSys(LOG_ERR, "iconv_open: couldn't convert from %s to %s (%m) %i %i %i\n",
               from.c_str(), CHARSET_UTF8_TRANSLIT.c_str(), err, 22, 12);
        return body;
    }

    // Sized at six output bytes per input byte plus a terminator, which is kept back so the output
    // always ends in NUL.
    std::vector<char> output(6 * body.size() + 1, '\0');
    char* in = &body[0];
    size_t inLeft = body.size();
    char* outPtr = output.data();
    size_t outLeft = output.size() - 1;  // room for the terminator

    // Resets the shift state that an earlier conversion left on the same cached descriptor.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    std::string result;
    if (rc == static_cast<size_t>(-1)) {
        const int err = errno;
        errno = err;
        if (err == EINVAL)
            logSys(LOG_ERR, "iconv: couldn't convert from %s to %s (%m) EINVAL ERROR\n",
                   from.c_str(), CHARSET_UTF8_TRANSLIT.c_str());
        else
            logSys(LOG_ERR, "iconv: couldn't convert from %s to %s (%m) %i\n", from.c_str(),
                   CHARSET_UTF8_TRANSLIT.c_str(), err);
        result = body;
    } else {
        *outPtr = '\0';
        if (inLeft > 0)
            logSys(LOG_ERR, "partial conversion from %s to %s\n", from.c_str(),
                   CHARSET_UTF8_TRANSLIT.c_str());
        // Stops at the first NUL, as the ASCII shortcut does.
        result.assign(output.data());
        VORNAL_LOG(LOG_DEBUG, "STRING FINAL %s", result.c_str());
    }
    return result;
}

// 0x01, 0x04, 0x05, 0x16 to 0x1C and 0x1E to 0x22 give 1. 0x02, 0x07 and 0x0A give 0. Any other
// value, such as 0x1D, gives 2.
int getTipoServicio(unsigned short serviceType) {
    switch (serviceType) {
        case 0x01:
        case 0x04:
        case 0x05:
            return 1;
        case 0x02:
        case 0x07:
        case 0x0A:
            return 0;
        default:
            break;
    }
    if ((serviceType >= 0x16 && serviceType <= 0x1C) ||
        (serviceType >= 0x1E && serviceType <= 0x22))
        return 1;
    return 2;
}

// A set flag returns the position as it is. A clear flag negates positions up to 1799 and maps
// larger ones to 3600 - position, so 300 gives -300 and 2000 gives 1600.
short getOrbitafromNITdata(unsigned short position, unsigned char westEastFlag) {
    if (westEastFlag != 0) return static_cast<short>(position);
    if (position <= 1799) return static_cast<short>(-static_cast<int>(position));
    return static_cast<short>(3600 - static_cast<int>(position));
}

// Unknown widths give 0, the same code as 8 MHz.
int getBWOutputValueFromMHZ(unsigned short mhz) {
    switch (mhz) {
        case 8: return 0;
        case 7: return 1;
        case 6: return 2;
        case 5: return 3;
        default: return 0;
    }
}

// Any width other than 6 or 7 gives 2.
int getBWInputValueFromMHZ(unsigned short mhz) {
    switch (mhz) {
        case 6: return 0;
        case 7: return 1;
        default: return 2;
    }
}

// Inverse of getBWOutputValueFromMHZ for codes 0 to 3; any other code gives 0.
int getAncho_BandaOut_MHZ(unsigned short code) {
    switch (code) {
        case 0: return 8;
        case 1: return 7;
        case 2: return 6;
        case 3: return 5;
        default: return 0;
    }
}

// The differences wrap in unsigned short, so an oscillator above the frequency gives a large value
// that falls outside 950 to 2150. The high oscillator (band 1) wins when its result is in range
// and the low one's is not, or is larger. Example: 11700 with 10600 and 9750 gives 1100 and 1950,
// so band 1 and 1100. 10700 gives 100 and 950, so band 0 and 950. When neither is in range the
// result is band 0 and 950.
int convertir_TS_freq(unsigned short frequency, unsigned short& band, unsigned short oscHigh,
                      unsigned short oscLow) {
    const unsigned short ifHigh = static_cast<unsigned short>(frequency - oscHigh);
    const unsigned short ifLow = static_cast<unsigned short>(frequency - oscLow);
    const bool highOk = ifHigh >= 950 && ifHigh <= 2150;
    const bool lowOk = ifLow >= 950 && ifLow <= 2150;
    if (highOk && (!lowOk || ifHigh <= ifLow)) {
        band = 1;
        return ifHigh;
    }
    if (lowOk) {
        band = 0;
        return ifLow;
    }
    band = 0;
    return 950;
}

// Only the band from convertir_TS_freq; the converted frequency is dropped.
int getBandaFromFrecuencia(unsigned short frequency, unsigned short oscHigh,
                           unsigned short oscLow) {
    unsigned short band = 0;
    convertir_TS_freq(frequency, band, oscHigh, oscLow);
    return band;
}

}  // namespace vornal
