// A module's NIT, SDT and TOT signalling: the NIT need bits on the injected
// clock, its contribution to the NIT builder, and the SDT rebuild and sends
// against the Python slave peer, decoded by libdvbpsi.
#include <chrono>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <platform/strings.h>

#include "model/entradaMemQPSK.h"
#include "registry/modulo.h"
#include <platform/reloj.h>
#include "model/salidaMemIPout.h"
#include "model/salidaMemRFemit.h"
#include "sdt_fixture.h"
#include "slave_peer_process.h"
#include "support.h"

#include <dvbpsi/nit.h>

using json = nlohmann::json;
using zvknet_test::SlavePeerProcess;

namespace {

const char* const MAC = "00:11:22:33:44:55";

// The peer records each XML-RPC integer parameter as the pair ["i4", value], so expected
// parameters are built the same way.
json i4(int v) { return json::array({"i4", v}); }

// The controller's clock stands still at the instant the test sets.
struct RelojFijo {
    // The fixed time starts one hour after the zero instant. The sleep function given to setReloj
    // advances that time instead of waiting, and the destructor hands back empty functions.
    vornal::Instante t = vornal::Instante{} + std::chrono::hours(1);
    RelojFijo() {
        vornal::setReloj([this] { return t; }, [this](std::chrono::milliseconds d) { t += d; });
    }
    ~RelojFijo() { vornal::setReloj({}, {}); }
};

// Adds a locked, active input. Its global id is its number plus 40, so input 1 maps to
// EntradasGlobal row 41, input 2 to row 42 and input 3 to row 43. The returned pointer stays valid
// while the module owns the input.
vornal::tEntradaMem* entrada(vornal::tModulo& m, uint16_t numero, uint16_t tsid, uint16_t onid) {
    auto e = std::make_unique<vornal::tEntradaMemQPSK>();
    e->idEntrada = numero;
    e->idEntradasGlobal = static_cast<uint16_t>(numero + 40);
    e->TSID = tsid;
    e->ONID = onid;
    e->activo = 1;
    e->estadoSync = 1;
    m.entradas.push_back(std::move(e));
    return m.entradas.back().get();
}

// Frequency is 474000 + 8000 × number. For example, output 1 gets 482000, which is how the NIT
// test tells output 1 from output 3.
std::shared_ptr<vornal::tSalidaMemRFemit> salidaRF(vornal::tModulo& m, uint16_t numero, uint16_t tsid,
                                                   uint16_t modulacion = 3) {
    auto s = std::make_shared<vornal::tSalidaMemRFemit>();
    s->modulo = &m;
    s->idSalida = numero;
    s->TSID = tsid;
    s->ONID = 0x300;
    s->tipoSalida = 1;
    s->activo = 1;
    s->Modo_Salida_Modulacion = modulacion;
    s->Frecuencia = 474000u + 8000u * numero;
    m.salidasRF.push_back(s);
    return s;
}

std::shared_ptr<vornal::tSalidaMemIPout> salidaIP(vornal::tModulo& m, uint16_t numero, uint16_t tsid,
                                                  uint16_t activoIP = 1) {
    auto s = std::make_shared<vornal::tSalidaMemIPout>();
    s->modulo = &m;
    s->idSalida = numero;
    s->TSID = tsid;
    s->ONID = 0x300;
    s->tipoSalida = 2;
    s->activo = 1;
    s->ActivoIP = activoIP;
    m.salidasIP.push_back(s);
    return s;
}

// Bandera 8 is the value the tests use to mark a service scrambled: it shows as Scrambled 1 in the
// NIT builder and as free_CA_mode in the decoded SDT.
void servicio(vornal::tModulo& m, uint16_t sid, uint16_t numSalida, uint16_t numEntrada, uint16_t osid,
              uint16_t tsid, uint16_t onid, uint16_t seleccionado = 1, uint16_t bandera = 0) {
    vornal::tServicioMem s;
    s.SID = sid;
    s.OSID = osid;
    s.NumSalida = numSalida;
    s.NumEntrada = numEntrada;
    s.TSID = tsid;
    s.ONID = onid;
    s.Seleccionado = seleccionado;
    s.Bandera = bandera;
    s.TipoSalida = 1;
    s.NombreSalida = "S" + std::to_string(sid);
    s.Proveedor = "Prov";
    m.servicios.push_back(s);
}

// Replaces the module's client with one pointed at the peer on loopback. init must return 0. The
// module is then marked as communicating so its sends go out.
void apuntar(vornal::tModulo& m, unsigned short puerto) {
    m.cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", puerto, "lo", "controlador", "1.0");
    ASSERT_EQ(0, m.cliente->init());
    m.estadoComunicacion = 1;
}

void escribir(const std::string& ruta, const std::vector<char>& datos) {
    std::ofstream(ruta, std::ios::binary).write(datos.data(), static_cast<std::streamsize>(datos.size()));
}

// A missing file reads as an empty vector, so comparing it with the expected bytes fails rather
// than throwing.
std::vector<char> leer(const std::string& ruta) {
    std::ifstream in(ruta, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A peer with its own control folder and the folders it serves tables from.
struct Par {
    // Creates the folders the peer serves reads from: si_input/<input>_<table id>.bin for tables
    // and resumen/<input>_<kind>.bin for summaries.
    explicit Par(const vornal::test::ScratchRoot& raiz) : dir(raiz.file("/peer")) {
        peer = std::make_unique<SlavePeerProcess>(dir, "");
        for (const char* sub : {"/si_input", "/resumen"}) ::mkdir((dir + sub).c_str(), 0755);
    }
    // Returns the params of every recorded call to one method, in the order the peer received
    // them.
    std::vector<json> llamadas(const std::string& metodo) const {
        std::vector<json> out;
        for (const auto& r : peer->received())
            if (r["method"] == metodo) out.push_back(r["params"]);
        return out;
    }
    std::string dir;
    std::unique_ptr<SlavePeerProcess> peer;
};

struct SdtVista {
    uint8_t tablaId;
    uint16_t tsid, onid;
    uint8_t version;
    std::vector<std::pair<uint16_t, bool>> servicios;  // SID, free_CA_mode
};

// Decodes the sections as the SDT PID 0x11. Any decode error fails the current test through EXPECT
// while still returning what was decoded.
std::vector<SdtVista> decodificar(const std::vector<char>& datos) {
    auto d = sitest::decodeSections(datos, 0x11);
    EXPECT_TRUE(d.errors.empty()) << (d.errors.empty() ? "" : d.errors.front());
    std::vector<SdtVista> out;
    for (const auto& sdt : d.sdts) {
        SdtVista v{sdt.table_id, sdt.tsid, sdt.onid, sdt.version, {}};
        for (const auto& s : sdt.services) v.servicios.emplace_back(s.sid, s.free_ca);
        out.push_back(v);
    }
    return out;
}

}  // namespace

// The advances in the table add up, so the steps are 0, 10, 29 and 30 s after locking, then an
// unlock 100 s later, a relock 1 s after that, and 30 s after the relock. Input 1 has flagNIT set,
// which gives bit 1. A lock less than 30 s old or a lost lock gives bit 2. Input 2 is unlocked and
// flagged but carries no selected service, so it never counts, as the 0 after clearing shows.
TEST(SenalizacionNIT, LaNecesidadSigueLaSincroniaDeLasEntradasQueImportan) {
    RelojFijo reloj;
    vornal::tXTQ230 m(1, MAC, "host", "eth0");
    m.flagGenerarNIT = false;
    auto* e = entrada(m, 1, 0x10, 0x20);
    auto* sinServicio = entrada(m, 2, 0x11, 0x20);
    sinServicio->estadoSync = 0;
    sinServicio->flagNIT = true;
    auto rf = salidaRF(m, 1, 0x101);
    rf->flagGenerarNIT = 0;
    servicio(m, 100, 1, 1, 100, 0x10, 0x20);
    servicio(m, 101, 1, 2, 101, 0x11, 0x20, 0);  // input 2 carries no selected service
    e->flagNIT = true;

    struct Paso {
        const char* que;
        std::chrono::seconds avance;
        uint16_t estadoSync;
        int esperado;
    } pasos[] = {
        {"just locked", std::chrono::seconds(0), 1, 3},
        {"locked 10 s ago", std::chrono::seconds(10), 1, 3},
        {"locked 29 s ago", std::chrono::seconds(19), 1, 3},
        {"locked 30 s ago", std::chrono::seconds(1), 1, 1},
        {"unlocked", std::chrono::seconds(100), 0, 3},
        {"locked again", std::chrono::seconds(1), 1, 3},
        {"locked again 30 s ago", std::chrono::seconds(30), 1, 1},
    };
    for (const auto& p : pasos) {
        SCOPED_TRACE(p.que);
        reloj.t += p.avance;
        e->estadoSync = p.estadoSync;
        EXPECT_EQ(p.esperado, m.necesitaGenerarNIT());
    }

    // Clearing drops the flags of every input, including the one that does not count.
    m.limpiarFlagsNIT();
    EXPECT_FALSE(e->flagNIT);
    EXPECT_FALSE(sinServicio->flagNIT);
    EXPECT_EQ(0, m.necesitaGenerarNIT());
    rf->flagGenerarNIT = 1;
    EXPECT_EQ(1, m.necesitaGenerarNIT()) << "an RF output's change";
    auto ip = salidaIP(m, 5, 0x105);
    m.limpiarFlagsNIT();
    ip->flagGenerarNIT = 1;
    // The IP output's flag raises nothing, while the same flag on the RF output gave 1.
    EXPECT_EQ(0, m.necesitaGenerarNIT()) << "IP outputs never ask for a NIT";
    e->estadoSync = 0;
    // With no flags left, an unlocked input that matters yields bit 2 alone. The module's own flag
    // then adds bit 1, giving 3.
    EXPECT_EQ(2, m.necesitaGenerarNIT());
    m.flagGenerarNIT = true;
    EXPECT_EQ(3, m.necesitaGenerarNIT());
}

TEST(SenalizacionNIT, SalidasYEntradasEnElConstructorDeLaNIT) {
    vornal::tXTQ230 m(1, MAC, "host", "eth0");
    entrada(m, 1, 0x10, 0x20)->activo = 0;  // every input counts, active or not
    entrada(m, 2, 0x11, 0x21);
    salidaRF(m, 1, 0x101);
    salidaRF(m, 2, 0x102, 0);  // not in the modulation that carries a NIT
    salidaRF(m, 3, 0x101);     // a TSID already given
    salidaRF(m, 4, 0x104)->activo = 0;
    salidaIP(m, 5, 0x105);
    servicio(m, 100, 1, 1, 100, 0x10, 0x20, 1, 8);
    servicio(m, 100, 1, 2, 300, 0x11, 0x21);  // same SID again: the first stays
    servicio(m, 101, 1, 1, 101, 0x10, 0x20, 0);
    servicio(m, 300, 3, 2, 300, 0x11, 0x21);

    vornal::tNIT nit("ESP", 1, "Red", 0, 0, 0x40);
    // Only output 1 is kept. Output 2 has modulation 0, output 3 repeats TSID 0x101, output 4 is
    // inactive and output 5 is IP. Both inputs still enter input_ts_ids, the inactive one
    // included.
    m.anadirSalidasNIT(nit);
    ASSERT_EQ(2u, nit.input_ts_ids.size());
    EXPECT_TRUE(nit.input_ts_ids[0] == vornal::ts_onid(0x10, 0x20));
    EXPECT_TRUE(nit.input_ts_ids[1] == vornal::ts_onid(0x11, 0x21));
    ASSERT_EQ(1u, nit.salidas.size());
    const auto& d = nit.salidas.at(0x101);
    EXPECT_EQ(0x300, d.ONID);
    EXPECT_EQ(482000u, d.Frecuencia) << "output 1, not output 3";
    EXPECT_EQ(3, d.Modo_Salida_Modulacion);
    // Only the first selected service per SID is kept: the second SID 100 is skipped and the
    // unselected SID 101 is left out.
    ASSERT_EQ(1u, d.servicios.size());
    EXPECT_EQ(100, d.servicios.at(100).OSID);
    EXPECT_EQ(1, d.servicios.at(100).Scrambled);
}

TEST(SenalizacionNIT, PlantillasResumenesYEnvios) {
    ctltest::ConfigGlobal bd;
    Par par(bd.raiz());
    ASSERT_TRUE(par.peer->running());
    vornal::tXTQ230 m(1, MAC, "host", "eth0");
    apuntar(m, par.peer->port());
    auto* e1 = entrada(m, 1, 0x10, 0x20);
    auto* e2 = entrada(m, 2, 0x11, 0x20);
    auto* e3 = entrada(m, 3, 0x12, 0x20);
    e3->activo = 0;
    e1->NIT_NID = 0x1234;
    e2->NIT_NID = 0x0555;

    // The current NIT of input 1 (libdvbpsi's), none on input 2.
    {
        dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
        dvbpsi_nit_t nit;
        dvbpsi_nit_init(&nit, 0x40, 0x1234, 0x1234, 3, true);
        dvbpsi_nit_ts_add(&nit, 0x10, 0x20);
        dvbpsi_psi_section_t* s = dvbpsi_nit_sections_generate(h, &nit, 0x40);
        // The file name is <input>_<table id>; 64 is 0x40, the NIT table id.
        escribir(par.dir + "/si_input/1_64.bin", std::vector<char>(s->p_data, s->p_data + s->i_length + 3));
        dvbpsi_DeletePSISections(s);
        dvbpsi_nit_empty(&nit);
        dvbpsi_delete(h);
    }
    vornal::tNIT builder("ESP", 1, "Red", 0, 0, 0x40);
    {
        ctltest::LogCapture log;
        ctltest::Mascara mascara(0x13);
        m.fusionarNITEntradas(builder);
        // Inputs 2 and 3 have no NIT file, which gives two warnings. Reading goes on after each
        // missing file, and only input 1's NIT becomes a template.
        EXPECT_EQ(2, log.cuenta("No existe la NIT actual", LOG_WARNING)) << log.todo();
    }
    EXPECT_EQ(1u, builder.patrones.size());
    auto lecturas = par.llamadas("RdFicheroTablasSI");
    ASSERT_EQ(3u, lecturas.size()) << "every input, the next after a missing one";
    // The read parameters are the input number, the table id, the input's NIT_NID and two zeros.
    EXPECT_EQ(json::array({i4(1), i4(0x40), i4(0x1234), i4(0), i4(0)}), lecturas[0]);
    EXPECT_EQ(json::array({i4(2), i4(0x40), i4(0x0555), i4(0), i4(0)}), lecturas[1]);

    // The NIT summaries into ResumenNIT: input 1's text, an empty one for
    // input 2 whose summary is two bytes, nothing for the inactive input 3.
    bd.cli("INSERT INTO EntradasGlobal (idEntradasGlobal, ResumenNIT) VALUES (41, 'viejo'), (42, 'viejo'), "
           "(43, 'viejo');");
    escribir(par.dir + "/resumen/1_1.bin", {0, 2, 0x40, 0x12, 0x34, 5, 0x41, 0x56, 0x78, 9});
    // Input 1's ResumenNIT becomes the bytes of resumen/1_1.bin as hexadecimal text, as the
    // expected row shows.
    EXPECT_EQ(1, m.actualizarResumenNITEntradas(1));
    EXPECT_EQ("41,00024012340541567809\n42,\n43,viejo\n",
              bd.cli("SELECT idEntradasGlobal, ResumenNIT FROM EntradasGlobal ORDER BY 1;"));
    uint16_t numEntrada = 0, idTabla = 0;
    // The lookup finds the input and table id for a network id present in the summaries. For a
    // network id that is not found, both outputs are left untouched, as the 77s show.
    m.buscarEntradaConNIT(0x5678, numEntrada, idTabla);
    EXPECT_EQ(1, numEntrada);
    EXPECT_EQ(0x41, idTabla);
    numEntrada = idTabla = 77;
    m.buscarEntradaConNIT(0x9999, numEntrada, idTabla);
    EXPECT_EQ(77, numEntrada);
    EXPECT_EQ(77, idTabla);
    // The trigger makes every update of EntradasGlobal fail, so the whole summary update reports
    // 0.
    bd.cli("CREATE TRIGGER falla BEFORE UPDATE ON EntradasGlobal BEGIN SELECT RAISE(FAIL, 'no'); END;");
    EXPECT_EQ(0, m.actualizarResumenNITEntradas(1)) << "a database fault stops the update";
    m.estadoComunicacion = 0;
    EXPECT_EQ(0, m.actualizarResumenNITEntradas(1));

    // NIT and TOT sends: only with their flags and while communicating.
    par.peer->clearReceived();
    const std::vector<char> nit{0x40, 1, 2, 3}, tot{0x73, 4, 5};
    m.flagEnviarNIT = true;
    // While the module is not communicating, nothing is sent even with the flags up. flagEnviarTOT
    // stays set, so the later enviarTOT call still sends.
    m.enviarNIT(nit);
    m.flagEnviarTOT = true;
    m.enviarTOT(tot);
    EXPECT_TRUE(par.llamadas("wrFicheroTablasSI").empty());
    m.estadoComunicacion = 1;
    m.flagEnviarNIT = false;
    m.nitSolicitada = true;
    // A requested NIT is sent without the flag, and the request itself is left standing.
    m.enviarNIT(nit);
    EXPECT_TRUE(m.nitSolicitada) << "left to the status update";
    // NIT bytes land in si_output/0_0.bin and TOT bytes in si_output/5_0.bin, the same type and
    // output pairs as the agent's table rows.
    EXPECT_EQ(nit, leer(par.dir + "/si_output/0_0.bin"));
    m.nitSolicitada = false;
    m.enviarNIT({0x40, 9});
    EXPECT_EQ(nit, leer(par.dir + "/si_output/0_0.bin")) << "neither flag: nothing sent";
    m.enviarTOT(tot);
    EXPECT_FALSE(m.flagEnviarTOT);
    EXPECT_EQ(tot, leer(par.dir + "/si_output/5_0.bin"));
    EXPECT_EQ(2u, par.llamadas("wrFicheroTablasSI").size());
}

namespace {

// A module with two qualifying RF outputs, one RF output in another
// modulation, an active and an inactive IP output, and two locked inputs
// whose SDTs the peer serves.
struct ModuloSDT {
    // Members are built in declaration order, so the scratch root exists before the peer and the
    // peer before the module points at it.
    vornal::test::ScratchRoot raiz;
    Par par{raiz};
    vornal::tXTQ230 m{1, MAC, "host", "eth0"};
    std::shared_ptr<vornal::tSalidaMemRFemit> rf1, rf2, rf3;
    std::shared_ptr<vornal::tSalidaMemIPout> ip4, ip5;

    ModuloSDT() {
        apuntar(m, par.peer->port());
        entrada(m, 1, 0x10, 0x20);
        entrada(m, 2, 0x11, 0x20);
        // 66 is 0x42: each input's current SDT, with version 5 on input 1 and version 2 on input
        // 2.
        escribir(par.dir + "/si_input/1_66.bin",
                 ctltest::seccionesSdt(0x42, 0x10, 0x20, 5, {{100, "Cien"}, {101, "CientoUno"}}));
        escribir(par.dir + "/si_input/2_66.bin", ctltest::seccionesSdt(0x42, 0x11, 0x20, 2, {{200, "Doscientos"}}));
        rf1 = salidaRF(m, 1, 0x101);
        rf2 = salidaRF(m, 2, 0x102);
        // Output 3 has modulation 0 and IP output 5 has ActivoIP 0, so neither qualifies for an
        // SDT.
        rf3 = salidaRF(m, 3, 0x103, 0);
        ip4 = salidaIP(m, 4, 0x104);
        ip5 = salidaIP(m, 5, 0x105, 0);
        servicio(m, 1001, 1, 1, 100, 0x10, 0x20);
        servicio(m, 1002, 1, 1, 101, 0x10, 0x20, 0);
        servicio(m, 2001, 2, 2, 200, 0x11, 0x20);
        servicio(m, 2002, 2, 2, 999, 0x11, 0x20, 1, 8);  // no template entry, scrambled
        servicio(m, 3001, 3, 1, 100, 0x10, 0x20);
        servicio(m, 4001, 4, 1, 101, 0x10, 0x20);
        servicio(m, 5001, 5, 1, 100, 0x10, 0x20);
    }
};

}  // namespace

TEST(SenalizacionSDT, GenerarYEnviarLasSDTDeCadaSalida) {
    ModuloSDT f;
    ASSERT_TRUE(f.par.peer->running());
    auto& m = f.m;
    // An SDT is planted on the non-qualifying output to show that generation drops it.
    f.rf3->sdtActual = std::make_unique<vornal::tSDT>();
    EXPECT_NE(0, m.generarSDT(0));
    EXPECT_EQ(nullptr, f.rf3->sdtActual) << "an output that does not qualify drops its SDT";
    EXPECT_EQ(nullptr, f.ip5->sdtActual);
    EXPECT_TRUE(m.sdtPatron.empty());
    EXPECT_FALSE(m.flagGenerarSDT);
    for (const auto& s : {f.rf1, f.rf2}) EXPECT_EQ(0, s->flagGenerarSDT);
    EXPECT_EQ(0, f.ip4->flagGenerarSDT);
    auto lecturas = f.par.llamadas("RdFicheroTablasSI");
    ASSERT_EQ(2u, lecturas.size());
    // One template read per input: input number, table id 0x42, the input's TSID and ONID, and 0.
    EXPECT_EQ(json::array({i4(1), i4(0x42), i4(0x10), i4(0x20), i4(0)}), lecturas[0]);
    EXPECT_EQ(0, m.generarSDT(0)) << "nothing flagged: nothing adopted";

    // The network's SDT-other data: this module's qualifying RF outputs and
    // one stream of another module.
    std::map<uint16_t, std::vector<unsigned char>> red;
    const auto ajena = ctltest::seccionesSdt(0x46, 0x999, 0x300, 7, {{9, "Ajena"}});
    red.emplace(0x999, std::vector<unsigned char>(ajena.begin(), ajena.end()));
    m.anadirSDTOtherRed(red);
    ASSERT_EQ(3u, red.size());
    // The network size counts only this module's two qualifying RF SDTs, not the foreign stream
    // added to the map.
    EXPECT_EQ(f.rf1->sdtActual->data_size + f.rf2->sdtActual->data_size, m.getTamanoSDTRed());
    std::map<uint16_t, std::vector<unsigned char>> primeraGana{{0x101, {1, 2, 3}}};
    // An entry already in the map is not overwritten, while the missing TSID 0x102 is added, which
    // makes two entries.
    m.anadirSDTOtherRed(primeraGana);
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), primeraGana.at(0x101)) << "a TSID already there keeps its data";
    EXPECT_EQ(2u, primeraGana.size());

