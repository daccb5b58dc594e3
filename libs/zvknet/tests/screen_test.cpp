// Screening of XML-RPC documents before the library parses them: alone, on
// calls sent to the server and on replies returned to the client by a peer
// that sends what the library cannot take.  Runs in its own network
// namespace (the server binds a fixed port).
#include <zvknet/XmlScreen.h>
#include <zvknet/XmlrpcClient.h>
#include <zvknet/XmlrpcServer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testsupport/testsupport.h>

namespace {

using vornal::screenXmlrpcDocument;

TEST(XmlScreen, RefusesWhatTheLibraryCannotTakeAndPassesTheRest)
{
    struct Case {
        const char* xml;
        bool passes;
    };
    // Passing: <i8> values up to each end of the signed 64-bit range, a leading +, an oversized
    // <i4> (only <i8> is range-checked), tags that merely begin with i8, and declarations in
    // either quote style, with spaces around =, or after a UTF-8 mark. Refused: one past each end,
    // a prefixed i8, an inner space, an empty <i8>, a reference inside it, a cut-off document or
    // declaration, an unquoted encoding, an uppercase XML or a leading space.
    const Case cases[] = {
        {"<value><i8>9223372036854775807</i8></value>", true},
        {"<value><i8>-9223372036854775808</i8></value>", true},
        {"<value><i8>+12</i8><i4>99999999999</i4></value>", true},
        {"<value><int>5</int><i8x>no</i8x></value>", true},
        {"<?xml version='1.0'?><value><i8>1</i8></value>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><value/>", true},
        {"<?xml version='1.0' encoding = 'us-ascii' ?><value/>", true},
        {"\xEF\xBB\xBF<?xml version='1.0'?><value/>", true},
        {"<value><string>a &lt;!-- b --&gt; &amp; &lt;?c?&gt;</string></value>", true},
        {"<value><i8>9223372036854775808</i8></value>", false},
        {"<value><i8>-9223372036854775809</i8></value>", false},
        {"<value><ex:i8>18446744073709551616</ex:i8></value>", false},
        {"<value><i8 >1 2</i8></value>", false},
        {"<value><i8></i8></value>", false},
        {"<value><i8/></value>", false},
        {"<value><i8>&#57;</i8></value>", false},
        {"<value><i8>1", false},
        {"<?xml version='1.0'", false},
        {"<?xml version='1.0' encoding='UTF-8'", false},
        {"<?xml version='1.0' encoding=UTF-8?><value/>", false},
        {"<?XML version='1.0'?><value/>", false},
        {" <?xml version='1.0'?><value/>", false},
    };
    for (const Case& c : cases) {
        std::string why;
        // The length is passed explicitly and excludes the terminator. why is filled with a reason
        // exactly when the document is refused.
        EXPECT_EQ(c.passes, screenXmlrpcDocument(c.xml, std::string(c.xml).size(), &why)) << c.xml;
        EXPECT_EQ(c.passes, why.empty()) << c.xml;
    }
}

// Hostile forms of a call or a reply: each would make the library crash,
// expand entities without bound or read what the screen did not.
enum class Coding { Utf8, Utf16LeMarked, Utf16Be, Utf32BeMarked };

// One hostile case: a label, the text before the root element, the XML placed inside <value>, and
// how the whole document is encoded.
struct Hostile {
    const char* what;
    const char* prolog;
    const char* value;
    Coding coding;
};

// Most cases hide a number too large for <i8> behind a comment, an instruction, CDATA or a wider
// encoding. The rest bring constructs the screen refuses outright: entity declarations,
// instructions, a NUL byte, or an encoding other than UTF-8 even when the bytes are ASCII.
const Hostile kHostile[] = {
    {"comment inside <i8>", "<?xml version='1.0'?>", "<i8>1<!-- c -->99999999999999999999</i8>", Coding::Utf8},
    {"instruction inside <i8>", "<?xml version='1.0'?>", "<i8>1<?c d?>99999999999999999999</i8>", Coding::Utf8},
    {"CDATA inside <i8>", "", "<i8><![CDATA[99999999999999999999]]></i8>", Coding::Utf8},
    {"CDATA in a string", "", "<string><![CDATA[x]]></string>", Coding::Utf8},
    {"comment between elements", "", "<!-- c --><string>x</string>", Coding::Utf8},
    {"entities", "<?xml version='1.0'?><!DOCTYPE m [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;'>]>",
     "<string>&b;</string>", Coding::Utf8},
    {"instruction after the declaration", "<?xml version='1.0'?><?style x?>", "<i4>1</i4>", Coding::Utf8},
    {"NUL byte", "", "<string>a\\0b</string>", Coding::Utf8},
    {"declared ISO-8859-1", "<?xml version='1.0' encoding='ISO-8859-1'?>", "<string>x</string>", Coding::Utf8},
    {"declared UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "<i4>1</i4>", Coding::Utf8},
    {"UTF-16 LE with its mark", "<?xml version='1.0'?>", "<i8>99999999999999999999</i8>", Coding::Utf16LeMarked},
    {"UTF-16 BE without a mark", "", "<i8>99999999999999999999</i8>", Coding::Utf16Be},
    {"UTF-32 BE with its mark", "", "<i8>99999999999999999999</i8>", Coding::Utf32BeMarked},
    {"<i8> out of range", "<?xml version='1.0'?>", "<i8>9223372036854775808</i8>", Coding::Utf8},
};

// The document of a hostile case: a call of method, or (method empty) a
// reply holding the value and the code 0.
std::string document(const Hostile& h, const std::string& method)
{
    std::string value = h.value;
    // The table writes the NUL as the two characters backslash and 0, because a literal with a
    // real NUL would end there. Only the first such pair is replaced.
    const size_t nul = value.find("\\0");
    if (nul != std::string::npos)
        value.replace(nul, 2, std::string(1, '\0'));
    std::string xml = h.prolog;
    // A method name gives a call with one param. An empty name gives a reply holding the array
    // [value, <i4>0</i4>].
    if (!method.empty())
        xml += "<methodCall><methodName>" + method + "</methodName><params><param><value>" + value +
               "</value></param></params></methodCall>";
    else
        xml += "<methodResponse><params><param><value><array><data><value>" + value +
               "</value><value><i4>0</i4></value></data></array></value></param></params></methodResponse>";
    std::string coded;
    // Each byte is widened by adding zero bytes, which yields the named encoding only because
    // every prolog and value is ASCII. For example, '<' becomes 3C 00 in UTF-16 LE and 00 3C in
    // UTF-16 BE.
    switch (h.coding) {
    case Coding::Utf8:
        return xml;
    case Coding::Utf16LeMarked:
        coded = "\xFF\xFE";
        for (char c : xml)
            coded += std::string(1, c) + std::string(1, '\0');
        return coded;
    case Coding::Utf16Be:
        for (char c : xml)
            coded += std::string(1, '\0') + std::string(1, c);
        return coded;
    case Coding::Utf32BeMarked:
        // The length is given because the literal starts with zero bytes; without it the string
        // would stop at the first NUL and be empty.
        coded = std::string("\0\0\xFE\xFF", 4);
        for (char c : xml)
            coded += std::string(3, '\0') + std::string(1, c);
        return coded;
    }
    // Reached only when coding holds a value outside the enumerators.
    return xml;
}

TEST(XmlScreen, EveryHostileCallAndReplyIsRefused)
{
    for (const Hostile& h : kHostile) {
        // Each case is checked twice: as a call to Changes and as a reply.
        for (const std::string& method : {std::string("Changes"), std::string()}) {
            const std::string xml = document(h, method);
            std::string why;
            EXPECT_FALSE(screenXmlrpcDocument(xml.data(), xml.size(), &why)) << h.what << " " << method;
            EXPECT_FALSE(why.empty()) << h.what;
        }
    }
}

// Returns the first parameter as the result, so a call that passes the screen comes back holding
// its own value.
xmlrpc_value* echo(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    xmlrpc_value* first = nullptr;
    xmlrpc_array_read_item(env, params, 0, &first);
    return first;
}

int connectTo(unsigned port)
{
    // SOCK_CLOEXEC keeps the descriptor out of processes that tests spawn. On a failed connect the
    // socket is closed and -1 is returned.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reply body of a raw POST of body to /RPC2.
std::string post(unsigned port, const std::string& body)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return "";
    // HTTP/1.0 makes the server close the connection after its reply, which is what ends the recv
    // loop. The body follows the first blank line; "" is returned when there is no connection or
    // no header end.
    const std::string request = "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
    close(fd);
    const size_t head = reply.find("\r\n\r\n");
    return head == std::string::npos ? "" : reply.substr(head + 4);
}

// The server answers every hostile call with the screen's fault and goes on
// serving; the well-formed call beside them is answered.
TEST(XmlScreen, TheServerRefusesEveryHostileCall)
{
    const unsigned port = 8087;
    vornal::XmlrpcServer server;
    server.AddFunction("Changes", &echo, nullptr);
    ASSERT_TRUE(server.Start("test", port));
    std::atomic<bool> stop{false};
    // RunFor(100) gives control back to the loop between runs, letting it see stop so that join
    // returns.
    std::thread loop([&] {
        while (!stop)
            server.RunFor(100);
    });
    // Every hostile call must be answered with fault -503, and the loop goes on to the next case
    // on the same running server.
    for (const Hostile& h : kHostile) {
        const std::string reply = post(port, document(h, "Changes"));
        EXPECT_NE(reply.find("<i4>-503</i4>"), std::string::npos)
            << h.what << ": " << reply;
    }
    const Hostile fine = {"fine", "<?xml version='1.0'?>", "<i8>-42</i8>", Coding::Utf8};
    // The value <i8>-42</i8> comes back unchanged, so the screen passes well-formed <i8> values
    // both on the way in and on the way out.
    EXPECT_NE(post(port, document(fine, "Changes")).find("<i8>-42</i8>"), std::string::npos);
    stop = true;
    loop.join();
}

// The client refuses every hostile reply as a library fault and lives on;
// after a fresh connection its next call works.
TEST(XmlScreen, TheClientRefusesEveryHostileReply)
{
    vornal::test::ScratchRoot root;
    std::vector<std::string> replies;
    for (const Hostile& h : kHostile)
        replies.push_back(document(h, ""));
    // The last file holds a well-formed reply ([0, 0] as <i4> values); it is served after all the
    // hostile ones.
    replies.push_back(document({"fine", "<?xml version='1.0'?>", "<i4>0</i4>", Coding::Utf8}, ""));
    for (size_t i = 0; i < replies.size(); i++)
        root.write("/reply" + std::to_string(i), replies[i]);
    // The peer prints its port, then answers exactly count POSTs, serving reply0, reply1 and so on
    // in order. Each wait for a request gives up after 30 s.
    const std::string peer = R"PY(
import http.server, socketserver, sys
folder, count = sys.argv[1], int(sys.argv[2])
served = [0]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers['Content-Length']))
        with open('%s/reply%d' % (folder, served[0]), 'rb') as f:
            body = f.read()
        served[0] += 1
        self.send_response(200)
        self.send_header('Content-Type', 'text/xml')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = socketserver.TCPServer(('127.0.0.1', 0), H)
s.timeout = 30
print(s.server_address[1], flush=True)
for _ in range(count):
    s.handle_request()
)PY";
    root.write("/peer.py", peer);
    const std::string portFile = root.file("/port");
    // The peer runs in the background with its output sent to the port file, so runCommand returns
    // at once.
    const std::string command = vornal::test::shellQuote(vornal::test::python()) + " " +
                                vornal::test::shellQuote(root.file("/peer.py")) + " " +
                                vornal::test::shellQuote(root.path()) + " " + std::to_string(replies.size()) +
                                " > " + vornal::test::shellQuote(portFile) + " &";
    ASSERT_EQ(0, vornal::test::runCommand(command));
    std::string port;
    // Waits until the file holds a whole line, so stoi never reads a port that is only partly
    // written.
    ASSERT_TRUE(vornal::test::waitFor([&] {
        vornal::test::runCommand("cat " + vornal::test::shellQuote(portFile), &port);
        return !port.empty() && port.back() == '\n';
    }));

    vornal::XmlrpcClient client("127.0.0.1", static_cast<unsigned short>(std::stoi(port)), "lo", "test", "1");
    ASSERT_EQ(0, client.init());
    client.dbName = "ConfDB";
    for (const Hostile& h : kHostile) {
        int rowId = 0;
        // execQuery gets a hostile reply each time; each one must end as FAULT_XML_REFUSED, not as
        // some other fault.
        client.execQuery("DELETE FROM Web", rowId, "Web", 5000);
        EXPECT_TRUE(client.fault) << h.what;
        EXPECT_EQ(vornal::FAULT_XML_REFUSED, client.faultCode) << h.what;
        // The next call starts over on a fresh connection.
        client.resetConn();
    }
    int rowId = 0;
    // This call gets the well-formed reply and must succeed, which shows the client still works
    // after the refusals.
    client.execQuery("DELETE FROM Web", rowId, "Web", 5000);
    EXPECT_FALSE(client.fault) << client.faultCode;
}

}  // namespace
