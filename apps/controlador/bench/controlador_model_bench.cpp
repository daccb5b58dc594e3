// Times of the controller's model on one module with 1,000 rows in each
// service table: loading its services, one free PMT PID and the SDT of an
// output with 500 selected services; then the peak memory.  No other model
// exists to compare with: it prints the growth of the same work from 1 to 10
// such modules in the databases instead.
#include <sys/resource.h>
#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sqlite3.h>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/paths.h>
#include <testsupport/scratch.h>
#include <zvkdb/CSqlite3.h>
#include <zvkdb/Schema.h>

#include "model/entradaMemQPSK.h"
#include "model/globales.h"
#include "model/salidaMemRFemit.h"
#include "registry/modulo.h"

namespace {

const int MODULOS = 10;
const int FILAS = 1000;
const int SELECCIONADOS = 500;
const int ENTRADAS = 4;

// A database at the board path under the scratch root, with every table and
// the given rows.
bool crearBase(const std::string& constante, const std::string& filas) {
    const std::string path = vornal::rootedPath(constante);
    vornal::createDirectory(path.substr(0, path.rfind('/')), 0755);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    char* error = nullptr;
    const std::string sql = "BEGIN;" + vornaldb::createAllTablesScript() + filas + "COMMIT;";
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "%s: %s\n", path.c_str(), error != nullptr ? error : "?");
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

// Output placements: the first 500 selected on output 1, the rest on output
// 2; every other input service placed, the others only on an input; PMT
// PIDs 49 to 108 taken on output 1, the rest out of the PMT range.
std::string filasSalida(const std::string& MAC) {
    std::string sql;
    for (int i = 0; i < FILAS; ++i) {
        const int osid = 2 * i;
        sql += "INSERT INTO ServiciosSalidaGlobal (MAC, OSID, SID, NombreEntrada, NombreSalida, NombreForzado, Tipo, "
               "fk_idEntrada, fk_idSalidasLogicas, Seleccionado, Descifrar, LCN, DuplicadoClonado, PMT_pid, "
               "EstadoBorrado) VALUES ('" + std::string(MAC) + "', " + std::to_string(osid) + ", " +
               std::to_string(i + 1) + ", 'Servicio de entrada " + std::to_string(i) + "', 'Servicio " +
               std::to_string(i) + "', 0, 1, " + std::to_string(i % ENTRADAS + 1) + ", " +
               std::to_string(i < SELECCIONADOS ? 1 : 2) + ", 1, 0, " + std::to_string(i) + ", " +
               std::to_string(i % 3 == 0 ? 1 : 0) + ", " + std::to_string(i < 60 ? 49 + i : 200 + i) + ", 0);";
    }
    return sql;
}

std::string filasEntrada(const std::string& MAC) {
    std::string sql;
    for (int i = 0; i < FILAS; ++i)
        sql += "INSERT INTO ServiciosEntradaGlobal (MAC, OSID, Tipo, Nombre, Proveedor, fk_idEntrada, Bandera, "
               "numPIDsCA) VALUES ('" + std::string(MAC) + "', " + std::to_string(i) + ", 1, 'Entrada " +
               std::to_string(i) + "', 'Proveedor', " + std::to_string((i / 2) % ENTRADAS + 1) + ", " +
               std::to_string(i % 16) + ", 1);";
    return sql;
}

double ms(std::chrono::steady_clock::time_point desde) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - desde).count();
}

std::string macDe(int k) {
    char mac[24];
    std::snprintf(mac, sizeof mac, "00:11:22:33:44:%02x", static_cast<unsigned>(k) & 0xFFu);
    return mac;
}

struct Cifras {
    double carga = 0, libre = 0, sdt = 0;
    size_t servicios = 0;
    uint16_t pid = 0;
    unsigned adoptada = 0;
    size_t bytes = 0;
    double total() const { return carga + libre + sdt; }
};

// The work on one module: its services loaded, a free PMT PID, the SDT of
// output 1.
Cifras trabajar(const std::string& mac) {
    Cifras c;
    vornal::tXTQ230 modulo(1, mac, "host", "lo");
    for (int e = 1; e <= ENTRADAS; ++e) {
        auto entrada = std::make_unique<vornal::tEntradaMemQPSK>();
        entrada->idEntrada = static_cast<uint16_t>(e);
        entrada->TSID = static_cast<uint16_t>(100 + e);
        entrada->ONID = 1;
        modulo.entradas.push_back(std::move(entrada));
    }
    auto t = std::chrono::steady_clock::now();
    modulo.servicios.cargarServicios(mac);
    c.carga = ms(t);
    t = std::chrono::steady_clock::now();
    c.pid = modulo.servicios.getPMTPidLibre(1);
    c.libre = ms(t);
    vornal::tSalidaMemRFemit salida;
    salida.modulo = &modulo;
    salida.idSalida = 1;
    salida.TSID = 1001;
    salida.ONID = 1;
    t = std::chrono::steady_clock::now();
    c.adoptada = salida.generarSDT(0);
    c.sdt = ms(t);
    std::vector<char> secciones;
    salida.getSDT(secciones);
    c.bytes = secciones.size();
    c.servicios = modulo.servicios.size();
    return c;
}

}  // namespace

int main() {
    const std::string dir = vornal::test::makeScratchFolder("controlador-bench.");
    if (dir.empty()) return 1;
    setenv("HEADEND_ROOT", dir.c_str(), 1);
    // The SI builder's debug lines would dominate the figures.
    setlogmask(LOG_UPTO(LOG_WARNING));
    mascaraLog = 0;

    std::string salidas, entradas;
    for (int k = 1; k <= MODULOS; ++k) {
        salidas += filasSalida(macDe(k));
        entradas += filasEntrada(macDe(k));
    }
    int rc = 1;
    if (crearBase(vornal::DB_CONFIG_GLOBAL, salidas) && crearBase(vornal::DB_TEMP_GLOBAL, entradas)) {
        bdConfigGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_CONFIG_GLOBAL));
        bdTempGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_TEMP_GLOBAL));
        const Cifras c = trabajar(macDe(1));
        std::printf("services in memory         : %zu (from %d + %d rows)\n", c.servicios, FILAS, FILAS);
        std::printf("cargarServicios            : %.2f ms\n", c.carga);
        std::printf("getPMTPidLibre             : %.2f ms (PID %u)\n", c.libre, static_cast<unsigned>(c.pid));
        std::printf("generarSDT, %d services   : %.2f ms (adopted %u, %zu bytes)\n", SELECCIONADOS, c.sdt,
                    c.adoptada, c.bytes);
        rc = c.adoptada == 1 && c.servicios > 0 ? 0 : 1;

        std::printf("no peer: no other model to compare with; growth from 1 to %d modules of %d services each "
                    "(the databases hold all %d):\n",
                    MODULOS, FILAS, MODULOS);
        double base = 0;
        for (int n : {1, 2, 5, 10}) {
            double total = 0;
            for (int k = 1; k <= n; ++k) {
                const Cifras m = trabajar(macDe(k));
                total += m.total();
                if (m.adoptada != 1) rc = 1;
            }
            if (n == 1) base = total;
            std::printf("  %2d modules  load + PMT PID + SDT %9.2f ms  ratio to 1 module %6.2f (linear %2d)\n", n,
                        total, base > 0 ? total / base : 0.0, n);
        }
        bdTempGlobal.reset();
        bdConfigGlobal.reset();
    }
    struct rusage uso {};
    getrusage(RUSAGE_SELF, &uso);
    std::printf("peak memory                : %ld KiB\n", uso.ru_maxrss);
    vornal::removeDirectory(dir);
    return rc;
}
