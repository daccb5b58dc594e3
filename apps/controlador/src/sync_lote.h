// Module calls of a synchronisation step gathered and sent together: the
// record code writes its statements and queries into the batch as into any
// database, the batch sends them in order with as few round trips as the
// link allows, then answers the queries it carried.
#ifndef CONTROLADOR_SYNC_LOTE_H
#define CONTROLADOR_SYNC_LOTE_H

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvknet/XmlrpcClient.h>

#include "sync_filas.h"

namespace vornal {

// Result of a step run in one batch whose module turned out otherwise than
// read (a changed-row count not as guessed, or a table too large to read at
// once): everything it did is rolled back and it runs again call by call.
const int PASO_REPETIR = -1;

class LoteModulo : public vornaldb::CDB {
public:
    // Calls on the module database the client addresses now.
    explicit LoteModulo(XmlrpcClient& cliente);

    // The module database of the calls that follow.
    void base(const std::string& nombre) { base_ = nombre; }

    // Before enviar(): the query is carried, the result left empty and no
    // fault.  After responder(): the result and outcome of the next query
    // carried, in order (a query that does not match the one carried there
    // is refused).
    void getTable(std::string query, vornaldb::ResultSet& result, int timeoutMs) override;
    // The statement is carried: no fault, lastRowId 0.
    void execQuery(std::string query, int& lastRowId, std::string tableName, int timeoutMs) override;
    // The changed-row count of the statement before, which must say whether
    // that statement found a row: the caller decided what follows it on
    // that guess.
    void cambios(bool algunaFila);

    enum Envio {
        ENVIADO,   // every call ran and every count was as guessed
        FALLO,     // a call failed or got no answer: the client's fault says which
        DISTINTO,  // every call ran, but a count was not as guessed
    };
    // Sends what is carried and not yet sent.
    Envio enviar();
    // From now on getTable answers the queries carried.
    void responder() { respondiendo_ = true; }

    size_t llamadas() const { return llamadas_.size(); }

private:
    XmlrpcClient& cliente_;
    std::string base_;
    std::vector<XmlrpcClient::BatchCall> llamadas_;
    // For each changed-row count carried: whether it must be non-zero.
    std::vector<std::pair<size_t, bool>> esperados_;
    size_t enviadas_ = 0;
    size_t respondidas_ = 0;
    bool respondiendo_ = false;
};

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
