// The USB power units read through simulated MCP2221 bridges (hiddev
// stand-in files under the scratch root) and their ModulosCabecera rows, and
// the chassis size check; rows written and read with the sqlite3 CLI.
#include <gtest/gtest.h>

#include <platform/hiddev.h>

#include "headend/cabecera.h"
#include <platform/reloj.h>
#include "registry/unidadesHID.h"
#include "support.h"

namespace {

// Reads the whole file as text; a file that cannot be opened yields an empty string, which is what
// the cases with no recorded reports expect.
std::string leerTexto(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 10 ms waits after each command pass at once.
struct SinEsperas {
    // Installs a sleep callback that returns at once, so each command's pause costs nothing; the
    // destructor hands setReloj empty values again, so the guard must outlive every registration
    // in the test.
    SinEsperas() { vornal::setReloj({}, [](std::chrono::milliseconds) {}); }
    ~SinEsperas() { vornal::setReloj({}, {}); }
};

// Selects the stored columns of a unit's row in a fixed order and ends with a space so a WHERE
// clause can be appended; the expected psu0 line lists its values in this same order.
const char* const COLUMNAS =
    "SELECT MAC, HostName, Host, Interfaz, LabelName, Base, Modelo, HWVersion, FWVersion, NumeroSerie, HWOptions, "
    "AlarmaModulo, EstadoModulo, RefrescoWeb, errorBackplane, ModoIdentificacion, Estado, Modificado "
    "FROM ModulosCabecera ";

TEST(UnidadesHID, ModeloRevisionesYNumeroDeSerieSegunLaUnidad) {
    ctltest::BasesGlobales bases;
    ctltest::Mascara mascara(vornal::MASCARA_INFO | vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    SinEsperas sinEsperas;
    vornal::tCabecera cabecera;
    const std::string bien = "hw = A3\nfw = 17\nadc = 512 205 1023\n";
    struct Caso {
        const char* dispositivo;
        std::string descripcion;
        // Built with || in the query below; in sqlite a NULL operand makes the whole || result
        // NULL, so a row shown as 5||| proves those three columns hold empty text rather than
        // NULL.
        const char* fila;  // Modelo|HWVersion|FWVersion|NumeroSerie
        const char* usos;  // the output reports recorded
    };
    const Caso casos[] = {
        {"psu0", "product_string = JVR 160\n" + bien + "serial = PS-0001\n", "5|A3|17|PS-0001", "0:10,00\n0:b0,04\n"},
        {"psu1", "product_string = JVR-T160\n" + bien + "serial = T1\n", "8|A3|17|T1", "0:10,00\n0:b0,04\n"},
        {"zpw0", "product_string = ZPW-140\n" + bien + "serial = Z9\n", "6|A3|17|Z9", "0:10,00\n0:b0,04\n"},
        // Foreign bridge or product: the kind's default model.
        {"psu2", "product = 0x00DE\nproduct_string = JVR-T160\n" + bien, "5|||", ""},
        {"zpw1", "vendor = 0x04D9\nproduct_string = ZPW-140\n" + bien, "6|||", ""},
        {"zpw2", "product_string = ZPW-150\n" + bien, "6|||", ""},
        {"psu3", "fail = open\nproduct_string = JVR-T160\n", "5|||", ""},
        // A recognised unit keeps its model when the status read fails.
        {"psu4", "product_string = JVR-T160\nstatus_code = 1\n" + bien, "8|||", "0:10,00\n"},
        {"psu5", "product_string = JVR-T160\nfail = inrepinfo\n" + bien, "8|||", "0:10,00\n"},
        // Serial descriptors: no characters, odd lengths, not readable, and
        // one longer than a report holds (cut to 30 characters).
        {"psu6", "product_string = JVR-160\n" + bien + "serial = AB\nserial_length = 2\n", "5|A3|17|", "0:10,00\n0:b0,04\n"},
        {"psu7", "product_string = JVR-160\n" + bien + "serial = ABC\nserial_length = 7\n", "5|A3|17|", "0:10,00\n0:b0,04\n"},
        {"psu8", "product_string = JVR-160\n" + bien + "serial = ABC\nserial_length = 255\n", "5|A3|17|",
         "0:10,00\n0:b0,04\n"},
        {"psu9", "product_string = JVR-160\n" + bien, "5|A3|17|", "0:10,00\n0:b0,04\n"},
        {"psu10", "product_string = JVR-160\n" + bien + "serial = " + std::string(40, 'S') + "\nserial_length = 254\n",
         "5|A3|17|SSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", "0:10,00\n0:b0,04\n"},
        // Every field of the output report gets the two command bytes.
        {"zpw3", "product_string = ZPW-140\noutput_fields = 3\n" + bien + "serial = Z3\n", "6|A3|17|Z3",
         "0:10,00\n1:10,00\n2:10,00\n0:b0,04\n1:b0,04\n2:b0,04\n"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.dispositivo);
        const std::string nombre = c.dispositivo;
        bases.raiz().write("/dev/" + nombre, c.descripcion);
        // The first three letters pick the call: psu names go through registrarFuenteAlimentacion,
        // all others through registrarAmplificador.
        const bool fuente = nombre.compare(0, 3, "psu") == 0;
        // Registration returns 1 even for foreign or unknown units (psu2, zpw1, zpw2, psu3), which
        // still get a row holding only the kind's default model.
        EXPECT_EQ(1, fuente ? cabecera.registrarFuenteAlimentacion(nombre) : cabecera.registrarAmplificador(nombre));
        EXPECT_EQ(std::string(c.fila) + "\n",
                  bases.cliTemp("SELECT Modelo || '|' || HWVersion || '|' || FWVersion || '|' || NumeroSerie "
                                "FROM ModulosCabecera WHERE MAC = '" + nombre + "';"));
        // Each recorded line is a field index followed by the two bytes written; a failed status
        // read leaves only the first command, and a unit never commanded leaves no record, read
        // here as empty.
        EXPECT_EQ(c.usos, leerTexto(bases.raiz().file(vornal::hiddevUsagesRecord(nombre))));
    }
    // The rest of a unit's row.
    EXPECT_EQ("psu0,psu0,psu0,psu0,psu0,1,5,A3,17,PS-0001,0,0,0,0,0,0,0,1\n",
              bases.cliTemp(std::string(COLUMNAS) + "WHERE MAC = 'psu0';"));
    EXPECT_EQ(1, log.cuenta("psu2: PID/VID 0x00de/0x04d8 unknown", LOG_ERR));
    EXPECT_EQ(1, log.cuenta("zpw2: Unknown Model ZPW-150", LOG_ERR));
    // psu4 (status code 1) and psu5 (input report info failing) log this once each; psu5 also logs
    // the ioctl line counted next.
    EXPECT_EQ(2, log.cuenta("Status Read Failed", LOG_ERR));
    EXPECT_EQ(1, log.cuenta("hid-ioctl-inrepinfo failed", LOG_ERR));
    // Fan and current only for a JVR-160.
    EXPECT_EQ(1, log.cuenta("psu0: Fan reading: 1.001", LOG_DEBUG));
    EXPECT_EQ(1, log.cuenta("psu0: PSU current: 4.995", LOG_DEBUG));
    EXPECT_EQ(0, log.cuenta("psu1: Fan reading"));
    EXPECT_EQ(0, log.cuenta("zpw0: Fan reading"));
}

// leerUnidadHID returns 1 when the model or serial differs from what the passed tUnidadHID already
// holds, 0 when nothing changed, and -1 when the device cannot be read or does not exist.
TEST(UnidadesHID, LecturaDiceSiCambiaronModeloOSerie) {
    ctltest::BasesGlobales bases;
    SinEsperas sinEsperas;
    bases.raiz().write("/dev/psu0", "product_string = JVR-160\nhw = A1\nfw = 02\nserial = S1\n");
    vornal::tUnidadHID unidad;
    EXPECT_EQ(1, vornal::leerUnidadHID("psu0", unidad));
    EXPECT_EQ(0, vornal::leerUnidadHID("psu0", unidad));
    bases.raiz().write("/dev/psu0", "product_string = JVR-160\nhw = A1\nfw = 02\nserial = S2\n");
    EXPECT_EQ(1, vornal::leerUnidadHID("psu0", unidad));
    EXPECT_EQ("S2", unidad.numeroSerie);
    bases.raiz().write("/dev/psu0", "product_string = JVR-160\nfail = outrepinfo\n");
    EXPECT_EQ(-1, vornal::leerUnidadHID("psu0", unidad));
    EXPECT_EQ(-1, vornal::leerUnidadHID("psu-missing", unidad));
}

TEST(UnidadesHID, FalloDeLaBaseDeDatosDaCero) {
    ctltest::BasesGlobales bases;
    SinEsperas sinEsperas;
    ctltest::Mascara mascara(vornal::MASCARA_ERRORES);
    ctltest::LogCapture log;
    bases.raiz().write("/dev/zpw0", "product_string = ZPW-140\n");
    // The trigger makes every insert into ModulosCabecera fail through RAISE(FAIL), which sqlite
    // reports as constraint error 19; registration then returns 0 and logs that code.
    bases.cliTemp("CREATE TRIGGER no AFTER INSERT ON ModulosCabecera BEGIN SELECT RAISE(FAIL, 'no'); END;");
    vornal::tCabecera cabecera;
    EXPECT_EQ(0, cabecera.registrarAmplificador("zpw0"));
    EXPECT_EQ(1, log.cuenta("Error accesing database. Code error : 19", LOG_ERR));
}

// --- chassis size -----------------------------------------------------------

TEST(Chasis, NumeroDeSlotsSegunLaSegundaBase) {
    ctltest::BasesGlobales bases;
    ctltest::Mascara mascara(vornal::MASCARA_INFO);
    ctltest::LogCapture log;
    bases.cli("INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('lastChange', '0');"
              "INSERT INTO RedesBases (idRedBase, numSlots) VALUES (1, 10), (2, 10);");
    // Base 1's numSlots (NULL spelt out) followed by whether lastChange still reads 0, for example
    // "10\nlastChange 0" when a check wrote nothing.
    auto estado = [&] {
        return bases.cli("SELECT ifnull(numSlots, 'NULL') FROM RedesBases WHERE idRedBase = 1;") + "lastChange " +
               (bases.cli("SELECT valor FROM configuracionWebGlobal WHERE nombre = 'lastChange';") == "0\n" ? "0" : "set");
    };
    vornal::tCabecera cabecera;
    // The slot-5 module is the one whose presence keeps the stored size while /dev/base1 is
    // missing; it is removed further down.
    auto lejano = std::make_shared<vornal::tXTQ230>(1, "00:00:00:00:00:05", "zvnslot5", "zvn5");
    cabecera.modulos[lejano->mac] = lejano;
    cabecera.modulos["00:00:00:00:00:01"] = std::make_shared<vornal::tXTQ230>(1, "00:00:00:00:00:01", "zvnslot1", "lo");

    // Without dev/base1 while a module sits on slot 5: kept, with the warning
    // on every check.
    EXPECT_EQ(1, cabecera.checkBasesConectadas());
    // A second check with nothing changed warns again, giving two lines, and still writes neither
    // numSlots nor lastChange.
    EXPECT_EQ(1, cabecera.checkBasesConectadas());
    EXPECT_EQ("10\nlastChange 0", estado());
    EXPECT_EQ(2, log.cuenta("Se ha desconectado parte de la base con modulos registrados!", LOG_WARNING));
    // getNumSlotsBase gives 5 while /dev/base1 is absent, although the stored value stays 10.
    EXPECT_EQ(5, cabecera.getNumSlotsBase());

    // Once it is gone: 5, and only the base of idRedBase 1.
    cabecera.modulos.erase(lejano->mac);
    EXPECT_EQ(1, cabecera.checkBasesConectadas());
    EXPECT_EQ("5\nlastChange set", estado());
    EXPECT_EQ("10\n", bases.cli("SELECT numSlots FROM RedesBases WHERE idRedBase = 2;"));

    // NULL is written with the current size; a larger base is taken.
    bases.cli("UPDATE RedesBases SET numSlots = NULL; UPDATE configuracionWebGlobal SET valor = '0';");
    bases.raiz().write("/dev/base1", "");
    EXPECT_EQ(1, cabecera.checkBasesConectadas());
    EXPECT_EQ("10\nlastChange set", estado());
    // Each step resets lastChange to 0 first, so estado shows only that step's write.
    bases.cli("UPDATE RedesBases SET numSlots = 5; UPDATE configuracionWebGlobal SET valor = '0';");
    EXPECT_EQ(1, cabecera.checkBasesConectadas());
    EXPECT_EQ("10\nlastChange set", estado());
    // Equal: nothing written.
    bases.cli("UPDATE configuracionWebGlobal SET valor = '0';");
    EXPECT_EQ(1, cabecera.checkBasesConectadas());
    EXPECT_EQ("10\nlastChange 0", estado());

    // A fault reading the bases.
    bases.cli("DROP TABLE RedesBases;");
    // Without RedesBases the check cannot read the bases and returns 0, the only call here that
    // does not return 1.
    EXPECT_EQ(0, cabecera.checkBasesConectadas());
}

}  // namespace
