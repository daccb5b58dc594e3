// Helpers shared by the library's sources.
#ifndef ZVKDB_INTERNAL_H
#define ZVKDB_INTERNAL_H

#include <string>

namespace vornaldb {
namespace detail {

// The statement as it may be logged: when it names a column that holds a key
// or a password, every quoted literal is replaced by '***'.
std::string loggableStatement(const std::string& sql);

// A heap copy (array new) of s, or null for null.
char* copyText(const char* s);

}  // namespace detail
}  // namespace vornaldb

#endif
