// A GetTable reply read straight from its XML, without the library's tree.
#ifndef ZVKNET_TABLE_REPLY_H
#define ZVKNET_TABLE_REPLY_H

#include <cstddef>

#include <zvkdb/ResultSet.h>

namespace vornal {

// Reads a reply of the form the agent writes (the array of the slave's code
// and the rows, each row an array of base64 or nil cells) into result and
// code, with the values the library's reading gives.  False, with result
// and code untouched, on any other form: the library then reads it.
bool readTableReply(const char* xml, size_t length, vornaldb::ResultSet& result, int& code);

}  // namespace vornal

#endif
