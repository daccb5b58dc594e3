// What a table step does with the module calls it gathers and sends together
// (LoteModulo): the reads of a module table's numbers in one query, and a row
// updated or inserted in the batch on a guess checked by its changed-row count.
#ifndef CONTROLADOR_SYNC_LOTE_H
#define CONTROLADOR_SYNC_LOTE_H

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvknet/XmlrpcClient.h>

#include "registry/loteModulo.h"
#include "sync_filas.h"

namespace vornal {

// Result of a step run in one batch whose module turned out otherwise than
// read (a changed-row count not as guessed, or a table too large to read at
// once): everything it did is rolled back and it runs again call by call.
const int PASO_REPETIR = -1;

// The numbers in column columna of every row of the module's table, read
// in one query.  PASO_CAMBIO when read, PASO_REPETIR when the module refused
// the read (too many rows for one reply), PASO_ABORTA when it did not answer
// (the client's fault says why).
int numerosDelModulo(XmlrpcClient* remoto, const char* tabla, const char* columna, std::unordered_set<long>& numeros);

// For each number in column columna of the module's table, the number in
// column valor of the first row (in the table's order) that holds it: what
// a read "WHERE columna = n" would find first.  Results as numerosDelModulo.
int primerosDelModulo(XmlrpcClient* remoto, const char* tabla, const char* columna, const char* valor,
                      std::unordered_map<long, long>& primeros);

// actualizarOInsertar carried in a batch: the module row's presence guessed
// from the numbers of its link column read before (enModulo, which the
// insert extends), and checked by the changed-row count the batch carries.
template <typename FilaModulo, typename AntesDeInsertar>
ResultadoFila actualizarOInsertarEnLote(LoteModulo& lote, FilaModulo& fila, const std::string& donde,
                                        std::unordered_set<long>& enModulo, long enlace,
                                        AntesDeInsertar&& antesDeInsertar) {
    fila.updateWhere(&lote, donde);
    const bool esta = enModulo.count(enlace) != 0;
    lote.cambios(esta);
    if (esta) return FILA_ACTUALIZADA;
    antesDeInsertar();
    fila.insert(&lote);
    enModulo.insert(enlace);
    return FILA_INSERTADA;
}

}  // namespace vornal

#endif
