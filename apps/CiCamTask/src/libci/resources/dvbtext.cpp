// The DVB text decoder of CAM screens (ETSI EN 300 468 Annex A): selector,
// character walk with the control codes, optional conversion to UTF-8.
#include "dvbtext.h"

#include <iconv.h>

#include <cstring>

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

const char* charset_name(uint32_t table) {
    switch (table & 0x3FFF) {
    case 0:
    case 0x101: return "ISO-8859-1";
    case 0x102: return "ISO-8859-2";
    case 0x103: return "ISO-8859-3";
    case 0x104: return "ISO-8859-4";
    case 1:
    case 0x105: return "ISO-8859-5";
    case 2:
    case 0x106: return "ISO-8859-6";
    case 3:
    case 0x107: return "ISO-8859-7";
    case 4:
    case 0x108: return "ISO-8859-8";
    case 5:
    case 0x109: return "ISO-8859-9";
    case 6:
    case 0x10A: return "ISO-8859-10";
    case 7:
    case 0x10B: return "ISO-8859-11";
    case 8: return "ISO-8859-12";
    case 9:
    case 0x10D: return "ISO-8859-13";
    case 10:
    case 0x10E: return "ISO-8859-14";
    case 11:
    case 0x10F: return "ISO-8859-15";
    case 0x11: return "UCS-2BE";  // big-endian as the standard has it; plain UCS-2 is host order
    case 0x12: return "KSC_5601";
    case 0x13: return "GB2312";
    case 0x14: return "BIG5";
    case 0x15: return "UTF-8";
    default: return nullptr;
    }
}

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
    const char* name = charset_name(sel.table);
    if ((flags & DVBTEXT_TO_UTF8) != 0 && sel.table != TABLE_UTF8 && name != nullptr) cd = iconv_open("UTF-8", name);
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
    if (converting) iconv_close(cd);
    *outLength = static_cast<uint16_t>((flags & DVBTEXT_BLANK_EMPTY) != 0 && !visible ? selectorCopied : pos);
    return sel.table;
}
