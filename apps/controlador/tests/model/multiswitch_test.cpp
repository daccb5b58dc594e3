// The multiswitch: the LNB band chosen for a satellite frequency, and the
// DiSEqC positions loaded from DiSEqCGlobal rows the sqlite3 CLI wrote.
#include <gtest/gtest.h>

#include "model/multiswitch.h"
#include "support.h"

namespace {

// One band case: the frequency, both oscillator frequencies, whether the high oscillator is
// expected, and the reason printed on failure.
struct CasoBanda {
    int32_t frecuencia, oscBajo, oscAlto;
    bool alto;
    const char* por;
};

// The reasons take IF as frequency minus oscillator and a window of 950 to 2150, both edges
// included. For 11700, the low IF is 1950 and the high is 1100; both are receivable, the lower IF
// wins, and that is the high band.
TEST(Multiswitch, BandaSegunLaFrecuenciaIntermedia) {
    const CasoBanda casos[] = {
        {11700, 9750, 10600, true, "IF 1950 and 1100 both receivable: the lower one"},
        {10700, 9750, 10600, false, "high IF 100 below the window"},
        {12750, 9750, 10600, true, "low IF 3000 above it, high IF 2150 on its upper edge"},
        {12751, 9750, 10600, false, "neither IF receivable"},
        {10699, 9750, 10600, false, "low IF 949 below the window, high IF 99 too"},
        {11000, 9750, 9750, true, "equal IFs choose the high band"},
        {11000, 9750, 12000, false, "high oscillator above the frequency"},
        {11000, 12000, 9750, true, "low oscillator above the frequency"},
        {11000, 12000, 13000, false, "both oscillators above the frequency"},
        {5150, 5150 - 950, 5150 - 2150, false, "C band, both IFs on the edges: the lower"},
        {3600, 5150, 5750, false, "C band below its oscillators"},
    };
    vornal::multiswitch ms;
    for (const auto& c : casos)
        EXPECT_EQ(c.alto, ms.usarOsciladorAlto(c.frecuencia, c.oscBajo, c.oscAlto)) << c.por;
}

TEST(Multiswitch, CargaLasPosicionesDeDiSEqCGlobal) {
    ctltest::ConfigGlobal bd;
    // Two rows share Posicion 1, and the row named N has every other column NULL.
    bd.cli("INSERT INTO DiSEqCGlobal (Nombre, Posicion, Orbita, Polaridad, Banda, BandaSatelite, FrecOscilador)"
           " VALUES ('A', 1, 192, 0, 1, 0, 9750), ('B', 2, -50, 1, 0, 1, 10600),"
           " ('A2', 1, 130, 1, 1, 1, 10700), ('N', 3, NULL, NULL, NULL, NULL, NULL);");
    vornal::multiswitch ms;
    // Position 9 has no row, so its absence afterwards shows the load replaces the map instead of
    // merging into it.
    ms.insertarPosicion(9, 1, 1, 1, 1, 1);  // not in the table: gone after the load
    // cargarPosicionesDiSEqC returns 1 on success; three positions remain from four rows.
    ASSERT_EQ(1, ms.cargarPosicionesDiSEqC());
    ASSERT_EQ(3u, ms.posiciones.size());
    const auto& uno = ms.posiciones.at(1);  // the row returned last wins
    EXPECT_EQ(130, uno.Orbita);
    EXPECT_EQ(10700, uno.FrecOscilador);
    EXPECT_EQ(1, uno.Polaridad);
    const auto& dos = ms.posiciones.at(2);
    EXPECT_EQ(2, dos.Posicion);
    EXPECT_EQ(-50, dos.Orbita);
    EXPECT_EQ(1, dos.BandaSatelite);
    EXPECT_EQ(10600, dos.FrecOscilador);
    // NULL columns are read as 0.
    const auto& nulos = ms.posiciones.at(3);
    EXPECT_EQ(0, nulos.Orbita);
    EXPECT_EQ(0, nulos.FrecOscilador);

    // A database fault: logged, rolled back, nothing kept.
    bd.cli("DROP TABLE DiSEqCGlobal;");
    // The capture is taken after the DROP, so it only sees this failed load: 0 returned, the map
    // emptied, one error line, and at least one ROLLBACK line.
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    EXPECT_EQ(0, ms.cargarPosicionesDiSEqC());
    EXPECT_TRUE(ms.posiciones.empty());
    EXPECT_EQ(1, log.cuenta("Error accesing database (3). Code error : 1 in file", LOG_ERR)) << log.todo();
    EXPECT_GE(log.cuenta("ROLLBACK"), 1) << log.todo();
}

}  // namespace
