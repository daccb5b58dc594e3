// A module's memory copy loaded from rows the sqlite3 command-line tool
// writes, and the RF channel check that moves clashing outputs, read back
// with the same tool.
#include <gtest/gtest.h>

#include "entradas_fixture.h"
#include "headend/cabecera.h"
#include "model/entradaMemCOFDM.h"
#include "model/entradaMemIptvOtt.h"
#include "model/entradaMemQAM.h"
#include "model/entradaMemQPSK.h"
#include "model/salidaMemRFemit.h"
#include "registry/modulo.h"
#include "support.h"

namespace {

const std::string MAC = "00:1A:2B:3C:4D:5E";
const std::string OTRA = "00:1A:2B:3C:4D:99";

// An RF output on air held only in memory.
std::shared_ptr<vornal::tSalidaMemRFemit> salidaRF(uint16_t numero, uint32_t frecuencia, uint16_t ancho = 0,
                                                   uint16_t modulacion = 3) {
    auto s = std::make_shared<vornal::tSalidaMemRFemit>();
    s->idSalida = numero;
    s->tipoSalida = 1;
    s->Frecuencia = frecuencia;
    s->Ancho_Banda = ancho;
    s->Modo_Salida_Modulacion = modulacion;
    return s;
}

// A logical output and, for RF, its RFEmitGlobal row (output number = key - 10).
std::string filaSalida(int id, const std::string& mac, const char* tipo, const char* activo, uint32_t frecuencia = 0,
                       int ancho = 0, int modulacion = 3) {
    std::string sql = "INSERT INTO SalidasLogicasGlobal VALUES (" + std::to_string(id) + ", '" + mac + "', " +
                      std::to_string(100 + id) + ", 200, " + tipo + ", 0, 0, " + activo + ", " +
                      std::to_string(id - 10) + ", 0);";
    if (std::string(tipo) == "1")
        sql += "INSERT INTO RFEmitGlobal VALUES (" + std::to_string(id) + ", '" + mac + "', 0, " +
               std::to_string(frecuencia) + ", 6900, " + std::to_string(ancho) + ", 1, 2, 3, 4, 1, " +
               std::to_string(modulacion) + ", " + std::to_string(id) + ", " + std::to_string(id - 10) + ", 0);";
    if (std::string(tipo) == "2")
        sql += "INSERT INTO IPOutGlobal VALUES (" + std::to_string(id) + ", '" + mac + "', " + std::to_string(id) +
               ", 9, 1, 1, 2, 38000000, '239.0.0.1', 1234, 1, 0);";
    return sql;
}

TEST(CargaModulo, EntradasPorTipoYFallosQueDejanLaCargaPendiente) {
    ctltest::BasesGlobales bases;
    const std::string m = "'" + MAC + "'";
    bases.cli(ctltest::filaEntradasGlobal(1, m.c_str(), 7, 1, 2, 1, "NULL", 1, 0) +
              "INSERT INTO NimGlobal VALUES (11, " + m + ", 11778, 27500, 1, 0, 9750, 3, 1, 1, 2, 1, 1, 1, 0, -1, 0);" +
              ctltest::filaEntradasGlobal(2, m.c_str(), 1, 30, 40, 1, "NULL", 2, 0) +
              "INSERT INTO NimCOFDMGlobal VALUES (12, " + m + ", 474, 1, 2, -1, 1, 30, 40, 0, 1, 2, 2, 0);" +
              ctltest::filaEntradasGlobal(3, m.c_str(), 3, 50, 60, 1, "NULL", 257, 0) +
              "INSERT INTO IptvOttGlobal VALUES (13, " + m + ", 3, 1, 2, '239.1.1.1', 1234, NULL, 1, 1);" +
              ctltest::filaEntradasGlobal(4, "'otra'", 0, 1, 2, 1, "NULL", 1, 0) +
              "INSERT INTO NimGlobal VALUES (14, 'otra', 11778, 27500, 1, 0, 9750, 3, 1, 1, 2, 4, 1, 1, 0, -1, 0);");
    vornal::tXTQ230 modulo(1, MAC, "zvnslot2", "zvn2");

    modulo.cargarEntradas();
    EXPECT_TRUE(modulo.entradas.empty()) << "nothing without the pending flag";
    modulo.cargarEntradasPendiente = true;
    modulo.cargarEntradas();
    ASSERT_EQ(3u, modulo.entradas.size());
    EXPECT_NE(nullptr, dynamic_cast<vornal::tEntradaMemQPSK*>(modulo.entradas.getEntradaGlobal(1))) << "kind 7";
    EXPECT_NE(nullptr, dynamic_cast<vornal::tEntradaMemCOFDM*>(modulo.entradas.getEntradaGlobal(2)));
    EXPECT_NE(nullptr, dynamic_cast<vornal::tEntradaMemIptvOtt*>(modulo.entradas.getEntradaGlobal(3)));
    EXPECT_EQ(257, modulo.entradas.getEntradaGlobal(3)->idEntrada);
    EXPECT_FALSE(modulo.cargarEntradasPendiente);
    EXPECT_TRUE(modulo.cargarServiciosPendiente);

    // A NULL kind is a satellite input; one whose own row is missing stays in
    // the list and keeps the load pending.
    bases.cli(ctltest::filaEntradasGlobal(5, m.c_str(), 2, 1, 2, 1, "NULL", 5, 0) +
              "INSERT INTO EntradasGlobal (idEntradasGlobal, MAC, tipoEntrada) VALUES (6, " + m + ", NULL);" +
              "INSERT INTO NimGlobal VALUES (16, " + m + ", 12000, 27500, 1, 0, 9750, 3, 1, 1, 2, 6, 6, 1, 0, -1, 0);");
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    modulo.cargarEntradasPendiente = true;
    modulo.cargarEntradas();
    ASSERT_EQ(5u, modulo.entradas.size());
    EXPECT_NE(nullptr, dynamic_cast<vornal::tEntradaMemQPSK*>(modulo.entradas.getEntradaGlobal(6)));
    EXPECT_EQ(12000, modulo.entradas.getEntradaGlobal(6)->getFrequency());
    EXPECT_NE(nullptr, dynamic_cast<vornal::tEntradaMemQAM*>(modulo.entradas[3].get())) << "kept, unloaded";
    EXPECT_TRUE(modulo.cargarEntradasPendiente);
    EXPECT_EQ(1, log.cuenta("Imposible cargar en memoria la entrada global 5", LOG_ERR));
    EXPECT_EQ(1, log.cuenta("******* End loading Inputs to memory    *******", LOG_INFO));

    // A failed read leaves the list empty and the load pending.
    bases.cli("ALTER TABLE EntradasGlobal RENAME TO Otra;");
    log.vaciar();
    modulo.cargarEntradas();
    EXPECT_TRUE(modulo.entradas.empty());
    EXPECT_TRUE(modulo.cargarEntradasPendiente);
    EXPECT_EQ(1, log.cuenta("Error accesing database (2). Code error : 1 in file", LOG_ERR));
}

TEST(CargaModulo, SalidasActivasDeTiposConocidos) {
    ctltest::BasesGlobales bases;
    bases.cli(filaSalida(11, MAC, "1", "1", 600000) + filaSalida(12, MAC, "2", "NULL") +
              filaSalida(13, MAC, "1", "100", 610000) + filaSalida(14, OTRA, "1", "1", 620000) +
              filaSalida(15, MAC, "3", "0"));
    vornal::tXTQ230 modulo(1, MAC, "zvnslot2", "zvn2");
    modulo.cargarSalidasPendiente = true;
    modulo.cargarSalidas(false);
    ASSERT_EQ(1u, modulo.salidasRF.size());
    EXPECT_EQ(1, modulo.salidasRF[0]->idSalida);
    EXPECT_EQ(&modulo, modulo.salidasRF[0]->modulo);
    EXPECT_EQ(600000u, modulo.salidasRF[0]->getFrecuencia());
    // Activo NULL is loaded; the SPTS output without its IPOutGlobal row stays
    // in the list unloaded and keeps the load pending.
    ASSERT_EQ(2u, modulo.salidasIP.size());
    EXPECT_EQ(2, modulo.salidasIP[0]->idSalida);
    EXPECT_EQ(0, modulo.salidasIP[1]->idSalida);
    EXPECT_TRUE(modulo.cargarSalidasPendiente);

    // Kind 4 is loaded nowhere and keeps the load pending.
    bases.cli("DELETE FROM SalidasLogicasGlobal WHERE idSalidasLogicasGlobal = 15;");
    modulo.cargarSalidas(false);
    EXPECT_FALSE(modulo.cargarSalidasPendiente);
    bases.cli(filaSalida(16, MAC, "4", "1"));
    modulo.cargarSalidasPendiente = true;
    modulo.cargarSalidas(false);
    EXPECT_EQ(1u, modulo.salidasRF.size());
    EXPECT_EQ(1u, modulo.salidasIP.size());
    EXPECT_TRUE(modulo.cargarSalidasPendiente);

    // A MAC holding a quote selects only its own rows.
    vornal::tXTQ230 raro(1, "x' OR '1'='1", "zvnslot3", "zvn3");
    raro.cargarSalidasPendiente = true;
    raro.cargarSalidas(false);
    EXPECT_TRUE(raro.salidasRF.empty());
    EXPECT_TRUE(raro.salidasIP.empty());
    EXPECT_FALSE(raro.cargarSalidasPendiente);
}

TEST(CargaModulo, ChoqueDeCanalSegunBordes) {
    ctltest::ConfigGlobal bd;
    vornal::tXTQ230 modulo(1, MAC, "zvnslot2", "zvn2");
    struct Caso {
        uint32_t frecuencia;
        uint16_t ancho;       // bandwidth code of the module's output
        uint16_t modulacion;
        bool choca;
    } casos[] = {
        {482000, 0, 3, false},  // edges 478000 and 486000: an edge on the band's end is not inside
        {480000, 0, 3, true},   // edge 476000 inside 470000..478000
        {468000, 0, 3, true},   // edge 472000 inside
        {466000, 0, 3, false},
        {474000, 7, 3, true},   // same frequency, whatever the width
        {476000, 7, 3, true},   // no width: its frequency is both edges
        {480000, 0, 2, false},  // not on air
    };
    for (const Caso& c : casos) {
        modulo.salidasRF.clear();
        modulo.salidasRF.push_back(salidaRF(2, c.frecuencia, c.ancho, c.modulacion));
        EXPECT_EQ(c.choca, modulo.checkFrecuenciaSalidas(OTRA, 1, 474000, 8000)) << c.frecuencia << "/" << c.ancho;
    }
    // The candidate itself is passed over; the same number on another module is not.
    modulo.salidasRF.clear();
    modulo.salidasRF.push_back(salidaRF(1, 474000));
    EXPECT_FALSE(modulo.checkFrecuenciaSalidas(MAC, 1, 474000, 8000));
    EXPECT_TRUE(modulo.checkFrecuenciaSalidas(OTRA, 1, 474000, 8000));
}

// Two modules of one headend: the module under test loads its outputs and
// moves them off the channels of the other's.
struct Cabecera {
    ctltest::BasesGlobales bases;
    vornal::tCabecera cabecera;
    std::shared_ptr<vornal::tXTQ230> modulo = std::make_shared<vornal::tXTQ230>(1, MAC, "zvnslot2", "zvn2");
    std::shared_ptr<vornal::tXTQ230> otro = std::make_shared<vornal::tXTQ230>(1, OTRA, "zvnslot3", "zvn3");

