// Response documents written straight from their data.
#include <zvknet/XmlrpcResponse.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vornal {

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The library writes base64 in lines of 76 characters (57 bytes), each
// ended by CRLF.
const size_t BYTES_PER_LINE = 57;
const size_t LINE_CHARS = 76 + 2;

// Two base64 characters of every 12-bit group.
struct PairTable {
    // Each index v is a 12-bit value, and pairs[v] holds the characters for its high and low six
    // bits, so three input bytes become four characters in two lookups. For example, v = 65 gives
    // kBase64[1] twice, "BB".
    char pairs[4096][2] = {};
    constexpr PairTable()
    {
        for (unsigned v = 0; v < 4096; ++v) {
            pairs[v][0] = kBase64[v >> 6];
            pairs[v][1] = kBase64[v & 63];
        }
    }
};
constexpr PairTable kPairs;

// One base64 line of n bytes (n <= BYTES_PER_LINE) and its CRLF at q;
// returns the end.
char* encodeLine(const unsigned char* p, size_t n, char* q)
{
    size_t i = 0;
    // Whole three-byte groups: the 24-bit v splits into v >> 12 and v & 4095, one pair each.
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        std::memcpy(q, kPairs.pairs[v >> 12], 2);
        std::memcpy(q + 2, kPairs.pairs[v & 4095], 2);
        q += 4;
    }
    // A tail of one or two bytes reads the missing bytes as zero and pads with '='. For example,
    // "M" (0x4D) gives v = 0x4D0000, indexes 19 and 16, so "TQ==".
    if (i < n) {
        const unsigned v = (unsigned(p[i]) << 16) | (i + 1 < n ? unsigned(p[i + 1]) << 8 : 0u);
        q[0] = kBase64[v >> 18];
        q[1] = kBase64[(v >> 12) & 63];
        q[2] = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        q[3] = '=';
        q += 4;
    }
    // Every line ends with CRLF, even a short one, and callers reserve LINE_CHARS for it.
    q[0] = '\r';
    q[1] = '\n';
    return q + 2;
}

template <size_t N>
char* copy(char* q, const char (&text)[N])
{
    // N - 1 leaves out the array's terminating NUL.
    std::memcpy(q, text, N - 1);
    return q + N - 1;
}

// kHead ends exactly where the status code goes, and finish uses sizeof kHead - 1 as that code's
// offset.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<params>\r\n"
                     "<param><value><array><data>\r\n<value><i4>";
const char kAfterCode[] = "</i4></value>\r\n<value><array><data>\r\n";
const char kTail[] = "</data></array></value>\r\n</data></array></value></param>\r\n</params>\r\n</methodResponse>\r\n";
const char kRowOpen[] = "<value><array><data>\r\n";
const char kRowClose[] = "</data></array></value>\r\n";
const char kNil[] = "<value><nil/></value>\r\n";
const char kCellOpen[] = "<value><base64>\r\n";
const char kCellClose[] = "</base64></value>\r\n";

}  // namespace

TableResponseWriter::TableResponseWriter(std::string& out, size_t sizeHint) : out_(out)
{
    out_.clear();
    out_.reserve(sizeHint);
    put(kHead, sizeof kHead - 1);
    // The code is put in at finish: 0 unless told otherwise.
    put("0", 1);
    put(kAfterCode, sizeof kAfterCode - 1);
    // The flush makes rowsStart_ the offset in out_ where rows begin, which is what dropRows cuts
    // back to.
    flush();
    rowsStart_ = out_.size();
}

// The caller writes into the returned space and then adds to used_ itself. n must fit in an empty
// chunk, because after a flush the chunk is all the space there is.
char* TableResponseWriter::room(size_t n)
{
    if (used_ + n > CHUNK_BYTES)
        flush();
    return chunk_ + used_;
}

void TableResponseWriter::flush()
{
    out_.append(chunk_, used_);
    used_ = 0;
}

void TableResponseWriter::put(const char* text, size_t n)
{
    std::memcpy(room(n), text, n);
    used_ += n;
}

void TableResponseWriter::base64(const unsigned char* p, size_t n)
{
    // Whole lines at a time, as many as the chunk takes.
    const size_t perRoom = CHUNK_BYTES / LINE_CHARS;
    for (size_t line = 0; line < n;) {
        // This is the number of lines left, rounded up and capped at what one chunk holds. For
        // example, 120 bytes give 3 lines of 57, 57 and 6 bytes.
        const size_t lines = std::min((n - line + BYTES_PER_LINE - 1) / BYTES_PER_LINE, perRoom);
        char* q = room(lines * LINE_CHARS);
        char* const start = q;
        for (size_t k = 0; k < lines; ++k, line += BYTES_PER_LINE)
            q = encodeLine(p + line, std::min(BYTES_PER_LINE, n - line), q);
        used_ += static_cast<size_t>(q - start);
    }
}

void TableResponseWriter::row(int nCols, const char* const* cells)
{
    put(kRowOpen, sizeof kRowOpen - 1);
    for (int c = 0; c < nCols; ++c) {
        const char* cell = cells[c];
        if (cell == nullptr) {
            put(kNil, sizeof kNil - 1);
            continue;
        }
        const size_t n = std::strlen(cell);
        if (n <= BYTES_PER_LINE) {
            // A cell of one line in one go.
            char* q = room(sizeof kCellOpen + LINE_CHARS + sizeof kCellClose);
            char* const start = q;
            q = copy(q, kCellOpen);
            // An empty cell still gets a bare CRLF between its tags.
            if (n == 0) {
                *q++ = '\r';
                *q++ = '\n';
            } else {
                q = encodeLine(reinterpret_cast<const unsigned char*>(cell), n, q);
            }
            q = copy(q, kCellClose);
            used_ += static_cast<size_t>(q - start);
        } else {
            put(kCellOpen, sizeof kCellOpen - 1);
            // Long cells go through base64, which may flush between lines.
            base64(reinterpret_cast<const unsigned char*>(cell), n);
            put(kCellClose, sizeof kCellClose - 1);
        }
    }
    put(kRowClose, sizeof kRowClose - 1);
}

void TableResponseWriter::dropRows()
{
    // Unflushed chunk bytes and all rows are dropped, but the head and its placeholder code are
    // kept.
    used_ = 0;
    out_.resize(rowsStart_);
}

void TableResponseWriter::finish(int code)
{
    put(kTail, sizeof kTail - 1);
    flush();
    // The single "0" is replaced; for example, code -5 gives "<i4>-5</i4>". The flush comes first
    // because the string may grow.
    if (code != 0)
        out_.replace(sizeof kHead - 1, 1, std::to_string(code));
}

void writeTableResponse(int code, const char* const* cells, int nRows, int nCols, std::string& out)
{
    size_t bytes = 0;
    // The product is computed as long so that nRows * nCols cannot overflow int. The estimate is
    // about 4/3 of the text plus tag bytes for each cell, 40 for each row and 256 for the head and
    // tail.
    for (long i = 0; i < static_cast<long>(nRows) * nCols; ++i)
        bytes += cells[i] != nullptr ? std::strlen(cells[i]) * 4 / 3 + 40 : 22;
    TableResponseWriter writer(out, bytes + static_cast<size_t>(nRows) * 40 + 256);
    for (int r = 0; r < nRows; ++r)
        writer.row(nCols, cells + static_cast<long>(r) * nCols);
    writer.finish(code);
}

}  // namespace vornal
