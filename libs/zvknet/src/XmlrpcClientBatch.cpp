// Database calls of the slave agent sent together: system.multicall runs
// them in order on the agent and answers each one's result, so a series of
// statements costs one round trip instead of one each.
#include <zvknet/XmlrpcClient.h>

#include <algorithm>

#include <platform/log.h>
#include <zvkdb/DbLog.h>

#include <constants/module_databases.h>
#include <constants/slave_methods.h>

namespace vornal {

namespace {

const char* const MULTICALL = "system.multicall";

// What a single call of that kind logs as its description.
std::string describe(const XmlrpcClient& c, const XmlrpcClient::BatchCall& b)
{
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
    size_t n = text.size();
    for (char c : text)
        if (c == '<' || c == '>' || c == '&' || c == '\r')
            n += 5;
    return n;
}

// Bytes a call adds to the request: its texts and the markup around them.
size_t weight(const XmlrpcClient::BatchCall& b)
{
    return escaped(b.db) + escaped(b.table) + escaped(b.query) + 320;
}

// {methodName, params} of one call, appended to list.
void appendCall(xmlrpc_env* env, xmlrpc_value* list, const XmlrpcClient::BatchCall& b)
{
    xmlrpc_value* params = nullptr;
    const char* method = nullptr;
    switch (b.kind) {
    case XmlrpcClient::BatchCall::Exec:
        method = METHOD_EXEC_QUERY.c_str();
        params = xmlrpc_build_value(env, "(sss)", b.db.c_str(), b.table.c_str(), b.query.c_str());
        break;
    case XmlrpcClient::BatchCall::Changes:
        method = METHOD_CHANGES.c_str();
        params = xmlrpc_build_value(env, "(s)", b.db.c_str());
        break;
    case XmlrpcClient::BatchCall::Table:
        method = METHOD_GET_TABLE.c_str();
        params = xmlrpc_build_value(env, "(ss)", b.db.c_str(), b.query.c_str());
        break;
    }
    if (env->fault_occurred)
        return;
    xmlrpc_value* one = xmlrpc_build_value(env, "{s:s,s:A}", "methodName", method, "params", params);
    xmlrpc_DECREF(params);
    if (env->fault_occurred)
        return;
    xmlrpc_array_append_item(env, list, one);
    xmlrpc_DECREF(one);
}

bool isModuleDatabase(const std::string& name)
{
    return name == TEXT_CONF_DB || name == TEXT_TEMP_DB || name == TEXT_SI_DB;
}

// The answer of one call: [value] on success, a fault struct otherwise.
// Fills b; false with a fault text in why when the answer cannot be read.
bool readAnswer(xmlrpc_value* answer, XmlrpcClient::BatchCall& b, std::string& why)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    bool ok = false;
    if (xmlrpc_value_type(answer) == XMLRPC_TYPE_STRUCT) {
        xmlrpc_int32 code = 0;
        const char* text = nullptr;
        xmlrpc_decompose_value(&env, answer, "{s:i,s:s,*}", "faultCode", &code, "faultString", &text);
        if (!env.fault_occurred) {
            b.code = code != 0 ? code : -1;
            why = text != nullptr ? text : "";
            std::free(const_cast<char*>(text));
            ok = true;
        }
    } else {
        xmlrpc_value* value = nullptr;
        xmlrpc_decompose_value(&env, answer, "(A*)", &value);
        const int n = env.fault_occurred ? 0 : xmlrpc_array_size(&env, value);
        if (!env.fault_occurred && n >= 1) {
            xmlrpc_int32 code = 0;
            xmlrpc_int32 number = 0;
            if (n == 1) {
                xmlrpc_decompose_value(&env, value, "(i*)", &code);
            } else if (b.kind == XmlrpcClient::BatchCall::Table) {
                xmlrpc_value* rows = nullptr;
                xmlrpc_decompose_value(&env, value, "(iA*)", &code, &rows);
                if (!env.fault_occurred) {
                    b.rows = std::make_shared<vornaldb::ResultSet>();
                    b.rows->fill(env, rows);
                    xmlrpc_DECREF(rows);
                }
            } else {
                xmlrpc_decompose_value(&env, value, "(ii*)", &code, &number);
                b.value = number;
            }
            if (!env.fault_occurred) {
                b.code = code;
                ok = true;
            }
        }
        if (value != nullptr)
            xmlrpc_DECREF(value);
    }
    if (!ok)
        why = env.fault_occurred && env.fault_string != nullptr ? env.fault_string : "unreadable answer";
    xmlrpc_env_clean(&env);
    return ok;
}

}  // namespace

