// The DVB text decoder of CAM screens (ETSI EN 300 468 Annex A): selector,
// character walk with the control codes, optional conversion to UTF-8
// through converters opened once per table.
#include "dvbtext.h"

#include <iconv.h>

#include <cstring>
#include <iterator>
#include <mutex>

#include <platform/log.h>

namespace {

constexpr uint32_t TABLE_UTF8 = 0x15;
constexpr unsigned WIDTH_UTF8 = 0;  // 1 to 4 bytes, by the lead byte

bool two_byte_table(uint32_t table) { return table >= 0x11 && table <= 0x1E && table != TABLE_UTF8; }

// Selector length, character width and table code of a text's first bytes.
struct selector {
    size_t length;
    unsigned width;
    uint32_t table;
};

selector read_selector(const uint8_t* s, size_t length) {
    const auto at = [&](size_t i) -> uint32_t { return i < length ? s[i] : 0; };
    const uint8_t b = s[0];
    if (b >= 0x20) return {0, 1, 0};
    if (b <= 0x0F) return {1, 1, b};
    if (b == 0x10) return {3, 1, 0x100u | (at(1) << 8) | at(2)};
    if (b == TABLE_UTF8) return {1, WIDTH_UTF8, TABLE_UTF8};
    if (b == 0x1F) return {2, 1, 0x200u | at(1)};
    return {1, 2, b};
}

// Width of the UTF-8 character led by b: its leading 1 bits (1 below 0x80);
// 0 when it announces more than 4 bytes.
unsigned utf8_width(uint8_t b) {
    if (b < 0x80) return 1;
    unsigned n = 0;
    while (n < 8 && (b & (0x80u >> n)) != 0) ++n;
    return n > 4 ? 0 : n;
}

enum class mode { on, started, written, off };

}  // namespace

namespace {

// Each character table of the selectors: its name, as the tables are known
// and logged, and the C library's converter for it (the library knows KS X
// 1001 as EUC-KR, whose two-byte characters are the table's, and wants the
// byte order of UCS-2 spelt out).
struct charset_entry {
    uint32_t code;  // masked with 0x3FFF
    const char* name;
    const char* converter;
};

constexpr charset_entry CHARSETS[] = {
    {0, "ISO-8859-1", "ISO-8859-1"},       {0x101, "ISO-8859-1", "ISO-8859-1"},
    {0x102, "ISO-8859-2", "ISO-8859-2"},   {0x103, "ISO-8859-3", "ISO-8859-3"},
    {0x104, "ISO-8859-4", "ISO-8859-4"},   {1, "ISO-8859-5", "ISO-8859-5"},
    {0x105, "ISO-8859-5", "ISO-8859-5"},   {2, "ISO-8859-6", "ISO-8859-6"},
    {0x106, "ISO-8859-6", "ISO-8859-6"},   {3, "ISO-8859-7", "ISO-8859-7"},
    {0x107, "ISO-8859-7", "ISO-8859-7"},   {4, "ISO-8859-8", "ISO-8859-8"},
    {0x108, "ISO-8859-8", "ISO-8859-8"},   {5, "ISO-8859-9", "ISO-8859-9"},
    {0x109, "ISO-8859-9", "ISO-8859-9"},   {6, "ISO-8859-10", "ISO-8859-10"},
    {0x10A, "ISO-8859-10", "ISO-8859-10"}, {7, "ISO-8859-11", "ISO-8859-11"},
    {0x10B, "ISO-8859-11", "ISO-8859-11"}, {8, "ISO-8859-12", "ISO-8859-12"},
    {9, "ISO-8859-13", "ISO-8859-13"},     {0x10D, "ISO-8859-13", "ISO-8859-13"},
    {10, "ISO-8859-14", "ISO-8859-14"},    {0x10E, "ISO-8859-14", "ISO-8859-14"},
    {11, "ISO-8859-15", "ISO-8859-15"},    {0x10F, "ISO-8859-15", "ISO-8859-15"},
    {0x11, "UCS-2", "UCS-2BE"},            {0x12, "KSC_5601", "EUC-KR"},
    {0x13, "GB2312", "GB2312"},            {0x14, "BIG5", "BIG5"},
    {TABLE_UTF8, "UTF-8", "UTF-8"},
};

const charset_entry* charset_of(uint32_t table) {
    for (const charset_entry& e : CHARSETS)
        if (e.code == (table & 0x3FFF)) return &e;
    return nullptr;
}

// One converter to UTF-8 per table, opened once and kept: a decode takes its
// table's converter for the whole text, so callers on several threads wait
// for one another only on the same table.
struct converter {
    const char* name = nullptr;       // the C library's name
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    std::mutex mutex;
};

struct converters {
    converter all[std::size(CHARSETS)];
    std::vector<std::string> missing;  // tables the library cannot convert

