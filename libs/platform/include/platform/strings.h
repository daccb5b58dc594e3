#pragma once
// String helpers of the platform's common library.
#include <cstdint>
#include <string>
#include <vector>

namespace vornal {

// Appends to parts the pieces of text between separators, in order.
void splitString(const std::string& text, char separator, std::vector<std::string>& parts);
void splitString(const std::string& text, const std::string& separator, std::vector<std::string>& parts);

// Replaces, in place and left to right, every occurrence of from by to
// without rescanning what was inserted.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);
void replacestring(std::string& text, const std::string& from, const std::string& to);

// The bytes as hex text, each byte as upper-case hex digits padded with zeros
// to digits places (2 to 16), nothing between bytes: {0x00, 0x4a} with 2
// gives "004A".
std::string bin2hex(const std::vector<char>& bytes, int digits);
std::string bin2hex(const std::vector<uint8_t>& bytes, int digits);

// Removes blanks (space, tab, CR, LF) at both ends, in place; returns text.
std::string& trim(std::string& text);
// Removes blanks at the end, in place; returns text.
std::string& eraseTraikingSpaces(std::string& text);

}  // namespace vornal
