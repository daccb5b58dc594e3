// XML-RPC response documents written straight from their data, byte for byte
// as the XML-RPC library serialises the same value, for replies too large to
// build as a tree of values first.
#ifndef ZVKNET_XMLRPCRESPONSE_H
#define ZVKNET_XMLRPCRESPONSE_H

#include <cstddef>
#include <string>

namespace vornal {

// The response to a table query: the array (code, rows), rows an array of
// nRows arrays of nCols cells, each cell the base64 of its text or nil when
// the text is null.  cells holds nRows * nCols texts in row order.
void writeTableResponse(int code, const char* const* cells, int nRows, int nCols, std::string& out);

// The same response written row by row as the rows come: construct, row()
// for each row, then finish() with the code.  The document is in out after
// finish; out is emptied first and grown from sizeHint bytes.
class TableResponseWriter {
public:
    TableResponseWriter(std::string& out, size_t sizeHint);
    ~TableResponseWriter() = default;
    TableResponseWriter(const TableResponseWriter&) = delete;
    TableResponseWriter& operator=(const TableResponseWriter&) = delete;

    void row(int nCols, const char* const* cells);
    // Forgets the rows written so far.
    void dropRows();
    void finish(int code);

private:
    // Room for n more bytes in the chunk (flushed into out when short);
    // n at most CHUNK_BYTES.
    char* room(size_t n);
    void flush();
    void put(const char* text, size_t n);
    void base64(const unsigned char* p, size_t n);

    static constexpr size_t CHUNK_BYTES = 16384;
    std::string& out_;
    size_t rowsStart_;
    size_t used_ = 0;
    char chunk_[CHUNK_BYTES];
};

}  // namespace vornal

#endif
