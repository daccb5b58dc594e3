// GetTable replies read straight into a result table, against Python's
// xmlrpc.client and the XML-RPC library reading the same bytes; and the
// forms left to the library.  The same for a batch's system.multicall: its
// request written as text against the library's serialisation, its answers
// read from the XML against the library's values.
#include "table_reply.h"

#include "multicall.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <xmlrpc-c/base.h>

#include <zvknet/XmlrpcResponse.h>
#include <testsupport/scratch.h>

namespace {

// Indexed by a half-byte value from 0 to 15; the lowercase digits match what Python's bytes.hex()
// prints.
const char kHexDigits[] = "0123456789abcdef";

// Each byte becomes two digits, high half first, so cells compare exactly whatever bytes they
// hold; byte 0xC3 gives c (12) and then 3.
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
    // For code 0 and a table with one row holding "a" and a null, this builds "0|61,-"; a table
    // with no rows gives just "0|".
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
    // A fault reply parses without an error but sets faultText, and it is then treated as
    // unreadable just like a parse error.
    xmlrpc_parse_response2(&env, xml.data(), xml.size(), &reply, &faultCode, &faultText);
    std::string out = "error";
    if (!env.fault_occurred && faultText == nullptr) {
        xmlrpc_int32 code = 0;
        xmlrpc_value* rows = nullptr;
        // The reply must decompose as an int code followed by the rows array; anything else leaves
        // "error".
        xmlrpc_decompose_value(&env, reply, "(iA*)", &code, &rows);
        if (!env.fault_occurred) {
            vornaldb::ResultSet t;
            t.fill(env, rows);
            // rows is released once fill has read the cells out of it.
            xmlrpc_DECREF(rows);
            if (!env.fault_occurred)
                out = show(code, t);
        }
    }
    // Cleanup runs on every path, including after a fault, where reply may still be null; free on
    // a null faultText does nothing.
    if (reply != nullptr)
        xmlrpc_DECREF(reply);
    std::free(const_cast<char*>(faultText));
    xmlrpc_env_clean(&env);
    return out;
}

// Python's reading of each document, one line each in the form of show().
std::vector<std::string> byPython(const std::vector<std::string>& docs)
{
    // An empty path means no folder could be made; the empty result then fails the size assertion
    // in the test.
    const std::string dir = vornal::test::makeScratchFolder("table-reply-test.");
    if (dir.empty())
        return {};
    // Each document goes to a file named by its index, in binary mode, so Python reads exactly the
    // bytes the C++ readers get.
    for (size_t i = 0; i < docs.size(); ++i)
        std::ofstream(dir + "/" + std::to_string(i), std::ios::binary) << docs[i];
    // xmlrpc.client loads each file with builtin types, so base64 cells arrive as bytes and are
    // printed through hex() in show()'s format; any exception prints "error" for that document,
    // keeping one line per input.
    const std::string script =
        "import sys, xmlrpc.client\n"
        "for i in range(int(sys.argv[2])):\n"
        "    data = open('%s/%d' % (sys.argv[1], i), 'rb').read()\n"
        "    try:\n"
        "        ((code, rows),) = xmlrpc.client.loads(data, use_builtin_types=True)[0]\n"
        "        print('%d|%s' % (code, ';'.join(','.join('-' if c is None else c.hex() for c in r) for r in rows)))\n"
        "    except Exception as e:\n"
        "        print('error')\n";
    // The script contains no double quotes, so it fits inside the shell's double-quoted -c
    // argument; the folder and the document count become argv[1] and argv[2].
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + dir + " " + std::to_string(docs.size());
    std::vector<std::string> lines;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[65536];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            std::string line(buf);
            // Only the trailing newline is dropped, so each line compares directly with show()'s
            // output.
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            lines.push_back(line);
        }
        pclose(p);
    }
    // pclose has already waited for Python, so the folder can be removed here.
    std::system(("rm -rf " + dir).c_str());
    return lines;
}

