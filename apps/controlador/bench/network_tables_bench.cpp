// Times of the network tables on a full chassis: 10 modules, 6 qualifying
// RF outputs each, 100 services per output.  Prints the time of generaNIT
// and of generarSDTRed, the NIT's sections and bytes, the size of the
// network SDT file, and the bytes each module is sent, as counted by an
// XML-RPC server of this program standing for the module.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <constants/si_tables.h>
#include <headendcommon/si_nit.h>
#include <platform/files.h>
#include <testsupport/scratch.h>
#include <zvknet/XmlrpcServer.h>

#include "headend/cabecera.h"
#include "model/entradaMemQPSK.h"
#include "model/globales.h"
#include "model/salidaMemRFemit.h"

namespace {

// With SALIDAS and SERVICIOS this gives the full chassis of 10 × 6 × 100 = 6000 services. medir
// indexes extremos by module number, so it must never be asked for more modules than MODULOS
// servers were started.
const int MODULOS = 10;
const int SALIDAS = 6;
const int SERVICIOS = 100;

// Elapsed time since desde in milliseconds, as a fraction, taken on the steady clock so a change
// of wall-clock time cannot skew a measurement.
double ms(std::chrono::steady_clock::time_point desde) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - desde).count();
}

// A port of 127.0.0.1 that nobody uses now.
unsigned puertoLibre() {
    // Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back
    // before the socket is closed. Any failed step leaves puerto at 0, which arrancar treats as
    // failure.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof a;
    unsigned puerto = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &largo) == 0)
        puerto = ntohs(a.sin_port);
    close(s);
    return puerto;
}

// The module's end of wrFicheroTablasSI: counts the calls and bytes.
struct Modulo {
    vornal::XmlrpcServer servidor;
    std::thread hilo;
    std::atomic<bool> parar{false};
    std::atomic<unsigned long> bytes{0};
    std::atomic<unsigned> llamadas{0};
    unsigned puerto = 0;

    // datos is the Modulo that arrancar registered. The params are decomposed as two ints and a
    // byte string, and only the byte string's length is added to the count. The decoded bytes are
    // a copy that this handler frees. If decoding fails it returns null, so the fault set in env
    // goes back to the caller.
    static xmlrpc_value* recibir(xmlrpc_env* env, xmlrpc_value* params, void* datos, void*) {
        auto* m = static_cast<Modulo*>(datos);
        xmlrpc_int32 tipo = 0, salida = 0;
        const unsigned char* bytes = nullptr;
        size_t largo = 0;
        xmlrpc_decompose_value(env, params, "(ii6*)", &tipo, &salida, &bytes, &largo);
        if (env->fault_occurred) return nullptr;
        m->bytes += largo;
        ++m->llamadas;
        free(const_cast<unsigned char*>(bytes));
        return xmlrpc_build_value(env, "(i)", 0);
    }
    // The function is registered before Start so the first request already finds it. The thread
    // checks parar only between RunFor calls, so a stop waits for the current call to return.
    bool arrancar() {
        servidor.AddFunction("wrFicheroTablasSI", &Modulo::recibir, this);
        puerto = puertoLibre();
        if (puerto == 0 || !servidor.Start("bench", puerto)) return false;
        hilo = std::thread([this] {
            while (!parar) servidor.RunFor(50);
        });
        return true;
    }
    // parar must be set before the join, or the loop never ends. joinable covers a Modulo whose
    // arrancar failed before its thread existed.
    ~Modulo() {
        parar = true;
        if (hilo.joinable()) hilo.join();
    }
};

// Bytes and sections of raw sections back to back.
void contarSecciones(const std::vector<char>& v, unsigned& secciones) {
    // Each raw section starts with a 3-byte header whose 12-bit length sits in the low nibble of
    // byte 1 and all of byte 2. For 0x40 0xF0 0x25 the length is 0x025 = 37, so the next section
    // begins 40 bytes on. Counting stops when fewer than 3 bytes remain, and an empty vector gives
    // 0. Only the section count is produced.
    secciones = 0;
    for (size_t p = 0; p + 3 <= v.size(); ++secciones)
        p += (((static_cast<uint8_t>(v[p + 1]) & 0x0F) << 8) | static_cast<uint8_t>(v[p + 2])) + 3u;
}

// The network tables of a chassis of the given modules (the first module
// servers standing for them): times in ms; the figures printed when asked.
struct Medida {
    // nit and nitIgual time the first and second generaNIT, sdt times generarSDTRed, and envio
    // times both sends. ok turns false on a failed client init or any failed check.
    double nit = 0, nitIgual = 0, sdt = 0, envio = 0;
    bool ok = true;
};

