/*
 * String helpers: splitting on a separator, replacing every occurrence in place, rendering bytes
 * as hex, and trimming blanks. splitString appends to the caller's vector and never clears it; the
 * trimming helpers edit the string given and return it for chaining.
 */
#include "platform/strings.h"

#include <cstdio>

namespace vornal {

void splitString(const std::string& text, const std::string& separator, std::vector<std::string>& parts) {
    // With no separator the whole text is one piece.
    if (separator.empty()) {
        parts.push_back(text);
        return;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(separator, start);
        if (pos == std::string::npos) {
            parts.push_back(text.substr(start));
            return;
        }
        // Every separator yields a piece, empty ones included: "a,,b" on "," gives "a", "", "b",
        // and an empty text gives one empty piece.
        parts.push_back(text.substr(start, pos - start));
        start = pos + separator.size();
    }
}

void splitString(const std::string& text, char separator, std::vector<std::string>& parts) {
    splitString(text, std::string(1, separator), parts);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Searching resumes past the inserted text, so a replacement holding from is not replaced
        // again: "a" to "aa" in "aa" gives "aaaa".
        pos += to.size();
    }
}

void replacestring(std::string& text, const std::string& from, const std::string& to) {
    ReplaceAll(text, from, to);
}

namespace {

std::string hexOf(const unsigned char* bytes, size_t size, int digits) {
    // Width is clamped to 2..16; each byte is printed upper-case and zero-padded, so byte 0x0A
    // with 4 digits gives "000A".
    if (digits < 2) digits = 2;
    if (digits > 16) digits = 16;
    std::string text;
    text.reserve(size * static_cast<size_t>(digits));
    char piece[24];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(piece, sizeof piece, "%0*X", digits, static_cast<unsigned>(bytes[i]));
        text += piece;
    }
    return text;
}

}  // namespace

std::string bin2hex(const std::vector<char>& bytes, int digits) {
    return hexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digits);
}

std::string bin2hex(const std::vector<uint8_t>& bytes, int digits) {
    return hexOf(bytes.data(), bytes.size(), digits);
}

std::string& eraseTraikingSpaces(std::string& text) {
    auto end = text.find_last_not_of(" \t\r\n");
    // An all-blank text gives npos, and erase(0) empties it.
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string& trim(std::string& text) {
    eraseTraikingSpaces(text);
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    return text;
}

}  // namespace vornal