// cells holds nRows times nCols pointers, row after row, with nullptr for a null cell; written(0,
// {"a", "b"}, 1, 2) gives one row of two cells with code 0.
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
    // The single param is an array of code 0 and the rows array; rows is spliced in verbatim, so
    // callers supply each row's own value and array markup.
    return "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><array><data>\n"
           "<value><int>0</int></value>\n<value><array><data>\n" + rows +
           "</data></array></value>\n</data></array></value>\n</param>\n</params>\n</methodResponse>\n";
}

// A row of two cells, a base64 one and a nil, laid out with the newlines Python puts around them.
const std::string kPythonRow = "<value><array><data>\n<value><base64>\nYQ==\n</base64></value>\n"
                               "<value><nil/></value>\n</data></array></value>\n";

// A reply of one row with one cell written as given.
std::string oneCell(const std::string& value)
{
    // value becomes the only element of the only row.
    return pythonForm("<value><array><data>\n" + value + "\n</data></array></value>\n");
}

TEST(TableReply, ReadLikePythonAndTheLibrary)
{
    // 57 is a multiple of 3 and encodes to 76 base64 characters with no padding; 58 leaves one
    // byte over, giving 80 characters ending in two padding characters; 200 leaves two over,
    // giving 268 characters with one.
    const std::string long200(200, 'x');
    const std::string exact57(57, 'y');
    const std::string over57(58, 'z');
    std::string everyByte;
    // Byte values run from 1 to 255; 0 is left out because cells are passed as NUL-terminated
    // strings.
    for (int c = 1; c < 256; ++c)
        everyByte += static_cast<char>(c);
    struct Case {
        const char* name;
        std::string xml;
    };
    // Most documents come from the client's own writer; the two pythonForm ones check that LF line
    // ends, int codes and Python's declaration read the same. The lowest code is spelt -2147483647
    // - 1 because the literal 2147483648 alone does not fit an int.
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
    // Python runs once for all documents; the assertion catches a lost or extra line before the
    // lines are matched to the cases by index.
    const std::vector<std::string> python = byPython(docs);
    ASSERT_EQ(cases.size(), python.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        vornaldb::ResultSet t;
        // No case writes 99, so a reader that skipped the code would leave it visible.
        int code = 99;
        ASSERT_TRUE(vornal::readTableReply(docs[i].data(), docs[i].size(), t, code));
        const std::string direct = show(code, t);
        // A failure inside the Python script shows up here as its own message, not only as a
        // mismatch.
        EXPECT_NE("error", python[i]);
        EXPECT_EQ(python[i], direct);
        EXPECT_EQ(byTheLibrary(docs[i]), direct);
    }
}

// Forms the reader does not take, so that the library reads them as before:
// the table and the code stay as they were.
TEST(TableReply, OtherFormsAreLeftToTheLibrary)
{
    // A 2 by 2 table that the reader accepts; several cases below are this document with one
    // change.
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
             // tail is the end of the rows array followed by the end of the outer array, so
             // inserting after its first part puts a third value inside the outer array, right
             // after the rows.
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
             // The first <i4>0</i4> is the code, which comes before any row; 10 is that tag's
             // length.
             x.replace(x.find("<i4>0</i4>"), 10, "<i8>0</i8>");
             return x;
         }()},
        {"a code past 32 bits", [&] {
             std::string x = good;
             // 2147483648 is one past the largest 32-bit int.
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
        // A rejected form must leave code and table exactly as they were passed in, so whatever
        // the library then reads starts from the same state.
        EXPECT_FALSE(vornal::readTableReply(c.xml.data(), c.xml.size(), t, code));
        EXPECT_EQ(99, code);
        EXPECT_EQ(0, t.nRows);
        EXPECT_EQ(nullptr, t.cells);
    }
    vornaldb::ResultSet t;
    int code = 99;
    // The unchanged document is accepted, so each rejection above comes from that case's own
    // change.
    EXPECT_TRUE(vornal::readTableReply(good.data(), good.size(), t, code));
}

