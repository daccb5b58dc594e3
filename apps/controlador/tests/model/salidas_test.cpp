// RF and IP outputs loaded from rows the sqlite3 command-line tool writes,
// their reloads and faults, their getters and the output list.
#include <gtest/gtest.h>

#include <constants/si_tables.h>

#include "model/salidaMemIPout.h"
#include "model/salidaMemRFemit.h"
#include "model/salidasMemVector.h"
#include "sdt_fixture.h"
#include "support.h"

using namespace ctltest;

namespace {

// Logical output 5 (RF, output 2) and 6 (IP, output 3) with their rows.
const char* const FILAS =
    "INSERT INTO SalidasLogicasGlobal VALUES (5, 'AA', 100, 200, 1, 0, 0, 1, 2, 0);"
    "INSERT INTO SalidasLogicasGlobal VALUES (6, 'AA', 101, 200, 2, 0, 0, 1, 3, 0);"
    "INSERT INTO RFEmitGlobal VALUES (1, 'AA', 1, 474000, 6900, 0, 1, 2, 3, 4, 1, 3, 5, 7, 0);"
    "INSERT INTO IPOutGlobal VALUES (1, 'AA', 6, 9, 4, 1, 2, 38000000, NULL, 1234, 1, 0);";

// Returns the single SalidasLogicasGlobal row with the given id, read through bdConfigGlobal, so a
// ConfigGlobal must be alive when it is called. The select result is owned with freeVector as its
// deleter. The row is moved into its own unique_ptr and the vector is then cleared, so the deleter
// is left holding no pointer to the row the caller now owns.
std::unique_ptr<vornaldb::tSalidasLogicasGlobal> filaSalida(int id) {
    std::unique_ptr<std::vector<vornaldb::tSalidasLogicasGlobal*>,
                    void (*)(std::vector<vornaldb::tSalidasLogicasGlobal*>*)>
        filas(vornaldb::tSalidasLogicasGlobal::select(bdConfigGlobal.get(),
                                                      "WHERE idSalidasLogicasGlobal = " + std::to_string(id), "*"),
              &vornaldb::tSalidasLogicasGlobal::freeVector);
    EXPECT_TRUE(filas && filas->size() == 1);
    std::unique_ptr<vornaldb::tSalidasLogicasGlobal> fila(filas->front());
    filas->clear();
    return fila;
}

// Dumps an output as "name=value " pairs in three groups split by "| ": the common fields, the RF
// getters and the IP getters. Both kinds of output answer every getter, so one expected string
// checks a whole load, and the getters of the other kind read as 0 or as empty text.
std::string rf(vornal::tSalidaMem& s) {
    auto n = [](const char* nombre, unsigned long v) { return std::string(nombre) + "=" + std::to_string(v) + " "; };
    return n("idSalida", s.idSalida) + n("idSLG", s.idSalidasLogicasGlobal) + n("TSID", s.TSID) +
           n("ONID", s.ONID) + n("tipo", s.tipoSalida) + n("activo", s.activo) + "| " +
           n("Frecuencia", s.getFrecuencia()) + n("ModoRF", s.getModoSalidaRF()) + n("SR", s.getSymbolRate()) +
           n("SRSalida", s.getSymbolRateSalida()) + n("Ancho", s.getAnchoBanda()) + n("OFDM", s.getModoOFDM()) +
           n("Guarda", s.getIntervaloGuarda()) + n("Const", s.getConstelacion()) + n("CR", s.getCodeRate()) +
           n("Espectro", s.getEspectroSalida()) + n("Modulacion", s.getModoSalidaModulacion()) + "| " +
           "Protocolo=" + s.getProtocolo() + " " + n("SAP", s.getIdSAPGroupGlobal()) + n("Protocol", s.getProtocol()) +
           n("QoS", s.getQoS()) + n("BitRate", s.getBitRate()) + "IP=" + s.getIPAddressDest() + " " +
           n("Port", s.getIPPortDest()) + n("Activo", s.getActivo());
}

}  // namespace

