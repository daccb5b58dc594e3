// A module's input list (lookups, the dump of each kind to the log, owning
// its inputs) and its CAM list.
#include <gtest/gtest.h>

#include "entradas_fixture.h"
#include "model/entradasMemVector.h"
#include "model/vCAMs.h"
#include "support.h"

using namespace ctltest;

namespace {

// Builds a QPSK input with only the fields the lookups match on: idEntrada, idEntradasGlobal,
// TSID, ONID and activo. It returns it as the base type so the list can take ownership.
std::unique_ptr<vornal::tEntradaMem> entrada(uint16_t idE, uint16_t idEG, uint16_t tsid, uint16_t onid,
                                             uint16_t activo) {
    auto e = std::make_unique<vornal::tEntradaMemQPSK>();
    e->idEntrada = idE;
    e->idEntradasGlobal = idEG;
    e->TSID = tsid;
    e->ONID = onid;
    e->activo = activo;
    return e;
}

// An input that records its destruction.
class Contada : public vornal::tEntradaMemQAM {
public:
    // Keeps a reference to registro, so the vector must outlive every Contada. The destructor
    // appends n, so registro records the order of destruction and any repeat.
    Contada(std::vector<int>& registro, int n) : registro_(registro), n_(n) {}
    ~Contada() override { registro_.push_back(n_); }

private:
    // Not owned; only written to from the destructor.
    std::vector<int>& registro_;
    int n_;
};

}  // namespace

// Each lookup returns the first matching input in list order, or nullptr when none matches, the
// empty list included.
TEST(ListaEntradas, Lookups) {
    vornal::tEntradasMemVector vacia;
    EXPECT_EQ(nullptr, vacia.getEntrada(1));
    EXPECT_EQ(nullptr, vacia.getEntradaGlobal(1));
    EXPECT_EQ(nullptr, vacia.getEntradaTSIDONID(1, 2, false));
    {
        LogCapture log;
        // All mask bits are on, so the silence checked below cannot come from a bit turned off.
        Mascara m(0xFFFFFFFF);
        vacia.mostrarEntradas();
        EXPECT_TRUE(log.lineas().empty());
    }

    vornal::tEntradasMemVector lista;
    // Duplicates are deliberate: idE 1 at positions 0 and 2, idEG 10 at 0 and 3, and TSID 100 /
    // ONID 200 at 0, 1 and 3, with only position 0 inactive.
    lista.push_back(entrada(1, 10, 100, 200, 0));
    lista.push_back(entrada(2, 11, 100, 200, 1));
    lista.push_back(entrada(1, 12, 101, 200, 1));  // a second input number 1
    lista.push_back(entrada(3, 10, 100, 200, 1));
    // Raw pointers are taken only to compare identity; the list still owns the inputs.
    vornal::tEntradaMem* e[] = {lista[0].get(), lista[1].get(), lista[2].get(), lista[3].get()};

    // Position 0 wins over position 2, which also has idE 1, so the first match is returned.
    EXPECT_EQ(e[0], lista.getEntrada(1));
    EXPECT_EQ(e[1], lista.getEntrada(2));
    EXPECT_EQ(nullptr, lista.getEntrada(4));
    // Position 3 also has idEG 10 but comes later.
    EXPECT_EQ(e[0], lista.getEntradaGlobal(10));
    EXPECT_EQ(e[2], lista.getEntradaGlobal(12));
    EXPECT_EQ(nullptr, lista.getEntradaGlobal(13));
    // With false, the inactive position 0 is accepted and, being first, is returned.
    EXPECT_EQ(e[0], lista.getEntradaTSIDONID(100, 200, false));
    EXPECT_EQ(e[1], lista.getEntradaTSIDONID(100, 200, true));  // skips the inactive first
    EXPECT_EQ(e[2], lista.getEntradaTSIDONID(101, 200, true));
    // TSID 100 matches but ONID 201 matches nothing; both must match.
    EXPECT_EQ(nullptr, lista.getEntradaTSIDONID(100, 201, false));
}

// The list owns its inputs through unique_ptr, so leaving the block destroys them.
TEST(ListaEntradas, DestroysEveryInputOnceFirstToLast) {
    std::vector<int> registro;
    {
        vornal::tEntradasMemVector lista;
        // Contada numbers 1 to 3 are pushed in that order, and registro should read back the same
        // order.
        for (int n = 1; n <= 3; ++n) lista.push_back(std::make_unique<Contada>(registro, n));
        lista.push_back(nullptr);  // skipped, here and by the lookups
        EXPECT_EQ(nullptr, lista.getEntrada(9));
        EXPECT_EQ(nullptr, lista.getEntradaGlobal(9));
        EXPECT_EQ(nullptr, lista.getEntradaTSIDONID(9, 9, false));
        // Dumping with every bit on must step over the null entry as the lookups do.
        Mascara m(0xFFFFFFFF);
        lista.mostrarEntradas();
    }
    // Each number appears exactly once and in insertion order; a double delete or a reversed
    // teardown would change this vector.
    EXPECT_EQ((std::vector<int>{1, 2, 3}), registro);
}