// ---------------------------------------------------------------- multicall

using Call = vornal::XmlrpcClient::BatchCall;

// Fields not set here keep BatchCall's defaults.
Call batchCall(Call::Kind kind, const std::string& db, const std::string& table, const std::string& query)
{
    Call c;
    c.kind = kind;
    c.db = db;
    c.table = table;
    c.query = query;
    return c;
}

// The request as the client sent it before writing it itself.
std::string serialisedByTheLibrary(const std::vector<Call>& calls)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    // Each call becomes an array item through appendCall; the list is then the single param of
    // system.multicall, written in the i8 dialect.
    xmlrpc_value* list = xmlrpc_array_new(&env);
    for (const Call& c : calls)
        vornal::appendCall(&env, list, c);
    xmlrpc_value* params = xmlrpc_build_value(&env, "(A)", list);
    xmlrpc_mem_block* xml = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
    xmlrpc_serialize_call2(&env, xml, "system.multicall", params, xmlrpc_dialect_i8);
    // A fault gives text starting with "fault: ", which no written XML can match, so it fails the
    // comparison visibly.
    std::string out = env.fault_occurred ? std::string("fault: ") + env.fault_string
                                         : std::string(XMLRPC_MEMBLOCK_CONTENTS(char, xml), XMLRPC_MEMBLOCK_SIZE(char, xml));
    XMLRPC_MEMBLOCK_FREE(char, xml);
    xmlrpc_DECREF(params);
    xmlrpc_DECREF(list);
    xmlrpc_env_clean(&env);
    return out;
}

TEST(MulticallRequest, WrittenAsTheLibrarySerialisesIt)
{
    std::string controls;
    // This covers all ASCII from 1 to 127, control characters included; NUL is among the refused
    // texts further down.
    for (int c = 1; c < 0x80; ++c)
        controls += static_cast<char>(c);
    // The cases cover XML's special characters, empty fields, mixes of CR and LF, multibyte UTF-8
    // of up to three bytes, and a long query whose literal &amp; must be escaped again.
    const std::vector<Call> calls = {
        batchCall(Call::Exec, "ConfDB", "Servicios", "INSERT INTO Servicios(nombre) VALUES('a<b & c>d')"),
        batchCall(Call::Changes, "ConfDB", "", ""),
        batchCall(Call::Table, "SIDB", "", "SELECT \"x\", 'y' FROM t WHERE a <> b && c"),
        batchCall(Call::Exec, "", "", ""),
        batchCall(Call::Exec, "TempDB", "t&<>", "one\rtwo\r\nthree\n\r\rfour\r"),
        batchCall(Call::Exec, "ConfDB", "Canales",
                  "UPDATE Canales SET n='Espa\xC3\xB1" "a \xE2\x82\xAC \xC2\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD'"),
        batchCall(Call::Table, "ConfDB", "", controls),
        batchCall(Call::Exec, "ConfDB", "t", std::string(5000, 'q') + "&amp;"),
    };
    std::string xml;
    // The output is compared for the whole batch, then for each call alone, then for an empty
    // batch.
    ASSERT_TRUE(vornal::writeMulticall(calls.data(), calls.size(), xml));
    EXPECT_EQ(serialisedByTheLibrary(calls), xml);
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(vornal::writeMulticall(&calls[i], 1, xml));
        EXPECT_EQ(serialisedByTheLibrary({calls[i]}), xml);
    }
    // A count of zero with a non-null pointer must still give the library's empty multicall.
    ASSERT_TRUE(vornal::writeMulticall(calls.data(), 0, xml));
    EXPECT_EQ(serialisedByTheLibrary({}), xml);

    // Texts the library refuses or changes otherwise: it writes them.
    const std::vector<std::string> left = {
        "\xF0\x9F\x98\x80",  // past the 16 bits it takes
        "\xEF\xBF\xBE",      // U+FFFE
        "\xED\xA0\x80",      // a surrogate
        "\xC0\x80",          // overlong
        "\xE0\x80\x80",      // overlong
        "bad \xFF",
        "cut \xC3",
        "cut \xE2\x82",
        std::string("nul\0inside", 10),
    };
    for (const std::string& text : left) {
        SCOPED_TRACE(text);
        // The refused text comes second, after a valid call, so keeping "as before" shows that no
        // partial output is left in the string.
        std::string untouched = "as before";
        const std::vector<Call> one = {batchCall(Call::Exec, "ConfDB", "t", "ok"),
                                       batchCall(Call::Exec, "ConfDB", "t", text)};
        EXPECT_FALSE(vornal::writeMulticall(one.data(), one.size(), untouched));
        EXPECT_EQ("as before", untouched);
        // The same text in the database field must be refused too.
        const std::vector<Call> inDb = {batchCall(Call::Changes, text, "", "")};
        EXPECT_FALSE(vornal::writeMulticall(inDb.data(), inDb.size(), untouched));
    }
}

