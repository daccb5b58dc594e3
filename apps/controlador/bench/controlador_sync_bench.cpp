// Synchronisation passes on a simulated chassis (scripts/chassis) of the
// master and nine slots: round trips and time per module pass and per walk
// (200 ms apart) with nothing changed, with one module's label edited and
// with one RF output's frequency edited, beside one bare GetTable round trip;
// and the first pass after start of one module holding 500 output services
// and 2,000 PIDs.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <zvkdb/CSqlite3.h>

#include "chasis_bench.h"
#include "headend/cabecera.h"
#include "model/globales.h"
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

// The web placed 500 services with four PIDs each on ten outputs of one
// module (selected, marked, no PMT PID yet); a proxy made as at start, every
// table unsynchronised, sends them all in its first pass.
bool primeraPasadaGrande(const std::string& config, const Modulo& base, vornal::tCabecera& cabecera) {
    const std::string mac = "'" + base.proxy->mac + "'";
    const bool ok = sql(config,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
                        "INSERT INTO SalidasLogicasGlobal (MAC, TSID_Out, tipoSalida, Activo, fk_idSalidasLogicas, "
                        "Estado) SELECT " + mac + ", 100 + i, 2, 1, i, 1 FROM n;"
                        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
                        "INSERT INTO ServiciosSalidaGlobal (idSSG, MAC, OSID, SID, NombreSalida, fk_idEntrada, "
                        "fk_idSalidasLogicas, Seleccionado, DuplicadoClonado, PMT_pid, PMT_version, EstadoBorrado, "
                        "EstadoServicio) SELECT 1000 + i, " + mac + ", 1 + i, 1 + i, 'servicio ' || i, 1, 1 + i % 10, "
                        "1, 0, 0, 0, 0, 1 FROM n;"
                        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
                        "INSERT INTO PIDsSalidaGlobal (idPSG, MAC, fk_idSSG, fk_idEntrada, fk_idSalidasLogicas, "
                        "OrdenBlock, Tipo, StreamId, PID, EstadoPID, EstadoBorrado) SELECT 5000 + i, " + mac +
                        ", 1000 + i / 4, 1, 1 + (i / 4) % 10, i % 4, CASE i % 4 WHEN 0 THEN 2 ELSE 4 END, 224, "
                        "256 + i % 4, 1, 0 FROM n;");
    if (!ok) return false;
    auto proxy = std::make_unique<vornal::tXTQ230>(0, base.proxy->mac, base.proxy->host, base.proxy->interfaz);
    proxy->cabecera = &cabecera;
    proxy->fwVersion = VERSION;
    proxy->actualizarComunicacion(VERSION);
    proxy->modoSincronizacion = 2;

    // The two pushes stamped at their reads of the controller's rows (the
    // database's own debug lines, so the log mask stays as it is).
    struct Marca {
        const char* paso;
        Reloj::time_point t;
        unsigned long llamadas;
    };
    std::vector<Marca> marcas;
    // The module tables the pass touched, from the client's lines: a
    // statement names its table, a read has it after FROM.
    std::set<std::string> tablas;
    const std::string deModulo = " WHERE MAC = " + mac;
    vornal::setLogCapture([&](int, const std::string& linea) {
        const std::string host = "host : " + base.proxy->host + ", dbName : ";
        const size_t h = linea.find(host);
        if (h != std::string::npos) {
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
        }
        for (const char* tabla : {"ServiciosSalidaGlobal", "PIDsSalidaGlobal"}) {
            const std::string lectura = std::string("getTable query : SELECT * FROM ") + tabla + deModulo;
            if (linea.size() >= lectura.size() && linea.compare(linea.size() - lectura.size(), lectura.size(), lectura) == 0)
                marcas.push_back({tabla, Reloj::now(), vornal::XmlrpcClient::llamadas});
        }
    });
    bool diseqc = false, lnb = false, scrambling = false, red = false;
    const unsigned long antes = vornal::XmlrpcClient::llamadas;
    const auto t0 = Reloj::now();
    const int r = proxy->sincronizarEsclavoControlador(diseqc, lnb, scrambling, red);
    const auto t1 = Reloj::now();
    const double t = ms(t1 - t0);
    const unsigned long llamadas = vornal::XmlrpcClient::llamadas - antes;
    vornal::setLogCapture({});
    const long servicios = contarEnModulo(*proxy->cliente, "SELECT count(*) FROM ServiciosSalida");
    const long pids = contarEnModulo(*proxy->cliente, "SELECT count(*) FROM PIDsSalida WHERE fk_idServicio <> 0");
    std::printf("%-34s result %d: %lu round trips, %.0f ms (%.2f ms per service or PID row); module holds %ld "
                "services, %ld linked PIDs\n",
                "first pass, 500 services 2000 PIDs", r, llamadas, t, t / 2500, servicios, pids);
    const double suelo = static_cast<double>(tablas.size());
    std::printf("    floor: one call per module table touched, %zu tables (%.0f ms at the bare GetTable median): "
                "ratio %.1fx in round trips, %.1fx in time\n",
                tablas.size(), suelo * g_getTable, suelo > 0 ? llamadas / suelo : 0.0,
                suelo > 0 ? t / (suelo * g_getTable) : 0.0);
    for (size_t i = 0; i < marcas.size(); ++i) {
        const auto fin = i + 1 < marcas.size() ? marcas[i + 1].t : t1;
        const unsigned long finLlamadas = i + 1 < marcas.size() ? marcas[i + 1].llamadas : antes + llamadas;
        std::printf("    from the read of %-22s %6.0f ms, %5lu round trips%s\n", marcas[i].paso,
                    ms(fin - marcas[i].t), finLlamadas - marcas[i].llamadas,
                    i + 1 < marcas.size() ? "" : " (to the end of the pass)");
    }
    std::fflush(stdout);
    return r == 1 && servicios == 500 && pids == 2000;
}