TEST(Salidas, CargaDeCadaClase) {
    ConfigGlobal bd;
    bd.cli(FILAS);
    // The SDT file holds one table 0x46 for TSID 100 and ONID 200, the pair of logical output 5,
    // at version 12. Only the RF load finds its SDT here.
    bd.raiz().write(vornal::PATH_SI_TABLE_FILES + vornal::SI_SDT_TABLE, [] {
        auto v = seccionesSdt(0x46, 100, 200, 12, {{1, "Uno"}});
        return std::string(v.begin(), v.end());
    }());

    LogCapture log;
    // Mask 0x10 lets the debug lines of the constructors and loads through.
    Mascara m(0x10);
    vornal::tSalidaMemRFemit r;
    // Constructing the RF output logs both the common creation line and the RF one, once each.
    EXPECT_EQ(1, log.cuenta("Creamos salida tSalidaMem en memoria", LOG_DEBUG));
    EXPECT_EQ(1, log.cuenta("Creamos salida RFEMIT en memoria", LOG_DEBUG));
    // cargarSalida returns 1 when both the logical row and its RFEmitGlobal row are read.
    EXPECT_EQ(1u, r.cargarSalida(*filaSalida(5)));
    // idSalida comes from fk_idSalidasLogicas (2) and the tuning values from the RFEmitGlobal row.
    // SRSalida repeats the symbol rate of 6900, and the IP group stays empty apart from SAP=1.
    EXPECT_EQ("idSalida=2 idSLG=5 TSID=100 ONID=200 tipo=1 activo=1 | Frecuencia=474000 ModoRF=1 SR=6900 "
              "SRSalida=6900 Ancho=0 OFDM=1 Guarda=2 Const=3 CR=4 Espectro=1 Modulacion=3 | Protocolo= SAP=1 "
              "Protocol=0 QoS=0 BitRate=0 IP= Port=0 Activo=0 ",
              rf(r));
    // A first load raises both the NIT and the SDT generation flags.
    EXPECT_EQ(1, r.flagGenerarNIT);
    EXPECT_EQ(1, r.flagGenerarSDT);
    // The SDT on record came with the load.
    ASSERT_NE(nullptr, r.sdtActual);
    EXPECT_EQ(12, r.versionSDT);
    // Bitrates are kept whole.
    r.setBitRateActual(70000);
    r.setBitRateAuxiliar(80000);
    EXPECT_EQ(70000u, r.getBitRateActual());
    EXPECT_EQ(80000u, r.getBitRateAuxiliar());
    r.setFrecuencia(123);
    EXPECT_EQ(123u, r.getFrecuencia());

    vornal::tSalidaMemIPout ip;
    EXPECT_EQ(1, log.cuenta("Creamos salida IPOUT en memoria", LOG_DEBUG));
    // The IP values come from the IPOutGlobal row, and the NULL destination address reads back as
    // the text "NULL".
    EXPECT_EQ(1u, ip.cargarSalida(*filaSalida(6)));
    EXPECT_EQ("idSalida=3 idSLG=6 TSID=101 ONID=200 tipo=2 activo=1 | Frecuencia=0 ModoRF=0 SR=0 SRSalida=0 Ancho=0 "
              "OFDM=0 Guarda=0 Const=0 CR=0 Espectro=0 Modulacion=0 | Protocolo=rtp SAP=4 Protocol=1 QoS=2 "
              "BitRate=38000000 IP=NULL Port=1234 Activo=1 ",
              rf(ip));
    // No section in the file carries TSID 101, so the IP output is left without an SDT.
    EXPECT_EQ(nullptr, ip.sdtActual) << "the file holds no section of the IP output";
    // The IP output does not keep a current bitrate: its getter still gives 0 after 5 is set.
    ip.setBitRateActual(5);
    EXPECT_EQ(0u, ip.getBitRateActual());

    // Protocol numbers map to text: 0 gives "udp", 1 gives "rtp", and 2 gives an empty string.
    for (auto [protocolo, texto] : {std::pair<uint16_t, const char*>{0, "udp"}, {1, "rtp"}, {2, ""}}) {
        ip.Protocol = protocolo;
        EXPECT_EQ(texto, ip.getProtocolo());
    }
}

