// GetTable replies read straight into a result table, against Python's
// xmlrpc.client and the XML-RPC library reading the same bytes; and the
// forms left to the library.
#include "table_reply.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <xmlrpc-c/base.h>

#include <zvknet/XmlrpcResponse.h>

namespace {

const char kHexDigits[] = "0123456789abcdef";

std::string hex(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
    }
    return out;
}

// "code|cell,cell;cell,cell": each cell in hex, "-" for null.
std::string show(int code, const vornaldb::ResultSet& t)
{
    std::string out = std::to_string(code) + "|";
    for (int r = 0; r < t.nRows; ++r) {
        if (r > 0)
            out += ";";
        for (int c = 0; c < t.nCols; ++c) {
            if (c > 0)
                out += ",";
            const char* v = t.cell(r, c);
            out += v == nullptr ? "-" : hex(v);
        }
    }
    return out;
}

// What the client made of a reply before it read tables itself: the
// library's values, then the rows copied from them.
std::string byTheLibrary(const std::string& xml)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* reply = nullptr;
    int faultCode = 0;
    const char* faultText = nullptr;
    xmlrpc_parse_response2(&env, xml.data(), xml.size(), &reply, &faultCode, &faultText);
    std::string out = "error";
    if (!env.fault_occurred && faultText == nullptr) {
        xmlrpc_int32 code = 0;
        xmlrpc_value* rows = nullptr;
        xmlrpc_decompose_value(&env, reply, "(iA*)", &code, &rows);
        if (!env.fault_occurred) {
            vornaldb::ResultSet t;
            t.fill(env, rows);
            xmlrpc_DECREF(rows);
            if (!env.fault_occurred)
                out = show(code, t);
        }
    }
    if (reply != nullptr)
        xmlrpc_DECREF(reply);
    std::free(const_cast<char*>(faultText));
    xmlrpc_env_clean(&env);
    return out;
}

// Python's reading of each document, one line each in the form of show().
std::vector<std::string> byPython(const std::vector<std::string>& docs)
{
    char dir[] = "/tmp/table-reply-test.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    for (size_t i = 0; i < docs.size(); ++i)
        std::ofstream(std::string(dir) + "/" + std::to_string(i), std::ios::binary) << docs[i];
    const std::string script =
        "import sys, xmlrpc.client\n"
        "for i in range(int(sys.argv[2])):\n"
        "    data = open('%s/%d' % (sys.argv[1], i), 'rb').read()\n"
        "    try:\n"
        "        ((code, rows),) = xmlrpc.client.loads(data, use_builtin_types=True)[0]\n"
        "        print('%d|%s' % (code, ';'.join(','.join('-' if c is None else c.hex() for c in r) for r in rows)))\n"
        "    except Exception as e:\n"
        "        print('error')\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + dir + " " + std::to_string(docs.size());
    std::vector<std::string> lines;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[65536];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            std::string line(buf);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            lines.push_back(line);
        }
        pclose(p);
    }
    std::system((std::string("rm -rf ") + dir).c_str());
    return lines;
}

std::string written(int code, const std::vector<const char*>& cells, int nRows, int nCols)
{
    std::string out;
    vornal::writeTableResponse(code, cells.data(), nRows, nCols, out);
    return out;
}

// One reply in the form Python's server writes it: LF line ends, <int>, its
// own declaration.
std::string pythonForm(const std::string& rows)
{
    return "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><array><data>\n"
           "<value><int>0</int></value>\n<value><array><data>\n" + rows +
           "</data></array></value>\n</data></array></value>\n</param>\n</params>\n</methodResponse>\n";
}

const std::string kPythonRow = "<value><array><data>\n<value><base64>\nYQ==\n</base64></value>\n"
                               "<value><nil/></value>\n</data></array></value>\n";

// A reply of one row with one cell written as given.
std::string oneCell(const std::string& value)
{
    return pythonForm("<value><array><data>\n" + value + "\n</data></array></value>\n");
}