int correr() {
    char raiz[] = "/tmp/sync-bench-root.XXXXXX";
    char estado[] = "/tmp/sync-bench-state.XXXXXX";
    if (mkdtemp(raiz) == nullptr || mkdtemp(estado) == nullptr) return 1;
    setenv("HEADEND_ROOT", raiz, 1);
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

        // The floor: one bare GetTable on a slot's configuration database.
        vornal::XmlrpcClient& cliente = *modulos[1].proxy->cliente;
        cliente.dbName = "ConfDB";
        std::vector<double> tablas;
        for (int i = 0; i < 50; ++i) {
            vornaldb::ResultSet filas;
            const auto t0 = Reloj::now();
            cliente.getTable("SELECT * FROM Versiones", filas, 5000);
            tablas.push_back(ms(Reloj::now() - t0));
            if (cliente.fault) ok = false;
        }
        std::printf("%-34s %3zu calls: median %.3f ms, max %.3f ms\n", "bare GetTable round trip", tablas.size(),
                    mediana(tablas), maximo(tablas));
        g_getTable = mediana(tablas);
        // A pass with nothing to do needs its version reads (one round trip
        // for the module's three databases) and the status intake.
        const double suelo = 2;
        std::printf("    nothing changed against its floor of %.0f round trips (versions, status): ratio %.2fx in round "
                    "trips, %.2fx in time (%.2f ms against %.2f ms)\n",
                    suelo, nada.pasadas.empty() ? 0.0 : double(nada.llamadas) / nada.pasadas.size() / suelo,
                    mediana(nada.pasadas) / (suelo * g_getTable), mediana(nada.pasadas), suelo * g_getTable);
        const bool grande = primeraPasadaGrande(config, modulos[3], cabecera);
        rc = ok && grande && primera.fallidas == 0 && nada.fallidas == 0 && etiqueta.fallidas == 0 && frecuencia.fallidas == 0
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
