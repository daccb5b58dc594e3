// An output's SDT: the run of its sections read from the headend's SDT file,
// and the SDT built from the module's selected services, decoded by
// libdvbpsi.
#include <gtest/gtest.h>

#include <constants/si_tables.h>

#include "model/salidaMemRFemit.h"
#include "registry/modulo.h"
#include "sdt_fixture.h"
#include "support.h"

using namespace ctltest;

namespace {

const char* const MAC = "00:11:22:33:44:55";
// The output's stream pair. Other tables in the test files reuse the ONID with other TSIDs, so
// only the pair tells the runs apart.
const uint16_t TSID = 0x0101, ONID = 0x2202;

// Builds n services with consecutive ids starting at primero. Each name is largoNombre copies of
// one letter, cycling from 'a' to 'z'. Long names make a table spill into more than one section.
std::vector<ServicioSdt> servicios(uint16_t primero, int n, size_t largoNombre) {
    std::vector<ServicioSdt> v;
    for (int i = 0; i < n; ++i)
        v.push_back({static_cast<uint16_t>(primero + i), std::string(largoNombre, static_cast<char>('a' + i % 26))});
    return v;
}

// Concatenates two byte runs, so a file can be written as a sequence of tables.
std::vector<char> operator+(std::vector<char> a, const std::vector<char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The output's SDT in the file as SDT other: two sections.
std::vector<char> propia(uint8_t version) { return seccionesSdt(0x46, TSID, ONID, version, servicios(1, 40, 30)); }
// An SDT for another stream: three services numbered from 500 with 8-letter names, at version 9,
// using the output's ONID unless another is given.
std::vector<char> otra(uint16_t tsid, uint16_t onid = ONID) {
    return seccionesSdt(0x46, tsid, onid, 9, servicios(500, 3, 8));
}
// Drops the last menos bytes, which leaves the final section incomplete.
std::vector<char> cortada(std::vector<char> v, size_t menos) {
    v.resize(v.size() - menos);
    return v;
}

// Writes the bytes as the SDT file under the scratch root, the file that cargarSDT reads.
void escribirSDT(const vornal::test::ScratchRoot& raiz, const std::vector<char>& datos) {
    raiz.write(vornal::PATH_SI_TABLE_FILES + vornal::SI_SDT_TABLE, std::string(datos.begin(), datos.end()));
}

}  // namespace

// cargarSDT scans the file for the first run of consecutive sections carrying the output's TSID
// and ONID, and parses that run as an SDT actual. When no whole section of such a run is found,
// sdtActual and versionSDT stay as they were.
TEST(SDTSalida, CargarSDTTomaLaPrimeraRacha) {
    const auto p3 = propia(3);
    // Returns the end offset of each section. The end is the 12-bit section_length, taken from the
    // low nibble of byte 1 and from byte 2, plus the 3 header bytes. For example, bytes 0xF1 and
    // 0x20 give length 0x120 = 288, so the section ends 291 bytes after its start. The walk stops
    // once fewer than 3 bytes remain.
    const auto secciones = [](const std::vector<char>& v) {
        std::vector<size_t> fin;
        for (size_t p = 0; p + 3 <= v.size();) {
            p += (((static_cast<uint8_t>(v[p + 1]) & 0x0F) << 8) | static_cast<uint8_t>(v[p + 2])) + 3u;
            fin.push_back(p);
        }
        return fin;
    };
    // Forty services with 30-letter names do not fit in one section.
    ASSERT_EQ(2u, secciones(p3).size()) << "the output's SDT spans two sections";
    // Bytes of the first section alone, which is the run expected when the second section is cut.
    const std::vector<char> primeraSeccion(p3.begin(), p3.begin() + static_cast<long>(secciones(p3)[0]));

    // More than 64 KiB of other streams before the output's sections.
    std::vector<char> grande;
    // Appends SDTs for TSIDs 1000, 1001 and onward until the buffer passes 70000 bytes, so the
    // output's sections start more than 65536 bytes into the file.
    for (uint16_t t = 1000; grande.size() <= 70000; ++t) grande = grande + seccionesSdt(0x46, t, ONID, 1, servicios(1, 30, 25));

    // Matching needs both TSID and ONID, and only the first run counts. A cut section ends the run
    // but keeps the whole sections before it. A cut section in front of the run stops the search,
    // and so does a file too short for one header.
    struct Caso {
        const char* nombre;
        std::vector<char> archivo;
        std::vector<char> esperado;  // the run taken; empty: nothing changes
        int version;
    } casos[] = {
        {"first", p3 + otra(7) + otra(8), p3, 3},
        {"between others", otra(7) + p3 + otra(8), p3, 3},
        {"last, up to the end", otra(7) + otra(8) + p3, p3, 3},
        {"two runs: the first", otra(7) + p3 + otra(8) + propia(7), p3, 3},
        {"same TSID, other ONID", otra(TSID, 1) + p3, p3, 3},
        {"after 64 KiB", grande + p3 + otra(8), p3, 3},
        {"cut in its second section", otra(7) + cortada(p3, 5), primeraSeccion, 3},
        {"cut after a whole run", p3 + cortada(otra(8), 1), p3, 3},
        {"cut before it", cortada(otra(7), 3) + p3, {}, 0},
        {"not in the file", otra(7) + otra(8), {}, 0},
        {"empty file", {}, {}, 0},
        {"two bytes", {0x46, 0x70}, {}, 0},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        vornal::test::ScratchRoot raiz;
        escribirSDT(raiz, c.archivo);
        vornal::tSalidaMemRFemit s;
        s.TSID = TSID;
        s.ONID = ONID;
        // 17 marks the version, so a case that finds nothing shows it unchanged.
        s.versionSDT = 17;
        s.cargarSDT();
        if (c.esperado.empty()) {
            EXPECT_EQ(nullptr, s.sdtActual);
            EXPECT_EQ(17, s.versionSDT);
            continue;
        }
        ASSERT_NE(nullptr, s.sdtActual);
        EXPECT_EQ(c.version, s.versionSDT);
        // The run parsed as SDT actual: its bytes, sections and services.
        EXPECT_EQ(c.esperado.size(), s.sdtActual->data_size);
        const auto esperadas = secciones(c.esperado);
        ASSERT_EQ(esperadas.size(), s.sdtActual->sections.size());
        std::vector<uint16_t> sids;
        for (const auto& seccion : s.sdtActual->sections) {
            // Each section reads as table 0x42 even though the file holds 0x46, and it keeps the
            // output's pair and the file's version.
            EXPECT_EQ(0x42, seccion->table_id);
            EXPECT_EQ(TSID, seccion->transport_stream_id);
            EXPECT_EQ(ONID, seccion->original_network_id);
            EXPECT_EQ(c.version, seccion->version_number);
            for (const auto& svc : seccion->services) sids.push_back(svc->service_id);
        }
        // With both sections present, all 40 services must appear, numbered 1 to 40 in order. With
        // only the first section, its services must still start at 1 and run on without gaps.
        const size_t n = esperadas.size() == 2 ? 40 : sids.size();
        ASSERT_EQ(n, sids.size());
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(i + 1, sids[i]);
    }
}

// With no file, cargarSDT keeps the SDT and version it had and writes no line mentioning SDT, even
// with every mask bit set. With a file, it traces its scan at debug level.
TEST(SDTSalida, CargarSDTSinArchivoNoCambiaNadaYSeRegistraLaRacha) {
    vornal::test::ScratchRoot raiz;
    vornal::tSalidaMemRFemit s;
    s.TSID = TSID;
    s.ONID = ONID;
    s.sdtActual = std::make_unique<vornal::tSDT>();
    vornal::tSDT* previa = s.sdtActual.get();
    s.versionSDT = 4;
    {
        LogCapture log;
        Mascara m(0xFFFFFFFF);
        s.cargarSDT();
        EXPECT_EQ(previa, s.sdtActual.get());
        EXPECT_EQ(4, s.versionSDT);
        EXPECT_EQ(0, log.cuenta("SDT"));
    }

    const auto a = otra(7), p = propia(5), b = otra(8);
    // Length of the output's first section, header included, taken from its section_length as in
    // the walk above.
    const size_t primera = (((static_cast<uint8_t>(p[1]) & 0x0F) << 8) | static_cast<uint8_t>(p[2])) + 3u;
    escribirSDT(raiz, a + p + b);
    // Mask 0 shows none of the trace lines, and 0x2 shows exactly the four expected ones.
    for (uint32_t mascara : {0u, 0x2u}) {
        LogCapture log;
        Mascara m(mascara);
        s.cargarSDT();
        EXPECT_EQ(5, s.versionSDT);
        std::vector<std::string> lineas;
        for (const auto& l : log.lineas())
            if (l.texto.find("inicio_SDT") == 0 || l.texto.find("version_SDT_out") == 0) {
                EXPECT_EQ(LOG_DEBUG, l.prioridad);
                lineas.push_back(l.texto);
            }
        // The scan first reaches the run after skipping a, then adds one section at a time. For
        // example, the second line gives the run start a.size(), the next section start a.size() +
        // primera and primera bytes taken. The last line gives the version found.
        const std::vector<std::string> esperadas{
            "inicio_SDT 0, inicioSeccionSDT " + std::to_string(a.size()) + " SDTSalidaNumBytes 0",
            "inicio_SDT " + std::to_string(a.size()) + ", inicioSeccionSDT " + std::to_string(a.size() + primera) +
                " SDTSalidaNumBytes " + std::to_string(primera),
            "inicio_SDT " + std::to_string(a.size()) + ", inicioSeccionSDT " + std::to_string(a.size() + p.size()) +
                " SDTSalidaNumBytes " + std::to_string(p.size()),
            "version_SDT_out 5"};
        if (mascara == 0)
            EXPECT_TRUE(lineas.empty());
        else
            EXPECT_EQ(esperadas.size(), lineas.size()) << log.todo();
        if (mascara != 0 && lineas.size() == esperadas.size()) {
            for (size_t i = 0; i < esperadas.size(); ++i) EXPECT_EQ(esperadas[i], lineas[i]);
        }
    }
}

namespace {

// Builds a module service. OSID is sid + 1000, so it never equals the SID. The provider "Prov" is
// not what the generated SDT carries.
vornal::tServicioMem servicio(uint16_t sid, uint16_t numSalida, uint16_t seleccionado, const std::string& nombre,
                              uint16_t tipo = 1, uint16_t bandera = 0, uint16_t descifrar = 0) {
    vornal::tServicioMem s;
    s.SID = sid;
    s.OSID = static_cast<uint16_t>(sid + 1000);
    s.NumSalida = numSalida;
    s.Seleccionado = seleccionado;
    s.NombreSalida = nombre;
    s.Proveedor = "Prov";
    s.TipoSalida = tipo;
    s.Bandera = bandera;
    s.Descifrar = descifrar;
    return s;
}

// An RF output numbered 2, tied to a module of its own. s.modulo points into this same object, so
// a Salida is used where it is built and is never copied.
struct Salida {
    vornal::tXTQ230 modulo{1, MAC, "host", "eth0"};
    vornal::tSalidaMemRFemit s;
    Salida() {
        s.modulo = &modulo;
        s.idSalida = 2;
        s.TSID = TSID;
        s.ONID = ONID;
    }
    // Serializes the current SDT, actual or other, and decodes it as sections on PID 0x11. It
    // expects no error and exactly one table, and returns an empty Sdt when there is none.
    sitest::Sdt decodificada(bool other = false) {
        std::vector<char> v;
        if (other)
            s.getSDTOther(v);
        else
            s.getSDT(v);
        auto d = sitest::decodeSections(v, 0x11);
        EXPECT_TRUE(d.errors.empty()) << d.errors.front();
        EXPECT_EQ(1u, d.sdts.size());
        return d.sdts.empty() ? sitest::Sdt{} : d.sdts[0];
    }
};

}  // namespace

// generarSDT builds the table from the module's services that are selected and placed on this
// output number. They are ordered by SID, and of two equal SIDs the first one in the list is kept.
TEST(SDTSalida, GenerarSDTDescribeLosServiciosSeleccionadosDeLaSalida) {
    Salida o;
    auto& lista = o.modulo.servicios;
    lista.push_back(servicio(30, 2, 1, "Treinta", 0x19));
    lista.push_back(servicio(10, 2, 1, "Diez", 0x01, 8, 0));       // scrambled on its input
    lista.push_back(servicio(20, 2, 1, "Veinte", 0x02, 8, 1));     // descrambled
    lista.push_back(servicio(10, 2, 1, "Diez bis", 0x16));         // same SID: the first stays
    lista.push_back(servicio(40, 2, 0, "No seleccionado"));
    lista.push_back(servicio(50, 3, 1, "Otra salida"));

    LogCapture log;
    Mascara m(0x2);
    // The first generation returns 1, and the version moves from 0 to 1.
    EXPECT_EQ(1, o.s.generarSDT(0));
    EXPECT_EQ(1, log.cuenta("Nueva SDT, primera SDT"));
    EXPECT_EQ(1, log.cuenta("Generando SDT para el modulo con MAC 00:11:22:33:44:55 y salida 2", LOG_INFO));
    EXPECT_EQ(1, log.cuenta("newSDTVersion 1", LOG_DEBUG));
    EXPECT_EQ(1, log.cuenta("SALIMOS con ret 1", LOG_DEBUG));
    EXPECT_EQ(1, o.s.versionSDT);

    // The actual table and the other table carry the same content and differ only in table_id.
    for (bool other : {false, true}) {
        SCOPED_TRACE(other ? "other" : "actual");
        auto sdt = o.decodificada(other);
        EXPECT_EQ(other ? 0x46 : 0x42, sdt.table_id);
        EXPECT_EQ(TSID, sdt.tsid);
        EXPECT_EQ(ONID, sdt.onid);
        EXPECT_EQ(1, sdt.version);
        ASSERT_EQ(3u, sdt.services.size());
        struct {
            uint16_t sid;
            const char* nombre;
            int tipo;
            bool freeCa;
        } esperados[] = {{10, "Diez", 0x01, true}, {20, "Veinte", 0x02, false}, {30, "Treinta", 0x19, false}};
        // Service 10 is free_ca because its Bandera 8 comes with Descifrar 0, while service 20
        // with the same Bandera is descrambled and is not. Every service is running (status 4) and
        // carries TEXT_VORNAL as its provider.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(esperados[i].sid, sdt.services[i].sid);
            EXPECT_EQ(4, sdt.services[i].running);
            EXPECT_EQ(esperados[i].freeCa, sdt.services[i].free_ca) << esperados[i].sid;
            auto d = descripcion(sdt.services[i]);
            EXPECT_EQ(esperados[i].nombre, d.nombre);
            EXPECT_EQ(esperados[i].tipo, d.tipo);
            EXPECT_EQ(vornal::TEXT_VORNAL, d.proveedor);
        }
    }
}

