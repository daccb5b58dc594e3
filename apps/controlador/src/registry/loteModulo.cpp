// Module calls gathered and sent together.
#include "loteModulo.h"

#include <cstdlib>
#include <utility>

#include <platform/log.h>
#include <zvkdb/RowOps.h>

namespace vornal {

namespace {

// Fault of a query answered out of the order in which it was carried.
const int FALLO_ORDEN = -508;

}  // namespace

// The batch starts on the database the client addresses at construction; base() changes it only
// for the calls carried after it.
LoteModulo::LoteModulo(XmlrpcClient& cliente) : cliente_(cliente), base_(cliente.dbName) {}

void LoteModulo::getTable(std::string query, vornaldb::ResultSet& result, int) {
    clearFault();
    // Until responder(), the query is only recorded in order; result stays as the caller passed it
    // and no fault is set.
    if (!respondiendo_) {
        XmlrpcClient::BatchCall c;
        c.kind = XmlrpcClient::BatchCall::Table;
        c.db = base_;
        c.query = std::move(query);
        llamadas_.push_back(std::move(c));
        return;
    }
    // Exec and Changes calls carried between queries are skipped. Each answer therefore goes to
    // the next Table call in the order carried, and its text must equal this query exactly.
    while (respondidas_ < llamadas_.size() && llamadas_[respondidas_].kind != XmlrpcClient::BatchCall::Table)
        ++respondidas_;
    if (respondidas_ == llamadas_.size() || llamadas_[respondidas_].query != query) {
        logSys(LOG_ERR, "Lote del modulo %s: consulta sin respuesta: %s", cliente_.host.c_str(), query.c_str());
        setFault(FALLO_ORDEN);
        return;
    }
    XmlrpcClient::BatchCall& c = llamadas_[respondidas_++];
    // An unanswered call takes the client's fault, or FAULT_NOT_CONNECTED when the client holds
    // none.
    if (!c.answered) {
        // Not run: the fault of the request that carried it, or of the call before.
        setFault(cliente_.fault ? cliente_.faultCode : XmlrpcClient::FAULT_NOT_CONNECTED);
        return;
    }
    if (c.code != 0) {
        setFault(c.code);
        return;
    }
    // The swap moves the rows into result and leaves result's former contents in the call.
    // respondidas_ has already advanced, so a call answers only once.
    if (c.rows != nullptr) {
        std::swap(result.nRows, c.rows->nRows);
        std::swap(result.nCols, c.rows->nCols);
        std::swap(result.cells, c.rows->cells);
    }
}

// Nothing runs until enviar(), so no row id exists yet and lastRowId is 0.
void LoteModulo::execQuery(std::string query, int& lastRowId, std::string tableName, int) {
    clearFault();
    XmlrpcClient::BatchCall c;
    c.kind = XmlrpcClient::BatchCall::Exec;
    c.db = base_;
    c.table = std::move(tableName);
    c.query = std::move(query);
    llamadas_.push_back(std::move(c));
    lastRowId = 0;
}

void LoteModulo::cambios(bool algunaFila) {
    XmlrpcClient::BatchCall c;
    c.kind = XmlrpcClient::BatchCall::Changes;
    c.db = base_;
    // Records the index this Changes call will have, so enviar() can check its answer against the
    // guess.
    esperados_.emplace_back(llamadas_.size(), algunaFila);
    llamadas_.push_back(std::move(c));
}

LoteModulo::Envio LoteModulo::enviar() {
    if (enviadas_ < llamadas_.size()) {
        // Only calls not yet sent are moved out for the batch. They are moved back afterwards, so
        // getTable can still read their answers by index.
        std::vector<XmlrpcClient::BatchCall> tanda(std::make_move_iterator(llamadas_.begin() + enviadas_),
                                                   std::make_move_iterator(llamadas_.end()));
        const size_t hechas = cliente_.batch(tanda, vornaldb::ROW_TIMEOUT_MS);
        std::move(tanda.begin(), tanda.end(), llamadas_.begin() + enviadas_);
        // Set to the full count even when the batch stopped early, so a later enviar() does not
        // resend these calls.
        enviadas_ = llamadas_.size();
        if (hechas < tanda.size()) return FALLO;
    }
    // Every guess carried so far is checked, including those from earlier sends. For example,
    // cambios(true) whose answer is 0 gives DISTINTO.
    for (const auto& e : esperados_) {
        const XmlrpcClient::BatchCall& c = llamadas_[e.first];
        if ((c.value != 0) != e.second) {
            logSys(LOG_INFO, "Lote del modulo %s: la cuenta de filas de la llamada %zu es %d, se esperaba %s",
                   cliente_.host.c_str(), e.first + 1, c.value, e.second ? "alguna" : "ninguna");
            return DISTINTO;
        }
    }
    return ENVIADO;
}

}  // namespace vornal
