// The reads of a module table's numbers that the batched table steps start
// from.
#include "sync_lote.h"

#include <cstdlib>

#include <zvkdb/RowOps.h>

namespace vornal {

// Both fault outcomes follow one rule: a fault whose code says the module gave no answer ends the
// step with PASO_ABORTA, and any other fault, such as a refused read, gives PASO_REPETIR so the
// step reruns call by call.
int numerosDelModulo(XmlrpcClient* remoto, const char* tabla, const char* columna, std::unordered_set<long>& numeros) {
    vornaldb::ResultSet filas;
    remoto->getTable(std::string("SELECT ") + columna + " FROM " + tabla, filas, vornaldb::ROW_TIMEOUT_MS);
    if (remoto->fault) return PasoSincronizacion::sinRespuesta(remoto->faultCode) ? PASO_ABORTA : PASO_REPETIR;
    // A NULL link matches no condition "= n".
    for (int r = 1; r < filas.nRows; ++r)
        if (const char* n = filas.cell(r, 0)) numeros.insert(std::strtol(n, nullptr, 10));
    return PASO_CAMBIO;
}

int primerosDelModulo(XmlrpcClient* remoto, const char* tabla, const char* columna, const char* valor,
                      std::unordered_map<long, long>& primeros) {
    vornaldb::ResultSet filas;
    remoto->getTable(std::string("SELECT ") + columna + ", " + valor + " FROM " + tabla, filas,
                     vornaldb::ROW_TIMEOUT_MS);
    if (remoto->fault) return PasoSincronizacion::sinRespuesta(remoto->faultCode) ? PASO_ABORTA : PASO_REPETIR;
    // emplace keeps the value already stored for a number, so only the first row holding it
    // counts: rows (5, 10) then (5, 20) give primeros[5] = 10. A NULL value counts as 0, and a row
    // with a NULL number is skipped.
    for (int r = 1; r < filas.nRows; ++r) {
        const char* n = filas.cell(r, 0);
        const char* v = filas.cell(r, 1);
        if (n != nullptr) primeros.emplace(std::strtol(n, nullptr, 10), v != nullptr ? std::strtol(v, nullptr, 10) : 0);
    }
    return PASO_CAMBIO;
}

}  // namespace vornal
