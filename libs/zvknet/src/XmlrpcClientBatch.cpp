// Database calls of the slave agent sent together: system.multicall runs
// them in order on the agent and answers each one's result, so a series of
// statements costs one round trip instead of one each.
#include <zvknet/XmlrpcClient.h>

#include <algorithm>

#include <platform/log.h>
#include <zvkdb/DbLog.h>

#include <constants/module_databases.h>
#include <constants/slave_methods.h>

#include "multicall.h"

namespace vornal {

namespace {

// Name of the method the fallback path passes to callDirect when the request could not be written
// as text.
const char* const MULTICALL = "system.multicall";

// What a single call of that kind logs as its description.
std::string describe(const XmlrpcClient& c, const XmlrpcClient::BatchCall& b)
{
    // The Table case breaks out of the switch to the return below, so a kind not listed here also
    // gets the getTable description.
    switch (b.kind) {
    case XmlrpcClient::BatchCall::Exec:
        return "execQuery : host : " + c.host + ", dbName : " + b.db + ", DBtable : " + b.table +
               ", query : " + vornaldb::loggableStatement(b.query);
    case XmlrpcClient::BatchCall::Changes:
        return "changes :host : " + c.host + ", dbName : " + b.db;
    case XmlrpcClient::BatchCall::Table:
        break;
    }
    return "getTable host : " + c.host + ", dbName : " + b.db +
           ", query : " + vornaldb::loggableStatement(b.query);
}

// Bytes of a text in the request: markup characters travel escaped.
size_t escaped(const std::string& text)
{
    // Each of the four markup characters counts as six bytes instead of one. For example, "a<b"
    // weighs 3 + 5 = 8.
    size_t n = text.size();
    for (char c : text)
        if (c == '<' || c == '>' || c == '&' || c == '\r')
            n += 5;
    return n;
}

// Bytes a call adds to the request: its texts and the markup around them.
size_t weight(const XmlrpcClient::BatchCall& b)
{
    // A flat 320 bytes per call is added on top of the escaped texts, so even a call with empty
    // texts weighs 320.
    return escaped(b.db) + escaped(b.table) + escaped(b.query) + 320;
}

bool isModuleDatabase(const std::string& name)
{
    return name == TEXT_CONF_DB || name == TEXT_TEMP_DB || name == TEXT_SI_DB;
}

}  // namespace

// Returns how many calls completed in order: calls.size() when every call succeeded, otherwise the
// index of the call or request that stopped the batch. Calls before that index have answered with
// code 0.
size_t XmlrpcClient::batch(std::vector<BatchCall>& calls, int timeoutMs)
{
    // Clears any earlier fault so the fault state afterwards reflects only this batch.
    clearFault();
    size_t next = 0;
    while (next < calls.size()) {
        // The next request: calls up to the count and size limits.
        size_t end = next;
        size_t bytes = 0;
        // The end == next clause always admits the request's first call. A call whose weight alone
        // exceeds BATCH_MAX_BYTES is therefore sent by itself, and the loop always advances.
        while (end < calls.size() && end - next < BATCH_MAX_CALLS &&
               (end == next || bytes + weight(calls[end]) <= BATCH_MAX_BYTES)) {
            bytes += weight(calls[end]);
            ++end;
        }
        if (logOn(LOG_DEBUG))
            for (size_t i = next; i < end; ++i)
                logSys(LOG_DEBUG, "%s", describe(*this, calls[i]).c_str());

        // The positions are 1-based and inclusive. For example, next 0, end 50 and 120 calls give
        // "calls 1 to 50 of 120".
        const std::string desc = "multicall host : " + host + ", calls " + std::to_string(next + 1) +
                                 " to " + std::to_string(end) + " of " + std::to_string(calls.size());
        // The request written as text, and the reply read straight from its
        // XML when it has the agent's forms; the library's values otherwise.
        std::vector<MulticallAnswer> answers;
        bool readDirectly = false;
        // The reader fills answers during the call. It reports success only when the reply parsed
        // and answersFit accepts it against this request's calls.
        const DirectReader reader = [&](const char* xml, size_t length) {
            readDirectly = readMulticallReply(xml, length, answers) &&
                           answersFit(answers, &calls[next], end - next);
            return readDirectly;
        };
        xmlrpc_value* reply = nullptr;
        std::string request;
        // When writeMulticall cannot produce the text, the request is rebuilt as a library array,
        // one appendCall per call.
        if (writeMulticall(&calls[next], end - next, request)) {
            reply = callWritten(desc, true, timeoutMs, request, reader);
        } else {
            xmlrpc_env build;
            xmlrpc_env_init(&build);
            xmlrpc_value* list = xmlrpc_array_new(&build);
            // Appending stops at the first fault so the error reported is the first one.
            for (size_t i = next; i < end && !build.fault_occurred; ++i)
                appendCall(&build, list, calls[i]);
            if (build.fault_occurred) {
                logSys(LOG_ERR, "ERROR en XML-RPC: mensaje : %s, error : %s (0x%x)\n", desc.c_str(),
                       build.fault_string ? build.fault_string : "", build.fault_code);
                setFault(build.fault_code);
                xmlrpc_env_clean(&build);
                if (list != nullptr)
                    xmlrpc_DECREF(list);
                // Nothing of this request was sent, so the first call of the request is the
                // stopping point.
                return next;
            }
            xmlrpc_env_clean(&build);
            reply = callDirect(desc, true, MULTICALL, timeoutMs, reader, "(A)", list);
            xmlrpc_DECREF(list);
        }
        // A null reply is acceptable only when the direct read succeeded and no fault was set. In
        // that case the answers vector holds the results.
        if (reply == nullptr && (!readDirectly || fault))
            return next;
        if (reply != nullptr) {
            // A negative count ends the batch at this request's first call after the reply is
            // released.
            const int n = elementCount(desc, reply);
            if (n < 0) {
                xmlrpc_DECREF(reply);
                return next;
            }
            // Each call needs exactly one answer. For example, 49 answers to 50 calls count as a
            // parse fault.
            if (static_cast<size_t>(n) != end - next) {
                logSys(LOG_ERR, "ERROR en XML-RPC: mensaje : %s, error : %d answers to %zu calls\n",
                       desc.c_str(), n, end - next);
                xmlrpc_DECREF(reply);
                setFault(XMLRPC_PARSE_ERROR);
                return next;
            }
        }
        // A failed value equal to end means every call of the request succeeded.
        size_t failed = end;
        for (size_t i = next; i < end; ++i) {
            BatchCall& b = calls[i];
            std::string why;
            bool read = true;
            if (reply == nullptr) {
                // The answer index is relative to the request. Call i sits at position i - next in
                // both answers and reply.
                takeAnswer(answers[i - next], b, why);
            } else {
                xmlrpc_env env_;
                xmlrpc_env_init(&env_);
                xmlrpc_value* answer = nullptr;
                xmlrpc_array_read_item(&env_, reply, static_cast<int>(i - next), &answer);
                // Reading fails when the library cannot fetch the item or readAnswer rejects it.
                read = !env_.fault_occurred && readAnswer(answer, b, why);
                if (answer != nullptr)
                    xmlrpc_DECREF(answer);
                xmlrpc_env_clean(&env_);
            }
            if (!read) {
                logSys(LOG_ERR, "ERROR en XML-RPC: mensaje : %s, error : %s (0x%x)\n",
                       describe(*this, b).c_str(), why.c_str(), XMLRPC_PARSE_ERROR);
                setFault(XMLRPC_PARSE_ERROR);
                failed = i;
                break;
            }
            // The call is marked answered before its code is checked. A call that stops the batch
            // with a non-zero code is still answered, unlike one whose answer could not be read.
            b.answered = true;
            if (b.code != 0) {
                if (!why.empty())
                    logSys(LOG_ERR, "ERROR en XML-RPC: mensaje : %s, error : %s (0x%x)\n",
                           describe(*this, b).c_str(), why.c_str(), b.code);
                slaveFault(describe(*this, b), b.code);
                failed = i;
                break;
            }
            // A change count only exists for a module database. For any other name, even a zero
            // code becomes FAULT_NOT_DONE.
            if (b.kind == BatchCall::Changes && !isModuleDatabase(b.db)) {
                logSys(LOG_ERR, "%s: unknown module database, no change count\n",
                       describe(*this, b).c_str());
                setFault(FAULT_NOT_DONE);
                failed = i;
                break;
            }
        }
        // The reply is released whether or not the loop broke early.
        if (reply != nullptr)
            xmlrpc_DECREF(reply);
        if (failed != end)
            return failed;
        // The next request starts right after this one's last call.
        next = end;
    }
    return calls.size();
}

}  // namespace vornal
