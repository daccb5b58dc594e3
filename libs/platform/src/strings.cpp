#include "platform/strings.h"

namespace vornal {

void splitString(const std::string& text, const std::string& separator, std::vector<std::string>& parts) {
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
        pos += to.size();
    }
}

void replacestring(std::string& text, const std::string& from, const std::string& to) {
    ReplaceAll(text, from, to);
}

std::string& eraseTraikingSpaces(std::string& text) {
    auto end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string& trim(std::string& text) {
    eraseTraikingSpaces(text);
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    return text;
}

}  // namespace vornal
