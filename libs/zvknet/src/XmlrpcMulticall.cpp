// system.multicall of string calls read without the library's parse.
//
// The controller sends its statements to the agent by the hundred in
// system.multicall requests; building the library's tree of values for the
// whole document costs more than running them.  The document is read here
// in the forms those requests take, and only each call's own parameters
// become values.  Whatever is not one of those forms, and every doubt, is
// left to the library, which then answers as it always did.
#include <zvknet/XmlrpcServer.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "xml_text.h"

namespace vornal {

namespace {

const char MULTICALL[] = "system.multicall";

const char RESPONSE_HEAD[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<methodResponse>\r\n<params>\r\n<param><value><array><data>\r\n";
const char RESPONSE_TAIL[] = "</data></array></value></param>\r\n</params>\r\n</methodResponse>\r\n";

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads one XML-RPC document of plain elements (no attributes, comments,
// CDATA sections or empty-element tags) from [at, end).
class Reader {
public:
    Reader(const char* begin, const char* end) : at(begin), end(end) {}

    bool atEnd() const { return at == end; }

    void spaces()
    {
        while (at < end && isSpace(*at))
            ++at;
    }

    // The tag t, exactly, next.
    template <size_t N>
    bool tag(const char (&t)[N])
    {
        constexpr size_t n = N - 1;
        if (static_cast<size_t>(end - at) < n || std::memcmp(at, t, n) != 0)
            return false;
        at += n;
        return true;
    }

    // Whitespace and the tag t.
    template <size_t N>
    bool next(const char (&t)[N])
    {
        spaces();
        return tag(t);
    }

    // The XML declaration, when there is one: version 1.0, then at most an
    // encoding (UTF-8) and a standalone declaration, in that order.
    bool declaration()
    {
        if (!tag("<?xml"))
            return !(end - at >= 2 && at[0] == '<' && at[1] == '?');
        static const char* const names[] = {"version", "encoding", "standalone"};
        size_t named = 0;
        for (;;) {
            const char* before = at;
            spaces();
            if (tag("?>"))
                return named > 0;
            if (at == before)
                return false;
            size_t which = named;
            while (which < 3 && !startsWith(names[which]))
                ++which;
            if (which == 3 || (named == 0 && which != 0))
                return false;
            at += std::strlen(names[which]);
            spaces();
            if (at == end || *at != '=')
                return false;
            ++at;
            spaces();
            if (at == end || (*at != '"' && *at != '\''))
                return false;
            const char quote = *at++;
            const char* value = at;
            while (at < end && *at != quote)
                ++at;
            if (at == end)
                return false;
            const std::string v(value, at++);
            if (which == 0 && v != "1.0")
                return false;
            if (which == 1 && !sameLetters(v, "utf-8"))
                return false;
            if (which == 2 && v != "yes" && v != "no")
                return false;
            named = which + 1;
        }
    }

    // Character data up to the next tag, as the XML parser hands it on:
    // references replaced, line ends made "\n".  False on anything else
    // (other entities, characters XML forbids, UTF-8 this reader does not
    // take, the end of the document).
    bool text(std::string& out)
    {
        out.clear();
        const char* start = at;
        while (at < end) {
            const char* run = at;
            while (at < end && plain(*at))
                ++at;
            out.append(run, at);
            if (at == end)
                return false;
            const unsigned char c = static_cast<unsigned char>(*at);
            if (c == '<') {
                return true;
            } else if (c == '&') {
                if (!reference(out))
                    return false;
            } else if (c == '\r') {
                out += '\n';
                if (++at < end && *at == '\n')
                    ++at;
            } else if (c == '\t' || c == '\n') {
                out += static_cast<char>(c);
                ++at;
            } else if (c == '>') {
                if (at - start >= 2 && at[-1] == ']' && at[-2] == ']')
                    return false;
                out += '>';
                ++at;
            } else if (c >= 0x80) {
                const size_t n =
                    plainUtf8Sequence(reinterpret_cast<const unsigned char*>(at), static_cast<size_t>(end - at));
                if (n == 0)
                    return false;
                out.append(at, n);
                at += n;
            } else {
                return false;
            }
        }
        return false;
    }

    // A value holding a string: <value>text</value> or
    // <value><string>text</string></value>.
    bool stringValue(std::string& out)
    {
        if (!tag("<value>"))
            return false;
        const char* inside = at;
        if (next("<string>"))
            return text(out) && tag("</string>") && next("</value>");
        at = inside;
        return text(out) && tag("</value>");
    }

private:
    bool startsWith(const char* word) const
    {
        const size_t n = std::strlen(word);
        return static_cast<size_t>(end - at) >= n && std::memcmp(at, word, n) == 0;
    }

    static bool sameLetters(const std::string& a, const char* b)
    {
        if (a.size() != std::strlen(b))
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
                return false;
        return true;
    }

    // Characters copied as they are.
    static bool plain(char ch)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x80 && c != '<' && c != '&' && c != '>';
    }

    // The entity or character reference at `at`, appended to out.
    bool reference(std::string& out)
    {
        char named = 0;
        if (const size_t n = namedEntity(at, end, named)) {
            out += named;
            at += n;
            return true;
        }
        if (!startsWith("&#"))
            return false;
        at += 2;
        const bool hex = at < end && *at == 'x';
        if (hex)
            ++at;
        unsigned long code = 0;
        size_t digits = 0;
        for (; at < end && *at != ';'; ++at, ++digits) {
            const char d = *at;
            unsigned v;
            if (d >= '0' && d <= '9')
                v = static_cast<unsigned>(d - '0');
            else if (hex && d >= 'a' && d <= 'f')
                v = static_cast<unsigned>(d - 'a' + 10);
            else if (hex && d >= 'A' && d <= 'F')
                v = static_cast<unsigned>(d - 'A' + 10);
            else
                return false;
            if (digits >= 8)
                return false;
            code = code * (hex ? 16 : 10) + v;
        }
        if (at == end || digits == 0)
            return false;
        ++at;
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD);
        if (!allowed)
            return false;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return true;
    }

    const char* at;
    const char* end;
};

// One call of the list: its method and its parameters as text.
struct Call {
    xmlrpc_method2 handler = nullptr;
    void* userData = nullptr;
    size_t firstParam = 0;  // in the list of all parameters
    size_t params = 0;
};

// Frees the parameter arrays built so far.
struct Arrays {
    std::vector<xmlrpc_value*> values;
    ~Arrays()
    {
        for (xmlrpc_value* v : values)
            if (v != nullptr)
                xmlrpc_DECREF(v);
    }
};

}  // namespace

bool XmlrpcServer::processMulticall(const char* xml, size_t length, std::string& reply)
{
    if (length > xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID) || xmlrpc_limit_get(XMLRPC_NESTING_LIMIT_ID) < 8)
        return false;
    if (methods.count(MULTICALL) != 0)
        return false;
    Reader r(xml, xml + length);
    if (!r.declaration())
        return false;
    if (!r.next("<methodCall>") || !r.next("<methodName>") || !r.tag(MULTICALL) || !r.tag("</methodName>") ||
        !r.next("<params>") || !r.next("<param>") || !r.next("<value>") || !r.next("<array>") ||
        !r.next("<data>"))
        return false;