    Cabecera() {
        for (auto& m : {modulo, otro}) {
            m->cabecera = &cabecera;
            cabecera.modulos[m->mac] = m;
        }
    }
    std::string filas() const {
        return bases.cli("SELECT fk_idRFEmit, Frecuencia, Estado FROM RFEmitGlobal WHERE MAC = '" + MAC +
                         "' ORDER BY fk_idRFEmit;");
    }
};

TEST(CheckSalidas, MueveLaSalidaQueChocaYReescribeCadaFila) {
    Cabecera c;
    c.bases.cli(filaSalida(11, MAC, "1", "1", 858000) + filaSalida(12, MAC, "1", "1", 600000) +
                filaSalida(13, MAC, "1", "1", 858000, 0, 2) + filaSalida(14, MAC, "1", "1", 490000));
    c.otro->salidasRF.push_back(salidaRF(1, 858000));
    c.otro->salidasRF.push_back(salidaRF(2, 482000));
    c.otro->salidasRF.push_back(salidaRF(3, 490000, 7));  // no width: only its own frequency clashes

    c.modulo->cargarSalidasPendiente = true;
    c.modulo->cargarSalidas(true);
    // 858000 wraps to 474000; 490000 clashes with the other module's
    // width-less output there and takes the next channel.
    EXPECT_EQ("1,474000,1\n2,600000,1\n3,858000,0\n4,498000,1\n", c.filas());
    EXPECT_EQ(474000u, c.modulo->salidasRF.getSalida(1)->getFrecuencia());
    EXPECT_EQ(498000u, c.modulo->salidasRF.getSalida(4)->getFrecuencia());
    EXPECT_EQ(858000u, c.modulo->salidasRF.getSalida(3)->getFrecuencia());

    // After the wrap it steps on while the channels clash: 474000 and 482000
    // of the other module, 490000 its width-less output, 498000 the module's
    // own output 4.
    c.otro->salidasRF.push_back(salidaRF(4, 474000));
    c.bases.cli("UPDATE RFEmitGlobal SET Frecuencia = 858000, Estado = 0 WHERE fk_idRFEmit = 1;");
    c.modulo->cargarSalidasPendiente = true;
    c.modulo->cargarSalidas(true);
    EXPECT_EQ("1,506000,1\n", c.bases.cli("SELECT fk_idRFEmit, Frecuencia, Estado FROM RFEmitGlobal WHERE "
                                          "fk_idRFEmit = 1 AND MAC = '" + MAC + "';"));
}

TEST(CheckSalidas, SinCanalLibreSeQuedaConAviso) {
    Cabecera c;
    c.bases.cli(filaSalida(11, MAC, "1", "1", 506000) + filaSalida(12, MAC, "1", "1", 700000, 7));
    for (uint32_t f = 474000; f <= 858000; f += 8000) c.otro->salidasRF.push_back(salidaRF(f / 1000, f));
    ASSERT_EQ(49u, c.otro->salidasRF.size());
    c.otro->salidasRF.push_back(salidaRF(100, 700000, 7));

    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    c.modulo->cargarSalidasPendiente = true;
    c.modulo->cargarSalidas(true);
    EXPECT_EQ("1,506000,1\n2,700000,1\n", c.filas());
    EXPECT_EQ(1, log.cuenta("no hay canal libre para la Salida 1 del modulo con MAC " + MAC, LOG_WARNING));
    EXPECT_EQ(1, log.cuenta("no hay canal libre para la Salida 2 del modulo con MAC " + MAC, LOG_WARNING));

    // The other module's own outputs do not clash with themselves, and a
    // refused write stops the check with its line.
    c.bases.cli("CREATE TRIGGER no AFTER UPDATE ON RFEmitGlobal BEGIN SELECT RAISE(FAIL, 'no'); END;");
    log.vaciar();
    c.modulo->cargarSalidasPendiente = true;
    c.modulo->cargarSalidas(true);
    EXPECT_EQ(1, log.cuenta("Error accesing database (3). Code error : 19 in file", LOG_ERR));
    EXPECT_EQ(1, log.cuenta("ATENCION: Imposible chequear las salidas, puede que haya salidas con la misma frecuencia",
                            LOG_WARNING));
    EXPECT_EQ(1, log.cuenta("no hay canal libre", LOG_WARNING)) << "stopped at the first output";
}

TEST(CargaModulo, CAMsYServicios) {
    ctltest::BasesGlobales bases;
    vornal::tXTQ210 sinCAM(1, MAC, "zvnslot2", "zvn2");
    sinCAM.cams.addCAM(9);
    sinCAM.cargarCAMs();
    EXPECT_TRUE(sinCAM.cams.empty());

    vornal::tXTQ230 conCAM(1, OTRA, "zvnslot3", "zvn3");
    conCAM.cargarCAMs();
    ASSERT_EQ(2u, conCAM.cams.size());
    EXPECT_EQ(1, conCAM.cams[0].numero);
    EXPECT_EQ(2, conCAM.cams[1].numero);

    bases.cli("INSERT INTO ServiciosSalidaGlobal (MAC, fk_idSalidasLogicas, SID, OSID, Seleccionado, EstadoBorrado) "
              "VALUES ('" + OTRA + "', 1, 5, 5, 1, 0);");
    conCAM.cargarServicios();
    EXPECT_TRUE(conCAM.servicios.empty()) << "nothing without the pending flag";
    conCAM.cargarServiciosPendiente = true;
    conCAM.cargarServicios();
    ASSERT_EQ(1u, conCAM.servicios.size());
    EXPECT_TRUE(conCAM.cargarServiciosPendiente) << "the synchronisation pass clears it";
}

}  // namespace