// One input of each kind as loaded from its rows, one line each under bit
// 0x10 at notice priority.
TEST(ListaEntradas, ShowsOneLinePerInput) {
    // Rows written through bd.cli are what cargarEntrada reads back for each id.
    ConfigGlobal bd;
    const Clase* clases[] = {&satelite(), &cable(), &terrestre(), &iptv()};
    vornal::tEntradasMemVector lista;
    // Ids 3 to 6 give each kind its own idEG, which the expected lines show as idEG 3 to 6.
    int id = 3;
    for (const Clase* c : clases) {
        bd.cli(c->filas(id));
        lista.push_back(c->crear());
        // cargarEntrada returns 1 when the rows for that id were loaded; the kind's name labels a
        // failure.
        ASSERT_EQ(1, lista.back()->cargarEntrada(id)) << c->nombre;
        ++id;
    }
    // estadoSync is set by hand so that the dump shows it: only the first line has EstadoSync : 1.
    lista[0]->estadoSync = 1;

    const std::vector<std::string> esperadas = {
        "idEG : 3, idE : 1, TSID : 1, ONID : 2, EntradaActiva : 1, EstadoSync : 1, Standby : 1, "
        "Frequency : 11778, SymbolRate : 27500, Bandwidth : 0, Hierarchy : 0, FE : 3, ",
        "idEG : 4, idE : 2, TSID : 10, ONID : 20, EntradaActiva : 0, EstadoSync : 0, Standby : 0, "
        "Frequency : 346, SymbolRate : 6900, Bandwidth : 0, Hierarchy : 0, FE : 0, ",
        "idEG : 5, idE : 3, TSID : 30, ONID : 40, EntradaActiva : 1, EstadoSync : 0, Standby : 0, "
        "Frequency : 474, SymbolRate : 0, Bandwidth : 1, Hierarchy : 2, FE : 0, ",
        "idEG : 6, idE : 257, TSID : 50, ONID : 60, EntradaActiva : 1, EstadoSync : 0, Standby : 0, "
        "Frequency : 0, SymbolRate : 0, Bandwidth : 0, Hierarchy : 0, FE : 0, ",
    };
    // The first mask has every bit except MASCARA_INFO and must give no lines. MASCARA_INFO alone
    // must give all four, so the dump depends on that bit only.
    for (uint32_t mascara : {0xFFFFFFFFu & ~vornal::MASCARA_INFO, vornal::MASCARA_INFO}) {
        LogCapture log;
        Mascara m(mascara);
        lista.mostrarEntradas();
        std::vector<std::string> vistas;
        for (const auto& l : log.lineas()) {
            // Every dumped line is at LOG_NOTICE, whatever the kind of input.
            EXPECT_EQ(LOG_NOTICE, l.prioridad);
            vistas.push_back(l.texto);
        }
        EXPECT_EQ(mascara == vornal::MASCARA_INFO ? esperadas : std::vector<std::string>{}, vistas);
    }
}

TEST(ListaCAMs, AddAndFind) {
    vornal::vCAMs cams;
    EXPECT_EQ(nullptr, cams.getCAM(1));
    // A count of 0 adds nothing and logs no error.
    cams.addCAMs(0);
    EXPECT_TRUE(cams.empty());
    // addCAMs(n) appends CAMs numbered 1 to n with every counter at zero.
    cams.addCAMs(2);
    ASSERT_EQ(2u, cams.size());
    EXPECT_EQ(1, cams[0].numero);
    EXPECT_EQ(2, cams[1].numero);
    for (const auto& cam : cams)
        EXPECT_EQ(0, cam.sync + cam.status + cam.bitrate + cam.services + cam.streams);
    EXPECT_EQ(nullptr, cams.getCAM(3));

    // addCAM does not reject a duplicate number. Both CAMs are kept, size goes to 4, and getCAM
    // returns the first, at index 2.
    cams.addCAM(3);
    cams.addCAM(3);
    ASSERT_EQ(4u, cams.size());
    EXPECT_EQ(&cams[2], cams.getCAM(3));

    // A CAM built with 7 is found by getCAM(7) after push_back. The counters set here must come
    // back unchanged from the container's element.
    vornal::CAM copia(7);
    copia.sync = 1;
    copia.status = 2;
    copia.bitrate = 38000;
    copia.services = 4;
    copia.streams = 5;
    cams.push_back(copia);
    const vornal::CAM* puesta = cams.getCAM(7);
    ASSERT_NE(nullptr, puesta);
    EXPECT_EQ(1, puesta->sync);
    EXPECT_EQ(2, puesta->status);
    EXPECT_EQ(38000, puesta->bitrate);
    EXPECT_EQ(4, puesta->services);
    EXPECT_EQ(5, puesta->streams);
}

// Counts the 16-bit counter cannot reach add nothing, logged under bit 0x1;
// the largest it can ends.
TEST(ListaCAMs, CountsOutOfRange) {
    // -1, 65535 and 70000 all leave the list empty. Each is tried under two masks, so the single
    // LOG_ERR line from addCAMs appears only when MASCARA_ERRORES is on.
    for (int n : {-1, 65535, 70000}) {
        for (uint32_t mascara : {0xFFFFFFFFu & ~vornal::MASCARA_ERRORES, vornal::MASCARA_ERRORES}) {
            // A fresh list and capture for each pair, so one case's line or CAMs cannot count in
            // another.
            vornal::vCAMs cams;
            LogCapture log;
            Mascara m(mascara);
            cams.addCAMs(n);
            EXPECT_TRUE(cams.empty()) << n;
            EXPECT_EQ(mascara == vornal::MASCARA_ERRORES ? 1 : 0, log.cuenta("addCAMs", LOG_ERR)) << n;
        }
    }
    vornal::vCAMs cams;
    // 65534 is accepted: CAMs numbered 1 to 65534, the last carrying 65534.
    cams.addCAMs(65534);
    ASSERT_EQ(65534u, cams.size());
    EXPECT_EQ(65534, cams.back().numero);
}
