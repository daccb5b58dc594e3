// Small pieces of reading and writing XML-RPC texts that the client's and
// the server's own readers share.
#ifndef ZVKNET_XML_TEXT_H
#define ZVKNET_XML_TEXT_H

#include <cstddef>
#include <cstring>

namespace vornal {

// Length of the UTF-8 sequence at p (n bytes left, n >= 1) when it encodes
// a character the library takes as it is: U+0080 to U+FFFD in two or three
// bytes, shortest form, no surrogate.  0 otherwise (four-byte sequences too:
// the library is left to judge those).
inline size_t plainUtf8Sequence(const unsigned char* p, size_t n)
{
    auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        return cont(1) ? 2 : 0;
    if (p[0] < 0xE0 || p[0] > 0xEF || !cont(1) || !cont(2))
        return 0;
    const unsigned cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0xFFFD)
        return 0;
    return 3;
}

// The named entity at [at, end) (one of the five XML has): its character in
// c and its length; 0 when there is none.
inline size_t namedEntity(const char* at, const char* end, char& c)
{
    static const struct {
        const char* name;
        size_t length;
        char value;
    } kEntities[] = {{"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}};
    for (const auto& e : kEntities)
        if (static_cast<size_t>(end - at) >= e.length && std::memcmp(at, e.name, e.length) == 0) {
            c = e.value;
            return e.length;
        }
    return 0;
}

}  // namespace vornal

#endif
