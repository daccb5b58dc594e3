// Synchronisation passes on a simulated chassis (scripts/chassis) of the
// master and nine slots: round trips and time per module pass and per walk
// (200 ms apart) with nothing changed, with one module's label edited and
// with one RF output's frequency edited; a small GetTable through the
// client beside the same request made on a bare socket (the floor of a
// call); and the first pass after start of one module holding 250, 500 and
// 1,000 output services with four PIDs each (time, and the controller's and
// the agent's CPU time in it), with the time ratio of every doubling.
// Figures are medians; nothing is asserted.
#include <stdlib.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <testsupport/scratch.h>
#include <zvkdb/CSqlite3.h>

#include "chasis_bench.h"
#include "headend/cabecera.h"
#include "model/globales.h"
#include "registry/loteModulo.h"
#include "registry/modulo.h"

namespace {

using namespace chasisbench;

using Reloj = std::chrono::steady_clock;

const std::chrono::milliseconds PAUSA_ENTRE_MODULOS{200};
const char* const VERSION = "3.5.0";

double ms(Reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool sql(const std::string& path, const std::string& orden) {
    return std::system(("sqlite3 -cmd '.timeout 5000' " + citar(path) + " " + citar(orden)).c_str()) == 0;
}

struct Modulo {
    int sufijo;
    std::unique_ptr<vornal::tModulo> proxy;
};

// The module's registration row, its three inputs as the agent reports them
// (RF 1 and 2, IP 257) and its row of detected units.
std::string filasGlobales(const Modulo& m) {
    const std::string mac = "'" + m.proxy->mac + "'", k = std::to_string(m.sufijo);
    auto entrada = [&](int id, int tipo, int numero) {
        return "INSERT INTO EntradasGlobal (idEntradasGlobal, MAC, tipoEntrada, TSID, ONID, Activo, fk_idEntrada, "
               "DescifrarSITASK, Estado) VALUES (" + std::to_string(id) + ", " + mac + ", " + std::to_string(tipo) +
               ", 1, 2, 1, " + std::to_string(numero) + ", 0, 0);";
    };
    const int id = 10 * (m.sufijo + 1);
    std::string s = "INSERT INTO RedesModulos (MAC, HostName, Host, Interfaz, LabelName, Modelo, ConfigModoEntrada, "
                    "ConfigModoSalida, Atenuacion, estado) VALUES (" + mac + ", 'zvnslot" + k + "', '" +
                    m.proxy->host + "', '" + m.proxy->interfaz + "', 'Modulo " + k + "', 3, 0, 0, 0, 1);";
    for (int n : {1, 2}) {
        const std::string i = std::to_string(id + n);
        s += entrada(id + n, 0, n) + "INSERT INTO NimGlobal VALUES (" + i + ", " + mac +
             ", 11778, 27500, 1, 0, 9750, 3, 1, 1, 2, " + i + ", " + std::to_string(n) + ", 1, 0, -1, 0);";
    }
    const std::string i = std::to_string(id + 3);
    s += entrada(id + 3, 3, 257) + "INSERT INTO IptvOttGlobal VALUES (" + i + ", " + mac + ", " + i +
         ", 1, 2, '239.1.1.1', 1234, NULL, 1, 1);";
    return s;
}

struct Cifras {
    std::vector<double> pasadas;  // ms per module pass
    std::vector<double> vueltas;  // ms per walk
    unsigned long llamadas = 0;
    int fallidas = 0;
};

// One walk: a pass per module, 200 ms apart, as the controller loop makes
// them; onlyIndex >= 0 counts only that module's pass.
void vuelta(std::vector<Modulo>& modulos, Cifras& c, int soloEse = -1) {
    bool diseqc = false, lnb = false, scrambling = false, red = false;
    const auto t0 = Reloj::now();
    for (size_t i = 0; i < modulos.size(); ++i) {
        const unsigned long antes = vornal::XmlrpcClient::llamadas;
        const auto p0 = Reloj::now();
        const int r = modulos[i].proxy->sincronizarEsclavoControlador(diseqc, lnb, scrambling, red);
        const double t = ms(Reloj::now() - p0);
        if (soloEse < 0 || static_cast<int>(i) == soloEse) {
            c.pasadas.push_back(t);
            c.llamadas += vornal::XmlrpcClient::llamadas - antes;
            if (r != 1) ++c.fallidas;
        }
        std::this_thread::sleep_for(PAUSA_ENTRE_MODULOS);
    }
    c.vueltas.push_back(ms(Reloj::now() - t0));
}

// Median of a bare GetTable round trip, ms.
double g_getTable = 0;

double mediana(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double maximo(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void imprimir(const char* caso, const Cifras& c) {
    std::printf("%-34s %3zu passes: %5.1f round trips per pass; pass median %7.2f ms, max %7.2f ms; walk median "
                "%7.1f ms, max %7.1f ms; failed passes %d\n",
                caso, c.pasadas.size(), c.pasadas.empty() ? 0.0 : double(c.llamadas) / c.pasadas.size(),
                mediana(c.pasadas), maximo(c.pasadas), mediana(c.vueltas), maximo(c.vueltas), c.fallidas);
    std::fflush(stdout);
}

// One count on the module's configuration database; -1 when it could not be
// read.
long contarEnModulo(vornal::XmlrpcClient& cliente, const std::string& consulta) {
    cliente.dbName = "ConfDB";
    vornaldb::ResultSet filas;
    cliente.getTable(consulta, filas, 5000);
    const char* n = cliente.fault ? nullptr : filas.cell(1, 0);
    return n != nullptr ? std::atol(n) : -1;
}

// One call to the agent as bare as it can be made: the request bytes of a
// GetTable on a new connection, the reply read to the agent's close; ms, or
// a negative value on a failure.
double llamadaCruda(const sockaddr_in& agente, const std::string& peticion) {
    const auto t0 = Reloj::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&agente), sizeof agente) == 0 &&
              send(fd, peticion.data(), peticion.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(peticion.size());
    char buf[16384];
    ssize_t n = 0;
    size_t total = 0;
    while (ok && (n = recv(fd, buf, sizeof buf, 0)) > 0) total += static_cast<size_t>(n);
    close(fd);
    return ok && n == 0 && total > 0 ? ms(Reloj::now() - t0) : -1;
}

std::string peticionGetTable(const std::string& bd, const std::string& consulta) {
    const std::string cuerpo =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodCall>\r\n<methodName>GetTable</methodName>\r\n<params>"
        "\r\n<param><value><string>" + bd + "</string></value></param>\r\n<param><value><string>" + consulta +
        "</string></value></param>\r\n</params>\r\n</methodCall>\r\n";
    return "POST /RPC2 HTTP/1.1\r\nHost: agent\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
           std::to_string(cuerpo.size()) + "\r\n\r\n" + cuerpo;
}

// 64-bit FNV-1a of the texts, in order.
uint64_t huella(const std::vector<std::string>& textos) {
    uint64_t h = 1469598103934665603ull;
    for (const std::string& t : textos)
        for (unsigned char c : t + "\n") h = (h ^ c) * 1099511628211ull;
    return h;
}

// The CPU time of a slot's agent so far, ms (in clock ticks), or 0 when its
// process is not to be read.
double cpuAgente(int sufijo) {
    FILE* f = std::fopen((g_estado + "/slot" + std::to_string(sufijo) + "/esclavo.pid").c_str(), "r");
    long pid = 0;
    if (f == nullptr) return 0;
    const bool leido = std::fscanf(f, "%ld", &pid) == 1;
    std::fclose(f);
    if (!leido) return 0;
    f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char linea[1024];
    const size_t n = std::fread(linea, 1, sizeof linea - 1, f);
    std::fclose(f);
    linea[n] = 0;
    const char* p = std::strrchr(linea, ')');
    unsigned long long utime = 0, stime = 0;
    // After the name: state and eleven fields, then utime and stime.
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    return (utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct PrimeraPasada {
    double ms = 0;
    double cpu = 0;  // the controller's own CPU time, ms
    double agente = 0;  // the module's agent's CPU time, ms
    unsigned long llamadas = 0;
    size_t tablas = 0;
    bool ok = false;
};

// The web placed n services with four PIDs each, 50 services an output, on
// one module (selected, marked, no PMT PID yet); a proxy made as at start,
// every table unsynchronised, sends them all in its first pass.  pasada
// (0 to 5) keeps the rows of every pass apart.  When grabar is set, the
// module's statements (every call the client describes, host name aside) are
// counted and summed up in a digest, and written to
// $SYNC_BENCH_STATEMENTS.<n>.<pasada> when that is set, to compare two
// builds; recording them turns every debug line on, which the controller
// otherwise neither builds nor formats, so its CPU then counts them too.
PrimeraPasada primeraPasada(const std::string& config, const Modulo& base, vornal::tCabecera& cabecera, int n,
                            int pasada, bool grabar) {
    PrimeraPasada res;
    const std::string mac = "'" + base.proxy->mac + "'";
    const int salidas = n / 50;
    const int idSSG = 1000 + pasada * 2000, idPSG = 20000 + pasada * 5000;
    const std::string k = std::to_string(salidas), ns = std::to_string(n - 1), np = std::to_string(4 * n - 1);
    const bool ok = sql(config,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + k + ") "
                        "INSERT INTO SalidasLogicasGlobal (MAC, TSID_Out, tipoSalida, Activo, fk_idSalidasLogicas, "
                        "Estado) SELECT " + mac + ", 100 + i, 2, 1, i, 1 FROM n;"
                        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + ns + ") "
                        "INSERT INTO ServiciosSalidaGlobal (idSSG, MAC, OSID, SID, NombreSalida, fk_idEntrada, "
                        "fk_idSalidasLogicas, Seleccionado, DuplicadoClonado, PMT_pid, PMT_version, EstadoBorrado, "
                        "EstadoServicio) SELECT " + std::to_string(idSSG) + " + i, " + mac + ", 1 + i, 1 + i, "
                        "'servicio ' || i, 1, 1 + i % " + k + ", 1, 0, 0, 0, 0, 1 FROM n;"
                        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + np + ") "
                        "INSERT INTO PIDsSalidaGlobal (idPSG, MAC, fk_idSSG, fk_idEntrada, fk_idSalidasLogicas, "
                        "OrdenBlock, Tipo, StreamId, PID, EstadoPID, EstadoBorrado) SELECT " + std::to_string(idPSG) +
                        " + i, " + mac + ", " + std::to_string(idSSG) + " + i / 4, 1, 1 + (i / 4) % " + k +
                        ", i % 4, CASE i % 4 WHEN 0 THEN 2 ELSE 4 END, 224, 256 + i % 4, 1, 0 FROM n;");
    if (!ok) return res;
    auto proxy = std::make_unique<vornal::tXTQ230>(0, base.proxy->mac, base.proxy->host, base.proxy->interfaz);
    proxy->cabecera = &cabecera;
    proxy->fwVersion = VERSION;
    proxy->actualizarComunicacion(VERSION);
    proxy->modoSincronizacion = 2;

    // The module tables the pass touched, from the client's lines: a
    // statement names its table, a read has it after FROM.
    std::set<std::string> tablas;
    std::vector<std::string> sentencias;
    const std::string host = "host : " + base.proxy->host + ", dbName : ";
    if (grabar) vornal::setLogCapture([&](int, const std::string& linea) {
        const size_t h = linea.find(host);
        if (h == std::string::npos) return;
        sentencias.push_back(linea.substr(0, h) + "host : HOST" + linea.substr(h + host.size() - 11));
        const size_t db = h + host.size();
        const std::string bd = linea.substr(db, linea.find(',', db) - db);
        const size_t t = linea.find("DBtable : ");
        const size_t q = linea.find(" FROM ");
        if (t != std::string::npos) {
            const std::string tabla = linea.substr(t + 10, linea.find(',', t) - t - 10);
            if (tabla != "NO_TABLE") tablas.insert(bd + "." + tabla);
        } else if (linea.compare(0, 8, "getTable") == 0 && q != std::string::npos) {
            tablas.insert(bd + "." + linea.substr(q + 6, linea.find_first_of(" ;", q + 6) - q - 6));
        }
    });
    bool diseqc = false, lnb = false, scrambling = false, red = false;
    const unsigned long antes = vornal::XmlrpcClient::llamadas;
    const auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    const double cpu0 = cpu(), agente0 = cpuAgente(base.sufijo);
    const auto t0 = Reloj::now();
    const int r = proxy->sincronizarEsclavoControlador(diseqc, lnb, scrambling, red);
    res.ms = ms(Reloj::now() - t0);
    res.cpu = cpu() - cpu0;
    res.agente = cpuAgente(base.sufijo) - agente0;
    res.llamadas = vornal::XmlrpcClient::llamadas - antes;
    vornal::setLogCapture({});
    res.tablas = tablas.size();
    const long servicios = contarEnModulo(*proxy->cliente, "SELECT count(*) FROM ServiciosSalida");
    const long pids = contarEnModulo(*proxy->cliente, "SELECT count(*) FROM PIDsSalida WHERE fk_idServicio <> 0");
    const long pmtRepetidos = contarEnModulo(
        *proxy->cliente, "SELECT count(*) - count(DISTINCT fk_idSalidasLogicas || '/' || PMT_pid) FROM ServiciosSalida");
    res.ok = r == 1 && servicios == n && pids == 4 * n && pmtRepetidos == 0;
    char grabadas[96] = "statements not recorded (debug lines off)";
    if (grabar)
        std::snprintf(grabadas, sizeof grabadas, "%zu statements to the module (recorded), digest %016llx",
                      sentencias.size(), static_cast<unsigned long long>(huella(sentencias)));
    std::printf("    %4d services %4d PIDs, pass %d: result %d, %lu round trips, %7.1f ms (%.3f ms per service or PID "
                "row; CPU: the controller %.1f ms, the agent %.0f ms); module holds %ld services, %ld linked PIDs, %ld "
                "repeated PMT PIDs; %s\n",
                n, 4 * n, pasada, r, res.llamadas, res.ms, res.ms / (5 * n), res.cpu, res.agente, servicios, pids,
                pmtRepetidos, grabadas);
    if (const char* destino = grabar ? std::getenv("SYNC_BENCH_STATEMENTS") : nullptr) {
        if (FILE* f = std::fopen((std::string(destino) + "." + std::to_string(n) + "." + std::to_string(pasada)).c_str(),
                                 "w")) {
            for (const std::string& l : sentencias) std::fprintf(f, "%s\n", l.c_str());
            std::fclose(f);
        }
    }
    std::fflush(stdout);
    return res;
}

int correr() {
    const std::string raiz = vornal::test::makeScratchFolder("sync-bench-root.");
    const std::string estado = vornal::test::makeScratchFolder("sync-bench-state.");
    if (raiz.empty() || estado.empty()) return 1;
    setenv("HEADEND_ROOT", raiz.c_str(), 1);
    setenv("ESCLAVO", ESCLAVO_PROGRAM, 1);
    setenv("MODULESIM", MODULESIM_PROGRAM, 1);
    setenv("ZVKDB_SCHEMA_PROGRAM", ZVKDB_SCHEMA_PROGRAM, 1);
    g_estado = estado;
    if (!crearBase(vornal::DB_CONFIG_GLOBAL) || !crearBase(vornal::DB_TEMP_GLOBAL)) return 1;
    const std::string config = vornal::rootedPath(vornal::DB_CONFIG_GLOBAL);
    bdConfigGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_CONFIG_GLOBAL));
    bdTempGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_TEMP_GLOBAL));
    mascaraLog = vornal::MASCARA_ERRORES;
    int rc = 1;
    bool ok = chasis("up") && chasis("master start");
    for (int k : {0, 2, 3, 4, 5, 6, 7, 8, 9}) ok = ok && chasis("slot " + std::to_string(k) + " add");
    ok = ok && sql(config,
                   "INSERT INTO RedesCabecera (NombreRed, EITpfschedule, CI_TV_Type, LG_comp_VSecure, Block_PIDs, "
                   "Decrypt_PIDs, CellID, TTL, estado) VALUES ('red', 1, 0, 0, 0, 0, 5, 16, 1);"
                   "INSERT INTO configuracionWebGlobal (nombre, valor) VALUES ('codtimezone', 'ES');"
                   "INSERT INTO Versiones (Nombre, Version) VALUES ('RedesCabecera', 1), ('PaisCabecera', 1);");
    if (ok) {
        vornal::tCabecera cabecera;
        std::vector<Modulo> modulos;
        for (int k : {1, 0, 2, 3, 4, 5, 6, 7, 8, 9}) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02x", k);
            const bool master = k == 1;
            Modulo m{k, std::make_unique<vornal::tXTQ230>(0, mac, master ? "127.0.0.1" : "zvnslot" + std::to_string(k),
                                                          master ? "lo" : "zvn" + std::to_string(k))};
            ok = ok && sql(config, filasGlobales(m));
            m.proxy->cabecera = &cabecera;
            m.proxy->fwVersion = VERSION;
            m.proxy->actualizarComunicacion(VERSION);
            m.proxy->modoSincronizacion = 2;
            modulos.push_back(std::move(m));
        }
        // Slot 2 has an RF output, on its side and as the first import
        // left it on the controller's.
        Modulo& rf = modulos[2];
        const std::string macRF = "'" + rf.proxy->mac + "'";
        ok = ok &&
             sql(g_estado + "/slot" + std::to_string(rf.sufijo) + "/root" + vornal::DB_CONFIG_LOCAL,
                 "INSERT INTO SalidasLogicas (idSalidasLogicas, TSID_Out, tipoSalida, Activo) VALUES (1, 1, 1, 1);"
                 "INSERT INTO RFEmit (idRFEmit, Frecuencia, fk_idSalidasLogicas, Estado, EstadoPendienteWR) VALUES "
                 "(1, 474000, 1, 0, 0);") &&
             sql(config, "INSERT INTO SalidasLogicasGlobal (MAC, TSID_Out, tipoSalida, Activo, fk_idSalidasLogicas, "
                         "Estado) VALUES (" + macRF + ", 1, 1, 1, 1, 0); INSERT INTO RFEmitGlobal (MAC, Frecuencia, "
                         "fk_idRFEmit, Estado) VALUES (" + macRF + ", 474000, 1, 0);");

        std::printf("Synchronisation passes: master and nine slots, each pass a module, passes 200 ms apart\n");
        Cifras primera;
        vuelta(modulos, primera);
        imprimir("first walk (mode 2, all sent)", primera);

        Cifras nada;
        for (int i = 0; i < 5; ++i) vuelta(modulos, nada);
        imprimir("nothing changed", nada);

        Cifras etiqueta;
        for (int i = 0; i < 5; ++i) {
            const size_t cual = 1 + static_cast<size_t>(i);
            const std::string mac = "'" + modulos[cual].proxy->mac + "'";
            ok = ok && sql(config, "UPDATE RedesModulos SET LabelName = 'Etiqueta " + std::to_string(i) +
                                       "', estado = 1 WHERE MAC = " + mac + "; UPDATE VersionesModulos SET Version = "
                                       "Version + 1 WHERE Nombre = 'RedesModulos' AND MAC = " + mac + ";");
            vuelta(modulos, etiqueta, static_cast<int>(cual));
        }
        imprimir("one label edited (its pass only)", etiqueta);

        // The web sets another frequency on the RF output: that row marked
        // and the module's version raised.
        Cifras frecuencia;
        for (int i = 0; i < 5; ++i) {
            ok = ok && sql(config, "UPDATE RFEmitGlobal SET Frecuencia = " + std::to_string(482000 + 8000 * i) +
                                       ", Estado = 1 WHERE MAC = " + macRF + "; UPDATE VersionesModulos SET Version = "
                                       "Version + 1 WHERE Nombre = 'rfemit_global' AND MAC = " + macRF + ";");
            vuelta(modulos, frecuencia, 2);
        }
        imprimir("one RF frequency edited (its pass)", frecuencia);

        // A small call through the client beside the same request made
        // bare (new connection, bytes written, reply read), in interleaved
        // rounds.
        vornal::XmlrpcClient& cliente = *modulos[1].proxy->cliente;
        cliente.dbName = "ConfDB";
        sockaddr_in agente{};
        {
            addrinfo pista{};
            pista.ai_family = AF_INET;
            pista.ai_socktype = SOCK_STREAM;
            addrinfo* dir = nullptr;
            if (getaddrinfo(cliente.host.c_str(), std::to_string(cliente.port).c_str(), &pista, &dir) == 0 &&
                dir != nullptr) {
                std::memcpy(&agente, dir->ai_addr, sizeof agente);
                freeaddrinfo(dir);
            } else {
                ok = false;
            }
        }
        const std::string peticion = peticionGetTable("ConfDB", "SELECT * FROM Versiones");
        std::vector<double> tablas, crudas, rondasTablas, rondasCrudas;
        for (int ronda = 0; ronda < 10 && ok; ++ronda) {
            std::vector<double> t, c;
            auto porCliente = [&] {
                for (int i = 0; i < 20; ++i) {
                    vornaldb::ResultSet filas;
                    const auto t0 = Reloj::now();
                    cliente.getTable("SELECT * FROM Versiones", filas, 5000);
                    t.push_back(ms(Reloj::now() - t0));
                    if (cliente.fault) ok = false;
                }
            };
            auto crudo = [&] {
                for (int i = 0; i < 20; ++i) {
                    const double v = llamadaCruda(agente, peticion);
                    if (v < 0) ok = false;
                    c.push_back(v);
                }
            };
            if (ronda % 2 == 0) porCliente(), crudo();
            else crudo(), porCliente();
            tablas.insert(tablas.end(), t.begin(), t.end());
            crudas.insert(crudas.end(), c.begin(), c.end());
            rondasTablas.push_back(mediana(t));
            rondasCrudas.push_back(mediana(c));
        }
        const auto rango = [](const std::vector<double>& v) {
            char t[64];
            std::snprintf(t, sizeof t, "%.3f-%.3f",
                          v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()), maximo(v));
            return std::string(t);
        };
        g_getTable = mediana(rondasTablas);
        const double cruda = mediana(rondasCrudas);
        std::printf("%-34s %3zu calls: median of rounds %.3f ms (rounds %s), max %.3f ms\n",
                    "GetTable Versiones, client", tablas.size(), g_getTable, rango(rondasTablas).c_str(),
                    maximo(tablas));
        std::printf("%-34s %3zu calls: median of rounds %.3f ms (rounds %s), max %.3f ms\n",
                    "GetTable Versiones, bare socket", crudas.size(), cruda, rango(rondasCrudas).c_str(),
                    maximo(crudas));
        std::printf("    client against the bare call: ratio %.2fx (goal: within 2x)\n",
                    cruda > 0 ? g_getTable / cruda : 0.0);
        // The two calls of a pass with nothing to do, alone: the versions of
        // the module's three databases in one request, and the status.
        const auto versionesEnUnLote = [&] {
            vornal::LoteModulo lote(cliente);
            for (const char* bd : {"TempDB", "SIDB", "ConfDB"}) {
                vornaldb::ResultSet filas;
                lote.base(bd);
                lote.getTable("SELECT * FROM Versiones", filas, 5000);
            }
            return lote.enviar() == vornal::LoteModulo::ENVIADO;
        };
        std::vector<double> versiones, estado;
        for (int i = 0; i < 50 && ok; ++i) {
            auto t0 = Reloj::now();
            if (!versionesEnUnLote()) ok = false;
            versiones.push_back(ms(Reloj::now() - t0));
            std::string texto;
            int codigo = 0;
            t0 = Reloj::now();
            cliente.getAlarmasEstadoControlador(texto, codigo, 5000);
            estado.push_back(ms(Reloj::now() - t0));
            if (cliente.fault) ok = false;
        }
        // The same two calls on an agent left idle as long as a walk leaves
        // it (nine other passes), then a bare call so: what waking the agent
        // costs on this machine.
        std::vector<double> dosFrias, crudaFria, parCrudoFrio;
        for (int i = 0; i < 8 && ok; ++i) {
            std::this_thread::sleep_for(9 * PAUSA_ENTRE_MODULOS);
            auto t0 = Reloj::now();
            if (!versionesEnUnLote()) ok = false;
            std::string texto;
            int codigo = 0;
            cliente.getAlarmasEstadoControlador(texto, codigo, 5000);
            dosFrias.push_back(ms(Reloj::now() - t0));
            if (cliente.fault) ok = false;
            std::this_thread::sleep_for(9 * PAUSA_ENTRE_MODULOS);
            const double primera = llamadaCruda(agente, peticion), segunda = llamadaCruda(agente, peticion);
            if (primera < 0 || segunda < 0) ok = false;
            crudaFria.push_back(primera);
            parCrudoFrio.push_back(primera + segunda);
        }
        // The pass itself made again and again on one module, with no pause:
        // the client's and the controller's own cost on a hot agent.
        std::vector<double> pasadasSeguidas;
        for (int i = 0; i < 50 && ok; ++i) {
            bool diseqc = false, lnb = false, scrambling = false, red = false;
            const auto t0 = Reloj::now();
            if (modulos[1].proxy->sincronizarEsclavoControlador(diseqc, lnb, scrambling, red) != 1) ok = false;
            pasadasSeguidas.push_back(ms(Reloj::now() - t0));
        }
        cliente.dbName = "ConfDB";
        std::printf("    the pass's calls alone: versions of three databases %.3f ms, status %.3f ms (medians); both "
                    "after %lld ms idle %.3f ms, a bare call after that idle %.3f ms\n",
                    mediana(versiones), mediana(estado), static_cast<long long>((9 * PAUSA_ENTRE_MODULOS).count()),
                    mediana(dosFrias), mediana(crudaFria));
        // A pass with nothing to do needs its version reads (one round trip
        // for the module's three databases) and the status intake.
        // Its floor is two bare calls made in the same conditions: back to
        // back on a hot agent for the passes made back to back, the first
        // after the walk's idle for the walk's passes.
        const double suelo = 2;
        std::printf("    nothing changed against its floor of %.0f bare calls (versions, status): ratio %.2fx in round "
                    "trips\n",
                    suelo, nada.pasadas.empty() ? 0.0 : double(nada.llamadas) / nada.pasadas.size() / suelo);
        std::printf("    passes back to back on one module (hot agent): pass median %.2f ms against %.2f ms for two bare "
                    "calls, ratio %.2fx (goal: within 3x)\n",
                    mediana(pasadasSeguidas), suelo * cruda,
                    cruda > 0 ? mediana(pasadasSeguidas) / (suelo * cruda) : 0.0);
        std::printf("    passes of the walk (agent idle %lld ms before): pass median %.2f ms against %.2f ms for two "
                    "bare calls after that idle, ratio %.2fx (goal: within 3x); against two bare calls on a hot agent "
                    "%.2fx\n",
                    static_cast<long long>((9 * PAUSA_ENTRE_MODULOS).count()), mediana(nada.pasadas),
                    mediana(parCrudoFrio), mediana(parCrudoFrio) > 0 ? mediana(nada.pasadas) / mediana(parCrudoFrio) : 0.0,
                    cruda > 0 ? mediana(nada.pasadas) / (suelo * cruda) : 0.0);

