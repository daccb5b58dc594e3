// Response documents written straight from their data.
#include <zvknet/XmlrpcResponse.h>

#include <cstring>

namespace vornal {

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The library writes base64 in lines of 76 characters (57 bytes), each
// ended by CRLF.
const size_t BYTES_PER_LINE = 57;

void appendBase64(std::string& out, const unsigned char* p, size_t n)
{
    out += "<value><base64>\r\n";
    for (size_t line = 0; line < n; line += BYTES_PER_LINE) {
        const size_t end = line + BYTES_PER_LINE < n ? line + BYTES_PER_LINE : n;
        char buf[80];
        size_t k = 0;
        size_t i = line;
        for (; i + 3 <= end; i += 3) {
            const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
            buf[k++] = kBase64[v >> 18];
            buf[k++] = kBase64[(v >> 12) & 63];
            buf[k++] = kBase64[(v >> 6) & 63];
            buf[k++] = kBase64[v & 63];
        }
        if (i < end) {
            const unsigned v = (unsigned(p[i]) << 16) | (i + 1 < end ? unsigned(p[i + 1]) << 8 : 0u);
            buf[k++] = kBase64[v >> 18];
            buf[k++] = kBase64[(v >> 12) & 63];
            buf[k++] = i + 1 < end ? kBase64[(v >> 6) & 63] : '=';
            buf[k++] = '=';
        }
        out.append(buf, k);
        out += "\r\n";
    }
    if (n == 0)
        out += "\r\n";
    out += "</base64></value>\r\n";
}

}  // namespace

void writeTableResponse(int code, const char* const* cells, int nRows, int nCols, std::string& out)
{
    out.clear();
    size_t bytes = 0;
    for (long i = 0; i < static_cast<long>(nRows) * nCols; ++i)
        bytes += cells[i] != nullptr ? std::strlen(cells[i]) * 4 / 3 + 40 : 22;
    out.reserve(bytes + static_cast<size_t>(nRows) * 40 + 256);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<params>\r\n"
           "<param><value><array><data>\r\n<value><i4>";
    out += std::to_string(code);
    out += "</i4></value>\r\n<value><array><data>\r\n";
    for (int r = 0; r < nRows; ++r) {
        out += "<value><array><data>\r\n";
        for (int c = 0; c < nCols; ++c) {
            const char* cell = cells[static_cast<long>(r) * nCols + c];
            if (cell == nullptr)
                out += "<value><nil/></value>\r\n";
            else
                appendBase64(out, reinterpret_cast<const unsigned char*>(cell), std::strlen(cell));
        }
        out += "</data></array></value>\r\n";
    }
    out += "</data></array></value>\r\n</data></array></value></param>\r\n</params>\r\n</methodResponse>\r\n";
}

}  // namespace vornal
