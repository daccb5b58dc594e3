/*
 * Writes nlohmann::json values as compact text with ", " and ": " separators, object keys in byte
 * order and JSON-safe string escapes, so equal values give equal text. dumpJson11 recurses through
 * arrays and objects and uses dumpString for every string and key. The other three functions read
 * JSON text with errors reported through a message, give a value's kind, and check that an object
 * has given keys of given kinds. hasShapeJson11 builds on tipoJson11 and on dumpJson11 for its
 * messages.
 */
#include <headendcommon/json11form.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>

namespace vornal {

namespace {

void dumpString(const std::string& value, std::string& out)
{
    out += '"';
    for (size_t i = 0; i < value.size(); i++) {
        const unsigned char ch = static_cast<unsigned char>(value[i]);
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '"') {
            out += "\\\"";
        } else if (ch == '\b') {
            out += "\\b";
        } else if (ch == '\f') {
            out += "\\f";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch <= 0x1f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else if (ch == 0xe2 && i + 2 < value.size() &&
                   static_cast<unsigned char>(value[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(value[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(value[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(value[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(ch);
        }
    }
    out += '"';
}

}  // namespace

// Null, discarded and binary values all print as null, and so do non-finite floats. Floats use
// %.17g so they read back exactly, which makes 1.0 print as 1 and 0.1 as 0.10000000000000001.
void dumpJson11(const nlohmann::json& value, std::string& out)
{
    using value_t = nlohmann::json::value_t;
    char buf[40];
    switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
    case value_t::binary:
        out += "null";
        break;
    case value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case value_t::number_integer:
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value.get<int64_t>()));
        out += buf;
        break;
    case value_t::number_unsigned:
        std::snprintf(buf, sizeof buf, "%llu",
                      static_cast<unsigned long long>(value.get<uint64_t>()));
        out += buf;
        break;
    case value_t::number_float: {
        const double d = value.get<double>();
        if (std::isfinite(d)) {
            std::snprintf(buf, sizeof buf, "%.17g", d);
            out += buf;
        } else {
            out += "null";
        }
        break;
    }
    case value_t::string:
        dumpString(value.get_ref<const std::string&>(), out);
        break;
    case value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            dumpJson11(item, out);
            first = false;
        }
        out += ']';
        break;
    }
    case value_t::object: {
        // Byte order of the keys, whatever the container's own order is.
        std::map<std::string, const nlohmann::json*> members;
        // Example: {"b":1,"a":[true]} prints as {"a": [true], "b": 1}.
        for (auto it = value.begin(); it != value.end(); ++it)
            members.emplace(it.key(), &it.value());
        out += '{';
        bool first = true;
        for (const auto& kv : members) {
            if (!first)
                out += ", ";
            dumpString(kv.first, out);
            out += ": ";
            dumpJson11(*kv.second, out);
            first = false;
        }
        out += '}';
        break;
    }
    }
}

std::string dumpJson11(const nlohmann::json& value)
{
    std::string out;
    dumpJson11(value, out);
    return out;
}

// err is cleared first, so an empty err means success. A failed parse returns null, which the text
// null also gives. Comments in the text are not accepted.
nlohmann::json parseJson11(const std::string& text, std::string& err)
{
    err.clear();
    try {
        return nlohmann::json::parse(text, nullptr, true, false);
    } catch (const nlohmann::json::exception& e) {
        err = e.what();
        return nlohmann::json();
    }
}

// All three number kinds are NUMBER; null, discarded and binary are NUL.
TipoJson11 tipoJson11(const nlohmann::json& value)
{
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
    case value_t::boolean:
        return TipoJson11::BOOL;
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
        return TipoJson11::NUMBER;
    case value_t::string:
        return TipoJson11::STRING;
    case value_t::array:
        return TipoJson11::ARRAY;
    case value_t::object:
        return TipoJson11::OBJECT;
    default:
        return TipoJson11::NUL;
    }
}

// Each listed key must be present with exactly that type. Extra keys are allowed, and an empty
// shape passes any object. The first failure stops the check and puts the whole value into err; on
// success err is left as it was.
bool hasShapeJson11(const nlohmann::json& value,
                    const std::vector<std::pair<std::string, TipoJson11>>& shape, std::string& err)
{
    if (!value.is_object()) {
        err = "expected JSON object, got " + dumpJson11(value);
        return false;
    }
    for (const auto& [clave, tipo] : shape) {
        auto it = value.find(clave);
        if (it == value.end() || tipoJson11(*it) != tipo) {
            err = "bad type for " + clave + " in " + dumpJson11(value);
            return false;
        }
    }
    return true;
}

}  // namespace vornal