// Each case changes the database after an unchanged reload and checks which flags the next reload
// raises. The RF tuning columns raise only the NIT flag, and TSID or ONID raise only the SDT flag.
// The remaining columns raise neither, but their new values are still taken unless the output does
// not hold them, as with Estado and MAC.
TEST(Salidas, RecargaLevantaLosFlags) {
    struct Caso {
        int idSLG;
        const char* sql;
        int nit, sdt;
        const char* cambia;  // in the dump; null: nothing held changes
    } casos[] = {
        {5, "UPDATE RFEmitGlobal SET Frecuencia = 474001", 1, 0, "Frecuencia=474001"},
        {5, "UPDATE RFEmitGlobal SET Frecuencia = NULL", 1, 0, "Frecuencia=0"},
        {5, "UPDATE RFEmitGlobal SET ModoSalidaRF = 0", 1, 0, "ModoRF=0"},
        {5, "UPDATE RFEmitGlobal SET Symbol_Rate = 6875", 1, 0, "SR=6875"},
        {5, "UPDATE RFEmitGlobal SET Constelacion = 4", 1, 0, "Const=4"},
        {5, "UPDATE RFEmitGlobal SET Ancho_Banda = 1", 1, 0, "Ancho=1"},
        {5, "UPDATE RFEmitGlobal SET Modo_OFDM = 0", 1, 0, "OFDM=0"},
        {5, "UPDATE RFEmitGlobal SET Intervalo_Guarda = 3", 1, 0, "Guarda=3"},
        {5, "UPDATE RFEmitGlobal SET Code_Rate = 1", 1, 0, "CR=1"},
        {5, "UPDATE RFEmitGlobal SET Espectro_Salida = 0", 0, 0, "Espectro=0"},
        {5, "UPDATE RFEmitGlobal SET Modo_Salida_Modulacion = 2", 0, 0, "Modulacion=2"},
        {5, "UPDATE RFEmitGlobal SET Estado = 9, MAC = 'BB'", 0, 0, nullptr},
        {5, "UPDATE SalidasLogicasGlobal SET TSID_Out = 300 WHERE idSalidasLogicasGlobal = 5", 0, 1, "TSID=300"},
        {5, "UPDATE SalidasLogicasGlobal SET ONID_Out = NULL WHERE idSalidasLogicasGlobal = 5", 0, 1, "ONID=0"},
        {5, "UPDATE SalidasLogicasGlobal SET Activo = 0, tipoSalida = 7 WHERE idSalidasLogicasGlobal = 5", 0, 0,
         "tipo=7 activo=0"},
        {5, "UPDATE SalidasLogicasGlobal SET fk_idSalidasLogicas = 4 WHERE idSalidasLogicasGlobal = 5", 0, 0,
         "idSalida=4"},
        {6, "UPDATE SalidasLogicasGlobal SET TSID_Out = 300 WHERE idSalidasLogicasGlobal = 6", 0, 1, "TSID=300"},
        {6, "UPDATE SalidasLogicasGlobal SET ONID_Out = 201 WHERE idSalidasLogicasGlobal = 6", 0, 1, "ONID=201"},
        {6, "UPDATE IPOutGlobal SET Protocol = 0, QoS = 5, BitRate = 1", 0, 0, "Protocol=0 QoS=5 BitRate=1"},
        {6, "UPDATE IPOutGlobal SET IP_address_dest = '239.0.0.1', IP_port_dest = 70000", 0, 0,
         "IP=239.0.0.1 Port=4464"},
        {6, "UPDATE IPOutGlobal SET fk_idSAPGroupGlobal = 2, Activo = 0", 0, 0, "SAP=2"},
    };
    // Every case starts from a fresh database holding FILAS, so no change carries over into the
    // next case.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.sql);
        ConfigGlobal bd;
        bd.cli(FILAS);
        std::unique_ptr<vornal::tSalidaMem> s;
        if (c.idSLG == 5)
            s = std::make_unique<vornal::tSalidaMemRFemit>();
        else
            s = std::make_unique<vornal::tSalidaMemIPout>();
        // The first load raises both flags. They are lowered by hand so that the reloads below
        // start from zero.
        ASSERT_EQ(1u, s->cargarSalida(*filaSalida(c.idSLG)));
        const std::string antes = rf(*s);
        s->flagGenerarNIT = 0;
        s->flagGenerarSDT = 0;
        // An unchanged reload raises nothing.
        ASSERT_EQ(1u, s->cargarSalida(*filaSalida(c.idSLG)));
        EXPECT_EQ(0, s->flagGenerarNIT);
        EXPECT_EQ(0, s->flagGenerarSDT);

        // bd.cli runs the case's statement through the sqlite3 tool on the same database the
        // output reads from.
        bd.cli(c.sql);
        ASSERT_EQ(1u, s->cargarSalida(*filaSalida(c.idSLG)));
        EXPECT_EQ(c.nit, s->flagGenerarNIT);
        EXPECT_EQ(c.sdt, s->flagGenerarSDT);
        // A null cambia requires an identical dump. Otherwise the text must appear in the dump:
        // NULL columns show as 0, and the port 70000 shows as 4464, which is 70000 − 65536, the
        // value kept in 16 bits.
        if (c.cambia == nullptr)
            EXPECT_EQ(antes, rf(*s));
        else
            EXPECT_NE(std::string::npos, rf(*s).find(c.cambia)) << rf(*s);
    }
}

