// The system.multicall request written as text and the answers of its reply.
#include "multicall.h"

#include <cstdlib>

#include <constants/slave_methods.h>

#include "xml_text.h"

namespace vornal {

namespace {

// The Exec and Changes kinds get their own method names. Table, and any kind value the switch does
// not name, falls through to the GetTable name.
const char* methodOf(const XmlrpcClient::BatchCall& b)
{
    switch (b.kind) {
    case XmlrpcClient::BatchCall::Exec:
        return METHOD_EXEC_QUERY.c_str();
    case XmlrpcClient::BatchCall::Changes:
        return METHOD_CHANGES.c_str();
    case XmlrpcClient::BatchCall::Table:
        break;
    }
    return METHOD_GET_TABLE.c_str();
}

// <value><string>text</string></value> and the line break after it, as the
// library writes them: '<', '>' and '&' escaped, a CR or CR LF turned into
// LF (its strings keep lines that way).  False on a text it is not known to
// take unchanged.
bool appendString(std::string& out, const std::string& text)
{
    out += "<value><string>";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // A NUL byte fails the whole text. The partly written `out` is then dropped by the caller,
        // because writeMulticall builds into a local string.
        if (c == 0)
            return false;
        if (c >= 0x80) {
            // Bytes from 0x80 up are copied unchanged only as a sequence of the length
            // plainUtf8Sequence returns. A length of zero refuses the text.
            const size_t len = plainUtf8Sequence(p + i, n - i);
            if (len == 0)
                return false;
            out.append(text, i, len);
            i += len;
            continue;
        }
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        // A CR, or a CR LF pair, becomes one LF, so "a\r\nb" is written as "a\nb". The index skips
        // the LF of the pair before the shared `++i`.
        case '\r':
            out += '\n';
            if (i + 1 < n && p[i + 1] == '\n')
                ++i;
            break;
        default:
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += "</string></value>\r\n";
    return true;
}

}  // namespace

bool writeMulticall(const XmlrpcClient::BatchCall* calls, size_t n, std::string& xml)
{
    std::string out;
    // The buffer size is only a reserve hint: 256 bytes for the envelope, plus each call's strings
    // and 320 bytes for its tags. One call with a 4-byte db, no table and a 20-byte query reserves
    // 600. Escaping may grow past this.
    size_t size = 256;
    for (size_t i = 0; i < n; ++i)
        size += calls[i].db.size() + calls[i].table.size() + calls[i].query.size() + 320;
    out.reserve(size);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
           "<methodCall>\r\n"
           "<methodName>system.multicall</methodName>\r\n"
           "<params>\r\n"
           "<param><value><array><data>\r\n";
    for (size_t i = 0; i < n; ++i) {
        const XmlrpcClient::BatchCall& b = calls[i];
        out += "<value><struct>\r\n"
               "<member><name>methodName</name>\r\n";
        if (!appendString(out, methodOf(b)))
            return false;
        // The struct's member ends on the same line as its value.
        out.resize(out.size() - 2);
        out += "</member>\r\n"
               "<member><name>params</name>\r\n"
               "<value><array><data>\r\n";
        // The order of parameters matches the formats in appendCall: Exec sends db, table, query;
        // Changes sends db; Table sends db, query.
        bool ok = appendString(out, b.db);
        if (ok && b.kind == XmlrpcClient::BatchCall::Exec)
            ok = appendString(out, b.table);
        if (ok && b.kind != XmlrpcClient::BatchCall::Changes)
            ok = appendString(out, b.query);
        if (!ok)
            return false;
        out += "</data></array></value></member>\r\n"
               "</struct></value>\r\n";
    }
    out += "</data></array></value></param>\r\n"
           "</params>\r\n"
           "</methodCall>\r\n";
    // The caller's xml is replaced only here. Every early false return leaves it as it was.
    xml.swap(out);
    return true;
}

// Builds the same methodName/params struct as writeMulticall, as library values, and appends it to
// list. Any failure is left in env for the caller, and nothing is appended after a fault.
void appendCall(xmlrpc_env* env, xmlrpc_value* list, const XmlrpcClient::BatchCall& b)
{
    xmlrpc_value* params = nullptr;
    switch (b.kind) {
    case XmlrpcClient::BatchCall::Exec:
        params = xmlrpc_build_value(env, "(sss)", b.db.c_str(), b.table.c_str(), b.query.c_str());
        break;
    case XmlrpcClient::BatchCall::Changes:
        params = xmlrpc_build_value(env, "(s)", b.db.c_str());
        break;
    case XmlrpcClient::BatchCall::Table:
        params = xmlrpc_build_value(env, "(ss)", b.db.c_str(), b.query.c_str());
        break;
    }
    if (env->fault_occurred)
        return;
    xmlrpc_value* one = xmlrpc_build_value(env, "{s:s,s:A}", "methodName", methodOf(b), "params", params);
    // The reference built here to params is released once the struct is made, whether or not
    // building the struct faulted.
    xmlrpc_DECREF(params);
    if (env->fault_occurred)
        return;
    xmlrpc_array_append_item(env, list, one);
    xmlrpc_DECREF(one);
}

bool answersFit(const std::vector<MulticallAnswer>& answers, const XmlrpcClient::BatchCall* calls,
                size_t n)
{
    // Answers pair with calls by position, so the counts must match. A number answer for a Table
    // call, or rows for any other kind, does not fit. Fault and code-only answers fit every kind.
    if (answers.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const bool table = calls[i].kind == XmlrpcClient::BatchCall::Table;
        if ((answers[i].form == MulticallAnswer::CodeValue && table) ||
            (answers[i].form == MulticallAnswer::CodeRows && !table))
            return false;
    }
    return true;
}

void takeAnswer(MulticallAnswer& a, XmlrpcClient::BatchCall& b, std::string& why)
{
    switch (a.form) {
    case MulticallAnswer::Fault:
        // A fault code of 0 is stored as -1, so a fault never reads as success.
        b.code = a.code != 0 ? a.code : -1;
        why = a.text;
        return;
    case MulticallAnswer::Code:
        break;
    case MulticallAnswer::CodeValue:
        b.value = a.value;
        break;
    case MulticallAnswer::CodeRows:
        // The rows are moved out, leaving the answer without them.
        b.rows = std::move(a.rows);
        break;
    }
    b.code = a.code;
}

// The answer of one call: [value] on success, a fault struct otherwise.
bool readAnswer(xmlrpc_value* answer, XmlrpcClient::BatchCall& b, std::string& why)
{
    // Decoding faults stay in this local environment and come out only as the text in why.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    bool ok = false;
    if (xmlrpc_value_type(answer) == XMLRPC_TYPE_STRUCT) {
        xmlrpc_int32 code = 0;
        const char* text = nullptr;
        // The "*" lets the fault struct carry other members. faultString is copied into why and
        // then freed.
        xmlrpc_decompose_value(&env, answer, "{s:i,s:s,*}", "faultCode", &code, "faultString", &text);
        if (!env.fault_occurred) {
            b.code = code != 0 ? code : -1;
            why = text != nullptr ? text : "";
            std::free(const_cast<char*>(text));
            ok = true;
        }
    } else {
        xmlrpc_value* value = nullptr;
        // Only the first item of the outer array is read. Here n counts the items of that inner
        // array.
        xmlrpc_decompose_value(&env, answer, "(A*)", &value);
        const int n = env.fault_occurred ? 0 : xmlrpc_array_size(&env, value);
        if (!env.fault_occurred && n >= 1) {
            xmlrpc_int32 code = 0;
            xmlrpc_int32 number = 0;
            // One item is the code alone. With more items, a Table call reads rows and other kinds
            // read a number. For example, [[0, 17]] for Exec gives code 0 and value 17.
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
        // The inner array obtained through "A" is released on every path that got one.
        if (value != nullptr)
            xmlrpc_DECREF(value);
    }
    if (!ok)
        why = env.fault_occurred && env.fault_string != nullptr ? env.fault_string : "unreadable answer";
    xmlrpc_env_clean(&env);
    return ok;
}

}  // namespace vornal