// Everything a call's answer leaves in it, and the fault text it logs.
std::string showCall(const Call& c, const std::string& why)
{
    // Rows are shown with code 0 because only their cells matter here; "none" marks a call that
    // holds no table at all.
    return "code " + std::to_string(c.code) + ", value " + std::to_string(c.value) + ", rows " +
           (c.rows == nullptr ? std::string("none") : show(0, *c.rows)) + ", why '" + why + "'";
}

// The client's reading of a multicall reply by its values from the library;
// "error" when the reply or an answer cannot be read.
std::vector<std::string> multicallByTheLibrary(const std::string& xml, std::vector<Call> calls)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* reply = nullptr;
    int faultCode = 0;
    const char* faultText = nullptr;
    xmlrpc_parse_response2(&env, xml.data(), xml.size(), &reply, &faultCode, &faultText);
    std::vector<std::string> out;
    // A reply whose number of answers differs from the number of calls yields an empty vector,
    // which the caller's size assertion catches.
    if (!env.fault_occurred && faultText == nullptr && xmlrpc_array_size(&env, reply) == static_cast<int>(calls.size())) {
        // calls is a copy, so each reader fills its own calls from the same starting state and the
        // caller's vector stays unchanged.
        for (size_t i = 0; i < calls.size(); ++i) {
            xmlrpc_value* answer = nullptr;
            xmlrpc_array_read_item(&env, reply, static_cast<int>(i), &answer);
            std::string why;
            // readAnswer fills the call and sets why to the fault text that would be logged.
            const bool read = vornal::readAnswer(answer, calls[i], why);
            xmlrpc_DECREF(answer);
            out.push_back(read ? showCall(calls[i], why) : "error");
        }
    }
    if (reply != nullptr)
        xmlrpc_DECREF(reply);
    std::free(const_cast<char*>(faultText));
    xmlrpc_env_clean(&env);
    return out;
}

// The same read straight from the XML; empty when it is left to the library.
std::vector<std::string> multicallDirect(const std::string& xml, std::vector<Call> calls)
{
    std::vector<vornal::MulticallAnswer> answers;
    // A reply the reader does not take, or answers that answersFit rejects for these calls,
    // returns nothing; the tests read that as left to the library.
    if (!vornal::readMulticallReply(xml.data(), xml.size(), answers) ||
        !vornal::answersFit(answers, calls.data(), calls.size()))
        return {};
    std::vector<std::string> out;
    for (size_t i = 0; i < calls.size(); ++i) {
        std::string why;
        // Each answer is applied to its own call, giving one line per call, so the two outputs can
        // be compared line by line.
        vornal::takeAnswer(answers[i], calls[i], why);
        out.push_back(showCall(calls[i], why));
    }
    return out;
}

