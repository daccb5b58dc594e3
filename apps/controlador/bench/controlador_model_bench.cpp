// Times of the controller's model on one module with 1,000 rows in each
// service table: loading its services, one free PMT PID and the SDT of an
// output with 500 selected services; then the peak memory.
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
#include <zvkdb/CSqlite3.h>
#include <zvkdb/Schema.h>

#include "entradaMemQPSK.h"
#include "globales.h"
#include "modulo.h"
#include "salidaMemRFemit.h"

namespace {

const char* const MAC = "00:11:22:33:44:55";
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
std::string filasSalida() {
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

std::string filasEntrada() {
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

}  // namespace

int main() {
    char dir[] = "/tmp/controlador-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    setenv("HEADEND_ROOT", dir, 1);
    // The SI builder's debug lines would dominate the figures.
    setlogmask(LOG_UPTO(LOG_WARNING));
    mascaraLog = 0;

    int rc = 1;
    if (crearBase(vornal::DB_CONFIG_GLOBAL, filasSalida()) && crearBase(vornal::DB_TEMP_GLOBAL, filasEntrada())) {
        bdConfigGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_CONFIG_GLOBAL));
        bdTempGlobal.reset(vornaldb::CSqlite3::openDb(vornal::DB_TEMP_GLOBAL));
        {
            vornal::tXTQ230 modulo(1, MAC, "host", "lo");
            for (int e = 1; e <= ENTRADAS; ++e) {
                auto entrada = std::make_unique<vornal::tEntradaMemQPSK>();
                entrada->idEntrada = static_cast<uint16_t>(e);
                entrada->TSID = static_cast<uint16_t>(100 + e);
                entrada->ONID = 1;
                modulo.entradas.push_back(std::move(entrada));
            }

            auto t = std::chrono::steady_clock::now();
            modulo.servicios.cargarServicios(MAC);
            const double carga = ms(t);

            t = std::chrono::steady_clock::now();
            const uint16_t pid = modulo.servicios.getPMTPidLibre(1);
            const double libre = ms(t);

            vornal::tSalidaMemRFemit salida;
            salida.modulo = &modulo;
            salida.idSalida = 1;
            salida.TSID = 1001;
            salida.ONID = 1;
            t = std::chrono::steady_clock::now();
            const unsigned adoptada = salida.generarSDT(0);
            const double sdt = ms(t);
            std::vector<char> secciones;
            salida.getSDT(secciones);

            std::printf("services in memory         : %zu (from %d + %d rows)\n", modulo.servicios.size(), FILAS,
                        FILAS);
            std::printf("cargarServicios            : %.2f ms\n", carga);
            std::printf("getPMTPidLibre             : %.2f ms (PID %u)\n", libre, static_cast<unsigned>(pid));
            std::printf("generarSDT, %d services   : %.2f ms (adopted %u, %zu bytes)\n", SELECCIONADOS, sdt, adoptada,
                        secciones.size());
            rc = adoptada == 1 && modulo.servicios.size() > 0 ? 0 : 1;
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
