// Check of an XML-RPC document before the XML-RPC library parses it.
#include <zvknet/XmlScreen.h>

#include <cctype>
#include <cstdint>
#include <cstring>

namespace vornal {

namespace {

bool refuse(std::string* why, const char* reason)
{
    if (why != nullptr)
        *why = reason;
    return false;
}

// The text at p (up to end) starts with word, letters compared without case.
bool startsWithNoCase(const char* p, const char* end, const char* word)
{
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end - p) < n)
        return false;
    for (size_t k = 0; k < n; k++) {
        if (std::tolower(static_cast<unsigned char>(p[k])) != word[k])
            return false;
    }
    return true;
}

// A signed decimal integer that fits in 64 bits, nothing else.
bool isInt64Text(const char* p, const char* end)
{
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    if (p == end)
        return false;
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t value = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

bool screenXmlrpcDocument(const char* xml, size_t length, std::string* why)
{
    const char* end = xml + length;
    for (const char* p = static_cast<const char*>(std::memchr(xml, '<', length)); p != nullptr;
         p = static_cast<const char*>(std::memchr(p + 1, '<', static_cast<size_t>(end - p - 1)))) {
        if (startsWithNoCase(p, end, "<!doctype"))
            return refuse(why, "document type declarations are not accepted");
        const char* name = p + 1;
        if (startsWithNoCase(name, end, "ex:"))
            name += 3;
        if (end - name < 3 || name[0] != 'i' || name[1] != '8')
            continue;
        // <i8> and <i8 ...>; <i8/> holds no number either.
        const char* after = name + 2;
        if (*after != '>' && *after != '/' && !std::isspace(static_cast<unsigned char>(*after)))
            continue;
        const char* close = static_cast<const char*>(std::memchr(after, '>', static_cast<size_t>(end - after)));
        if (close == nullptr || close[-1] == '/')
            return refuse(why, "<i8> value out of the 64-bit range");
        const char* text = close + 1;
        const char* textEnd = static_cast<const char*>(std::memchr(text, '<', static_cast<size_t>(end - text)));
        if (textEnd == nullptr || !isInt64Text(text, textEnd))
            return refuse(why, "<i8> value out of the 64-bit range");
        p = textEnd - 1;
    }
    return true;
}

}  // namespace vornal
