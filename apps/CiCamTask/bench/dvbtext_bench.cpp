// Decoding 10,000 CAM menu texts (ISO-8859 tables with and without a
// selector, and UTF-8; emphasis and CR/LF codes among them) to UTF-8 with the
// MMI's flags 0x43, beside libdvbv5's dvb_parse_string on the same texts.
// The decoder keeps one converter per table open; dvb_parse_string opens and
// closes one for every text it converts, which its interface leaves no way
// around, so that cost is measured apart (iconv_open and iconv_close for the
// same texts) and libdvbv5 is also compared without it.
// Rounds are interleaved; the medians are printed with the ratios to libdvbv5.
//
// Usage: dvbtext_bench [rounds]   (default 7)
// Prints figures only; it asserts nothing.  Build without sanitizers for meaningful figures.
#include <libdvbv5/dvb-fe.h>

#include <iconv.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libci/resources/dvbtext.h"

// libdvbv5's decoder of EN 300 468 strings: in its static library, without a
// public header.
extern "C" void dvb_parse_string(struct dvb_v5_fe_parms* parms, char** dest, char** emph, const unsigned char* src,
                                 size_t len);

namespace {

using text = std::vector<uint8_t>;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Menu-like texts: words of letters from the table's upper half among ASCII,
// an emphasised title now and then, CR/LF between lines.
std::vector<text> menu_texts(size_t count) {
    std::mt19937 rng(116);
    const text selectors[] = {{}, {0x01}, {0x05}, {0x10, 0x00, 0x02}, {0x0B}, {0x15}};
    const char* utf8[] = {"\xC3\xA9", "\xC3\xBC", "\xD0\x96", "\xE2\x82\xAC", "\xC5\x82"};
    std::vector<text> texts;
    texts.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const text& sel = selectors[i % 6];
        const bool isUtf8 = !sel.empty() && sel[0] == 0x15;
        text t(sel);
        const size_t words = 3 + rng() % 6;
        for (size_t w = 0; w < words; ++w) {
            if (w == 0 && rng() % 4 == 0) {
                if (isUtf8) t.insert(t.end(), {0xEE, 0x82, 0x86});
                else t.push_back(0x86);
            }
            const size_t letters = 2 + rng() % 8;
            for (size_t l = 0; l < letters; ++l) {
                if (rng() % 5 == 0) {
                    if (isUtf8) {
                        const char* c = utf8[rng() % 5];
                        t.insert(t.end(), c, c + std::char_traits<char>::length(c));
                    } else {
                        t.push_back(static_cast<uint8_t>(0xC0 + rng() % 0x3F));
                    }
                } else {
                    t.push_back(static_cast<uint8_t>('a' + rng() % 26));
                }
            }
            if (w == 0 && t.size() > sel.size() && (t[sel.size()] == 0x86 || (isUtf8 && t[sel.size()] == 0xEE))) {
                if (isUtf8) t.insert(t.end(), {0xEE, 0x82, 0x87});
                else t.push_back(0x87);
            }
            if (rng() % 6 == 0) {
                if (isUtf8) t.insert(t.end(), {0xC2, 0x8A});
                else t.push_back(0x8A);
            } else {
                t.push_back(' ');
            }
        }
        texts.push_back(std::move(t));
    }
    return texts;
}

double run_ours(const std::vector<text>& texts, size_t* bytesOut) {
    uint8_t out[512];
    size_t total = 0;
    const double start = cpu_seconds();
    for (const text& t : texts) {
        uint16_t length = sizeof out - 1;
        decode_dvb_text(t.data(), out, t.size(), &length, 0x43);
        total += length;
    }
    const double spent = cpu_seconds() - start;
    *bytesOut = total;
    return spent;
}

double run_libdvbv5(dvb_v5_fe_parms* parms, const std::vector<text>& texts, size_t* bytesOut) {
    size_t total = 0;
    const double start = cpu_seconds();
    for (const text& t : texts) {
        char* dest = nullptr;
        char* emph = nullptr;
        dvb_parse_string(parms, &dest, &emph, t.data(), t.size());
        if (dest != nullptr) total += std::char_traits<char>::length(dest);
        std::free(dest);
        std::free(emph);
    }
    const double spent = cpu_seconds() - start;
    *bytesOut = total;
    return spent;
}

// What dvb_parse_string spends on its converters alone: one iconv_open and
// iconv_close from the text's table to UTF-8 for each text not in UTF-8.
double run_converter_opening(const std::vector<text>& texts) {
    const double start = cpu_seconds();
    for (const text& t : texts) {
        const char* from = "ISO-8859-1";
        if (!t.empty() && t[0] < 0x20) {
            if (t[0] == 0x15) continue;
            from = charset_name(t[0] == 0x10 && t.size() >= 3 ? (0x100u | t[2]) : t[0]);
        }
        const iconv_t cd = iconv_open("UTF-8", from);
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    return cpu_seconds() - start;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::vector<text> texts = menu_texts(10000);
    size_t in = 0;
    for (const text& t : texts) in += t.size();

    dvb_v5_fe_parms* parms = dvb_fe_dummy();
    if (parms == nullptr) {
        std::fprintf(stderr, "libdvbv5 gave no parameters\n");
        return 1;
    }
    check_dvb_text_tables();  // the decoder's converters, opened once as at the task's start
    std::vector<double> ours, theirs, opening;
    size_t oursOut = 0, theirsOut = 0;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(run_ours(texts, &oursOut));
        theirs.push_back(run_libdvbv5(parms, texts, &theirsOut));
        opening.push_back(run_converter_opening(texts));
    }
    dvb_fe_close(parms);

    const double o = median(ours), t = median(theirs), open = median(opening);
    const double tWithout = t - open;
    const auto row = [&](const char* what, double seconds, const char* out) {
        std::printf("%-46s %8.3f ms CPU  %7.2f us/text  %7.1f MB/s in  %s\n", what, seconds * 1e3,
                    seconds * 1e6 / static_cast<double>(texts.size()),
                    seconds > 0 ? static_cast<double>(in) / seconds / 1e6 : 0.0, out);
    };
    std::printf("%zu menu texts, %zu bytes (ISO-8859-1, -5, -9, -2 by three-byte selector, -15, UTF-8)\n",
                texts.size(), in);
    const std::string oursBytes = "(" + std::to_string(oursOut) + " bytes out)";
    const std::string theirsBytes = "(" + std::to_string(theirsOut) + " bytes out)";
    row("decode_dvb_text 0x43, a converter per table", o, oursBytes.c_str());
    row("libdvbv5 dvb_parse_string, a converter per text", t, theirsBytes.c_str());
    row("  of which iconv_open and iconv_close", open, "");
    row("  libdvbv5 less its converter opening", tWithout, "");
    std::printf("median of %d rounds: %.2fx libdvbv5's time; %.2fx libdvbv5's time less its converter opening\n",
                rounds, t > 0 ? o / t : 0.0, tWithout > 0 ? o / tWithout : 0.0);
    return 0;
}