// A reply as the agent's library writes it, from its values.
std::string serialisedReply(xmlrpc_value* answers)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_mem_block* xml = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
    xmlrpc_serialize_response2(&env, xml, answers, xmlrpc_dialect_i8);
    std::string out(XMLRPC_MEMBLOCK_CONTENTS(char, xml), XMLRPC_MEMBLOCK_SIZE(char, xml));
    XMLRPC_MEMBLOCK_FREE(char, xml);
    // The caller's reference to answers is consumed here.
    xmlrpc_DECREF(answers);
    xmlrpc_env_clean(&env);
    return out;
}

xmlrpc_value* rowsValue(const std::vector<std::vector<const char*>>& rows)
{
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* list = xmlrpc_array_new(&env);
    for (const auto& row : rows) {
        xmlrpc_value* r = xmlrpc_array_new(&env);
        for (const char* cell : row) {
            // A null pointer becomes nil; anything else becomes base64 of its bytes up to the NUL.
            xmlrpc_value* v = cell == nullptr ? xmlrpc_nil_new(&env)
                                              : xmlrpc_base64_new(&env, std::strlen(cell), reinterpret_cast<const unsigned char*>(cell));
            xmlrpc_array_append_item(&env, r, v);
            // The array keeps its own reference, so the local one is dropped after appending.
            xmlrpc_DECREF(v);
        }
        xmlrpc_array_append_item(&env, list, r);
        xmlrpc_DECREF(r);
    }
    xmlrpc_env_clean(&env);
    return list;
}

