// The system.multicall request of a batch written as text, and the answers
// of its reply, either read straight from the XML or from the library's
// values.
#ifndef ZVKNET_MULTICALL_H
#define ZVKNET_MULTICALL_H

#include <cstddef>
#include <string>
#include <vector>

#include <zvknet/XmlrpcClient.h>

#include "table_reply.h"

namespace vornal {

// The request of the n calls, byte for byte what the library serialises for
// the array of their {methodName, params} structs.  False when a text holds
// what the library refuses or changes in ways not repeated here (a NUL, a
// byte outside the characters it takes in UTF-8): the library then builds
// the request.
bool writeMulticall(const XmlrpcClient::BatchCall* calls, size_t n, std::string& xml);

// The library's way: the {methodName, params} struct of the call appended
// to list.
void appendCall(xmlrpc_env* env, xmlrpc_value* list, const XmlrpcClient::BatchCall& b);

// Answers read from the XML that the library would give the same values
// for: one per call, and of a form the call's kind reads.
bool answersFit(const std::vector<MulticallAnswer>& answers, const XmlrpcClient::BatchCall* calls,
                size_t n);

// An answer read from the XML, into b (why: the fault text of a fault).
void takeAnswer(MulticallAnswer& answer, XmlrpcClient::BatchCall& b, std::string& why);

// An answer as the library's values have it, into b.  False, with a fault
// text in why, when it cannot be read.
bool readAnswer(xmlrpc_value* answer, XmlrpcClient::BatchCall& b, std::string& why);

}  // namespace vornal

#endif
