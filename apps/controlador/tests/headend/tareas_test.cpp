// The controller's task loop on a simulated clock: the normal cycle, the
// restart and pause markers, the reboot when a pause cannot be lifted, the
// wizard entry and retries, and SIGUSR1 cutting the module walk short.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <constants/platform.h>
#include <platform/files.h>

#include "cabecera_tipos.h"
#include "controlador_proceso.h"
#include "support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The controller's clock, moved only by its own sleeps.
struct RelojFalso {
    vornal::Instante t = std::chrono::steady_clock::now();
    std::vector<milliseconds> suenos;
    std::function<void(milliseconds)> alDormir;
    RelojFalso() {
        // Both the time source and the sleep are redirected, so each sleep moves t forward instead
        // of blocking; the destructor clears them for later tests.
        vornal::setReloj([this] { return t; },
                         [this](milliseconds d) {
                             suenos.push_back(d);
                             t += d;
                             // The hook runs after t has moved and the sleep has been recorded.
                             if (alDormir) alDormir(d);
                         });
    }
    ~RelojFalso() { vornal::setReloj({}, {}); }
    void avanzar(seconds s) { t += s; }
    // Counts only sleeps of exactly d.
    int cuantos(milliseconds d) const { return int(std::count(suenos.begin(), suenos.end(), d)); }
};

// A default headend over scratch databases, its clock simulated and its
// master registered; the web file is not written.
struct Bucle : ::testing::Test {
    ctltest::BasesGlobales bases;
    RelojFalso reloj;
    ctltest::Mascara mascara{0x13};
    ctltest::LogCapture log;
    std::unique_ptr<vornal::tCabecera> cab = std::make_unique<vornal::tCabeceraDefault>();

    Bucle() {
        // With the master registered the cycle moves past the search; with cambiosCabecera set,
        // the first step runs task 0.
        cab->masterRegistrado = true;
        cab->flagGenerarJSONWeb = false;
        cambiosCabecera = 1;
    }
    // cambiosCabecera is process-wide, so it is set back to 1 for the next test.
    ~Bucle() override { cambiosCabecera = 1; }
    bool existe(const std::string& ruta) const { return vornal::FileExists(ruta); }
    void crear(const std::string& ruta) const { bases.raiz().write(ruta, ""); }
    // The task after each of n steps.
    std::vector<int> pasos(int n) {
        std::vector<int> tareas;
        for (int i = 0; i < n; ++i) {
            cab->ejecutarTarea();
            // Records the task left after each step, not the one that ran.
            tareas.push_back(cab->tarea);
        }
        return tareas;
    }
};

TEST_F(Bucle, CicloNormalYSinMasterSeQuedaBuscando) {
    // Seven steps give 0 then 2 through 6, back to 0 and 2 again, which is why task 0 is logged
    // twice; each step sleeps one second.
    EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6, 0, 2}), pasos(7));
    EXPECT_EQ(7, reloj.cuantos(seconds(1)));
    EXPECT_EQ(2, log.cuenta("LOOP CONTROLADOR: 0 BUSCAR_MODULOS"));
    EXPECT_EQ(1, log.cuenta("LOOP CONTROLADOR: 3 GENERA_SENALIACION_SALIDA"));

    cab->masterRegistrado = false;
    // Without a registered master, every step stays in task 0.
    EXPECT_EQ((std::vector<int>{0, 0, 0}), pasos(3));
    // A signalled change sends the cycle back to the search from any task.
    cab->masterRegistrado = true;
    cab->tarea = 4;
    cambiosCabecera = 1;
    // Starting from task 4 with a change signalled, the cycle goes to 0 and then 2.
    EXPECT_EQ((std::vector<int>{0, 2}), pasos(2));
}

TEST_F(Bucle, MarcaDeReinicioTerminaSinPausaYSeBorra) {
    pasos(2);
    crear(vornal::MARK_RESTART_CONTROLADOR);
    // The sleeps are cleared so the check below sees only the restart step.
    reloj.suenos.clear();
    cab->ejecutarTarea();
    EXPECT_EQ(7, cab->tarea);
    EXPECT_TRUE(cab->salir);
    EXPECT_FALSE(existe(vornal::MARK_RESTART_CONTROLADOR));
    EXPECT_TRUE(reloj.suenos.empty());
    EXPECT_EQ(1, log.cuenta("Restarting controlador ... "));
}

TEST_F(Bucle, PausaLevantadaPorOtroYPorTiempo) {
    crear(vornal::MARK_STOP_CONTROLADOR);
    cab->ejecutarTarea();
    EXPECT_EQ(9, cab->tarea);
    EXPECT_TRUE(existe(vornal::MARK_CONTROLADOR_STOPPED));
    cab->ejecutarTarea();
    // Each step taken while paused sleeps 5 s, two in total here.
    EXPECT_EQ(2, reloj.cuantos(seconds(5)));
    vornal::DeleteFile(vornal::MARK_STOP_CONTROLADOR);
    cab->ejecutarTarea();
    EXPECT_EQ(2, cab->tarea);  // task 0 ran, then the cycle goes on
    EXPECT_FALSE(existe(vornal::MARK_CONTROLADOR_STOPPED));

    // Left in place: after 31 s the controller lifts it itself.
    crear(vornal::MARK_STOP_CONTROLADOR);
    const vornal::Instante inicio = reloj.t;
    // Bounded at 20 steps in case the pause is never lifted, so a failure cannot spin forever.
    for (int i = 0; i < 20 && cab->tarea != 0; ++i) cab->ejecutarTarea();
    EXPECT_EQ(0, cab->tarea);
    EXPECT_GT(reloj.t - inicio, seconds(31));
    EXPECT_LT(reloj.t - inicio, seconds(45));
    EXPECT_FALSE(existe(vornal::MARK_STOP_CONTROLADOR));
    EXPECT_FALSE(existe(vornal::MARK_CONTROLADOR_STOPPED));
}

