#pragma once
// JSON text in the form the headend's peers read: the serialisation of the
// json11 library, produced from an nlohmann::json value.
//
//   - objects print their members in ascending byte order of the keys
//     ({"a": 1, "b": 2}: ", " between members, ": " after a key);
//   - arrays print as [1, 2, 3];
//   - integers print in decimal; floating-point numbers with "%.17g" (so a
//     whole value prints without a fraction, 45500.0 as 45500), and as null
//     when not finite;
//   - strings escape '"', '\\', \b \f \n \r \t, other control characters as
//     \u00xx in lower-case hex (\u001f), and U+2028 / U+2029 as \u2028 /
//     \u2029; every other byte is copied as it is (no validation of UTF-8);
//   - null, true and false as such; binary values print as null.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornal {

// The text of value in json11's form.
std::string dumpJson11(const nlohmann::json& value);

// Appends the text of value to out.
void dumpJson11(const nlohmann::json& value, std::string& out);

// Standard JSON (no comments, nothing but blanks after the value).  On a
// syntax error: a null value and the parser's message in err.
nlohmann::json parseJson11(const std::string& text, std::string& err);

// The types of json11's shape check; every kind of number is one NUMBER.
enum class TipoJson11 { NUL, NUMBER, BOOL, STRING, ARRAY, OBJECT };
TipoJson11 tipoJson11(const nlohmann::json& value);

// json11's shape check: value is an object whose every named member has its
// type.  Otherwise false with json11's message in err: "expected JSON object,
// got <dump>" or "bad type for <key> in <dump>" (the first member that fails,
// a missing one included).
bool hasShapeJson11(const nlohmann::json& value,
                    const std::vector<std::pair<std::string, TipoJson11>>& shape, std::string& err);

}  // namespace vornal
