#include <algorithm>
#include <cctype>
#include <string>

#include "internal.h"
#include "zvkdb/DbLog.h"

namespace vornaldb {
namespace detail {

namespace {

// Columns whose values are secrets: the scrambling keys, the key that
// descrambles an input's PSI/SI, the users' passwords and web sessions.
const char* const kSecretColumns[] = {"Odd",       "Even",      "K_Shared",
                                      "EK_Odd",    "EK_Even",   "EK_Shared",
                                      "ClaveDescifrarSITASK",   "clave", "session"};

// Tables holding such a column: a statement on one of them may carry a
// secret in any literal, with or without a column list.  The remote command
// queue stores whole commands, among them new passwords.
const char* const kSecretTables[] = {"usuario", "ScramblingKeys", "ScramblingKeysGlobal",
                                     "Entradas", "EntradasGlobal", "RCCommand"};

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool sameNoCase(const std::string& name, const char* candidate) {
    return name.size() == std::char_traits<char>::length(candidate) &&
           std::equal(name.begin(), name.end(), candidate, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

bool isSecretName(const std::string& name) {
    for (const char* column : kSecretColumns)
        if (sameNoCase(name, column)) return true;
    for (const char* table : kSecretTables)
        if (sameNoCase(name, table)) return true;
    return false;
}

// End of the quoted token that starts at i (quote doubled inside it).
size_t quotedEnd(const std::string& sql, size_t i, char close) {
    ++i;
    while (i < sql.size()) {
        if (sql[i] == close) {
            if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return i;
}

char closingOf(char open) {
    switch (open) {
    case '\'':
    case '"':
    case '`':
        return open;
    case '[':
        return ']';
    default:
        return 0;
    }
}

// True when a name (bare, "quoted", `quoted` or [bracketed]) outside the
// string literals is a secret table or column.
bool namesSecret(const std::string& sql) {
    size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (const char close = closingOf(c)) {
            const size_t end = quotedEnd(sql, i, close);
            const bool closed = end <= sql.size() && sql[end - 1] == close && end - i >= 2;
            const std::string content = sql.substr(i + 1, end - i - 1 - (closed ? 1 : 0));
            if (c != '\'' && isSecretName(content)) return true;
            i = end;
        } else if (isWordChar(c)) {
            const size_t start = i;
            while (i < sql.size() && isWordChar(sql[i])) ++i;
            if (!std::isdigit(static_cast<unsigned char>(sql[start])) &&
                isSecretName(sql.substr(start, i - start)))
                return true;
        } else {
            ++i;
        }
    }
    return false;
}

// Words after which a bare word is an operand, as after an operator sign.
bool isOperatorWord(const std::string& word) {
    for (const char* w : {"LIKE", "GLOB", "IN", "IS", "NOT", "THEN", "ELSE", "WHEN", "MATCH", "REGEXP", "BETWEEN"})
        if (sameNoCase(word, w)) return true;
    return false;
}

// Bare words of SQL itself (values and the words that may follow an
// operator sign, as FROM after "SELECT *"), never a secret.
bool isValueKeyword(const std::string& word) {
    for (const char* w : {"NULL", "TRUE", "FALSE", "CURRENT_TIME", "CURRENT_DATE", "CURRENT_TIMESTAMP", "SELECT",
                          "CASE", "NOT", "EXISTS", "CAST", "DISTINCT", "ALL", "FROM", "WHERE", "AND", "OR", "SET",
                          "VALUES", "ORDER", "GROUP", "BY", "LIMIT", "OFFSET", "AS", "ON", "JOIN", "HAVING", "UNION",
                          "ESCAPE", "END", "ASC", "DESC", "INTO", "USING", "COLLATE"})
        if (sameNoCase(word, w)) return true;
    return false;
}

}  // namespace

std::string loggableStatement(const std::string& sql) {
    if (!namesSecret(sql)) return sql;
    // Every literal goes: quoted texts, double-quoted texts (a string to
    // SQLite when no column has that name), blobs, bare numbers, and bare
    // words where a value stands (after an operator, a comma or an opening
    // parenthesis: SQLite reads them as names, but they carry what the
    // caller meant as a value).
    std::string out;
    out.reserve(sql.size());
    bool operandNext = false;  // the last token was an operator sign or word
    size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            i = quotedEnd(sql, i, c);
            out += c;
            out += "***";
            out += c;
            operandNext = false;
        } else if (c == '`' || c == '[') {
            const size_t end = quotedEnd(sql, i, closingOf(c));
            out.append(sql, i, end - i);
            i = end;
            operandNext = false;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < sql.size() &&
                    std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
            while (i < sql.size() && (isWordChar(sql[i]) || sql[i] == '.' ||
                                      ((sql[i] == '+' || sql[i] == '-') &&
                                       (sql[i - 1] == 'e' || sql[i - 1] == 'E'))))
                ++i;
            out += "***";
            operandNext = false;
        } else if (isWordChar(c)) {
            const size_t start = i;
            while (i < sql.size() && isWordChar(sql[i])) ++i;
            const std::string word = sql.substr(start, i - start);
            size_t next = i;
            while (next < sql.size() && std::isspace(static_cast<unsigned char>(sql[next]))) ++next;
            // A blob's x'...' prefix and a function's name stay.
            const bool prefixOrCall = (i < sql.size() && sql[i] == '\'') || (next < sql.size() && sql[next] == '(');
            // A word compared or assigned to something is a column name, as
            // the second of "SET a = 1, b = 2".
            const bool leftOperand = next < sql.size() && std::string("=<>!").find(sql[next]) != std::string::npos;
            if (operandNext && !prefixOrCall && !leftOperand && !isValueKeyword(word) && !isOperatorWord(word))
                out += "***";
            else
                out += word;
            operandNext = isOperatorWord(word);
        } else {
            if (!std::isspace(static_cast<unsigned char>(c)))
                operandNext = std::string("=<>!,(+-*/%|").find(c) != std::string::npos;
            out += sql[i++];
        }
    }
    return out;
}

}  // namespace detail
}  // namespace vornaldb

namespace vornaldb {
std::string loggableStatement(const std::string& sql) { return detail::loggableStatement(sql); }
}  // namespace vornaldb
