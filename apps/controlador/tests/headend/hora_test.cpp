// The headend's time task against the slave agent over a simulated module,
// whose real PSI/SI task, fed by fpgasim, reads the stream time from a TDT:
// the controller's simulated clock 3 s ahead, 10 s behind and 1 h ahead of
// it, the modules' time updates as the agent runs them, the user-log peer on
// the master's port and the time callback's stand-in.  main() gives the
// process a private mount namespace whose /etc/hosts names the master.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <platform/timefuncs.h>

#include "fed_task.h"
#include "headend/programas.h"
#include "red_fixture.h"
#include "running_agent.h"

using namespace ctltest;
namespace pt = vornal::platformtime;

namespace {

bool g_hosts = false;

// The lines of a file at a host path (the module's root is not the
// controller's).
std::vector<std::string> lineas(const std::string& ruta) {
    std::vector<std::string> v;
    std::ifstream in(ruta);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

double segundos(const timeval& tv) { return double(tv.tv_sec) + tv.tv_usec / 1e6; }

// How far the controller's simulated clock is from the host's.
double adelanto() {
    timeval simulado{}, host{};
    pt::getSystemTime(simulado);
    gettimeofday(&host, nullptr);
    return segundos(simulado) - segundos(host);
}

// The children of this process, as /proc lists them.
std::set<pid_t> hijos() {
    std::set<pid_t> r;
    DIR* d = opendir("/proc");
    if (d == nullptr) return r;
    while (const dirent* e = readdir(d)) {
        char* fin = nullptr;
        const long pid = std::strtol(e->d_name, &fin, 10);
        if (pid <= 0 || *fin != '\0') continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...: comm may hold blanks and parentheses.
        const size_t cierre = stat.rfind(')');
        if (cierre == std::string::npos) continue;
        std::istringstream resto(stat.substr(cierre + 1));
        std::string estado;
        long ppid = 0;
        if (resto >> estado >> ppid && ppid == getpid()) r.insert(static_cast<pid_t>(pid));
    }
    closedir(d);
    return r;
}

std::string lineaDeOrdenes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string texto((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : texto)
        if (c == '\0') c = ' ';
    return texto;
}

// The programs the controller and the agent start detached end up children
// of this process (a child subreaper, set in main()).  Made once the test's
// own processes run; when it goes, every child started since is waited for
// (within a bound, then ended and reported), so that no stand-in outlives
// the scratch roots it writes into.
class EsperaLanzados {
public:
    EsperaLanzados() : previos_(hijos()) {}
    ~EsperaLanzados() {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::set<pid_t> quedan;
            for (pid_t p : hijos())
                if (previos_.count(p) == 0 && waitpid(p, nullptr, WNOHANG) == 0) quedan.insert(p);
            if (quedan.empty()) return;
            if (std::chrono::steady_clock::now() >= limite) {
                for (pid_t p : quedan) {
                    ADD_FAILURE() << "a launched program still runs: " << lineaDeOrdenes(p);
                    kill(p, SIGKILL);
                    waitpid(p, nullptr, 0);
                }
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    std::set<pid_t> previos_;
};

std::shared_ptr<vornal::tModulo> moduloEnElAgente(vornal::tCabecera& cab, const std::string& mac,
                                                  const std::string& nombre) {
    auto m = std::make_shared<vornal::tXTQ230>(1, mac, "127.0.0.1", "lo");
    m->hostName = nombre;
    m->cabecera = &cab;
    m->estadoComunicacion = 1;
    cab.modulos[mac] = m;
    return m;
}

// Input 1 of the module locked, with a stream time or without.
void entradaConHora(vornal::tModulo& m, bool conHora) {
    if (m.entradas.empty()) {
        auto e = std::make_unique<vornal::tEntradaMemQPSK>();
        e->idEntrada = 1;
        e->activo = 1;
        e->modoNIM = 1;
        e->estadoSync = 1;
        m.entradas.push_back(std::move(e));
    }
    m.entradas.back()->horaValida = conHora;
}

}  // namespace

TEST(HoraCabecera, ElRelojSigueLaHoraDelFlujo) {
    if (!g_hosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    esclavo_test::RunningAgent agente(nullptr, {}, esclavo_test::inputsOnlyModule(1, 0).c_str());
    ASSERT_TRUE(esclavo_test::portOpen(8087)) << esclavo_test::readText(agente.err);
    // The module's time update, as the agent starts it, records its runs.
    agente.module.root().write(vornal::CMD_NTP_UPDATE, "#!/bin/sh\necho run >> \"$HEADEND_ROOT/tmp/ntp.runs\"\n");
    ASSERT_EQ(0, chmod(agente.module.file(vornal::CMD_NTP_UPDATE).c_str(), 0755));
    const std::string actualizaciones = agente.module.file("/tmp/ntp.runs");
    esclavo_test::FedTask tarea(agente.module, static_cast<int64_t>(::time(nullptr)));
    ASSERT_TRUE(tarea.ready()) << tarea.lastAnswer();
    // The stream time the task keeps.
    auto horaFlujo = [&] { return static_cast<int64_t>(std::atoll(tarea.ask(R"([["getMuxTime"]])").c_str())); };

    // The controller's root from here on: its databases, clock and programs.
    RelojSimulado reloj;
    BasesGlobales bases;
    ServidorUserLog userlog(bases.raiz().file("/userlog/eventos.jsonl"));
    ASSERT_TRUE(userlog.listo());
    instalarPrograma(bases.raiz(), "ntpcallback/ntpCallback", vornal::PROG_NTP_CALLBACK);
    const std::string llamadas = bases.raiz().file("/tmp/ntpCallback.calls");
    bases.raiz().write(vornal::FILE_TOT_CONF, "ESP\n");
    vornal::tCabecera cab;
    auto fuente = moduloEnElAgente(cab, "00:00:00:00:00:01", "zvnslot2");
    auto otro = moduloEnElAgente(cab, "00:00:00:00:00:02", "zvnslot3");
    entradaConHora(*fuente, true);
    LogCapture log;
    Mascara mascara(0x10);
    // Declared last: it waits before any scratch root goes.
    EsperaLanzados lanzados;

    struct Caso {
        int64_t adelanto;          // of the clock on the stream, s
        const char* mensaje;       // what is logged
        std::chrono::seconds siguiente;
        int llamadasNtpCallback;   // so far
        int actualizacionesModulos;  // so far
        bool sinArchivoDesfases;
        int avisos;                // user logs 301 so far
    } casos[] = {
        {3, "Time step (500ms) due to drift of ", 300s, 1, 0, false, 0},
        {-10, "Time reset to ", 300s, 1, 2, false, 0},
        {3600, "Time reset to ", 300s, 1, 4, true, 1},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.adelanto);
        const int64_t flujo = horaFlujo();
        ASSERT_GT(flujo, 0);
        timeval t{};
        t.tv_sec = static_cast<time_t>(flujo + c.adelanto);
        t.tv_usec = 500000;
        ASSERT_EQ(0, pt::setSystemTime(t));
        const auto inicio = std::chrono::steady_clock::now();
        const double antes = adelanto();
        cab.siguienteConfiguracionHora = reloj.t;
        log.vaciar();
        cab.configurarHora();
        const double paso = adelanto() - antes;
        const double duracion = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
        EXPECT_EQ(1, log.cuenta(c.mensaje)) << log.todo();
        EXPECT_EQ(reloj.t + c.siguiente, cab.siguienteConfiguracionHora);
        if (c.adelanto == 3) {
            // One step back.  The clock is read, stepped and written back:
            // what passes between the read and the write (long only on a
            // loaded machine, and within the call) is lost as well.
            EXPECT_LE(paso, -0.5 + 0.2);
            EXPECT_GE(paso, -0.5 - 0.2 - duracion);
        } else {
            // On the stream's time as the reset read it: somewhere between
            // what the stream said before and what it says after, give or
            // take its second.
            timeval ahora{};
            pt::getSystemTime(ahora);
            const int64_t despues = horaFlujo();
            EXPECT_GE(segundos(ahora), double(flujo) - 0.5);
            EXPECT_LE(segundos(ahora), double(despues) + 1.5);
            EXPECT_EQ(1, log.cuenta("due to diff of " + std::string(c.adelanto < 0 ? "-" : ""))) << log.todo();
        }
        EXPECT_TRUE(vornal::test::waitFor([&] { return int(lineas(actualizaciones).size()) == c.actualizacionesModulos; }))
            << lineas(actualizaciones).size();
        EXPECT_TRUE(vornal::test::waitFor([&] { return int(lineas(llamadas).size()) == c.llamadasNtpCallback; }));
        EXPECT_EQ(std::vector<std::string>(c.llamadasNtpCallback, "controller"), lineas(llamadas));
        EXPECT_EQ(c.sinArchivoDesfases, !vornal::FileExists(vornal::FILE_TOT_CONF));
        int avisos = 0;
        for (const auto& e : userlog.eventos()) {
            EXPECT_EQ(301, e["id"]);
            EXPECT_EQ("HEADEND", e["slot"]);
            EXPECT_TRUE(e["parameters"].empty());
            ++avisos;
        }
        EXPECT_EQ(c.avisos, avisos);
    }
    // Not due yet: nothing asked.
    log.vaciar();
    cab.configurarHora();
    EXPECT_TRUE(log.lineas().empty()) << log.todo();

    // The source loses its time and no other module has one: nothing moves,
    // and every visit tries again; then the other module becomes the source.
    entradaConHora(*fuente, false);
    cab.siguienteConfiguracionHora = reloj.t;
    cab.configurarHora();
    EXPECT_EQ(1, log.cuenta("No time sources on module zvnslot2. Select another one", LOG_NOTICE)) << log.todo();
    EXPECT_EQ(reloj.t, cab.siguienteConfiguracionHora);
    entradaConHora(*otro, true);
    cab.configurarHora();
    EXPECT_EQ(1, log.cuenta("Module zvnslot3 is now time source", LOG_NOTICE)) << log.todo();
    EXPECT_EQ(otro, cab.moduloFuenteHora.lock());
    EXPECT_GT(cab.siguienteConfiguracionHora, reloj.t);
}

int main(int argc, char** argv) {
    // Orphans of the programs launched detached come to this process, which
    // waits for them (EsperaLanzados).
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    g_hosts = masterEnLoopback();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