        // The first pass of a large module at three sizes, two rounds in
        // opposite orders, each pass on a module not used before: the first
        // round records the statements, the second runs as the controller
        // does, with debug lines off.  The figure of a size is the better of
        // its two passes: the machine's noise and the recording only add.
        std::printf("First pass after start of one module: services and their PIDs all sent\n");
        const int tamanos[] = {250, 500, 1000};
        std::map<int, double> tiempos, grabados;
        std::map<int, PrimeraPasada> ultima;
        bool grandes = true;
        for (int ronda = 0, usado = 3; ronda < 2; ++ronda) {
            for (int j = 0; j < 3; ++j, ++usado) {
                const int n = tamanos[ronda == 0 ? j : 2 - j];
                const PrimeraPasada p =
                    primeraPasada(config, modulos[static_cast<size_t>(usado)], cabecera, n, usado - 3, ronda == 0);
                grandes = grandes && p.ok;
                (ronda == 0 ? grabados : tiempos)[n] = p.ms;
                if (ronda == 0) ultima[n] = p;
            }
        }
        for (int n : tamanos) {
            const PrimeraPasada& p = ultima[n];
            const double mejor = std::min(tiempos[n], grabados[n]);
            std::printf("first pass, %4d services %4d PIDs:  %7.1f ms (the better of %.1f ms with debug lines off and "
                        "%.1f ms with its statements recorded), %lu round trips; floor of one call per module table "
                        "touched, %zu tables: %.1fx in round trips, %.1fx in time%s\n",
                        n, 4 * n, mejor, tiempos[n], grabados[n], p.llamadas, p.tablas,
                        p.tablas > 0 ? double(p.llamadas) / p.tablas : 0.0,
                        p.tablas > 0 && g_getTable > 0 ? mejor / (p.tablas * g_getTable) : 0.0,
                        n == 500 ? " (goal: under 300 ms)" : "");
        }
        for (int j = 1; j < 3; ++j) {
            const double a = std::min(tiempos[tamanos[j - 1]], grabados[tamanos[j - 1]]),
                         b = std::min(tiempos[tamanos[j]], grabados[tamanos[j]]);
            std::printf("    doubling %4d -> %4d services: time ratio %.2f (goal: at most 2.2)\n", tamanos[j - 1],
                        tamanos[j], a > 0 ? b / a : 0.0);
        }
        std::fflush(stdout);
        rc = ok && grandes && primera.fallidas == 0 && nada.fallidas == 0 && etiqueta.fallidas == 0 &&
                     frecuencia.fallidas == 0
                 ? 0
                 : 1;
    }
    chasis("down");
    bdConfigGlobal.reset();
    bdTempGlobal.reset();
    std::system(("rm -rf " + citar(raiz) + " " + citar(estado)).c_str());
    return rc;
}

}  // namespace

int main(int argc, char** argv) { return chasisbench::ejecutarEnChasis(argc, argv, "SYNC_BENCH_INSIDE", correr); }