    std::vector<Call> calls;
    std::vector<std::string> texts;
    std::string name, method;
    for (;;) {
        r.spaces();
        if (r.tag("</data>"))
            break;
        if (!r.tag("<value>") || !r.next("<struct>"))
            return false;
        Call call;
        bool named = false, listed = false;
        for (;;) {
            if (r.next("</struct>"))
                break;
            if (!r.tag("<member>") || !r.next("<name>") || !r.text(name) || !r.tag("</name>"))
                return false;
            r.spaces();
            if (name == "methodName" && !named) {
                if (!r.stringValue(method))
                    return false;
                const auto found = methods.find(method);
                if (found == methods.end() || found->second.first == nullptr)
                    return false;
                call.handler = found->second.first;
                call.userData = found->second.second;
                named = true;
            } else if (name == "params" && !listed) {
                if (!r.tag("<value>") || !r.next("<array>") || !r.next("<data>"))
                    return false;
                call.firstParam = texts.size();
                for (;;) {
                    r.spaces();
                    if (r.tag("</data>"))
                        break;
                    texts.emplace_back();
                    if (!r.stringValue(texts.back()))
                        return false;
                }
                call.params = texts.size() - call.firstParam;
                if (!r.next("</array>") || !r.next("</value>"))
                    return false;
                listed = true;
            } else {
                return false;
            }
            if (!r.next("</member>"))
                return false;
        }
        if (!named || !listed || !r.next("</value>"))
            return false;
        calls.push_back(call);
    }
    if (!r.next("</array>") || !r.next("</value>") || !r.next("</param>") || !r.next("</params>") ||
        !r.next("</methodCall>"))
        return false;
    r.spaces();
    if (!r.atEnd())
        return false;

