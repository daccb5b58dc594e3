/*
 * Computes CPU, filesystem and RAM percentages from /proc/stat, statvfs and sysinfo, splits
 * version strings, and maps country codes to numeric handles. getCpuUsage keeps its state in the
 * two reference arguments: the caller holds them between calls, and each call reports the busy
 * share since the previous call and then stores the new counters. The country lookup hashes the
 * upper-cased code at run time with get_thrift_country_handle_helper and switches on compile-time
 * hashes from countryHash, so both functions must compute the same value or no case label will
 * match.
 */
#include "headendcommon/sysload.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <platform/paths.h>
#include <platform/strings.h>

namespace vornal {

namespace {

const char* const PROC_STAT = "/proc/stat";

// Starts at 5381 and walks the text from its last byte to its first, doing h = byte ^ (33 * h) in
// 32 bits; for "A" (0x41) that is 33 * 5381 = 177573 (0x2B5A5), then 0x2B5A5 ^ 0x41 = 0x2B5E4 =
// 177636.
constexpr uint32_t countryHash(const char* text) {
    // Same value as get_thrift_country_handle_helper(text, 0).
    size_t len = 0;
    while (text[len] != '\0') ++len;
    uint32_t h = 5381;
    while (len > 0) {
        --len;
        h = static_cast<uint32_t>(static_cast<unsigned char>(text[len])) ^ (33U * h);
    }
    return h;
}

}  // namespace

int getCpuUsage(unsigned int& previousTotal, unsigned int& previousIdle) {
    std::ifstream in(rootedPath(PROC_STAT));
    if (!in.is_open()) return 0;
    std::string label;
    // These are the first seven numbers on the aggregate cpu line; index 3 is the idle counter,
    // and iowait is counted as busy.
    unsigned long long v[7] = {0, 0, 0, 0, 0, 0, 0};
    in >> label;
    // A short or unreadable line returns 0 and leaves the stored counters unchanged.
    for (unsigned long long& x : v)
        if (!(in >> x)) return 0;

    unsigned long long sum = 0;
    for (unsigned long long x : v) sum += x;
    // The counters are 32 bits wide; differences are taken modulo 2^32 so a
    // counter that wrapped still gives the right interval.
    const uint32_t total = static_cast<uint32_t>(sum);
    const uint32_t idle = static_cast<uint32_t>(v[3]);
    // Example: previousTotal 4294967000 and total 200 give 296 + 200 = 496 ticks.
    const uint64_t diff = static_cast<uint32_t>(total - previousTotal);
    const uint64_t idleDiff = static_cast<uint32_t>(idle - previousIdle);
    // The counters are stored before the zero checks, so the next call always measures from this
    // reading.
    previousTotal = total;
    previousIdle = idle;
    // A caller that starts with both stored values at zero gets the average since boot on its
    // first call.
    if (diff == 0) return 0;
    if (idleDiff >= diff) return 0;
    // Example: diff 400 and idleDiff 100 give 300 * 100 / 400 = 75.
    return static_cast<int>((diff - idleDiff) * 100 / diff);
}

int getFSUse(const char* path) {
    if (path == nullptr) return 0;
    struct statvfs st;
    if (statvfs(path, &st) != 0) return 0;
    // Used blocks exclude free blocks, and the denominator adds only the blocks available to
    // unprivileged users, so the reserved blocks count in neither; for 1000 blocks, 300 free and
    // 250 available this is 700 * 100 / 950 = 73.
    const uint64_t used = static_cast<uint64_t>(st.f_blocks) - static_cast<uint64_t>(st.f_bfree);
    const uint64_t denominator = used + static_cast<uint64_t>(st.f_bavail);
    if (denominator == 0) return 0;
    return static_cast<int>(used * 100 / denominator);
}

// Returns freeram as a percentage of totalram; both are in the same mem_unit, so the unit cancels
// (500 of 2000 gives 25), and a failed call or a zero total gives 0.
int getRamUse() {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return 0;
    if (info.totalram == 0) return 0;
    return static_cast<int>(static_cast<uint64_t>(info.freeram) * 100 /
                            static_cast<uint64_t>(info.totalram));
}

// Only the text before the first separator is split on dots, and at least three pieces are needed;
// "1.2.3-rc1" with '-' gives {"1","2","3"}, and "1.2" gives an empty vector. Extra pieces are kept
// and no piece is checked to be numeric.
std::vector<std::string> getSemanticVersioningVector(std::string version, char separator) {
    std::vector<std::string> parts;
    splitString(version, separator, parts);
    if (parts.empty()) return {};
    std::vector<std::string> numbers;
    splitString(parts[0], '.', numbers);
    if (numbers.size() < 3) return {};
    return numbers;
}

int getThriftCountryHandle(const char* code) {
    if (code == nullptr) return 0;
    std::string upper(code);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-casing comes first, so "esp" and "ESP" hash the same; the helper's int result is cast
    // back to the unsigned value countryHash produces.
    const uint32_t h = static_cast<uint32_t>(get_thrift_country_handle_helper(upper.c_str(), 0));

    struct Entry {
        const char* alpha2;
        const char* alpha3;
        int country;
    };
    // Each row yields two case labels, one per code. Two codes with equal hashes would be
    // duplicate case labels, which does not compile, so a new row that collides shows up at build
    // time.
    static constexpr Entry kCountries[] = {
        {"ES", "ESP", 1},  {"FR", "FRA", 2},  {"GB", "GBR", 3},  {"AU", "AUS", 4},
        {"IT", "ITA", 5},  {"PT", "PRT", 6},  {"GR", "GRC", 7},  {"NZ", "NZL", 8},
        {"SE", "SWE", 9},  {"FI", "FIN", 10}, {"MV", "MDV", 11}, {"MX", "MEX", 12},
        {"KR", "KOR", 13}, {"TW", "TWN", 14}, {"RU", "RUS", 15},
    };
    // The switch picks the candidate by hash; the text comparison makes sure
    // another text with an equal hash is not taken for a country.
    auto pick = [&](int index, bool alpha3) {
        const Entry& e = kCountries[index];
        return upper == (alpha3 ? e.alpha3 : e.alpha2) ? e.country : 0;
    };
    switch (h) {
// A new table row also needs its own expansion line below; without one its codes fall through to
// the default and give 0.
#define VORNAL_COUNTRY_CASES(i)                                  \
    case countryHash(kCountries[i].alpha2): return pick(i, false); \
    case countryHash(kCountries[i].alpha3): return pick(i, true);
        VORNAL_COUNTRY_CASES(0)
        VORNAL_COUNTRY_CASES(1)
        VORNAL_COUNTRY_CASES(2)
        VORNAL_COUNTRY_CASES(3)
        VORNAL_COUNTRY_CASES(4)
        VORNAL_COUNTRY_CASES(5)
        VORNAL_COUNTRY_CASES(6)
        VORNAL_COUNTRY_CASES(7)
        VORNAL_COUNTRY_CASES(8)
        VORNAL_COUNTRY_CASES(9)
        VORNAL_COUNTRY_CASES(10)
        VORNAL_COUNTRY_CASES(11)
        VORNAL_COUNTRY_CASES(12)
        VORNAL_COUNTRY_CASES(13)
        VORNAL_COUNTRY_CASES(14)
#undef VORNAL_COUNTRY_CASES
        default:
            return 0;
    }
}

}  // namespace vornal

// A null text, a negative start, or a start at or past the end all return 5381, which is also the
// hash of the empty string. Otherwise the bytes from start to the end are hashed exactly as in
// countryHash; the result is cast to int and so may be negative.
int get_thrift_country_handle_helper(const char* text, int start) {
    if (text == nullptr || start < 0) return 5381;
    // Iterative form of the recursive definition, from the end of the text.
    const size_t begin = static_cast<size_t>(start);
    const size_t len = std::strlen(text);
    if (begin >= len) return 5381;
    uint32_t h = 5381;
    for (size_t p = len; p > begin;) {
        --p;
        h = static_cast<uint32_t>(static_cast<unsigned char>(text[p])) ^ (33U * h);
    }
    return static_cast<int>(h);
}