// A load that fails, either for a missing row or for a database fault, returns 0 and leaves every
// held value as it was. Which log line it writes depends on the kind of failure and on the mask.
TEST(Salidas, CargaFallidaDejaLaSalida) {
    struct Caso {
        const char* nombre;
        const char* sql;
        bool fallo;  // a database fault (line under 0x1), else a missing row (line under 0x10)
    } casos[] = {
        {"no RFEmitGlobal/IPOutGlobal row", "DELETE FROM RFEmitGlobal; DELETE FROM IPOutGlobal;", false},
        {"tables dropped", "DROP TABLE RFEmitGlobal; DROP TABLE IPOutGlobal;", true},
    };
    for (const auto& c : casos)
        for (int id : {5, 6})
            for (uint32_t mascara : {0u, 0x1u, 0x10u}) {
                SCOPED_TRACE(std::string(c.nombre) + " id " + std::to_string(id) + " mask " + std::to_string(mascara));
                ConfigGlobal bd;
                bd.cli(FILAS);
                std::unique_ptr<vornal::tSalidaMem> s;
                if (id == 5)
                    s = std::make_unique<vornal::tSalidaMemRFemit>();
                else
                    s = std::make_unique<vornal::tSalidaMemIPout>();
                ASSERT_EQ(1u, s->cargarSalida(*filaSalida(id)));
                const std::string antes = rf(*s);
                auto fila = filaSalida(id);
                bd.cli(std::string(c.sql) + "UPDATE SalidasLogicasGlobal SET TSID_Out = 1;");
                // The row is read again after the change, so it carries TSID_Out = 1. If the
                // failed load had taken anything from it, the dump would differ from antes.
                fila = filaSalida(id);

                // A transaction with a row in it: the fault rolls it back.
                bdConfigGlobal->beginTransaction();
                // The insert happens inside the open transaction. The count at the end shows
                // whether the failure rolled it back.
                int rowId = 0;
                bdConfigGlobal->execQuery("INSERT INTO Versiones (Nombre, Version) VALUES ('x', 1)", rowId,
                                          "Versiones", 5000);
                LogCapture log;
                Mascara m(mascara);
                EXPECT_EQ(0u, s->cargarSalida(*fila));
                EXPECT_EQ(antes, rf(*s));
                const char* archivo = id == 5 ? "salidaMemRFemit.cpp" : "salidaMemIPout.cpp";
                const int falloVisto = log.cuenta("Error accesing database (3). Code error : 1 in file ");
                const int sinFila = log.cuenta(id == 5 ? "Imposible cargar en memoria el RFEMITGLOBAL con idSLG 5"
                                                       : "Imposible cargar en memoria el IPOUTGLOBAL con idSLG 6",
                                               LOG_ERR);
                EXPECT_EQ(c.fallo && mascara == 0x1 ? 1 : 0, falloVisto) << log.todo();
                if (falloVisto != 0) {
                    // A fault line also names the source file of the output's kind, which tells
                    // the RF load from the IP load.
                    EXPECT_EQ(1, log.cuenta(archivo));
                }
                EXPECT_EQ(!c.fallo && mascara == 0x10 ? 1 : 0, sinFila) << log.todo();
                // After the commit, the inserted row survives a missing row but not a fault: only
                // the fault rolls the transaction back.
                bdConfigGlobal->Commit();
                EXPECT_EQ(c.fallo ? "0\n" : "1\n", bd.cli("SELECT count(*) FROM Versiones WHERE Nombre = 'x';"));
            }
}

