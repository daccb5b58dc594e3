// A GetTable reply read straight from its XML into a result table.
#include "table_reply.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xml_text.h"

namespace vornal {

namespace {

// Value of each base64 character, 64 for '=', 0xFF for any other byte.
struct Base64Table {
    unsigned char value[256] = {};
    constexpr Base64Table()
    {
        for (unsigned c = 0; c < 256; ++c)
            value[c] = 0xFF;
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (unsigned i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
        value[static_cast<unsigned char>('=')] = 64;
    }
};
constexpr Base64Table kBase64;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A cursor over the document that takes only the forms a table reply has.
// Every step returns false on anything else, and the reader then leaves the
// document to the library.
class Reader {
public:
    Reader(const char* xml, size_t length) : p_(xml), end_(xml + length) {}

    bool atEnd()
    {
        skipBlanks();
        return p_ == end_;
    }

    void skipBlanks()
    {
        while (p_ < end_ && isBlank(*p_))
            ++p_;
    }

    // The exact text at the cursor, nothing skipped before it.
    bool take(const char* text, size_t n)
    {
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, text, n) != 0)
            return false;
        p_ += n;
        return true;
    }
    template <size_t N>
    bool take(const char (&text)[N])
    {
        return take(text, N - 1);
    }

    // Blanks, then the text: between the elements of a container.
    template <size_t N>
    bool tag(const char (&text)[N])
    {
        skipBlanks();
        return take(text, N - 1);
    }

    template <size_t N>
    bool peekTag(const char (&text)[N])
    {
        skipBlanks();
        return static_cast<size_t>(end_ - p_) >= N - 1 && std::memcmp(p_, text, N - 1) == 0;
    }

    // The XML declaration the reply opens with, when it has one: version 1.0
    // with no encoding or UTF-8 (the screen refused any other).
    bool declaration()
    {
        if (!take("<?xml "))
            return true;
        const char* close = p_;
        while (close + 1 < end_ && !(close[0] == '?' && close[1] == '>'))
            ++close;
        if (close + 1 >= end_)
            return false;
        p_ = close + 2;
        return true;
    }

    // <i4> or <int>: a decimal number in 32 bits, digits only.
    bool integer(int& value)
    {
        const bool i4 = take("<i4>");
        if (!i4 && !take("<int>"))
            return false;
        bool negative = take("-");
        int64_t v = 0;
        const char* digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9' && p_ - digits < 11)
            v = v * 10 + (*p_++ - '0');
        if (p_ == digits || p_ - digits > 10)
            return false;
        if (negative)
            v = -v;
        if (v < INT32_MIN || v > INT32_MAX)
            return false;
        value = static_cast<int>(v);
        return i4 ? take("</i4>") : take("</int>");
    }

    // The text of a <string> up to the '<' that ends it, into out: printable
    // ASCII, tabs and line feeds, with the five named entities.  Any other
    // byte or reference is left to the library (its decoding of them is
    // not repeated here).
    bool text(std::string& out)
    {
        std::string decoded;
        while (p_ < end_ && *p_ != '<') {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '&') {
                char e = 0;
                const size_t n = namedEntity(p_, end_, e);
                if (n == 0)
                    return false;
                decoded += e;
                p_ += n;
                continue;
            }
            if (c >= 0x80 || c == '>' || (c < 0x20 && c != '\t' && c != '\n'))
                return false;
            decoded += static_cast<char>(c);
            ++p_;
        }
        out.swap(decoded);
        return true;
    }