TEST_F(Bucle, PausaImposibleDeBorrarReiniciaLaPlaca) {
    // A directory with something inside cannot be deleted as a file.
    bases.raiz().write(vornal::MARK_STOP_CONTROLADOR + "/dentro", "");
    const std::string registro = bases.raiz().file("/reboot.log");
    // A fake reboot under the scratch root appends "run" to a log each time it is called.
    bases.raiz().write("/sbin/reboot", "#!/bin/sh\necho run >> " + vornal::test::shellQuote(registro) + "\n");
    chmod(bases.raiz().file("/sbin/reboot").c_str(), 0755);

    for (int i = 0; i < 20 && cab->tarea != 8; ++i) cab->ejecutarTarea();
    ASSERT_EQ(8, cab->tarea);
    EXPECT_EQ(5, reloj.cuantos(seconds(2)));  // six attempts, 2 s apart
    reloj.suenos.clear();
    // Once in task 8, each step calls reboot again and waits 5 s.
    for (int i = 0; i < 2; ++i) cab->ejecutarTarea();
    EXPECT_EQ(8, cab->tarea);
    std::string hechas;
    vornal::readFILEtoString(registro, hechas);
    EXPECT_EQ("run\nrun\n", hechas);
    EXPECT_EQ((std::vector<milliseconds>{seconds(5), seconds(5)}), reloj.suenos)
        << "a failing reboot waits between attempts";
}

TEST_F(Bucle, ReinicioPedidoEnPausaSigueALaPausa) {
    crear(vornal::MARK_STOP_CONTROLADOR);
    crear(vornal::MARK_RESTART_CONTROLADOR);
    pasos(2);
    // The restart marker stays untouched while the pause holds.
    EXPECT_EQ(9, cab->tarea);
    EXPECT_TRUE(existe(vornal::MARK_RESTART_CONTROLADOR));
    vornal::DeleteFile(vornal::MARK_STOP_CONTROLADOR);
    cab->ejecutarTarea();
    EXPECT_EQ(7, cab->tarea);
    EXPECT_TRUE(cab->salir);
    EXPECT_FALSE(existe(vornal::MARK_RESTART_CONTROLADOR));
    EXPECT_FALSE(existe(vornal::MARK_CONTROLADOR_STOPPED));
}

TEST_F(Bucle, FicheroWizardEntraEnLaTareaYSeAbandonaTrasTresReintentos) {
    // No change is signalled, so the wizard file alone is what selects task 1.
    cambiosCabecera = 0;
    crear(vornal::FILE_WIZARD_CONFIG);
    cab->ejecutarTarea();
    EXPECT_EQ(1, cab->tarea);
    // Within 31 s of construction no pass runs.
    cab->ejecutarTarea();
    EXPECT_EQ(0, cab->tarea);
    EXPECT_EQ(0, log.cuenta("Attempt"));

    reloj.avanzar(seconds(31));
    int pasadas = 0;
    for (int i = 0; i < 20 && existe(vornal::FILE_WIZARD_CONFIG); ++i) {
        // Counts steps that enter task 1: the first pass and the three retries give 4, and after
        // the last one the file is gone and the counter is back to 0.
        if (cab->tarea == 1) ++pasadas;
        cab->ejecutarTarea();
    }
    EXPECT_FALSE(existe(vornal::FILE_WIZARD_CONFIG));
    EXPECT_EQ(4, pasadas);
    for (int n : {1, 2, 3})
        EXPECT_EQ(1, log.cuenta("Attempt " + std::to_string(n) + "/3", LOG_WARNING)) << log.todo();
    EXPECT_EQ(1, log.cuenta("ABORTING", LOG_ERR));
    EXPECT_EQ(0, cab->intentosWizard);
}

TEST_F(Bucle, SIGUSR1CortaElRecorridoDeModulos) {
    for (const char* mac : {"00:00:00:00:00:01", "00:00:00:00:00:02", "00:00:00:00:00:03"})
        cab->modulos[mac] = std::make_shared<vornal::tXTQ230>(2, mac, "zvnslot2", "zvn2");
    cambiosCabecera = 0;
    // The handler is installed only for this test; it is reset to the default after the walk.
    vornal::instalarManejadorSIGUSR1();
    reloj.alDormir = [](milliseconds d) {
        // The first 200 ms pause between modules raises the signal during the walk.
        if (d == milliseconds(200)) raise(SIGUSR1);
    };
    cab->tarea = 2;
    cab->ejecutarTarea();
    signal(SIGUSR1, SIG_DFL);
    EXPECT_EQ(1, reloj.cuantos(milliseconds(200))) << "later modules were walked";
    EXPECT_EQ(0, cab->tarea);
    // The handler leaves the change flag set, and the cycle returns to the search.
    EXPECT_EQ(1, cambiosCabecera.load());
}

}  // namespace
