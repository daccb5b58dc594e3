// The NIT and mux summaries a module returns for an input, as byte strings:
// what an input takes from them, what it refuses, and the valid stream time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/strings.h>

#include "model/entradaMemQPSK.h"
#include "support.h"

using namespace ctltest;

namespace {

// "00 02 40" -> bytes.
std::vector<char> bytes(const std::string& hex) {
    // Spaces are dropped and then each pair of hex digits becomes one byte, so "00 02 40" gives
    // 0x00 0x02 0x40. An empty string gives no bytes, and a lone last digit is ignored.
    std::vector<char> out;
    std::string digitos;
    for (char c : hex)
        if (c != ' ') digitos += c;
    for (size_t i = 0; i + 1 < digitos.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digitos.substr(i, 2), nullptr, 16)));
    return out;
}

// A NIT summary of n elements of networks 1..n, version 1: network 1's NIT
// actual, the others' NIT other.
std::vector<char> resumenNITDe(unsigned n) {
    // Layout: a two-byte big-endian count, then per element the table id, a two-byte big-endian
    // network id and version 1. For n = 333 that makes 2 + 333 × 4 = 1334 bytes.
    std::vector<char> r = {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    for (unsigned k = 1; k <= n; ++k) {
        r.push_back(k == 1 ? 0x40 : 0x41);
        r.push_back(static_cast<char>(k >> 8));
        r.push_back(static_cast<char>(k & 0xff));
        r.push_back(1);
    }
    return r;
}

// "id:tabla:version,..." in key order.
std::string mapa(const vornal::tEntradaMem& e) {
    std::string out;
    char pieza[32];
    // Each entry's id field must equal its key, which is checked on every pass.
    for (const auto& par : e.tablasResumen) {
        // Renders the key as four hex digits, the table id as two and the version in decimal, for
        // example "1234:40:5".
        std::snprintf(pieza, sizeof pieza, "%s%04X:%02X:%u", out.empty() ? "" : ",", par.first,
                      par.second.tablaId, par.second.version);
        out += pieza;
        EXPECT_EQ(par.first, par.second.id);
    }
    return out;
}

}  // namespace

// Each element is six bytes with the version last. The first element with table 0x42 gives
// versionSDT, and an accepted summary without one gives 0. A refused summary leaves -1 and logs
// one refusal line.
TEST(Resumenes, MuxSummaryGivesTheSDTActualVersion) {
    struct Caso {
        const char* hex;
        bool resultado;
        int version;  // versionSDT afterwards (a new input starts at -1)
        bool rechazado;
    } casos[] = {
        {"00 00", true, 0, false},
        {"00 02  46 00 01 00 02 03  42 00 01 00 03 07", true, 7, false},
        {"00 01  46 00 01 00 02 03", true, 0, false},
        {"00 02  42 00 01 00 02 05  42 00 01 00 03 09", true, 5, false},  // the first 0x42
        {"00 01  42 00 01 00 02 05  ff ff", true, 5, false},               // bytes past the count
        {"", false, -1, true},
        {"00", false, -1, true},
        {"00 02  42 00 01 00 02 05", false, -1, true},     // count promises two
        {"00 01  42 00 01 00 02", false, -1, true},        // element cut short
        {"ff ff  42 00 01 00 02 05", false, -1, true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.hex);
        vornal::tEntradaMemQPSK e;
        e.idEntrada = 4;
        LogCapture log;
        // Under MASCARA_SINCRO an accepted summary logs exactly two lines, the debug version and
        // the change notice, and a refused one logs one.
        Mascara m(vornal::MASCARA_SINCRO);
        EXPECT_EQ(c.resultado, e.actualizarVersionSDT(bytes(c.hex)));
        EXPECT_EQ(c.version, e.versionSDT);
        // A new input starts at -1, which no accepted summary can keep, so flagSDT follows the
        // result.
        EXPECT_EQ(c.resultado, e.flagSDT) << "-1 to anything is a change";
        EXPECT_EQ(c.rechazado ? 1 : 0, log.cuenta("IN4: resumen SDT rechazado", LOG_ERR)) << log.todo();
        if (c.resultado) {
            EXPECT_EQ(1, log.cuenta("IN4: SDTver: " + std::to_string(c.version), LOG_DEBUG));
            EXPECT_EQ(1, log.cuenta("IN4: SDT changed - Current: " + std::to_string(c.version) +
                                        ", Last: -1. Regenerate SDT",
                                    LOG_NOTICE));
        }
        EXPECT_EQ(c.resultado ? 2u : 1u, log.lineas().size()) << log.todo();
    }
}

