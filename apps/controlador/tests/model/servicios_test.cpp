// A module's services: the load from both global service tables written by
// the sqlite3 command-line tool, the merge, the name write-back, faults,
// lookups and sorts, and the free PMT PID of an output.
#include <gtest/gtest.h>

#include "model/entradaMemQPSK.h"
#include "registry/modulo.h"
#include "support.h"

using namespace ctltest;

namespace {

// The module's MAC. Rows filed under any other MAC must never be loaded.
const char* const MAC = "00:11:22:33:44:55";

// "NULL" goes into the statement unquoted and so stores an SQL NULL. Any other text is quoted with
// sqlQuote, which means the text NULL itself cannot be stored as a name.
std::string lit(const std::string& texto) { return texto == "NULL" ? texto : vornaldb::sqlQuote(texto); }

// One ServiciosSalidaGlobal row.
std::string salida(int id, const std::string& mac, int osid, int sid, const std::string& nombreEntrada,
                   const std::string& nombreSalida, int forzado, int tipo, int entrada, const std::string& numSalida,
                   int sel, int dup, const std::string& borrado = "0", const std::string& pmt = "NULL") {
    // Columns not taken as arguments are fixed: OLCN is sid + 100, LCN is sid + 10, SimulcastLCN
    // is 900, and the audio and other languages are 'spa' and 'eng'. numSalida, borrado and pmt
    // are pasted in as raw SQL, so "NULL" stores NULL there.
    return "INSERT INTO ServiciosSalidaGlobal (idSSG, MAC, OSID, SID, NombreEntrada, NombreSalida, NombreForzado, "
           "Tipo, VideoFormat, fk_idEntrada, fk_idSalidasLogicas, Seleccionado, Descifrar, OLCN, LCN, LCNForzado, "
           "SimulcastLCN, DuplicadoClonado, SSU, PMT_pid, PMT_version, Prioridad, IdiomaAudio, IdiomaOtros, "
           "EstadoBorrado, EstadoServicio) VALUES (" +
           std::to_string(id) + ", " + lit(mac) + ", " + std::to_string(osid) + ", " + std::to_string(sid) + ", " +
           lit(nombreEntrada) + ", " + lit(nombreSalida) + ", " + std::to_string(forzado) + ", " +
           std::to_string(tipo) + ", 2, " + std::to_string(entrada) + ", " + numSalida + ", " + std::to_string(sel) +
           ", 1, " + std::to_string(sid + 100) + ", " + std::to_string(sid + 10) + ", 1, 900, " +
           std::to_string(dup) + ", 0, " + pmt + ", 3, 4, 'spa', 'eng', " + borrado + ", 0);";
}

// One ServiciosEntradaGlobal row.
std::string entrada(int id, const std::string& mac, int osid, int numEntrada, const std::string& nombre, int tipo,
                    int bandera, int pidsCA) {
    // A positional insert, so the values follow the table's column order. The provider is "Prov"
    // plus the row id, which shows in a summary which input row a service took.
    return "INSERT INTO ServiciosEntradaGlobal VALUES (" + std::to_string(id) + ", " + lit(mac) + ", " +
           std::to_string(osid) + ", " + std::to_string(tipo) + ", 3, " + lit(nombre) + ", 'Prov" +
           std::to_string(id) + "', " + std::to_string(numEntrada) + ", " + std::to_string(osid + 1) + ", 500, 1, " +
           std::to_string(pidsCA) + ", 8, " + std::to_string(bandera) + ", 1000, 2);";
}

// Adds a QPSK input to the module. A loaded service whose NumEntrada matches this input takes its
// TSID, ONID and idEG.
void entradaModulo(vornal::tModulo& m, uint16_t idEntrada, uint16_t tsid, uint16_t onid, uint16_t idEG) {
    auto e = std::make_unique<vornal::tEntradaMemQPSK>();
    e->idEntrada = idEntrada;
    e->TSID = tsid;
    e->ONID = onid;
    e->idEntradasGlobal = idEG;
    m.entradas.push_back(std::move(e));
}

// Dumps the fields the load sets, in a fixed order, so one string comparison checks a whole
// service.
std::string resumen(const vornal::tServicioMem& s) {
    auto n = [](const char* nombre, unsigned long v) { return std::string(nombre) + "=" + std::to_string(v) + " "; };
    return n("idSSG", s.idSSG) + n("idSEG", s.idSEG) + "MAC=" + s.MAC + " " + n("OSID", s.OSID) +
           n("SID", s.SID) + n("In", s.NumEntrada) + n("Out", s.NumSalida) + n("Sel", s.Seleccionado) +
           n("Dup", s.Duplicado_Clonado) + n("TSID", s.TSID) + n("ONID", s.ONID) + n("idEG", s.idEG) +
           "NE=" + s.NombreEntrada + " NS=" + s.NombreSalida + " Prov=" + s.Proveedor + " " +
           n("LCN", s.LCN) + n("OLCN", s.OLCN) + n("Simulcast", s.SimulcastLCN) + n("Bandera", s.Bandera) +
           n("PMT", s.PMT_pid) + n("TipoE", s.TipoEntrada) + n("TipoS", s.TipoSalida) + n("PeakE", s.peakBitRateEntrada) +
           n("PeakS", s.peakBitRateSalida) + "Idiomas=" + s.IdiomaAudio + "/" + s.IdiomaOtros;
}

}  // namespace