// Each call builds a new tCabecera, with module i's client aimed at extremos[i]'s port. The
// servers' bytes and llamadas are never reset here, so they add up across calls.
Medida medir(int modulos, std::vector<std::unique_ptr<Modulo>>& extremos, bool imprimir) {
    Medida medida;
    vornal::tCabecera cab;
    vornal::tNetwork& red = cab.network;
    red.cabecera = &cab;
    red.NID = 100;
    red.NombreRed = "Bench";
    red.Auto_Service_List = 1;
    for (int i = 0; i < modulos; ++i) {
        char mac[18];
        // The MAC is also the key in cab.modulos. Module 3 gives "00:11:22:33:44:03", so any
        // modulos up to 256 gives distinct keys.
        std::snprintf(mac, sizeof mac, "00:11:22:33:44:%02x", static_cast<unsigned>(i & 0xFF));
        auto m = std::make_shared<vornal::tXTQ330>(1, mac, "127.0.0.1", "lo");
        m->cliente = std::make_unique<vornal::XmlrpcClient>("127.0.0.1", extremos[i]->puerto, "lo", "controlador",
                                                            "1.0");
        if (m->cliente->init() != 0) {
            medida.ok = false;
            return medida;
        }
        m->sincronizacion.cliente = m->cliente.get();
        m->cabecera = &cab;
        m->estadoComunicacion = 1;
        auto e = std::make_unique<vornal::tEntradaMemQPSK>();
        e->idEntrada = 1;
        e->TSID = static_cast<uint16_t>(500 + i);
        e->ONID = 1;
        e->activo = 1;
        m->entradas.push_back(std::move(e));
        for (int s = 0; s < SALIDAS; ++s) {
            auto salida = std::make_shared<vornal::tSalidaMemRFemit>();
            salida->modulo = m.get();
            salida->idSalida = static_cast<uint16_t>(s + 1);
            // Output TSIDs run from 1 to modulos*SALIDAS across the chassis. Module 2, output s=4
            // gives 1+12+4 = 17 and frequency 474000+8000×16 = 602000.
            salida->TSID = static_cast<uint16_t>(1 + i * SALIDAS + s);
            salida->ONID = 8916;
            salida->activo = 1;
            salida->Modo_Salida_Modulacion = 3;
            salida->Frecuencia = 474000 + 8000u * static_cast<unsigned>(i * SALIDAS + s);
            m->salidasRF.push_back(salida);
            for (int k = 0; k < SERVICIOS; ++k) {
                vornal::tServicioMem sv;
                // SIDs repeat from module to module: output 1 holds 1000..1099 and output 6 holds
                // 6000..6099. LCNs are unique over the chassis, and i=9, s=5, k=99 gives the last
                // one, 6000.
                sv.SID = static_cast<uint16_t>(1000 * (s + 1) + k);
                sv.OSID = static_cast<uint16_t>(k + 1);
                sv.NumEntrada = 1;
                sv.NumSalida = salida->idSalida;
                sv.Seleccionado = 1;
                sv.TipoSalida = 1;
                sv.TSID = static_cast<uint16_t>(500 + i);
                sv.ONID = 1;
                sv.LCN = static_cast<uint16_t>(i * SALIDAS * SERVICIOS + s * SERVICIOS + k + 1);
                sv.NombreSalida = "Service " + std::to_string(sv.LCN);
                sv.Proveedor = "Bench";
                m->servicios.push_back(sv);
            }
        }
        m->generarSDT(0);  // every output's SDT, no input locked
        cab.modulos[mac] = m;
    }

    // The second call with unchanged content is timed on its own, apart from the first. Both sets
    // of figures are then read back from the table files the calls write.
    auto t = std::chrono::steady_clock::now();
    red.generaNIT("ESP");
    const double nitPrimera = ms(t);
    t = std::chrono::steady_clock::now();
    red.generaNIT("ESP");
    const double nitIgual = ms(t);
    std::vector<char> nit;
    vornal::read_char_vector_from_file(vornal::PATH_SI_TABLE_FILES + vornal::SI_NIT_TABLE, nit);
    unsigned seccionesNIT = 0;
    contarSecciones(nit, seccionesNIT);

    t = std::chrono::steady_clock::now();
    red.generarSDTRed();
    const double sdtRed = ms(t);
    std::vector<char> sdt;
    vornal::read_char_vector_from_file(vornal::PATH_SI_TABLE_FILES + vornal::SI_SDT_TABLE, sdt);
    unsigned seccionesSDT = 0;
    contarSecciones(sdt, seccionesSDT);

    // Both flags are set on every module so that the two send calls reach each one. envio covers
    // the NIT and the SDT sends together.
    for (const auto& par : cab.modulos) {
        par.second->flagEnviarNIT = true;
        par.second->flagEnviarSDT = true;
    }
    t = std::chrono::steady_clock::now();
    red.enviarNITModulos();
    red.enviarSDTModulos();
    const double envio = ms(t);

    medida.nit = nitPrimera;
    medida.nitIgual = nitIgual;
    medida.sdt = sdtRed;
    medida.envio = envio;
    // mapaSDTRed must hold one entry per output, so 5 modules needs 30.
    if (nit.empty() || sdt.empty() || red.mapaSDTRed.size() != static_cast<size_t>(modulos * SALIDAS))
        medida.ok = false;
    for (int k = 0; k < modulos; ++k) {
        if (extremos[static_cast<size_t>(k)]->llamadas == 0) medida.ok = false;
    }
    if (!imprimir) return medida;
    std::printf("chassis                    : %d modules x %d RF outputs x %d services\n", modulos, SALIDAS,
                SERVICIOS);
    std::printf("generaNIT, adopted         : %.2f ms (with the user-log event to the master)\n", nitPrimera);
    std::printf("generaNIT, same content    : %.2f ms\n", nitIgual);
    std::printf("NIT                        : %u sections, %zu bytes\n", seccionesNIT, nit.size());
    std::printf("generarSDTRed              : %.2f ms\n", sdtRed);
    std::printf("SDT_table                  : %u sections, %zu bytes (%zu streams)\n", seccionesSDT, sdt.size(),
                red.mapaSDTRed.size());
    std::printf("NIT and SDT sends          : %.2f ms for the chassis\n", envio);
    for (int k = 0; k < modulos; ++k) {
        const Modulo& e = *extremos[static_cast<size_t>(k)];
        std::printf("module %d                   : %lu bytes in %u calls\n", k, e.bytes.load(), e.llamadas.load());
    }
    return medida;
}

}  // namespace