TEST(Resumenes, MuxSummaryRaisesTheFlagOnlyOnAChange) {
    vornal::tEntradaMemQPSK e;
    LogCapture log;
    // Version 0 from a -1 start raises the flag. The second identical summary keeps version 0, so
    // the cleared flag stays down.
    ASSERT_TRUE(e.actualizarVersionSDT(bytes("00 00")));
    EXPECT_TRUE(e.flagSDT);
    e.flagSDT = false;
    ASSERT_TRUE(e.actualizarVersionSDT(bytes("00 00")));
    EXPECT_FALSE(e.flagSDT);
    // Version 1 differs from 0 and raises the flag again.
    ASSERT_TRUE(e.actualizarVersionSDT(bytes("00 01 42 00 01 00 02 01")));
    EXPECT_TRUE(e.flagSDT);
    // Never lowered here.
    ASSERT_TRUE(e.actualizarVersionSDT(bytes("00 01 42 00 01 00 02 01")));
    EXPECT_TRUE(e.flagSDT);
    EXPECT_TRUE(log.lineas().empty()) << "mask 0 logs nothing: " << log.todo();
}

// Each four-byte element fills tablasResumen keyed by network id, and a later duplicate id
// replaces the earlier one. The 0x40 element sets versionNIT and NIT_NID and raises flagNIT, and
// on success text gets the hex form.
TEST(Resumenes, NITSummaryFillsTheMapAndTheNITFields) {
    struct Caso {
        std::string nombre;
        std::vector<char> resumen;
        bool resultado;
        std::string mapa;  // afterwards; the input starts with 0777:41:1
        size_t elementos;  // for long summaries: the map's size instead
        int versionNIT;
        int nid;
        bool flagNIT;
        bool texto;      // the text argument takes the hex form
        bool rechazado;  // the refusal line
    } casos[] = {
        {"actual and other", bytes("00 02 40 12 34 05 41 56 78 09"), true, "1234:40:5,5678:41:9", 0, 5, 0x1234,
         true, true, false},
        {"no NIT actual", bytes("00 01 41 56 78 09"), true, "5678:41:9", 0, -1, 0, false, true, false},
        {"same id twice", bytes("00 02 40 12 34 05 40 12 34 06"), true, "1234:40:6", 0, 6, 0x1234, true, true,
         false},
        {"count 0", bytes("00 00 40 12 34 05"), false, "0777:41:1", 0, -1, 0, false, false, false},
        {"333 elements", resumenNITDe(333), true, "", 333, 1, 1, true, true, false},
        {"334 elements", resumenNITDe(334), false, "", 334, 1, 1, true, false, false},
        {"empty", bytes(""), false, "0777:41:1", 0, -1, 0, false, false, true},
        {"one byte", bytes("00"), false, "0777:41:1", 0, -1, 0, false, false, true},
        {"count promises two", bytes("00 02 40 12 34 05"), false, "0777:41:1", 0, -1, 0, false, false, true},
        {"element cut short", bytes("00 01 40 12 34"), false, "0777:41:1", 0, -1, 0, false, false, true},
        {"count ffff", bytes("ff ff 40 12 34 05"), false, "0777:41:1", 0, -1, 0, false, false, true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        vornal::tEntradaMemQPSK e;
        e.idEntrada = 2;
        // A pre-loaded key and text "previo" show whether a case replaced the map and wrote the
        // text or left both untouched.
        e.tablasResumen[0x777] = {0x41, 0x777, 1};
        std::string texto = "previo";
        LogCapture log;
        Mascara m(vornal::MASCARA_SINCRO);
        EXPECT_EQ(c.resultado, e.procesarResumenNIT(c.resumen, texto));
        if (c.elementos != 0) {
            // The whole map is the summary's (networks 1..n), the old key gone.
            EXPECT_EQ(c.elementos, e.tablasResumen.size());
            EXPECT_EQ(0u, e.tablasResumen.count(0x777));
        } else {
            EXPECT_EQ(c.mapa, mapa(e));
        }
        EXPECT_EQ(c.versionNIT, e.versionNIT);
        EXPECT_EQ(c.nid, e.NIT_NID);
        EXPECT_EQ(c.flagNIT, e.flagNIT);
        EXPECT_EQ(c.texto ? vornal::bin2hex(c.resumen, 2) : "previo", texto);
        EXPECT_EQ(c.rechazado ? 1 : 0, log.cuenta("IN2: resumen NIT rechazado", LOG_ERR)) << log.todo();
        // The limit line reports three times the element count: 334 gives 1002 against 1000, while
        // 333 gives 999. Over the limit, the result is false, yet the map, the NIT fields and the
        // flag are still filled and the text is not written.
        EXPECT_EQ(c.elementos == 334 ? 1 : 0,
                  log.cuenta("maximo numero de elementos resumen superado. actual : 1002 maximo : 1000", LOG_ERR));
        EXPECT_EQ(c.texto ? 1 : 0, log.cuenta("Resumen NIT : ", LOG_DEBUG));
    }
}

TEST(Resumenes, NITSummaryTextAndRepeats) {
    vornal::tEntradaMemQPSK e;
    std::string texto;
    LogCapture log;
    Mascara m(vornal::MASCARA_SINCRO | vornal::MASCARA_INFO);
    const auto resumen = bytes("00 02 40 12 34 05 41 56 78 09");
    ASSERT_TRUE(e.procesarResumenNIT(resumen, texto));
    EXPECT_EQ("0002401234054156780" "9", texto);
    EXPECT_EQ(1, log.cuenta("Resumen NIT : 00024012340541567809, longitud  :6", LOG_DEBUG)) << log.todo();
    EXPECT_EQ(1, log.cuenta("versionNIT : 5", LOG_DEBUG));
    // NIT_NID is logged in decimal: 0x1234 is 4660.
    EXPECT_EQ(1, log.cuenta("NIT_NID : 4660", LOG_DEBUG));

    // The same summary again does not raise the flag the module proxy cleared.
    e.flagNIT = false;
    ASSERT_TRUE(e.procesarResumenNIT(resumen, texto));
    EXPECT_FALSE(e.flagNIT);
    // A new network id alone raises it.
    ASSERT_TRUE(e.procesarResumenNIT(bytes("00 01 40 12 35 05"), texto));
    EXPECT_TRUE(e.flagNIT);
    EXPECT_EQ(0x1235, e.NIT_NID);
    EXPECT_EQ(5, e.versionNIT);
}

// True only when modoNIM is 1, estadoSync is 1 and horaValida is set; dropping any one of the
// three gives false, as does a new input.
TEST(Resumenes, ValidStreamTimeNeedsModeOneAndLock) {
    struct Caso {
        uint16_t modoNIM, estadoSync;
        bool horaValida, resultado;
    } casos[] = {
        {1, 1, true, true}, {1, 1, false, false}, {2, 1, true, false},
        {1, 0, true, false}, {0, 0, false, false},
    };
    for (const auto& c : casos) {
        vornal::tEntradaMemQPSK e;
        e.modoNIM = c.modoNIM;
        e.estadoSync = c.estadoSync;
        e.horaValida = c.horaValida;
        EXPECT_EQ(c.resultado, e.tieneHoraValida()) << c.modoNIM << " " << c.estadoSync << " " << c.horaValida;
    }
    vornal::tEntradaMemQPSK nueva;
    EXPECT_FALSE(nueva.tieneHoraValida());
}