// A newly built table replaces the current one and raises the version only when it differs. An
// equal table is dropped and the call returns 0.
TEST(SDTSalida, GenerarSDTAdoptaSoloLosCambiosConVersionNueva) {
    Salida o;
    o.modulo.servicios.push_back(servicio(10, 2, 1, "Diez"));
    ASSERT_EQ(1, o.s.generarSDT(0));
    vornal::tSDT* primera = o.s.sdtActual.get();

    LogCapture log;
    Mascara m(0x2);
    // Nothing changed: kept.
    EXPECT_EQ(0, o.s.generarSDT(0));
    EXPECT_EQ(primera, o.s.sdtActual.get());
    EXPECT_EQ(1, o.s.versionSDT);
    EXPECT_EQ(1, log.cuenta("Misma SDT"));
    EXPECT_EQ(1, log.cuenta("SALIMOS con ret 0"));

    // Two changes in a row without a load: each a new version.
    for (int version : {2, 3}) {
        o.modulo.servicios[0].NombreSalida = "Nombre " + std::to_string(version);
        EXPECT_EQ(1, o.s.generarSDT(0));
        EXPECT_EQ(version, o.s.versionSDT);
        auto sdt = o.decodificada();
        EXPECT_EQ(version, sdt.version);
        ASSERT_EQ(1u, sdt.services.size());
        EXPECT_EQ("Nombre " + std::to_string(version), descripcion(sdt.services[0]).nombre);
    }
    EXPECT_EQ(2, log.cuenta("Diferente SDT"));

    // Scrambling mode: every service scrambled, a different table.
    EXPECT_EQ(1, o.s.generarSDT(1));
    EXPECT_TRUE(o.decodificada().services.at(0).free_ca);

    // No selected service left: an empty loop, adopted like any other.
    o.modulo.servicios[0].Seleccionado = 0;
    EXPECT_EQ(1, o.s.generarSDT(0));
    EXPECT_TRUE(o.decodificada().services.empty());

    // Version 31 wraps to 0.
    o.modulo.servicios[0].Seleccionado = 1;
    // 31 is the highest value of the 5-bit version, so the next one is 0.
    o.s.versionSDT = 31;
    EXPECT_EQ(1, o.s.generarSDT(0));
    EXPECT_EQ(0, o.s.versionSDT);
    EXPECT_EQ(0, o.decodificada().version);

    // Flag lowered: nothing built, the current SDT kept.
    vornal::tSDT* actual = o.s.sdtActual.get();
    // With the flag lowered, generarSDT returns 0 at once and logs no build line.
    o.s.flagGenerarSDT = 0;
    o.modulo.servicios[0].NombreSalida = "Otro";
    log.vaciar();
    EXPECT_EQ(0, o.s.generarSDT(0));
    EXPECT_EQ(actual, o.s.sdtActual.get());
    EXPECT_EQ(0, log.cuenta("Generando"));
    EXPECT_EQ(1, log.cuenta("SALIMOS con ret 0"));
}