// cargarServicios reads this MAC's live rows from ServiciosSalidaGlobal, ordered by
// DuplicadoClonado. It fills each one from the ServiciosEntradaGlobal row with the same OSID and
// input, then appends the input rows that no output row took.
TEST(Servicios, CargarServiciosOrdenFusionYNombre) {
    BasesGlobales bd;
    // Row 4 is deleted and row 5 belongs to another MAC, so neither is loaded. Row 2 has a forced
    // name, row 3 an empty output name, and row 6 a NULL one.
    bd.cli(salida(1, MAC, 101, 1, "Uno in", "Uno out", 0, 1, 1, "1", 1, 0, "0", "60") +
           salida(2, MAC, 101, 2, "Uno in", "Uno clon", 1, 0x19, 1, "2", 1, 2) +
           salida(3, MAC, 102, 3, "Tres in", "", 0, 2, 1, "1", 1, 1) +
           salida(4, MAC, 103, 4, "Borrado", "x", 0, 1, 1, "1", 1, 0, "1") +
           salida(5, "OTRA", 101, 5, "Otra", "x", 0, 1, 1, "1", 1, 0) +
           salida(6, MAC, 104, 6, "Seis in", "NULL", 0, 1, 9, "1", 0, 0));
    // Input rows go to the temporary database. Row 13 belongs to another MAC, and row 14 is on
    // input 9, which the module does not have.
    bd.cliTemp(entrada(11, MAC, 101, 1, "Uno nuevo", 1, 8, 2) + entrada(12, MAC, 300, 2, "Solo entrada", 0x16, 0, 1) +
               entrada(13, "OTRA", 300, 2, "Otra", 1, 0, 0) + entrada(14, MAC, 104, 9, "Seis nuevo", 28, 0, 0));

    vornal::tXTQ230 m(1, MAC, "host", "eth0");
    // A list built inside a module points back at that module.
    EXPECT_TRUE(m.servicios.tieneModulo());
    EXPECT_EQ(&m, m.servicios.modulo);
    entradaModulo(m, 1, 10, 20, 7);
    entradaModulo(m, 2, 11, 21, 8);
    // The three default services are there to show that the load clears the list first.
    m.servicios.resize(3);  // emptied by the load

    LogCapture log;
    Mascara mascara(0x10);
    m.servicios.cargarServicios(MAC);
    // Five services: output rows 1, 2, 3 and 6, plus input row 12.
    ASSERT_EQ(5u, m.servicios.size());
    // Rows with DuplicadoClonado 0 come first, then 1, then 2, and the input-only service last. An
    // input row renames NombreEntrada, and also NombreSalida unless the name is forced, so row 2
    // keeps "Uno clon". Row 3 has no input row (idSEG 0), so its empty output name takes the input
    // name. PMT 60 comes from row 1, and a NULL PMT reads as 0.
    const char* esperados[] = {
        // Both placements of input service 101 took its input row; the forced name stays.
        "idSSG=1 idSEG=11 MAC=00:11:22:33:44:55 OSID=101 SID=1 In=1 Out=1 Sel=1 Dup=0 TSID=10 ONID=20 idEG=7 "
        "NE=Uno nuevo NS=Uno nuevo Prov=Prov11 LCN=11 OLCN=101 Simulcast=500 Bandera=8 PMT=60 TipoE=1 TipoS=1 "
        "PeakE=7000 PeakS=7000 Idiomas=spa/eng",
        // Its input is not on the module: no stream identity.
        "idSSG=6 idSEG=14 MAC=00:11:22:33:44:55 OSID=104 SID=6 In=9 Out=1 Sel=0 Dup=0 TSID=0 ONID=0 idEG=0 "
        "NE=Seis nuevo NS=Seis nuevo Prov=Prov14 LCN=16 OLCN=106 Simulcast=500 Bandera=0 PMT=0 TipoE=28 TipoS=1 "
        "PeakE=0 PeakS=7000 Idiomas=spa/eng",
        "idSSG=3 idSEG=0 MAC=00:11:22:33:44:55 OSID=102 SID=3 In=1 Out=1 Sel=1 Dup=1 TSID=10 ONID=20 idEG=7 "
        "NE=Tres in NS=Tres in Prov= LCN=13 OLCN=103 Simulcast=900 Bandera=0 PMT=0 TipoE=0 TipoS=2 "
        "PeakE=0 PeakS=384 Idiomas=spa/eng",
        "idSSG=2 idSEG=11 MAC=00:11:22:33:44:55 OSID=101 SID=2 In=1 Out=2 Sel=1 Dup=2 TSID=10 ONID=20 idEG=7 "
        "NE=Uno nuevo NS=Uno clon Prov=Prov11 LCN=12 OLCN=102 Simulcast=500 Bandera=8 PMT=0 TipoE=1 TipoS=25 "
        "PeakE=7000 PeakS=14000 Idiomas=spa/eng",
        // Only on an input: appended, not placed.
        "idSSG=0 idSEG=12 MAC=00:11:22:33:44:55 OSID=300 SID=0 In=2 Out=0 Sel=0 Dup=0 TSID=11 ONID=21 idEG=8 "
        "NE=Solo entrada NS= Prov=Prov12 LCN=65535 OLCN=301 Simulcast=500 Bandera=0 PMT=0 TipoE=22 TipoS=0 "
        "PeakE=7000 PeakS=0 Idiomas=xxx/xxx",
    };
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(esperados[i], resumen(m.servicios[i])) << i;

    // The empty name was written back once; the NULL one was not.
    EXPECT_EQ("Tres in\n", bd.cli("SELECT NombreSalida FROM ServiciosSalidaGlobal WHERE idSSG = 3;"));
    EXPECT_EQ("1\n", bd.cli("SELECT NombreSalida IS NULL FROM ServiciosSalidaGlobal WHERE idSSG = 6;"));
    // Only one UPDATE is logged, so row 3 is the only row written back.
    EXPECT_EQ(1, log.cuenta("UPDATE ServiciosSalidaGlobal")) << log.todo();
    // The output query filters on MAC and EstadoBorrado = 0 and sorts by DuplicadoClonado. The
    // input query filters on MAC only.
    EXPECT_EQ(1, log.cuenta("getTable query : SELECT * FROM ServiciosSalidaGlobal WHERE MAC ='00:11:22:33:44:55' "
                            "AND EstadoBorrado = 0 ORDER BY DuplicadoClonado ASC"));
    EXPECT_EQ(1, log.cuenta("getTable query : SELECT * FROM ServiciosEntradaGlobal WHERE MAC ='00:11:22:33:44:55'"));

    EXPECT_EQ(1, log.cuenta("Servicio salida añadido a memoria con TSID 10 ONID 20 idEG 7 OSID 101 y SID 1", LOG_DEBUG));
    // Rows 1 and 2 share OSID 101 on input 1, so input row 11 is attached twice.
    EXPECT_EQ(2, log.cuenta("Servicio entrada añadido a servicio salida a memoria con TSID 10 ONID 20 idEG 7 y OSID 101",
                            LOG_DEBUG));
    EXPECT_EQ(1, log.cuenta("Servicio entrada añadido a memoria con TSID 11 ONID 21 idEG 8 y OSID 300", LOG_DEBUG));

    // No rows for a module: an empty list.
    m.servicios.cargarServicios("00:00:00:00:00:00");
    EXPECT_TRUE(m.servicios.empty());
}

