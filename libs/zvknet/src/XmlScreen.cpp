// Check of an XML-RPC document before the XML-RPC library parses it.
#include <zvknet/XmlScreen.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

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

// The XML declaration at p (which starts with "<?xml" and a blank), up to
// its "?>": false when it names an encoding other than UTF-8 or US-ASCII or
// has no end.  *after is set past the declaration.
bool declarationAccepted(const char* p, const char* end, const char** after)
{
    const char* close = p;
    while (close + 1 < end && !(close[0] == '?' && close[1] == '>'))
        close++;
    if (close + 1 >= end)
        return false;
    *after = close + 2;
    static const char kEncoding[] = "encoding";
    const size_t n = sizeof(kEncoding) - 1;
    for (const char* q = p + 5; q + n <= close; q++) {
        if (std::memcmp(q, kEncoding, n) != 0)
            continue;
        q += n;
        while (q < close && std::isspace(static_cast<unsigned char>(*q)))
            q++;
        if (q == close || *q != '=')
            return false;
        q++;
        while (q < close && std::isspace(static_cast<unsigned char>(*q)))
            q++;
        if (q == close || (*q != '"' && *q != '\''))
            return false;
        const char quote = *q++;
        const char* valueEnd = static_cast<const char*>(std::memchr(q, quote, static_cast<size_t>(close - q)));
        if (valueEnd == nullptr)
            return false;
        std::string name(q, valueEnd);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name == "utf-8" || name == "us-ascii";
    }
    return true;
}

}  // namespace

bool screenXmlrpcDocument(const char* xml, size_t length, std::string* why)
{
    const char* end = xml + length;
    // A call or a reply is UTF-8 (or plain ASCII) text: no NUL byte, no
    // UTF-16 or UTF-32 mark, no other declared encoding.  What the parser
    // would read otherwise is not what this screen reads.
    if (std::memchr(xml, '\0', length) != nullptr)
        return refuse(why, "NUL bytes are not accepted");
    const unsigned char* u = reinterpret_cast<const unsigned char*>(xml);
    if (length >= 2 && ((u[0] == 0xFE && u[1] == 0xFF) || (u[0] == 0xFF && u[1] == 0xFE)))
        return refuse(why, "only UTF-8 documents are accepted");
    const char* body = xml;
    if (length >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF)
        body += 3;
    if (end - body >= 6 && std::memcmp(body, "<?xml", 5) == 0 &&
        std::isspace(static_cast<unsigned char>(body[5]))) {
        if (!declarationAccepted(body, end, &body))
            return refuse(why, "only UTF-8 documents are accepted");
    }
    for (const char* p = static_cast<const char*>(std::memchr(body, '<', static_cast<size_t>(end - body)));
         p != nullptr; p = static_cast<const char*>(std::memchr(p + 1, '<', static_cast<size_t>(end - p - 1)))) {
        // Comments, CDATA sections, document type declarations (whose
        // entities the parser expands without bound) and processing
        // instructions: XML-RPC needs none of them.
        if (p + 1 < end && p[1] == '!')
            return refuse(why, "comments, CDATA and document type declarations are not accepted");
        if (p + 1 < end && p[1] == '?')
            return refuse(why, "processing instructions are not accepted");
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