TEST(TableReply, ReadLikePythonAndTheLibrary)
{
    const std::string long200(200, 'x');
    const std::string exact57(57, 'y');
    const std::string over57(58, 'z');
    std::string everyByte;
    for (int c = 1; c < 256; ++c)
        everyByte += static_cast<char>(c);
    struct Case {
        const char* name;
        std::string xml;
    };
    const std::vector<Case> cases = {
        {"every cell length and tail",
         written(0,
                 {"id", "name", "value", "1", "", nullptr, "ab", "abc", "\xc3\xa9\xe2\x82\xac", "<&>\"'",
                  exact57.c_str(), over57.c_str(), long200.c_str()},
                 4, 3)},
        {"bytes of every value but NUL", written(0, {"c", everyByte.c_str()}, 2, 1)},
        {"names only, slave code", written(-3, {"a", "b"}, 1, 2)},
        {"no rows at all", written(0, {}, 0, 0)},
        {"rows of no cells", pythonForm("<value><array><data>\n</data></array></value>\n"
                                        "<value><array><data>\n</data></array></value>\n")},
        {"python's form", pythonForm(kPythonRow + kPythonRow)},
        {"lowest code", written(-2147483647 - 1, {"a"}, 1, 1)},
    };
    std::vector<std::string> docs;
    for (const Case& c : cases)
        docs.push_back(c.xml);
    const std::vector<std::string> python = byPython(docs);
    ASSERT_EQ(cases.size(), python.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        vornaldb::ResultSet t;
        int code = 99;
        ASSERT_TRUE(vornal::readTableReply(docs[i].data(), docs[i].size(), t, code));
        const std::string direct = show(code, t);
        EXPECT_NE("error", python[i]);
        EXPECT_EQ(python[i], direct);
        EXPECT_EQ(byTheLibrary(docs[i]), direct);
    }
}

// Forms the reader does not take, so that the library reads them as before:
// the table and the code stay as they were.
TEST(TableReply, OtherFormsAreLeftToTheLibrary)
{
    const std::string good = written(0, {"a", "b", "x", nullptr}, 2, 2);
    struct Case {
        const char* name;
        std::string xml;
    };
    const std::vector<Case> cases = {
        {"a fault", "<?xml version=\"1.0\"?>\r\n<methodResponse><fault><value><struct><member><name>faultCode"
                    "</name><value><int>4</int></value></member><member><name>faultString</name><value>"
                    "<string>x</string></value></member></struct></value></fault></methodResponse>\r\n"},
        {"the code alone", "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><array><data>"
                           "<value><i4>-1</i4></value></data></array></value></param></params></methodResponse>"},
        {"a third element", [&] {
             std::string x = good;
             const std::string tail = "</data></array></value>\r\n</data></array></value></param>";
             x.insert(x.find(tail) + std::string("</data></array></value>\r\n").size(), "<value><i4>1</i4></value>");
             return x;
         }()},
        {"a blank inside a cell", oneCell("<value><base64>YW Jj</base64></value>")},
        {"padding inside", oneCell("<value><base64>YQ==YQ==</base64></value>")},
        {"bits after the last byte", oneCell("<value><base64>YR==</base64></value>")},
        {"a short group", oneCell("<value><base64>YWJ</base64></value>")},
        {"a string cell", oneCell("<value><string>a</string></value>")},
        {"a bare value", oneCell("<value>a</value>")},
        {"nil of the extensions", oneCell("<value><ex:nil/></value>")},
        {"blank before the cell's type", oneCell("<value> <base64>YQ==</base64></value>")},
        {"rows of two widths", pythonForm(kPythonRow + "<value><array><data>\n<value><nil/></value>\n"
                                                       "</data></array></value>\n")},
        {"a code in 64 bits", [&] {
             std::string x = good;
             x.replace(x.find("<i4>0</i4>"), 10, "<i8>0</i8>");
             return x;
         }()},
        {"a code past 32 bits", [&] {
             std::string x = good;
             x.replace(x.find("<i4>0</i4>"), 10, "<i4>2147483648</i4>");
             return x;
         }()},
        {"something after the document", good + "<x/>"},
        {"cut short", good.substr(0, good.size() - 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornaldb::ResultSet t;
        int code = 99;
        EXPECT_FALSE(vornal::readTableReply(c.xml.data(), c.xml.size(), t, code));
        EXPECT_EQ(99, code);
        EXPECT_EQ(0, t.nRows);
        EXPECT_EQ(nullptr, t.cells);
    }
    vornaldb::ResultSet t;
    int code = 99;
    EXPECT_TRUE(vornal::readTableReply(good.data(), good.size(), t, code));
}

}  // namespace