// After a good load, one table is dropped and the load is run again inside a transaction on the
// database that holds that table.
TEST(Servicios, CargarServiciosConFallos) {
    for (bool enSalida : {true, false})
        for (uint32_t mascara : {0u, 0x1u}) {
            SCOPED_TRACE(std::string(enSalida ? "output" : "input") + " table, mask " + std::to_string(mascara));
            BasesGlobales bd;
            bd.cli(salida(1, MAC, 101, 1, "Uno", "Uno", 0, 1, 1, "1", 1, 0) +
                   salida(2, MAC, 102, 2, "Dos", "Dos", 0, 1, 1, "1", 1, 0));
            bd.cliTemp(entrada(11, MAC, 300, 1, "Solo", 1, 0, 0));
            vornal::tXTQ230 m(1, MAC, "host", "eth0");
            m.servicios.cargarServicios(MAC);
            // Two output services plus the input-only row 11.
            ASSERT_EQ(3u, m.servicios.size());
            if (enSalida)
                bd.cli("DROP TABLE ServiciosSalidaGlobal;");
            else
                bd.cliTemp("DROP TABLE ServiciosEntradaGlobal;");

            vornaldb::CDB& afectada = enSalida ? *bdConfigGlobal : *bdTempGlobal;
            afectada.beginTransaction();
            int rowId = 0;
            afectada.execQuery("INSERT INTO Versiones (Nombre, Version) VALUES ('x', 1)", rowId, "Versiones", 5000);
            LogCapture log;
            Mascara mm(mascara);
            m.servicios.cargarServicios(MAC);
            // A fault on the output table leaves the list empty. A fault on the input table keeps
            // the two output services and adds no input-only one.
            EXPECT_EQ(enSalida ? 0u : 2u, m.servicios.size());
            // The fault line, which names the source file, appears only under a non-zero mask.
            EXPECT_EQ(mascara != 0 ? 1 : 0, log.cuenta("Error accesing database (2). Code error : 1 in file ", LOG_ERR));
            EXPECT_EQ(mascara != 0 ? 1 : 0, log.cuenta("servicioMemVector.cpp, line "));
            afectada.Commit();
            const std::string cuenta = "SELECT count(*) FROM Versiones WHERE Nombre = 'x';";
            // After the commit, the row inserted before the load is gone: the fault rolled the
            // transaction back.
            EXPECT_EQ("0\n", enSalida ? bd.cli(cuenta) : bd.cliTemp(cuenta));
        }
}