TEST(MulticallReply, ReadAsTheLibraryReadsIt)
{
    const std::string long100(100, 'L');
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    // Calls with what an earlier answer left in them.
    std::vector<Call> calls = {
        batchCall(Call::Exec, "ConfDB", "t", "INSERT"),   batchCall(Call::Changes, "ConfDB", "", ""),
        batchCall(Call::Table, "ConfDB", "", "SELECT"),   batchCall(Call::Exec, "ConfDB", "t", "BAD"),
        batchCall(Call::Table, "ConfDB", "", "SELECT 2"), batchCall(Call::Exec, "ConfDB", "t", "UPDATE"),
        batchCall(Call::Table, "SIDB", "", "SELECT 3"),   batchCall(Call::Table, "ConfDB", "", "SELECT 5"),
        batchCall(Call::Table, "SIDB", "", "SELECT 4"),
    };
    // Each call starts with value 77, code 55 and a table holding "h" and "old", which show()
    // prints as 0|68;6f6c64; an answer that leaves a field alone is therefore visible in the
    // expectations below.
    for (Call& c : calls) {
        c.value = 77;
        c.code = 55;
        c.rows = std::make_shared<vornaldb::ResultSet>();
        char head[] = "h";
        char old[] = "old";
        char* table[] = {head, old};
        c.rows->fill(table, 1, 1);
    }
    xmlrpc_value* rows[] = {
        rowsValue({{"id", "name", "blob"}, {"1", nullptr, long100.c_str()}, {"", "\xC3\xB1<&>", nullptr}}),
        rowsValue({}), rowsValue({{}, {}})};
    // Nine answers in call order: (0, 42) and (0, 3), rows for the first SELECT, a fault with code
    // 19, the code -3 alone, the code 0 alone, a fault with code 0 and empty text, an empty rows
    // array, and code -1 with two rows of no cells.
    xmlrpc_value* agent = xmlrpc_build_value(
        &env, "(((ii))((ii))((iA)){s:i,s:s}((i))((i)){s:s,s:i}((iA))((iA)))", 0, 42, 0, 3, 0, rows[0],
        "faultCode", 19, "faultString", "constraint <failed> & \"quoted\" 'too'\n\tnext line", -3, 0,
        "faultString", "", "faultCode", 0, 0, rows[1], -1, rows[2]);
    // The built value keeps its own references to the arrays, so the local ones are released here.
    for (xmlrpc_value* r : rows)
        xmlrpc_DECREF(r);
    ASSERT_FALSE(env.fault_occurred) << env.fault_string;
    // The same in the form Python's server writes it.
    const std::string python =
        "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><array><data>\n"
        "<value><array><data><value><array><data><value><int>0</int></value><value><int>-2147483648</int></value>"
        "</data></array></value></data></array></value>\n"
        "<value><array><data><value><array><data><value><int>1</int></value></data></array></value></data></array></value>\n"
        "<value><array><data><value><array><data><value><int>0</int></value><value><array><data>"
        "<value><array><data><value><base64>\nYQ==\n</base64></value><value><nil/></value></data></array></value>"
        "</data></array></value></data></array></value></data></array></value>\n"
        "<value><struct>\n<member>\n<name>faultCode</name>\n<value><int>1</int></value>\n</member>\n"
        "<member>\n<name>faultString</name>\n<value><string>&lt;class 'sqlite3.Error'&gt;:&amp;&quot;&apos;</string></value>\n"
        "</member>\n</struct></value>\n"
        "</data></array></value>\n</param>\n</params>\n</methodResponse>\n";
    const std::vector<Call> pythonCalls = {calls[0], calls[1], calls[2], calls[3]};

    struct Case {
        const char* name;
        std::string xml;
        std::vector<Call> calls;
    };
    // serialisedReply releases each value it is given, so neither agent nor the empty array is
    // released here.
    const std::vector<Case> cases = {
        {"the agent's form", serialisedReply(agent), calls},
        {"python's form", python, pythonCalls},
        {"no calls", serialisedReply(xmlrpc_array_new(&env)), {}},
    };
    xmlrpc_env_clean(&env);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The library must read every answer before the direct reading is compared with its
        // output.
        const std::vector<std::string> library = multicallByTheLibrary(c.xml, c.calls);
        ASSERT_EQ(c.calls.size(), library.size());
        for (const std::string& line : library)
            EXPECT_NE("error", line);
        EXPECT_EQ(library, multicallDirect(c.xml, c.calls));
    }
    // What the comparison rests on: a fault's code 0 taken as -1, its text
    // decoded, a code alone leaving the rows as they were.
    const std::vector<std::string> direct = multicallDirect(cases[0].xml, calls);
    ASSERT_EQ(calls.size(), direct.size());
    // The fault's code and decoded text are taken, while value and rows keep what they held
    // before.
    EXPECT_EQ("code 19, value 77, rows 0|68;6f6c64, why 'constraint <failed> & \"quoted\" 'too'\n\tnext line'", direct[3]);
    // A fault with code 0 yields -1.
    EXPECT_EQ("code -1, value 77, rows 0|68;6f6c64, why ''", direct[6]);
    // A code alone keeps the old value and rows.
    EXPECT_EQ("code -3, value 77, rows 0|68;6f6c64, why ''", direct[4]);
    EXPECT_EQ("code 0, value 42, rows 0|68;6f6c64, why ''", direct[0]);
    // An empty rows array leaves an empty table in place of the old one.
    EXPECT_EQ("code 0, value 77, rows 0|, why ''", direct[7]);
}