size_t XmlrpcClient::batch(std::vector<BatchCall>& calls, int timeoutMs)
{
    clearFault();
    size_t next = 0;
    while (next < calls.size()) {
        // The next request: calls up to the count and size limits.
        size_t end = next;
        size_t bytes = 0;
        while (end < calls.size() && end - next < BATCH_MAX_CALLS &&
               (end == next || bytes + weight(calls[end]) <= BATCH_MAX_BYTES)) {
            bytes += weight(calls[end]);
            ++end;
        }
        if (logOn(LOG_DEBUG))
            for (size_t i = next; i < end; ++i)
                logSys(LOG_DEBUG, "%s", describe(*this, calls[i]).c_str());

        const std::string desc = "multicall host : " + host + ", calls " + std::to_string(next + 1) +
                                 " to " + std::to_string(end) + " of " + std::to_string(calls.size());
        xmlrpc_env build;
        xmlrpc_env_init(&build);
        xmlrpc_value* list = xmlrpc_array_new(&build);
        for (size_t i = next; i < end && !build.fault_occurred; ++i)
            appendCall(&build, list, calls[i]);
        if (build.fault_occurred) {
            logSys(LOG_ERR, "ERROR en XML-RPC: mensaje : %s, error : %s (0x%x)\n", desc.c_str(),
                   build.fault_string ? build.fault_string : "", build.fault_code);
            setFault(build.fault_code);
            xmlrpc_env_clean(&build);
            if (list != nullptr)
                xmlrpc_DECREF(list);
            return next;
        }
        xmlrpc_env_clean(&build);

        xmlrpc_value* reply = call(desc, true, MULTICALL, timeoutMs, "(A)", list);
        xmlrpc_DECREF(list);
        if (reply == nullptr)
            return next;
        const int n = elementCount(desc, reply);
        if (n < 0) {
            xmlrpc_DECREF(reply);
            return next;
        }
        if (static_cast<size_t>(n) != end - next) {
            logSys(LOG_ERR, "ERROR en XML-RPC: mensaje : %s, error : %d answers to %zu calls\n",
                   desc.c_str(), n, end - next);
            xmlrpc_DECREF(reply);
            setFault(XMLRPC_PARSE_ERROR);
            return next;
        }
        size_t failed = end;
        for (size_t i = next; i < end; ++i) {
            BatchCall& b = calls[i];
            xmlrpc_env env_;
            xmlrpc_env_init(&env_);
            xmlrpc_value* answer = nullptr;
            xmlrpc_array_read_item(&env_, reply, static_cast<int>(i - next), &answer);
            std::string why;
            const bool read = !env_.fault_occurred && readAnswer(answer, b, why);
            if (answer != nullptr)
                xmlrpc_DECREF(answer);
            xmlrpc_env_clean(&env_);
            if (!read) {
                logSys(LOG_ERR, "ERROR en XML-RPC: mensaje : %s, error : %s (0x%x)\n",
                       describe(*this, b).c_str(), why.c_str(), XMLRPC_PARSE_ERROR);
                setFault(XMLRPC_PARSE_ERROR);
                failed = i;
                break;
            }
            b.answered = true;
            if (b.code != 0) {
                if (!why.empty())
                    logSys(LOG_ERR, "ERROR en XML-RPC: mensaje : %s, error : %s (0x%x)\n",
                           describe(*this, b).c_str(), why.c_str(), b.code);
                slaveFault(describe(*this, b), b.code);
                failed = i;
                break;
            }
            if (b.kind == BatchCall::Changes && !isModuleDatabase(b.db)) {
                logSys(LOG_ERR, "%s: unknown module database, no change count\n",
                       describe(*this, b).c_str());
                setFault(FAULT_NOT_DONE);
                failed = i;
                break;
            }
        }
        xmlrpc_DECREF(reply);
        if (failed != end)
            return failed;
        next = end;
    }
    return calls.size();
}

}  // namespace vornal
