// Dotted version comparison.
#include "platform/version.h"

#include <cctype>
#include <cstdint>
#include <vector>

namespace {

std::vector<uint64_t> fields(const std::string& version) {
    std::vector<uint64_t> out;
    std::size_t i = 0;
    // Allowing i to reach the size lets a trailing dot add a final 0: "1.2." gives 1, 2, 0; a
    // field's non-digits are ignored after its leading digits.
    while (i <= version.size()) {
        uint64_t value = 0;
        std::size_t j = i;
        while (j < version.size() && std::isdigit(static_cast<unsigned char>(version[j])) && value < UINT64_MAX / 100)
            value = value * 10 + static_cast<uint64_t>(version[j++] - '0');
        out.push_back(value);
        const std::size_t dot = version.find('.', i);
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    return out;
}

}  // namespace

int QuazelVersionCompare(const std::string& a, const std::string& b) {
    const std::vector<uint64_t> x = fields(a);
    const std::vector<uint64_t> y = fields(b);
    for (std::size_t i = 0; i < x.size() || i < y.size(); ++i) {
        const uint64_t p = i < x.size() ? x[i] : 0;
        const uint64_t q = i < y.size() ? y[i] : 0;
        // 0 when a is newer, 2 when b is, 1 when equal; missing fields count as 0, so "1.2" equals
        // "1.2.0".
        if (p != q) return p > q ? 0 : 2;
    }
    return 1;
}
