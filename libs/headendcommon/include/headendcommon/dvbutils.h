#pragma once
// DVB signalling arithmetic: MPEG-2 CRC-32, BCD, MJD/UTC time, DVB text to
// UTF-8 and a few tuning-parameter codes.  Nothing here keeps state or throws.
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace vornal {

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, MSB first, no reflection, no final
// inversion) of the first `count` bytes, from the start value `crc`.  A count
// beyond the vector's size is cut to the size.
unsigned long mpeg_crc(unsigned long crc, const std::vector<char>& bytes, unsigned long count);
// The same over count bytes from bytes.
unsigned long mpeg_crc(unsigned long crc, const char* bytes, size_t count);

// Replaces the last four bytes of a section by the CRC of the bytes before
// them, most significant byte first.  Vectors shorter than 4 bytes are left
// as they are.
void generar_new_crc(std::vector<char>& section);

// Eight BCD digits <-> binary; two BCD digits <-> binary.
unsigned long bin2bcd(unsigned long value);
unsigned long bcd2bin(unsigned long bcd);
unsigned char bcd4_2_bin(unsigned char bcd);
unsigned char bin_2_bcd4(unsigned char value);

// DVB UTC time (16-bit MJD, then hh mm ss in BCD, in the low 40 bits) to a
// broken-down time: year, month, day, week day, year day, hour, minute,
// second and tm_isdst = 0; the other members of `out` are left as they are.
void mjd_utc_to_gmt_time(const unsigned long long& utc, tm& out);

// Seconds since 1970 UTC to a DVB UTC time.  false (and out = 0) for times
// before 2010-01-01 00:00:00 UTC or after the last day a 16-bit MJD holds.
bool std_time_to_mjd_utc(unsigned long seconds, unsigned long long& out);

// Character-set name selected by the first bytes of a DVB text ("" for none,
// "ISO-8859-1" for a text without selector); `skip` is increased by the
// number of selector bytes.
std::string dvb_string_get_encoding(const std::string& text, unsigned short& skip);

// DVB text to UTF-8.  On any failure the text without its selector bytes is
// returned unconverted.
std::string DVB_text_decode(std::string text);

// 1 television, 0 radio, 2 anything else.
int getTipoServicio(unsigned short serviceType);

// Orbital position in tenths of a degree, east positive, west negative.
short getOrbitafromNITdata(unsigned short position, unsigned char westEastFlag);

int getBWOutputValueFromMHZ(unsigned short mhz);
int getBWInputValueFromMHZ(unsigned short mhz);
int getAncho_BandaOut_MHZ(unsigned short code);

// Intermediate frequency (MHz) of a satellite frequency for a universal LNB,
// with the band chosen (1 high, 0 low) in `band`.
int convertir_TS_freq(unsigned short frequency, unsigned short& band, unsigned short oscHigh,
                      unsigned short oscLow);
int getBandaFromFrecuencia(unsigned short frequency, unsigned short oscHigh,
                           unsigned short oscLow);

}  // namespace vornal