    // Every call's parameters, as the library's parse makes them, before
    // any method runs: a text the library would not take leaves the whole
    // request to it.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    Arrays arrays;
    arrays.values.reserve(calls.size());
    for (const Call& call : calls) {
        xmlrpc_value* array = xmlrpc_array_new(&env);
        if (env.fault_occurred)
            break;
        arrays.values.push_back(array);
        for (size_t i = 0; i < call.params && !env.fault_occurred; ++i) {
            const std::string& text = texts[call.firstParam + i];
            xmlrpc_value* one = xmlrpc_string_new_lp(&env, text.size(), text.data());
            if (env.fault_occurred)
                break;
            xmlrpc_array_append_item(&env, array, one);
            xmlrpc_DECREF(one);
        }
        if (env.fault_occurred)
            break;
    }
    xmlrpc_mem_block* out = env.fault_occurred ? nullptr : XMLRPC_MEMBLOCK_NEW(char, &env, 0);
    if (env.fault_occurred || out == nullptr) {
        xmlrpc_env_clean(&env);
        return false;
    }

    // The calls in order, each answer serialised as the library's
    // system.multicall makes it: [result], or {faultCode, faultString}.  A
    // failure of the list itself stops it and answers its fault.
    XMLRPC_MEMBLOCK_APPEND(char, &env, out, RESPONSE_HEAD, sizeof(RESPONSE_HEAD) - 1);
    for (size_t i = 0; i < calls.size() && !env.fault_occurred; ++i) {
        xmlrpc_env callEnv;
        xmlrpc_env_init(&callEnv);
        xmlrpc_value* result = calls[i].handler(&callEnv, arrays.values[i], calls[i].userData, nullptr);
        xmlrpc_value* answer = nullptr;
        if (callEnv.fault_occurred) {
            answer = xmlrpc_build_value(&env, "{s:i,s:s}", "faultCode", static_cast<xmlrpc_int32>(callEnv.fault_code),
                                        "faultString", callEnv.fault_string);
        } else if (result == nullptr) {
            xmlrpc_env_set_fault(&env, XMLRPC_INTERNAL_ERROR, "method returned no value");
        } else {
            answer = xmlrpc_build_value(&env, "(V)", result);
        }
        if (result != nullptr)
            xmlrpc_DECREF(result);
        xmlrpc_env_clean(&callEnv);
        if (env.fault_occurred)
            break;
        xmlrpc_serialize_value(&env, out, answer);
        xmlrpc_DECREF(answer);
        if (!env.fault_occurred)
            XMLRPC_MEMBLOCK_APPEND(char, &env, out, "\r\n", 2);
    }
    if (!env.fault_occurred)
        XMLRPC_MEMBLOCK_APPEND(char, &env, out, RESPONSE_TAIL, sizeof(RESPONSE_TAIL) - 1);

    if (!env.fault_occurred) {
        reply.assign(XMLRPC_MEMBLOCK_CONTENTS(char, out), XMLRPC_MEMBLOCK_SIZE(char, out));
    } else {
        xmlrpc_env faultEnv;
        xmlrpc_env_init(&faultEnv);
        XMLRPC_MEMBLOCK_RESIZE(char, &faultEnv, out, 0);
        if (!faultEnv.fault_occurred)
            xmlrpc_serialize_fault(&faultEnv, out, &env);
        reply = faultEnv.fault_occurred
                    ? std::string()
                    : std::string(XMLRPC_MEMBLOCK_CONTENTS(char, out), XMLRPC_MEMBLOCK_SIZE(char, out));
        xmlrpc_env_clean(&faultEnv);
    }
    XMLRPC_MEMBLOCK_FREE(char, out);
    xmlrpc_env_clean(&env);
    return true;
}

}  // namespace vornal