    m.flagEnviarSDT = true;
    m.enviarSDT(red);
    EXPECT_FALSE(m.flagEnviarSDT);
    std::vector<json> envios = f.par.llamadas("wrFicheroTablasSI");
    std::vector<std::pair<int, int>> tipos;
    for (const auto& p : envios) tipos.emplace_back(p[0][1].get<int>(), p[1][1].get<int>());
    // Each pair is (table type, output): every output's actual SDT (1) comes before its other SDT
    // (2), and IP output 4 gets only the actual one.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {1, 2}, {2, 2}, {1, 4}}), tipos);

    const auto actual = [&](int salida) { return decodificar(leer(f.par.dir + "/si_output/1_" + std::to_string(salida) + ".bin")); };
    const auto other = [&](int salida) { return decodificar(leer(f.par.dir + "/si_output/2_" + std::to_string(salida) + ".bin")); };
    struct Caso {
        int salida;
        uint16_t tsid;
        std::vector<std::pair<uint16_t, bool>> servicios;
        std::vector<uint16_t> otras;  // TSIDs of its SDT other, ascending
    } casos[] = {
        {1, 0x101, {{1001, false}}, {0x102, 0x999}},
        {2, 0x102, {{2001, false}, {2002, true}}, {0x101, 0x999}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.salida);
        auto a = actual(c.salida);
        ASSERT_EQ(1u, a.size());
        EXPECT_EQ(0x42, a[0].tablaId);
        EXPECT_EQ(c.tsid, a[0].tsid);
        EXPECT_EQ(0x300, a[0].onid);
        EXPECT_EQ(1, a[0].version);
        EXPECT_EQ(c.servicios, a[0].servicios);
        std::vector<uint16_t> otras;
        for (const auto& o : other(c.salida)) {
            EXPECT_EQ(0x46, o.tablaId);
            otras.push_back(o.tsid);
        }
        EXPECT_EQ(c.otras, otras) << "every other stream, never its own";
    }
    auto a4 = actual(4);
    ASSERT_EQ(1u, a4.size());
    EXPECT_EQ(0x104, a4[0].tsid);
    EXPECT_EQ((std::vector<std::pair<uint16_t, bool>>{{4001, false}}), a4[0].servicios);
}

