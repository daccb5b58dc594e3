// The output TSID allocation over SalidasLogicasGlobal rows written by the
// sqlite3 command-line tool.
#include <gtest/gtest.h>

#include "cabecera_tipos.h"
#include "support.h"

namespace {

TEST(TSIDSalida, PrimerLibreEntreLasSalidasDeLaCabecera) {
    ctltest::BasesGlobales bases;
    bases.cli("INSERT INTO SalidasLogicasGlobal (MAC, fk_idSalidasLogicas, TSID_Out) VALUES "
              "('otro', 1, 10), ('otro', 2, 11), ('a''b', 1, 12), ('a''b', 2, 13), ('otro', 3, 65535), ('otro', 4, 0);");
    vornal::tCabeceraDefault cab;
    const struct {
        std::string mac;
        uint16_t salida, candidato, esperado;
    } casos[] = {
        {"a'b", 1, 20, 20},     // free
        {"a'b", 1, 10, 12},     // 10 and 11 taken by another module, 12 is this output's own
        {"a'b", 2, 12, 13},     // 12 taken by another output of the same module
        {"nuevo", 1, 65535, 1}, // 65535 and then 0 taken: the search wraps
    };
    for (const auto& c : casos)
        EXPECT_EQ(c.esperado, cab.getTSIDSalidaLibre(c.mac, c.salida, c.candidato)) << c.mac << " " << c.candidato;
}

TEST(TSIDSalida, FalloDeBaseDevuelveElCandidatoSinDeshacer) {
    ctltest::BasesGlobales bases;
    ctltest::Mascara mascara(0x1);
    ctltest::LogCapture log;
    vornal::tCabeceraDefault cab;
    bases.cli("DROP TABLE SalidasLogicasGlobal;");
    int fila = 0;
    bases.bd().execQuery("BEGIN TRANSACTION", fila, "", 5000);
    EXPECT_EQ(2, cab.existeTSIDSalida("m", 1, 5));
    EXPECT_EQ(5, cab.getTSIDSalidaLibre("m", 1, 5));
    EXPECT_EQ(12, log.cuenta("Error accesing database (4)"));
    // The caller's transaction is still open: it is the caller's to end.
    EXPECT_EQ(0, sqlite3_get_autocommit(bases.bd().db));
}

}  // namespace
