#pragma once
// Board load, version texts and the country handle.  Failures give 0.
#include <string>
#include <vector>

namespace vornal {

// Busy CPU percentage since the previous call; the caller keeps the two
// counters (start them at 0) and passes the same pair to every call.
int getCpuUsage(unsigned int& previousTotal, unsigned int& previousIdle);

// Used percentage of the file system holding `path` (blocks reserved for the
// superuser left out); 0 on failure.
int getFSUse(const char* path);

// Percentage of FREE memory; 0 on failure.
int getRamUse();

// The numbers of a semantic version text ("2.4.10+1234" with '+' gives
// 2, 4, 10); empty when the part before the separator has fewer than three.
std::vector<std::string> getSemanticVersioningVector(std::string version, char separator);

// CountryCode value of an ISO 3166 alpha-2 or alpha-3 code (any case); 0 when
// unknown, empty or null.
int getThriftCountryHandle(const char* code);

}  // namespace vornal

// The hash of the country lookup: H(p) = 5381 at the end of the text, else
// text[p] XOR (33 * H(p + 1)), in 32 bits.
int get_thrift_country_handle_helper(const char* text, int start);