// Without a module or an SDT, getSDT and getSDTOther leave the vector's bytes untouched.
// generarSDT returns 0 and logs the missing module only under a non-zero mask.
TEST(SDTSalida, SinModuloNiSDTNoSeTocaNada) {
    vornal::tSalidaMemRFemit s;
    std::vector<char> v{1, 2};
    s.getSDT(v);
    s.getSDTOther(v);
    EXPECT_EQ(2u, v.size());

    for (uint32_t mascara : {0u, 0x1u}) {
        LogCapture log;
        Mascara m(mascara);
        EXPECT_EQ(0, s.generarSDT(0));
        EXPECT_EQ(nullptr, s.sdtActual);
        EXPECT_EQ(mascara != 0 ? 1 : 0, log.cuenta("no tiene modulo", LOG_ERR));
    }
}

TEST(SDTSalida, SalidaFueraDelArchivoGeneraSiempreLaVersion1) {
    // An output whose SDT the file does not hold keeps version 0 on every
    // load, so each generation after a load carries version 1.
    vornal::test::ScratchRoot raiz;
    escribirSDT(raiz, otra(7));
    Salida o;
    o.modulo.servicios.push_back(servicio(10, 2, 1, "Diez"));
    // The file holds only TSID 7's table, so the load finds nothing and the version stays 0.
    o.s.cargarSDT();
    EXPECT_EQ(0, o.s.versionSDT);
    EXPECT_EQ(1, o.s.generarSDT(0));
    EXPECT_EQ(1, o.decodificada().version);
}