// Quotes inside a MAC are kept as text in the queries. Only row 2, whose MAC is exactly that
// string, is loaded, and row 1 under MAC is not.
TEST(Servicios, MACConComillaSoloLosSuyos) {
    const std::string mac = "x' OR '1'='1";
    BasesGlobales bd;
    bd.cli(salida(1, MAC, 101, 1, "Uno", "Uno", 0, 1, 1, "2", 1, 0, "0", "49") +
           salida(2, mac, 102, 2, "Suyo", "Suyo", 0, 1, 1, "2", 1, 0, "0", "50"));
    bd.cliTemp(entrada(11, MAC, 300, 1, "Ajeno", 1, 0, 0));
    vornal::tXTQ230 m(1, mac, "host", "eth0");
    LogCapture log;
    m.servicios.cargarServicios(mac);
    ASSERT_EQ(1u, m.servicios.size());
    EXPECT_EQ(2, m.servicios[0].idSSG);
    // Row 1's PMT 49 belongs to the other MAC, so 49 is still free on output 2 even though row 2
    // takes 50.
    EXPECT_EQ(49, m.servicios.getPMTPidLibre(2));
    EXPECT_EQ(0, log.cuenta("SQLITE_CHECK_SET_RESULT")) << log.todo();
}

TEST(Servicios, BusquedasYOrden) {
    // Each service sits on TSID 10 and ONID 20 unless changed afterwards. The trailing comments
    // give each service's index in the list.
    auto nuevo = [](uint16_t entrada, uint16_t osid, uint16_t sid, uint16_t lcn, uint16_t sel, uint16_t numSalida,
                    uint16_t pidsCA) {
        vornal::tServicioMem s;
        s.NumEntrada = entrada;
        s.OSID = osid;
        s.TSID = 10;
        s.ONID = 20;
        s.SID = sid;
        s.LCN = lcn;
        s.Seleccionado = sel;
        s.NumSalida = numSalida;
        s.NumPidsCA = pidsCA;
        return s;
    };
    vornal::tServiciosMemVector l;
    EXPECT_FALSE(l.tieneModulo());
    l.push_back(nuevo(1, 101, 5, 3, 1, 1, 65535));  // 0
    l.push_back(nuevo(1, 101, 6, 3, 1, 2, 2));      // 1
    l.push_back(nuevo(2, 300, 7, 9, 0, 0, 0));      // 2
    l.push_back(nuevo(2, 301, 8, 1, 0, 2, 0));      // 3
    l.push_back(nuevo(3, 302, 9, 7, 1, 4, 0));      // 4
    // Moving l[2] to ONID 21 makes getServicio depend on the ONID as well as on TSID and OSID.
    l[2].ONID = 21;

    // Index of a returned pointer within the list, or -1 for null.
    auto indice = [&](vornal::tServicioMem* s) { return s == nullptr ? -1 : static_cast<int>(s - l.data()); };
    // getServicioSalida matches the output number whether or not the service is selected.
    // getServicioLCN takes the LCN, whether to exclude, and the input and SID of the service to
    // exclude, and matches only selected services. getNumPIDsCA adds 65535 and 2 in 16 bits: 65537
    // − 65536 = 1.
    struct Caso {
        const char* nombre;
        std::function<int()> busca;
        int esperado;
    } casos[] = {
        {"getServicio", [&] { return indice(l.getServicio(10, 20, 101)); }, 0},
        {"getServicio by its input's ONID", [&] { return indice(l.getServicio(10, 21, 300)); }, 2},
        {"getServicio none", [&] { return indice(l.getServicio(10, 20, 300)); }, -1},
        {"getServicioSalida", [&] { return indice(l.getServicioSalida(2)); }, 1},
        {"getServicioSalida unselected", [&] { return indice(l.getServicioSalida(0)); }, 2},
        {"getServicioSalida none", [&] { return indice(l.getServicioSalida(9)); }, -1},
        {"getServicioLCN", [&] { return indice(l.getServicioLCN(3, false, 1, 5)); }, 0},
        {"getServicioLCN excluding the first", [&] { return indice(l.getServicioLCN(3, true, 1, 5)); }, 1},
        {"getServicioLCN excluding the only one", [&] { return indice(l.getServicioLCN(7, true, 3, 9)); }, -1},
        {"getServicioLCN excluding another", [&] { return indice(l.getServicioLCN(7, true, 3, 8)); }, 4},
        {"getServicioLCN unselected", [&] { return indice(l.getServicioLCN(9, false, 0, 0)); }, -1},
        {"haySeleccionadoEnEntrada", [&] { return l.haySeleccionadoEnEntrada(1); }, 1},
        {"haySeleccionadoEnEntrada all unselected", [&] { return l.haySeleccionadoEnEntrada(2); }, 0},
        {"getNumPIDsCA wraps", [&] { return static_cast<int>(l.getNumPIDsCA()); }, 1},
    };
    for (const auto& c : casos) EXPECT_EQ(c.esperado, c.busca()) << c.nombre;

    // getServiciosEntrada appends the services of input 1 with OSID 101. The leading nullptr
    // survives, which shows the vector is not cleared.
    std::vector<vornal::tServicioMem*> colocados{nullptr};
    l.getServiciosEntrada(1, 101, colocados);
    ASSERT_EQ(3u, colocados.size());
    EXPECT_EQ(&l[0], colocados[1]);
    EXPECT_EQ(&l[1], colocados[2]);

    {
        LogCapture log;
        Mascara m(0x10);
        // At mask 0x10, getServicio logs the requested key and then one line per service compared,
        // up to the match. Here that is three services, the third being the match.
        l.getServicio(10, 21, 300);
        auto lineas = log.lineas();
        ASSERT_EQ(4u, lineas.size());
        EXPECT_EQ("Buscamos servicio TSID=10 , ONID=21 , OSID=300", lineas[0].texto);
        EXPECT_EQ("Buscamos servicio TSID=10 , ONID=20 , OSID=101", lineas[1].texto);
        EXPECT_EQ("Buscamos servicio TSID=10 , ONID=21 , OSID=300", lineas[3].texto);
        log.vaciar();
        // getServicioSalida logs the same way; lines[2] belongs to the second service, whose
        // output is 2.
        l.getServicioSalida(0);
        ASSERT_EQ(4u, log.lineas().size());
        EXPECT_EQ("Buscamos servicio Salida=0", log.lineas()[0].texto);
        EXPECT_EQ("Buscamos servicio salida=2", log.lineas()[2].texto);
        log.vaciar();
        l.haySeleccionadoEnEntrada(2);
        EXPECT_EQ("Servicios a la salida en entrada 1 = 2 y seleccionado 1", log.lineas().at(0).texto);
        log.vaciar();
        l.getNumPIDsCA();
        // The wrapped sum is logged at debug level as well.
        EXPECT_EQ(1, log.cuenta("NumPIDs = 1", LOG_DEBUG));
        log.vaciar();
        vornal::tServiciosMemVector uno;
        uno.push_back(vornal::tServicioMem());
        uno[0].NombreSalida = "Sal";
        // mostrarServicios writes one debug line per service. A default service shows 65535 for
        // OLCN, SimulcastLCN and LCN. Trailing newlines are trimmed before the comparison.
        uno.mostrarServicios();
        ASSERT_EQ(1u, log.lineas().size());
        EXPECT_EQ(LOG_DEBUG, log.lineas()[0].prioridad);
        EXPECT_EQ("Servicio OSID : 0, SID : 0, TSID : 0, ONID : 0, TipoEntrada : 0, TipoSalida : 0, NombreForzado : 0, "
                  "NombreEntrada : , NombreSalida : Sal, Proveedor : , OLCN : 65535, SimulcastLCN : 65535, "
                  "LCN : 65535, LCNForzado : 0, Bandera : 0, Seleccionado : 0, Especial : 0, Descifrar : 0, "
                  "Transcoding : 0, EstadoServicio : 0, NumPidsCA : 0, NumMaxPidsCA : 0, Duplicado_Clonado : 0, "
                  "peakBitRateEntrada : 0, peakBitRateSalida : 0, ",
                  log.lineas()[0].texto.substr(0, log.lineas()[0].texto.find_last_not_of('\n') + 1));
    }
    {
        LogCapture log;
        // With mask 0, neither the search nor the listing logs anything.
        Mascara m(0);
        l.getServicio(1, 2, 3);
        l.mostrarServicios();
        EXPECT_TRUE(log.lineas().empty());
    }

    // Both sorts put the largest value first: LCN 9, 7, 3, 3, 1, and SID 9 down to 5.
    l.ordenarPorLCN();
    std::vector<int> lcn;
    for (const auto& s : l) lcn.push_back(s.LCN);
    EXPECT_EQ((std::vector<int>{9, 7, 3, 3, 1}), lcn);
    l.ordenarPorSID();
    std::vector<int> sid;
    for (const auto& s : l) sid.push_back(s.SID);
    EXPECT_EQ((std::vector<int>{9, 8, 7, 6, 5}), sid);

    // A list without a module adds services without their input's identity.
    LogCapture log;
    Mascara m(0x10);
    BasesGlobales bd;
    bd.cli(salida(1, MAC, 101, 1, "Uno", "Uno", 0, 1, 1, "1", 1, 0));
    bd.cliTemp(entrada(11, MAC, 101, 1, "Uno", 1, 0, 0) + entrada(12, MAC, 102, 1, "Dos", 1, 0, 0));
    // Without a module, the load still reads both tables but leaves TSID, ONID and idEG at 0. It
    // warns once for the output service and twice with the general text.
    vornal::tServiciosMemVector sinModulo;
    sinModulo.cargarServicios(MAC);
    // The output row for OSID 101 and the input-only row for OSID 102.
    ASSERT_EQ(2u, sinModulo.size());
    EXPECT_EQ(0, sinModulo[0].idEG);
    EXPECT_EQ(1, log.cuenta("Servicio salida añadido a memoria SIN TSID, ONID e idEG", LOG_WARNING));
    EXPECT_EQ(2, log.cuenta("Servicio añadido a memoria SIN TSID, ONID e idEG", LOG_WARNING));
}

