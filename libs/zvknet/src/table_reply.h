// GetTable and system.multicall replies read straight from their XML,
// without the library's tree.
#ifndef ZVKNET_TABLE_REPLY_H
#define ZVKNET_TABLE_REPLY_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <zvkdb/ResultSet.h>

namespace vornal {

// Reads a reply of the form the agent writes (the array of the slave's code
// and the rows, each row an array of base64 or nil cells) into result and
// code, with the values the library's reading gives.  False, with result
// and code untouched, on any other form: the library then reads it.
bool readTableReply(const char* xml, size_t length, vornaldb::ResultSet& result, int& code);

// One call's answer in a system.multicall reply: a fault struct (code and
// text), or the call's array: the slave's code alone, with a number, or
// with rows.
struct MulticallAnswer {
    enum Form { Fault, Code, CodeValue, CodeRows };
    Form form = Code;
    int code = 0;
    int value = 0;
    std::shared_ptr<vornaldb::ResultSet> rows;
    std::string text;
};

// Reads a system.multicall reply of the forms the agent writes (an array of
// one element per call: [[code]], [[code, number]], [[code, rows]] with the
// rows as a GetTable reply has them, or {faultCode, faultString} with a
// plain text) into answers.  False, with answers untouched, on any other
// form: the library then reads it.
bool readMulticallReply(const char* xml, size_t length, std::vector<MulticallAnswer>& answers);

}  // namespace vornal

#endif