TEST(SenalizacionSDT, UnEnvioFallidoSeRepiteEnLaSiguienteLlamada) {
    ModuloSDT f;
    ASSERT_TRUE(f.par.peer->running());
    auto& m = f.m;
    // Generating with mode 1 marks every service scrambled, as the later decode of output 2 shows.
    m.generarSDT(1);
    std::map<uint16_t, std::vector<unsigned char>> red;
    m.anadirSDTOtherRed(red);

    // The module refuses output 2's SDT actual.
    f.par.peer->script({{"wrFicheroTablasSI", {{"when", json::array({i4(1), i4(2)})}, {"reply", json::array({i4(-3)})}}}});
    m.flagEnviarSDT = true;
    {
        ctltest::LogCapture log;
        ctltest::Mascara mascara(0x2);
        m.enviarSDT(red);
        EXPECT_EQ(3, log.cuenta("Error sending the table 1 to REMOTE module. Code error : -3", LOG_ERR)) << log.todo();
        EXPECT_EQ(1, log.cuenta("Attemp 3"));
    }
    EXPECT_TRUE(m.flagEnviarSDT);
    int intentos = 0;
    for (const auto& p : f.par.llamadas("wrFicheroTablasSI"))
        if (p[0] == i4(1) && p[1] == i4(2)) ++intentos;
    EXPECT_EQ(3, intentos) << "three attempts";
    // Seven writes are the five normal sends plus two retries of the refused one. The flag stays
    // up so the next call repeats everything.
    EXPECT_EQ(7u, f.par.llamadas("wrFicheroTablasSI").size()) << "the other sends went on";

    f.par.peer->script(json::object());
    f.par.peer->clearReceived();
    m.enviarSDT(red);
    EXPECT_FALSE(m.flagEnviarSDT);
    EXPECT_EQ(5u, f.par.llamadas("wrFicheroTablasSI").size());
    auto a2 = decodificar(leer(f.par.dir + "/si_output/1_2.bin"));
    ASSERT_EQ(1u, a2.size());
    EXPECT_EQ((std::vector<std::pair<uint16_t, bool>>{{2001, true}, {2002, true}}), a2[0].servicios)
        << "scrambling mode 1 marks every service";

    f.par.peer->clearReceived();
    m.enviarSDT(red);
    EXPECT_TRUE(f.par.llamadas("wrFicheroTablasSI").empty()) << "flag clear: nothing sent";
    // With no bytes, enviarTablaSI returns 0 without calling the module.
    EXPECT_EQ(0, m.enviarTablaSI(1, 1, {}));
    EXPECT_TRUE(f.par.llamadas("wrFicheroTablasSI").empty()) << "no bytes: nothing sent";
}

