// XML-RPC response documents written straight from their data, byte for byte
// as the XML-RPC library serialises the same value, for replies too large to
// build as a tree of values first.
#ifndef ZVKNET_XMLRPCRESPONSE_H
#define ZVKNET_XMLRPCRESPONSE_H

#include <string>

namespace vornal {

// The response to a table query: the array (code, rows), rows an array of
// nRows arrays of nCols cells, each cell the base64 of its text or nil when
// the text is null.  cells holds nRows * nCols texts in row order.
void writeTableResponse(int code, const char* const* cells, int nRows, int nCols, std::string& out);

}  // namespace vornal

#endif