    converters() {
        size_t n = 0;
        for (const charset_entry& e : CHARSETS) {
            if (e.code == TABLE_UTF8 || find(e.converter) != nullptr) continue;
            converter& c = all[n++];
            c.name = e.converter;
            c.cd = iconv_open("UTF-8", e.converter);
            if (c.cd != reinterpret_cast<iconv_t>(-1)) continue;
            missing.push_back(e.name);
            vornal::logSys(LOG_WARNING, "DVB text: table %s (0x%02x) cannot be converted here, its characters show as '*'",
                           e.name, static_cast<unsigned>(e.code));
        }
    }
    ~converters() {
        for (converter& c : all)
            if (c.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(c.cd);
    }
    converter* find(const char* name) {
        for (converter& c : all)
            if (c.name != nullptr && std::strcmp(c.name, name) == 0) return &c;
        return nullptr;
    }
};

converters& open_converters() {
    static converters instance;
    return instance;
}

}  // namespace

const char* charset_name(uint32_t table) {
    const charset_entry* e = charset_of(table);
    return e != nullptr ? e->name : nullptr;
}

std::vector<std::string> check_dvb_text_tables() { return open_converters().missing; }

bool is_control_code(const uint8_t* c, unsigned width, uint32_t table) {
    if (table == TABLE_UTF8) {
        if (width == 2) return c[0] == 0xC2 && c[1] >= 0x80 && c[1] <= 0x9F;
        if (width == 3) return c[0] == 0xEE && c[1] == 0x82 && c[2] >= 0x80 && c[2] <= 0x9F;
        return false;
    }
    if (two_byte_table(table)) return width == 2 && c[0] == 0xE0 && c[1] >= 0x80 && c[1] <= 0x9F;
    return width == 1 && c[0] >= 0x80 && c[0] <= 0x9F;
}

uint32_t decode_dvb_text(const uint8_t* source, uint8_t* out, size_t length, uint16_t* outLength, uint32_t flags) {
    const size_t capacity = *outLength;
    *outLength = 0;
    if (length == 0) return 0;

    selector sel = read_selector(source, length);
    if (sel.length > length) sel.length = length;  // a selector cut by the source end: no text
    size_t end = length;
    if ((flags & DVBTEXT_SINGLE_BYTE_ONLY) != 0 && sel.table >= 0x11 && sel.table <= 0x1E) end = sel.length;

    size_t pos = 0;
    if ((flags & DVBTEXT_DROP_SELECTOR) == 0 && sel.length > 0 && sel.length <= capacity) {
        std::memcpy(out, source, sel.length);
        pos = sel.length;
    }
    const size_t selectorCopied = pos;

    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    std::unique_lock<std::mutex> held;
    const charset_entry* charset = charset_of(sel.table);
    if ((flags & DVBTEXT_TO_UTF8) != 0 && sel.table != TABLE_UTF8 && charset != nullptr) {
        converter* c = open_converters().find(charset->converter);
        if (c != nullptr && c->cd != reinterpret_cast<iconv_t>(-1)) {
            held = std::unique_lock<std::mutex>(c->mutex);
            cd = c->cd;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the initial shift state
        }
    }
    const bool converting = cd != reinterpret_cast<iconv_t>(-1);

    size_t mark = pos;
    mode m = mode::on;
    bool visible = false;
    const bool twoByte = two_byte_table(sel.table);

    for (size_t i = sel.length; i < end;) {
        unsigned w = sel.width;
        if (w == WIDTH_UTF8) {
            w = utf8_width(source[i]);
            if (w == 0) break;
        }
        if (w > end - i) break;
        const uint8_t* c = source + i;
        i += w;

        if ((flags & DVBTEXT_KEEP_CONTROLS) == 0 && is_control_code(c, w, sel.table)) {
            const uint8_t code = c[w - 1];
            if (code == 0x8A) {
                if ((flags & DVBTEXT_CRLF) != 0 && !twoByte && m != mode::off) {
                    if (capacity - pos >= 2) {
                        out[pos++] = 0x0D;
                        out[pos++] = 0x0A;
                    } else if (capacity - pos == 1) {
                        out[pos++] = 0x0A;
                    }
                }
            } else if ((flags & DVBTEXT_EMPHASIS) != 0 && code == 0x86) {
                pos = mark;
                m = mode::started;
            } else if ((flags & DVBTEXT_EMPHASIS) != 0 && code == 0x87) {
                if (m == mode::written) {
                    m = mode::off;
                    mark = pos;
                } else {
                    m = mode::on;
                }
            }
            continue;
        }
        if (m == mode::off) continue;
        if (!(w == 1 && c[0] == ' ')) visible = true;
        if (converting) {
            if (pos >= capacity) break;
            char* in = const_cast<char*>(reinterpret_cast<const char*>(c));
            size_t inLeft = w;
            char* o = reinterpret_cast<char*>(out + pos);
            size_t outLeft = capacity - pos;
            if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) break;
            pos = capacity - outLeft;
        } else if ((flags & DVBTEXT_TO_UTF8) != 0 && c[0] >= 0x80) {
            if (pos >= capacity) break;
            out[pos++] = '*';
        } else {
            if (w > capacity - pos) break;
            std::memcpy(out + pos, c, w);
            pos += w;
        }
        if (m == mode::started) m = mode::written;
    }
    *outLength = static_cast<uint16_t>((flags & DVBTEXT_BLANK_EMPTY) != 0 && !visible ? selectorCopied : pos);
    return sel.table;
}