TEST(SenalizacionSDT, LaNecesidadSigueLasVersionesDeLasEntradas) {
    ModuloSDT f;
    ASSERT_TRUE(f.par.peer->running());
    auto& m = f.m;
    m.generarSDT(0);
    const auto resumen = [&](int numEntrada, int version) {
        // A summary file resumen/<input>_2.bin whose last byte is the given version, so only that
        // byte changes between calls.
        escribir(f.par.dir + "/resumen/" + std::to_string(numEntrada) + "_2.bin",
                 {0, 1, 0x42, 0, 0x10, 0, 0x20, static_cast<char>(version)});
    };
    resumen(1, 5);
    resumen(2, 2);
    EXPECT_TRUE(m.necesitaGenerarSDT()) << "first summaries";
    m.limpiarFlagsSDT();
    EXPECT_FALSE(m.necesitaGenerarSDT()) << "same versions";

    // Input 1's summary cannot be read; input 2's SDT moved.
    resumen(2, 3);
    f.par.peer->script({{"RdFicheroResumen", {{"when", json::array({i4(1)})}, {"reply", json::array({i4(-4)})}}}});
    // Input 2's SDT version changing raises the need and flags every RF output, the non-qualifying
    // one included, and the inactive IP output as well.
    EXPECT_TRUE(m.necesitaGenerarSDT());
    for (const auto& s : {f.rf1, f.rf2, f.rf3}) EXPECT_EQ(1, s->flagGenerarSDT);
    EXPECT_EQ(1, f.ip5->flagGenerarSDT);
    m.limpiarFlagsSDT();
    // After clearing, the failing read of input 1 alone does not raise the need again.
    EXPECT_FALSE(m.necesitaGenerarSDT());

    m.setFlagGenerarSDTSalida(4, 1);  // not an RF output: found among the IP outputs
    EXPECT_EQ(1, f.ip4->flagGenerarSDT);
    m.limpiarFlagsSDT();
    auto ipDos = salidaIP(m, 2, 0x1F2);
    // Output number 2 exists both as an RF output and as the new IP output. Type 2 flags only the
    // IP one.
    m.setFlagGenerarSDTSalida(2, 2);
    EXPECT_EQ(1, ipDos->flagGenerarSDT);
    EXPECT_EQ(0, f.rf2->flagGenerarSDT) << "type 2 looks only at the IP outputs";
    EXPECT_TRUE(m.necesitaGenerarSDT());
}