    // A cell: <nil/> (null) or <base64> whose text, line breaks aside, is
    // plain base64 with its padding only at the end and no bits left over.
    // *cell is a new C string of the bytes, null for nil.
    bool cell(char** cell)
    {
        *cell = nullptr;
        if (take("<nil/>"))
            return true;
        if (!take("<base64>"))
            return false;
        const char* text = p_;
        const char* close = static_cast<const char*>(std::memchr(p_, '<', static_cast<size_t>(end_ - p_)));
        if (close == nullptr)
            return false;
        // At most three bytes for every four characters.
        std::unique_ptr<char[]> out(new char[static_cast<size_t>(close - text) / 4 * 3 + 1]);
        size_t n = 0;
        unsigned group = 0;
        int inGroup = 0;
        int pad = 0;
        for (const char* q = text; q < close; ++q) {
            if (*q == '\r' || *q == '\n')
                continue;
            const unsigned v = kBase64.value[static_cast<unsigned char>(*q)];
            if (v == 0xFF || (pad > 0 && v != 64))
                return false;
            if (v == 64) {
                // Padding ends the last group only: after two characters
                // (two '=') or three (one '=').
                if (inGroup < 2 || ++pad > 2 || (pad == 2 && inGroup != 3))
                    return false;
                ++inGroup;
                group <<= 6;
                if (inGroup == 4) {
                    const int bytes = 3 - pad;
                    if ((group & ((1u << (8 * pad)) - 1)) != 0)
                        return false;
                    for (int k = 0; k < bytes; ++k)
                        out[n++] = static_cast<char>(group >> (16 - 8 * k));
                    inGroup = 0;
                    group = 0;
                }
                continue;
            }
            group = (group << 6) | v;
            if (++inGroup == 4) {
                out[n++] = static_cast<char>(group >> 16);
                out[n++] = static_cast<char>(group >> 8);
                out[n++] = static_cast<char>(group);
                group = 0;
                inGroup = 0;
            }
        }
        if (inGroup != 0 || (pad > 0 && n == 0))
            return false;
        p_ = close;
        if (!take("</base64>"))
            return false;
        out[n] = '\0';
        *cell = out.release();
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

// Cells of the rows read so far, freed unless handed over.
struct Cells {
    std::vector<char*> v;
    ~Cells()
    {
        for (char* c : v)
            delete[] c;
    }
};

// The rows of a reply, from the <value> that holds their array to its
// </value>, into result as the library's reading fills it: no rows leave the
// table empty, the first row sizes it.  False on any other form (rows of
// another width included: the library's reading reports them).
bool readRows(Reader& r, vornaldb::ResultSet& result)
{
    if (!r.tag("<value>") || !r.take("<array>") || !r.tag("<data>"))
        return false;
    Cells cells;
    int rows = 0;
    int width = -1;
    while (!r.peekTag("</data>")) {
        if (!r.tag("<value>") || !r.take("<array>") || !r.tag("<data>"))
            return false;
        int n = 0;
        while (!r.peekTag("</data>")) {
            char* c = nullptr;
            if (!r.tag("<value>") || !r.cell(&c))
                return false;
            cells.v.push_back(c);
            ++n;
            if (!r.take("</value>"))
                return false;
        }
        if (width < 0)
            width = n;
        if (n != width)
            return false;
        ++rows;
        if (!r.tag("</data>") || !r.tag("</array>") || !r.take("</value>"))
            return false;
    }
    if (!r.tag("</data>") || !r.tag("</array>") || !r.take("</value>"))
        return false;

    vornaldb::ResultSet filled;
    if (rows > 0) {
        filled.cells = new char*[cells.v.size()];
        if (!cells.v.empty())
            std::memcpy(filled.cells, cells.v.data(), cells.v.size() * sizeof(char*));
        cells.v.clear();
        filled.nRows = rows;
        filled.nCols = width;
    }
    std::swap(filled.cells, result.cells);
    std::swap(filled.nRows, result.nRows);
    std::swap(filled.nCols, result.nCols);
    return true;
}

// The opening of a reply's only value, up to its <value>.
bool replyOpening(Reader& r)
{
    return r.declaration() && r.tag("<methodResponse>") && r.tag("<params>") && r.tag("<param>") &&
           r.tag("<value>");
}

// The closing of a reply after its only value's </value>.
bool replyClosing(Reader& r)
{
    return r.tag("</param>") && r.tag("</params>") && r.tag("</methodResponse>") && r.atEnd();
}

// A fault struct's members, after <struct>: faultCode as an integer and
// faultString as a plain text, in either order, nothing else.
bool faultMembers(Reader& r, MulticallAnswer& a)
{
    bool haveCode = false;
    bool haveText = false;
    while (!r.peekTag("</struct>")) {
        if (!r.tag("<member>") || !r.tag("<name>"))
            return false;
        if (r.take("faultCode</name>")) {
            if (haveCode || !r.tag("<value>") || !r.integer(a.code) || !r.take("</value>"))
                return false;
            haveCode = true;
        } else if (r.take("faultString</name>")) {
            if (haveText || !r.tag("<value>") || !r.take("<string>") || !r.text(a.text) ||
                !r.take("</string>") || !r.take("</value>"))
                return false;
            haveText = true;
        } else {
            return false;
        }
        if (!r.tag("</member>"))
            return false;
    }
    return haveCode && haveText && r.tag("</struct>");
}

}  // namespace

bool readTableReply(const char* xml, size_t length, vornaldb::ResultSet& result, int& code)
{
    Reader r(xml, length);
    if (!replyOpening(r) || !r.take("<array>") || !r.tag("<data>") || !r.tag("<value>"))
        return false;
    int slaveCode = 0;
    if (!r.integer(slaveCode) || !r.take("</value>"))
        return false;
    vornaldb::ResultSet rows;
    if (!readRows(r, rows) || !r.tag("</data>") || !r.tag("</array>") || !r.take("</value>") ||
        !replyClosing(r))
        return false;
    std::swap(rows.cells, result.cells);
    std::swap(rows.nRows, result.nRows);
    std::swap(rows.nCols, result.nCols);
    code = slaveCode;
    return true;
}

bool readMulticallReply(const char* xml, size_t length, std::vector<MulticallAnswer>& answers)
{
    Reader r(xml, length);
    if (!replyOpening(r) || !r.take("<array>") || !r.tag("<data>"))
        return false;
    std::vector<MulticallAnswer> read;
    while (!r.peekTag("</data>")) {
        MulticallAnswer a;
        if (!r.tag("<value>"))
            return false;
        if (r.take("<struct>")) {
            a.form = MulticallAnswer::Fault;
            if (!faultMembers(r, a))
                return false;
        } else {
            // [[code]], [[code, number]] or [[code, rows]].
            if (!r.take("<array>") || !r.tag("<data>") || !r.tag("<value>") || !r.take("<array>") ||
                !r.tag("<data>") || !r.tag("<value>") || !r.integer(a.code) || !r.take("</value>"))
                return false;
            a.form = MulticallAnswer::Code;
            if (!r.peekTag("</data>")) {
                if (r.peekTag("<value><i4>") || r.peekTag("<value><int>")) {
                    a.form = MulticallAnswer::CodeValue;
                    if (!r.tag("<value>") || !r.integer(a.value) || !r.take("</value>"))
                        return false;
                } else {
                    a.form = MulticallAnswer::CodeRows;
                    a.rows = std::make_shared<vornaldb::ResultSet>();
                    if (!readRows(r, *a.rows))
                        return false;
                }
            }
            if (!r.tag("</data>") || !r.tag("</array>") || !r.take("</value>") || !r.tag("</data>") ||
                !r.tag("</array>"))
                return false;
        }
        if (!r.take("</value>"))
            return false;
        read.push_back(std::move(a));
    }
    if (!r.tag("</data>") || !r.tag("</array>") || !r.take("</value>") || !replyClosing(r))
        return false;
    answers.swap(read);
    return true;
}

}  // namespace vornal