// Replies the reader does not take: the library reads them as before.
TEST(MulticallReply, OtherFormsAreLeftToTheLibrary)
{
    const std::vector<Call> calls = {batchCall(Call::Exec, "ConfDB", "t", "INSERT"),
                                     batchCall(Call::Table, "ConfDB", "", "SELECT")};
    // good below has two answers, an exec result of (0, 5) and a table with no rows, with CRLF
    // line ends and i4 codes; each case breaks one thing in it or in the answer list.
    const std::string open = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<params>\r\n"
                             "<param><value><array><data>\r\n";
    const std::string close = "</data></array></value></param>\r\n</params>\r\n</methodResponse>\r\n";
    const std::string exec = "<value><array><data>\r\n<value><array><data>\r\n<value><i4>0</i4></value>\r\n"
                             "<value><i4>5</i4></value>\r\n</data></array></value>\r\n</data></array></value>\r\n";
    const std::string table = "<value><array><data>\r\n<value><array><data>\r\n<value><i4>0</i4></value>\r\n"
                              "<value><array><data>\r\n</data></array></value>\r\n</data></array></value>\r\n"
                              "</data></array></value>\r\n";
    auto fault = [](const std::string& members) {
        return "<value><struct>\r\n" + members + "</struct></value>\r\n";
    };
    auto member = [](const std::string& name, const std::string& value) {
        return "<member><name>" + name + "</name>\r\n<value>" + value + "</value></member>\r\n";
    };
    const std::string code = member("faultCode", "<i4>4</i4>");
    auto text = [&](const std::string& t) { return fault(code + member("faultString", "<string>" + t + "</string>")); };
    const std::string good = open + exec + table + close;
    // Only the first match is replaced.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string x = good;
        x.replace(x.find(from), from.size(), to);
        return x;
    };
    struct Case {
        const char* name;
        std::string xml;
    };
    const std::vector<Case> cases = {
        {"one answer short", open + exec + close},
        {"one answer more", open + exec + table + exec + close},
        {"a number where rows are read", open + exec + exec + close},
        {"rows where a number is read", open + table + table + close},
        {"a third element", replaced("<value><i4>5</i4></value>\r\n", "<value><i4>5</i4></value><value><i4>6</i4></value>")},
        {"an answer of two values", replaced("</data></array></value>\r\n</data></array></value>\r\n<value>",
                                             "</data></array></value>\r\n<value><i4>1</i4></value></data></array></value>\r\n<value>")},
        {"an empty answer", open + "<value><array><data></data></array></value>" + table + close},
        {"a nil after the code", replaced("<value><i4>5</i4></value>", "<value><nil/></value>")},
        {"a code in 64 bits", replaced("<i4>5</i4>", "<i8>5</i8>")},
        {"a string code", replaced("<i4>0</i4>", "<string>0</string>")},
        {"a string cell", replaced("<data>\r\n</data></array></value>\r\n</data>",
                                   "<data>\r\n<value><array><data><value><string>a</string></value></data></array></value></data></array></value>\r\n</data>")},
        {"a fault of the whole request", "<?xml version=\"1.0\"?>\r\n<methodResponse><fault>" +
                                             fault(code + member("faultString", "<string>x</string>")) +
                                             "</fault></methodResponse>\r\n"},
        {"a fault with a third member", open + fault(code + member("faultString", "<string>x</string>") + member("other", "<i4>1</i4>")) + table + close},
        {"a fault without its text", open + fault(code) + table + close},
        {"a fault with two codes", open + fault(code + code + member("faultString", "<string>x</string>")) + table + close},
        {"a fault text untyped", open + fault(code + member("faultString", "x")) + table + close},
        {"a fault text not ASCII", open + text("\xC3\xB1") + table + close},
        {"a fault text with a character reference", open + text("a&#x41;") + table + close},
        {"a fault text with a CR", open + text("a\rb") + table + close},
        {"a fault text with an unknown entity", open + text("a&nbsp;") + table + close},
        {"a fault code past 32 bits", open + fault(member("faultCode", "<i4>2147483648</i4>") + member("faultString", "<string>x</string>")) + table + close},
        {"something after the document", good + "<x/>"},
        {"cut short", good.substr(0, good.size() - 30)},
    };
    // The unchanged reply is taken and agrees with the library, so each empty result below comes
    // from that case's own change.
    std::vector<vornal::MulticallAnswer> answers;
    ASSERT_TRUE(vornal::readMulticallReply(good.data(), good.size(), answers));
    ASSERT_TRUE(vornal::answersFit(answers, calls.data(), calls.size()));
    EXPECT_EQ(multicallByTheLibrary(good, calls), multicallDirect(good, calls));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty result means the reply is left to the library.
        EXPECT_TRUE(multicallDirect(c.xml, calls).empty());
    }
}

}  // namespace
