// Screening of XML-RPC documents before the library parses them, alone and
// on the client's replies from a peer that sends what the library cannot take.
#include <zvknet/XmlScreen.h>
#include <zvknet/XmlrpcClient.h>

#include <unistd.h>

#include <string>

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
    const Case cases[] = {
        {"<value><i8>9223372036854775807</i8></value>", true},
        {"<value><i8>-9223372036854775808</i8></value>", true},
        {"<value><i8>+12</i8><i4>99999999999</i4></value>", true},
        {"<value><int>5</int><i8x>no</i8x></value>", true},
        {"<value><i8>9223372036854775808</i8></value>", false},
        {"<value><i8>-9223372036854775809</i8></value>", false},
        {"<value><ex:i8>18446744073709551616</ex:i8></value>", false},
        {"<value><i8 >1 2</i8></value>", false},
        {"<value><i8></i8></value>", false},
        {"<value><i8/></value>", false},
        {"<value><i8><![CDATA[1]]></i8></value>", false},
        {"<value><i8>&#57;</i8></value>", false},
        {"<value><i8>1", false},
        {"<?xml version='1.0'?><!DOCTYPE m [<!ENTITY a 'x'>]><methodCall/>", false},
        {"<?xml version='1.0'?><!doctype m><methodCall/>", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(c.passes, screenXmlrpcDocument(c.xml, std::string(c.xml).size(), &why)) << c.xml;
        EXPECT_EQ(c.passes, why.empty()) << c.xml;
    }
}

// The client refuses a reply it cannot parse safely, as a library fault, and
// lives on.
TEST(XmlScreen, TheClientRefusesAnOutOfRangeReply)
{
    const std::string peer = R"PY(
import http.server, socketserver, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers['Content-Length']))
        body = (b"<?xml version='1.0'?><methodResponse><params><param><value><array><data>"
                b"<value><i8>9223372036854775808</i8></value><value><i4>1</i4></value>"
                b"</data></array></value></param></params></methodResponse>")
        self.send_response(200)
        self.send_header('Content-Type', 'text/xml')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = socketserver.TCPServer(('127.0.0.1', 0), H)
s.timeout = 20
print(s.server_address[1], flush=True)
s.handle_request()
)PY";
    vornal::test::ScratchRoot root;
    root.write("/peer.py", peer);
    const std::string portFile = root.file("/port");
    const std::string command = vornal::test::shellQuote(vornal::test::python()) + " " +
                                vornal::test::shellQuote(root.file("/peer.py")) + " > " +
                                vornal::test::shellQuote(portFile) + " &";
    ASSERT_EQ(0, vornal::test::runCommand(command));
    std::string port;
    for (int i = 0; i < 500 && port.empty(); i++) {
        usleep(20000);
        vornal::test::runCommand("cat " + vornal::test::shellQuote(portFile), &port);
    }
    ASSERT_FALSE(port.empty());

    vornal::XmlrpcClient client("127.0.0.1", static_cast<unsigned short>(std::stoi(port)), "lo",
                                "test", "1");
    ASSERT_EQ(0, client.init());
    client.dbName = "ConfDB";
    int rowId = 0;
    client.execQuery("DELETE FROM Web", rowId, "Web", 5000);
    EXPECT_TRUE(client.fault);
    EXPECT_EQ(vornal::FAULT_XML_REFUSED, client.faultCode);
}

}  // namespace