// HEADEND_ROOT is set to the scratch folder before any table is built. The log masks keep routine
// output off the report.
int main() {
    const std::string dir = vornal::test::makeScratchFolder("network-tables-bench.");
    if (dir.empty()) return 1;
    setenv("HEADEND_ROOT", dir.c_str(), 1);
    setlogmask(LOG_UPTO(LOG_WARNING));
    mascaraLog = 0;
    vornal::XmlrpcServer::setupSignalHandlers();

    // The servers' threads never take the clients' time-out signal.
    sigset_t alarma, previa;
    // Threads inherit the creating thread's signal mask, so the server threads started while
    // SIGALRM is blocked never take it. Restoring the old mask afterwards lets the main thread,
    // where the clients run, receive it again.
    sigemptyset(&alarma);
    sigaddset(&alarma, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarma, &previa);
    std::vector<std::unique_ptr<Modulo>> extremos;
    for (int i = 0; i < MODULOS; ++i) {
        extremos.push_back(std::make_unique<Modulo>());
        if (!extremos.back()->arrancar()) {
            std::fprintf(stderr, "module server %d could not start\n", i);
            return 1;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previa, nullptr);

    // The first run prints the full chassis. The loop then measures 1, 2, 5 and 10 modules and
    // compares each with the 1-module run, which is assigned on the first pass. r returns 0 when a
    // base time is 0, so it never divides by zero.
    int rc = medir(MODULOS, extremos, true).ok ? 0 : 1;
    // No other builder of a whole chassis's network tables exists to compare with.
    std::printf("no peer: no other builder of a chassis's network tables; growth from 1 to 10 modules "
                "(%d RF outputs x %d services each):\n", SALIDAS, SERVICIOS);
    Medida base;
    for (int n : {1, 2, 5, 10}) {
        const Medida m = medir(n, extremos, false);
        if (n == 1) base = m;
        if (!m.ok) rc = 1;
        auto r = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("  %2d modules  generaNIT %7.2f ms (%5.2fx)  generarSDTRed %7.2f ms (%5.2fx)  sends %7.2f ms "
                    "(%5.2fx)  (linear %2d)\n",
                    n, m.nit, r(m.nit, base.nit), m.sdt, r(m.sdt, base.sdt), m.envio, r(m.envio, base.envio), n);
    }
    // Clearing extremos stops and joins every server thread before the scratch folder is removed.
    extremos.clear();
    vornal::removeDirectory(dir);
    return rc;
}