// getPMTPidLibre reads this module's ServiciosSalidaGlobal rows ordered by PMT_pid and returns the
// lowest PID from 49 to 128 that no live row of the given output holds. When the range is full it
// returns 128, shared, and logs a warning.
TEST(Servicios, PMTPidLibre) {
    BasesGlobales bd;
    vornal::tXTQ230 m(1, MAC, "host", "eth0");
    // Builds rows from (output, EstadoBorrado, PMT_pid) tuples as raw SQL. Ids start at the MAC
    // length times 1000 plus one, for example 17001 for a 17-character MAC. The table is emptied
    // before each case.
    auto filas = [](std::vector<std::tuple<std::string, std::string, std::string>> v, const std::string& mac = MAC) {
        std::string sql;
        int id = static_cast<int>(mac.size()) * 1000;
        for (const auto& [out, borrado, pmt] : v) {
            ++id;
            sql += salida(id, mac, id, id, "n", "n", 0, 1, 1, out, 1, 0, borrado, pmt);
        }
        return sql;
    };
    // PIDs from hasta down to desde, inserted in descending order so that only the query's sort
    // can put them in order.
    auto seguidos = [](int desde, int hasta) {
        std::vector<std::tuple<std::string, std::string, std::string>> v;
        for (int p = hasta; p >= desde; --p) v.emplace_back("2", "0", std::to_string(p));
        return v;
    };
    // Rows with a NULL EstadoBorrado count as live, while other non-zero states do not. PIDs
    // outside 49..128, or NULL, are skipped. The two rows at 49 use up two candidates, so 49, 49,
    // 51 gives 52 rather than 50. A NULL output counts as output 0.
    struct Caso {
        const char* nombre;
        std::string sql;
        uint16_t numSalida;
        uint16_t esperado;
        int avisos;
    } casos[] = {
        {"none", "", 2, 49, 0},
        {"first gap", filas({{"2", "0", "52"}, {"2", "0", "49"}, {"2", "0", "50"}}), 2, 51, 0},
        {"49 free", filas({{"2", "0", "50"}, {"2", "0", "51"}}), 2, 49, 0},
        {"a shared PID counts twice", filas({{"2", "0", "49"}, {"2", "0", "49"}, {"2", "0", "51"}}), 2, 52, 0},
        {"other outputs ignored", filas({{"3", "0", "49"}, {"3", "0", "50"}, {"2", "0", "49"}}), 2, 50, 0},
        {"NULL output is output 0", filas({{"NULL", "0", "49"}, {"2", "0", "50"}}), 0, 50, 0},
        {"deleted ignored, NULL state live",
         filas({{"2", "1", "49"}, {"2", "2", "50"}, {"2", "NULL", "51"}}), 2, 49, 0},
        {"deleted ignored, live 49", filas({{"2", "1", "50"}, {"2", "NULL", "49"}}), 2, 50, 0},
        {"out of range ignored",
         filas({{"2", "0", "48"}, {"2", "0", "129"}, {"2", "0", "NULL"}, {"2", "0", "-1"}, {"2", "0", "49"}}), 2, 50,
         0},
        {"other modules ignored", filas({{"2", "0", "49"}}, "00:00:00:00:00:01"), 2, 49, 0},
        {"49 to 127 taken", filas(seguidos(49, 127)), 2, 128, 0},
        {"full range", filas(seguidos(49, 128)), 2, 128, 1},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        bd.cli("DELETE FROM ServiciosSalidaGlobal;" + c.sql);
        LogCapture log;
        // Mask 0x12 lets through both the warning and the debug exit line.
        Mascara mm(0x12);
        EXPECT_EQ(c.esperado, m.servicios.getPMTPidLibre(c.numSalida));
        // The warning appears only when all 80 PIDs from 49 to 128 are taken.
        EXPECT_EQ(c.avisos,
                  log.cuenta("Sin PMT PID libre en la salida 2 del modulo con MAC 00:11:22:33:44:55: se comparte el PID 128",
                             LOG_WARNING));
        EXPECT_EQ(1, log.cuenta("SALIMOS PMT_pid " + std::to_string(c.esperado), LOG_DEBUG));
    }
    {
        bd.cli("DELETE FROM ServiciosSalidaGlobal;" + filas({{"2", "0", "49"}, {"2", "0", "51"}}));
        LogCapture log;
        Mascara mm(0x10);
        // With 49 and 51, the walk matches candidate 49, then meets 51 while looking for 50 and
        // stops there. It logs each step and then the result.
        EXPECT_EQ(50, m.servicios.getPMTPidLibre(2));
        std::vector<std::string> lineas;
        for (const auto& l : log.lineas())
            if (l.texto.find("PMT_pid ") == 0 || l.texto.find("SALIMOS") == 0) lineas.push_back(l.texto);
        // The statement as the pattern read by MAC writes it.
        EXPECT_EQ(1, log.cuenta("getTable query : SELECT * FROM ServiciosSalidaGlobal  WHERE MAC LIKE "
                                "'00:11:22:33:44:55' ORDER BY PMT_pid ASC"));
        EXPECT_EQ((std::vector<std::string>{"PMT_pid 49 PID_ACTUAL 49", "PMT_pid 50 PID_ACTUAL 51", "SALIMOS PMT_pid 50"}),
                  lineas);
    }

    // A dropped table: 0 after the fault line and a rollback.
    bd.cli("DROP TABLE ServiciosSalidaGlobal;");
    bdConfigGlobal->beginTransaction();
    int rowId = 0;
    bdConfigGlobal->execQuery("INSERT INTO Versiones (Nombre, Version) VALUES ('x', 1)", rowId, "Versiones", 5000);
    {
        LogCapture log;
        Mascara mm(0x1);
        // The dropped table makes the call return 0 and log fault number 4 together with the
        // source file.
        EXPECT_EQ(0, m.servicios.getPMTPidLibre(2));
        EXPECT_EQ(1, log.cuenta("Error accesing database (4). Code error : 1 in file ", LOG_ERR));
        EXPECT_EQ(1, log.cuenta("servicioMemVector.cpp"));
    }
    // After the commit, the row inserted before the fault is gone.
    bdConfigGlobal->Commit();
    EXPECT_EQ("0\n", bd.cli("SELECT count(*) FROM Versiones WHERE Nombre = 'x';"));

    // A list without a module.
    vornal::tServiciosMemVector sinModulo;
    LogCapture log;
    Mascara mm(0x1);
    // A list without a module returns 0 and logs an error under mask 0x1.
    EXPECT_EQ(0, sinModulo.getPMTPidLibre(2));
    EXPECT_EQ(1, log.cuenta("lista sin modulo", LOG_ERR));
}

