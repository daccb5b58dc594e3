// Module calls gathered and sent together: the record code writes its
// statements and queries into the batch as into any database, the batch sends
// them in order with as few round trips as the link allows, then answers the
// queries it carried.
#ifndef CONTROLADOR_LOTEMODULO_H
#define CONTROLADOR_LOTEMODULO_H

#include <string>
#include <utility>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvknet/XmlrpcClient.h>

namespace vornal {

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

}  // namespace vornal

#endif
