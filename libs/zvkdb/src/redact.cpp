#include <cctype>
#include <string>

#include "internal.h"
#include "zvkdb/DbLog.h"

namespace vornaldb {
namespace detail {

namespace {

// Columns whose values are secrets: the scrambling keys, the key that
// descrambles an input's PSI/SI and the users' passwords.
const char* const kSecretColumns[] = {"Odd",       "Even",      "K_Shared",
                                      "EK_Odd",    "EK_Even",   "EK_Shared",
                                      "ClaveDescifrarSITASK",   "clave"};

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool equalsNoCase(const std::string& text, size_t at, const char* word, size_t length) {
    for (size_t k = 0; k < length; ++k) {
        if (std::tolower(static_cast<unsigned char>(text[at + k])) !=
            std::tolower(static_cast<unsigned char>(word[k])))
            return false;
    }
    return true;
}

bool namesSecretColumn(const std::string& sql) {
    size_t i = 0;
    while (i < sql.size()) {
        if (!isWordChar(sql[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < sql.size() && isWordChar(sql[i])) ++i;
        size_t length = i - start;
        for (const char* column : kSecretColumns) {
            size_t columnLength = std::char_traits<char>::length(column);
            if (columnLength == length && equalsNoCase(sql, start, column, length)) return true;
        }
    }
    return false;
}

}  // namespace

std::string loggableStatement(const std::string& sql) {
    if (!namesSecretColumn(sql)) return sql;
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    while (i < sql.size()) {
        if (sql[i] != '\'') {
            out += sql[i++];
            continue;
        }
        // Skip the literal, '' inside it included.
        ++i;
        while (i < sql.size()) {
            if (sql[i] == '\'') {
                if (i + 1 < sql.size() && sql[i + 1] == '\'') {
                    i += 2;
                    continue;
                }
                ++i;
                break;
            }
            ++i;
        }
        out += "'***'";
    }
    return out;
}

}  // namespace detail
}  // namespace vornaldb

namespace vornaldb {
std::string loggableStatement(const std::string& sql) { return detail::loggableStatement(sql); }
}  // namespace vornaldb
