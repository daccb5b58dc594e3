#include "headendcommon/si_tot.h"


#include <constants/si_tables.h>
#include <platform/files.h>
#include <platform/log.h>

#include "headendcommon/dvbutils.h"
#include "headendcommon/identity.h"
#include "si_bytes.h"

namespace vornal {

using si::get12;
using si::get8;

namespace {

// Bytes of a TOT section behind section_length without descriptors.
constexpr unsigned short kTotEmptyLength = 11;
constexpr unsigned long long kNoChange = 0xFFFFFFFFFFULL;

std::string totPath() { return PATH_SI_TABLE_FILES + SI_TOT_TABLE; }

// The white space of the C locale, as the configuration's words are split.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first three whitespace-separated words of a line: each word's start
// (null for a word that is missing).
void splitWords(const std::string& line, const char* (&words)[3]) {
    size_t p = 0;
    for (const char*& w : words) {
        while (p < line.size() && isSpace(line[p])) ++p;
        w = p < line.size() ? line.c_str() + p : nullptr;
        while (p < line.size() && !isSpace(line[p])) ++p;
    }
}

// A word read as a decimal number as strtoll()/strtoull() read it (an
// optional sign, then digits up to the first other character); 0 when the
// word is missing, has no digits or does not fit.
bool readDigits(const char*& p, unsigned long long limit, unsigned long long& value) {
    value = 0;
    if (*p < '0' || *p > '9') return false;
    // Up to 18 digits fit whatever the limit; count them on the way.
    int n = 0;
    for (; n < 18 && *p >= '0' && *p <= '9'; ++p, ++n) value = value * 10 + static_cast<unsigned>(*p - '0');
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (__builtin_mul_overflow(value, 10ULL, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned long long>(*p - '0'), &value))
            return false;
    }
    return value <= limit;
}

long long readSigned(const char* word) {
    if (word == nullptr) return 0;
    const bool negative = *word == '-';
    if (*word == '-' || *word == '+') ++word;
    unsigned long long v = 0;
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (!readDigits(word, limit, v)) return 0;
    return negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

unsigned long long readUnsigned(const char* word) {
    if (word == nullptr || word[0] == '-') return 0;
    if (*word == '+') ++word;
    unsigned long long v = 0;
    return readDigits(word, ~0ULL, v) ? v : 0;
}

bool isBlank(const std::string& line) {
    for (char c : line)
        if (!isSpace(c)) return false;
    return true;
}

// hhmm in BCD of a number of seconds (seconds dropped).
unsigned short offsetBcd(unsigned long long seconds) {
    const unsigned hours = static_cast<unsigned>((seconds / 3600) % 100);
    const unsigned minutes = static_cast<unsigned>((seconds % 3600) / 60);
    return static_cast<unsigned short>((bin_2_bcd4(static_cast<unsigned char>(hours)) << 8) |
                                       bin_2_bcd4(static_cast<unsigned char>(minutes)));
}

// Descriptors exactly fill bytes [p, end).
bool descriptorsTile(const std::vector<char>& b, size_t p, size_t end) {
    while (p < end) {
        if (p + 2 > end) return false;
        p += 2 + get8(b, p + 1);
    }
    return p == end;
}

bool isDescriptorLoop(const std::vector<char>& b) {
    return b.size() > 2 && get12(b, 0) == b.size() - 2 && descriptorsTile(b, 2, b.size());
}

bool isWholeSection(const std::vector<char>& b) {
    if (b.size() < 3u + kTotEmptyLength || get8(b, 0) != 0x73) return false;
    if (get12(b, 1) + 3u != b.size()) return false;
    const size_t loopEnd = 10 + get12(b, 8);
    if (loopEnd + 4 != b.size() || !descriptorsTile(b, 10, loopEnd)) return false;
    return mpeg_crc(0xFFFFFFFFUL, b, b.size()) == 0;
}

}  // namespace

tTOT::tTOT() = default;
tTOT::tTOT(uint8_t tid, uint64_t utc) : table_id(tid), UTC_time(utc) {}
tTOT::~tTOT() = default;

int tTOT::generarTOT(uint64_t utc, bool whole) {
    generar_cabecera_primera_section(utc);
    const int r = generar_descriptors_loop();
    if (r != 0) {
        cerrar_ultima_seccion();
        generar_archivo_TOT(whole);
    }
    return r;
}

void tTOT::generar_cabecera_primera_section(uint64_t utc) {
    VORNAL_LOG(LOG_DEBUG, "Generate TOT section header.");
    data_size = 0;
    sections.clear();  // a second generation starts a new table
    current_section = std::make_unique<SISectionTOT>(table_id);
    current_section->section_syntax_indicator = 0;
    current_section->length = kTotEmptyLength;
    current_section->UTC_time = utc;
    current_section->descriptors_loop_length = 0;
    VORNAL_LOG(LOG_DEBUG, "generar_cabecera_primera_section: FIN");
}

int tTOT::generar_descriptors_loop() {
    if (vectorTOTconf.empty()) {
        logSys(LOG_ERR, "TOT generation - no time offset configuration");
        return 0;
    }
    if (!current_section) generar_cabecera_primera_section(UTC_time);
    size_t lineCount = 0;
    for (size_t i = 1; i < vectorTOTconf.size(); ++i)
        if (!isBlank(vectorTOTconf[i])) ++lineCount;
    VORNAL_LOG(LOG_DEBUG, "Generate descriptor loop. Number of local time offset descriptors %hu",
           static_cast<unsigned short>(lineCount));

    const std::string& country = vectorTOTconf[0];
    VORNAL_LOG(LOG_DEBUG, "Country code %s", country.c_str());
    if (country.size() != 3) {
        logSys(LOG_ERR, "Wrong country code length");
        return 0;
    }

    // Entries beyond one descriptor's payload go on in further descriptors;
    // they join the section only once every line was read.
    auto first = std::make_shared<DescriptorLocalTimeOffset>();
    first->offsets.reserve(lineCount);
    std::vector<std::shared_ptr<DescriptorLocalTimeOffset>> more;
    DescriptorLocalTimeOffset* filling = first.get();
    size_t i = 0;
    for (size_t line = 1; line < vectorTOTconf.size(); ++line) {
        if (isBlank(vectorTOTconf[line])) continue;
        const char* words[3];
        splitWords(vectorTOTconf[line], words);
        long long cur = readSigned(words[0]);
        long long next = readSigned(words[1]);
        const unsigned long long change = readUnsigned(words[2]);
        VORNAL_LOG(LOG_DEBUG, "Generate descriptor loop. current_offset %lli, next_offset %lli, change_time %llu", cur,
               next, change);
        if (change == 0) next = cur;

        // One polarity covers both offsets: it is the current offset's sign,
        // or the next one's when the current offset is 0.  A next offset of
        // the other sign is written as its own size.
        offset_info o;
        o.country_code = country;
        o.local_time_offset_polarity = (cur < 0 || (cur == 0 && next < 0)) ? 1 : 0;
        o.country_region_id = lineCount == 1 ? 0 : static_cast<unsigned char>(i + 1);
        o.local_time_offset = offsetBcd(static_cast<unsigned long long>(cur < 0 ? -cur : cur));
        o.next_time_offset = offsetBcd(static_cast<unsigned long long>(next < 0 ? -next : next));
        if (change != 0) {
            unsigned long long mjd = 0;
            if (change > 0xFFFFFFFFULL || !std_time_to_mjd_utc(static_cast<unsigned long>(change), mjd)) {
                logSys(LOG_ERR, "TOT generation - Invalid change time: %lu", static_cast<unsigned long>(change));
                return 0;
            }
            o.time_of_change = mjd;
        } else {
            o.time_of_change = kNoChange;
        }
        VORNAL_LOG(LOG_DEBUG, "Generate descriptor loop. local_time_offset %hu time_of_change %llu next_time_offset %hu",
               o.local_time_offset, o.time_of_change, o.next_time_offset);
        if (!filling->addNewTimeOffset(o)) {
            more.push_back(std::make_shared<DescriptorLocalTimeOffset>());
            filling = more.back().get();
            filling->addNewTimeOffset(o);
        }
        ++i;
    }
    auto append = [this](std::shared_ptr<DescriptorLocalTimeOffset> d) {
        d->generateDataVector();
        current_section->descriptors_loop_length =
            static_cast<unsigned short>(current_section->descriptors_loop_length + d->length + 2);
        current_section->descriptors.push_back(std::move(d));
    };
    append(std::move(first));
    for (auto& d : more) append(std::move(d));
    return 1;
}

void tTOT::cerrar_ultima_seccion() {
    VORNAL_LOG(LOG_DEBUG, "cerrar_seccion");
    if (!current_section) return;
    current_section->length = static_cast<unsigned short>(current_section->length + current_section->descriptors_loop_length);
    data_size += current_section->length + 3u;
    current_section->generar_crc();
    sections.push_back(std::move(current_section));
}

void tTOT::generar_archivo_TOT(bool whole) {
    std::vector<char> buffer;
    buffer.reserve(data_size);
    for (auto& s : sections) s->copy_section_to_buffer(buffer, whole, false);
    if (whole && buffer.size() != data_size)
        logSys(LOG_WARNING, "generar_archivo_TOT: NO COINCIDEN LOS TAMANOS %i %i", static_cast<int>(buffer.size()),
               static_cast<int>(data_size));
    // Written beside the file and moved over it, so a failed write never
    // leaves a partial table behind.
    createDirectory(PATH_SI_TABLE_FILES, 0755);
    const std::string path = totPath();
    const std::string tmp = path + ".new";
    if (!write_char_vector_to_file(buffer, tmp, false) || !moveFile(tmp, path)) {
        logSys(LOG_ERR, "generar_archivo_TOT: could not write %s", path.c_str());
        DeleteFile(tmp);
    }
}

int tTOT::leer_archivo_TOT_a_buffer(std::vector<char>& out) {
    VORNAL_LOG(LOG_DEBUG, "leer_archivo_TOT_a_buffer");
    std::vector<char> bytes;
    if (!read_char_vector_from_file(totPath(), bytes)) {
        logSys(LOG_WARNING, "Failed to read TOT table file");
        return 0;
    }
    if (!isDescriptorLoop(bytes) && !isWholeSection(bytes)) {
        logSys(LOG_WARNING, "TOT table file of %d bytes is malformed: not used", static_cast<int>(bytes.size()));
        return 0;
    }
    out.swap(bytes);
    return 1;
}

bool tTOT::totFileExists() { return checkIfFileExists(totPath()); }

bool tTOT::totDescriptorsFileIsValid() {
    if (!totFileExists()) return false;
    std::vector<char> bytes;
    if (!read_char_vector_from_file(totPath(), bytes)) return false;
    return isDescriptorLoop(bytes);
}

}  // namespace vornal