// When ConfigGlobal goes out of scope it closes the configuration database and leaves
// bdConfigGlobal null, while the row read before that stays usable.
TEST(Salidas, SinBaseDeDatosNoSeCarga) {
    std::unique_ptr<vornaldb::tSalidasLogicasGlobal> fila;
    {
        ConfigGlobal bd;
        bd.cli(FILAS);
        fila = filaSalida(5);
    }
    ASSERT_EQ(nullptr, bdConfigGlobal);
    LogCapture log;
    Mascara m(0x1);
    vornal::tSalidaMemRFemit r;
    // Without a database the load returns 0 before taking anything from the row.
    // idSalidasLogicasGlobal therefore keeps 0, and the error is logged under mask 0x1.
    EXPECT_EQ(0u, r.cargarSalida(*fila));
    EXPECT_EQ(0, r.idSalidasLogicasGlobal);
    EXPECT_EQ(1, log.cuenta("base de datos de configuracion no abierta", LOG_ERR));
}

TEST(Salidas, ListaDeSalidas) {
    // An empty list answers every lookup with null and the RF mode with 0, and setFlagGenerarSDT
    // on it changes nothing.
    vornal::tSalidasMemVector vacia;
    EXPECT_EQ(nullptr, vacia.getSalida(1));
    EXPECT_EQ(nullptr, vacia.getSalidaGlobal(1));
    EXPECT_EQ(nullptr, vacia.getSalidaTSIDONID(1, 2));
    EXPECT_EQ(0, vacia.getModoSalidaRF());
    vacia.setFlagGenerarSDT();

    // Builds an RF output with only the looked-up fields set and its SDT flag lowered, so the
    // effect of setFlagGenerarSDT shows on each element.
    auto nueva = [](uint16_t id, uint16_t idSLG, uint16_t tsid, uint16_t onid, uint16_t modo) {
        auto s = std::make_shared<vornal::tSalidaMemRFemit>();
        s->idSalida = id;
        s->idSalidasLogicasGlobal = idSLG;
        s->TSID = tsid;
        s->ONID = onid;
        s->ModoSalidaRF = modo;
        s->flagGenerarSDT = 0;
        return s;
    };
    std::shared_ptr<vornal::tSalidaMem> retenida;
    std::weak_ptr<vornal::tSalidaMem> otra;
    {
        vornal::tSalidasMemVector lista;
        lista.push_back(nueva(1, 10, 100, 200, 2));
        lista.push_back(nueva(2, 11, 100, 201, 0));
        lista.push_back(nueva(1, 12, 100, 200, 1));  // a second output number 1
        // With two outputs numbered 1, getSalida returns the first one in the list.
        EXPECT_EQ(lista[0], lista.getSalida(1));
        EXPECT_EQ(lista[1], lista.getSalida(2));
        EXPECT_EQ(nullptr, lista.getSalida(3));
        EXPECT_EQ(lista[2], lista.getSalidaGlobal(12));
        EXPECT_EQ(nullptr, lista.getSalidaGlobal(13));
        // getSalidaTSIDONID also takes the first match, although lista[2] has the same TSID 100
        // and ONID 200.
        EXPECT_EQ(lista[0], lista.getSalidaTSIDONID(100, 200));
        EXPECT_EQ(lista[1], lista.getSalidaTSIDONID(100, 201));
        EXPECT_EQ(nullptr, lista.getSalidaTSIDONID(101, 200));
        // The list's RF mode is 2, which is both the first output's mode and the largest of 2, 0
        // and 1.
        EXPECT_EQ(2, lista.getModoSalidaRF());
        lista.setFlagGenerarSDT();
        for (const auto& s : lista) EXPECT_EQ(1, s->flagGenerarSDT);

        vornal::tSalidasMemVector ip;
        ip.push_back(std::make_shared<vornal::tSalidaMemIPout>());
        // A list holding only an IP output reports RF mode 0.
        EXPECT_EQ(0, ip.getModoSalidaRF());

        // The list holds shared_ptr elements. retenida keeps output 2 alive after the list is
        // destroyed, while the weak_ptr to lista[0], which had no other owner, expires.
        retenida = lista.getSalida(2);
        otra = lista[0];
    }
    EXPECT_TRUE(otra.expired());
    ASSERT_NE(nullptr, retenida);
    EXPECT_EQ(11, retenida->idSalidasLogicasGlobal);
}