// calcularPeakBitRate sets both estimates from the input type, the output type and Transcoding.
// Each row gives a type pair and the values expected for it; for example, input type 1 gives 7000
// and output type 0x19 gives 14000.
TEST(Servicios, ServicioSueltoYOriginal) {
    // Peak bitrate estimates.
    struct {
        uint16_t tipoE, tipoS, transcoding;
        uint32_t peakE, peakS;
    } tipos[] = {{1, 0x19, 0, 7000, 14000}, {0, 0x11, 0, 0, 0}, {28, 0x0A, 0, 0, 384}, {0x1B, 0x03, 0, 14000, 0},
                 {0x07, 0x11, 1, 384, 7000}, {0x18, 0, 5, 7000, 7000}};
    for (const auto& t : tipos) {
        vornal::tServicioMem s;
        s.TipoEntrada = t.tipoE;
        s.TipoSalida = t.tipoS;
        s.Transcoding = t.transcoding;
        s.calcularPeakBitRate();
        EXPECT_EQ(t.peakE, s.peakBitRateEntrada) << t.tipoE;
        EXPECT_EQ(t.peakS, s.peakBitRateSalida) << t.tipoS;
    }

    BasesGlobales bd;
    // OSID 101 on input 4 has three rows: SID 1 with DuplicadoClonado 1, SID 7 deleted, and SID 9
    // with DuplicadoClonado 0 on output 5.
    bd.cli(salida(1, MAC, 101, 1, "Uno", "Uno", 0, 1, 4, "2", 1, 1) + salida(2, MAC, 101, 7, "Uno", "Uno", 0, 1, 4, "3", 1, 0, "1") +
           salida(3, MAC, 101, 9, "Uno", "Uno", 0, 1, 4, "5", 1, 0) + salida(4, MAC, 102, 8, "x", "x", 0, 1, 4, "6", 1, 0));
    vornal::tServicioMem s;
    s.OSID = 101;
    s.NumEntrada = 4;
    uint16_t numSalida = 77;
    // Of the live rows for OSID 101 on input 4, getServicioOriginal picks SID 9, the row with
    // DuplicadoClonado 0. It returns that SID and writes the row's output, 5, into numSalida.
    EXPECT_EQ(9, s.getServicioOriginal(numSalida));
    EXPECT_EQ(5, numSalida);
    s.OSID = 103;
    numSalida = 77;
    // With no row for OSID 103 it returns 0 and numSalida keeps 77.
    EXPECT_EQ(0, s.getServicioOriginal(numSalida));
    EXPECT_EQ(77, numSalida);
}
