// Address values and stream URLs.
#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include <netsetup/addresses.h>

namespace {

using namespace vornal::network;

TEST(IPAddressValue, ValidityMulticastAndSteps)
{
    // 256 does not fit in a byte, so inet_aton refuses it and the address stays invalid.
    IPAddress bad("256.1.1.1");
    EXPECT_FALSE(bad.isValidIP());
    EXPECT_EQ(bad.toString(), "0.0.0.0");
    EXPECT_EQ((++bad).toString(), "0.0.0.0");  // an invalid address does not step

    struct Multicast {
        const char* text;
        bool valid;
    } cases[] = {{"224.0.0.0", false}, {"224.0.0.1", true}, {"239.255.255.254", true},
                 {"239.255.255.255", false}, {"10.0.0.1", false}, {"x", false}};
    for (const Multicast& c : cases)
        EXPECT_EQ(IPAddress(c.text).isValidMulticastIP(), c.valid) << c.text;

    IPAddress group("239.1.1.5");
    EXPECT_TRUE(group.isValidMulticastIP("239.1.1.1", "239.1.1.5"));
    EXPECT_FALSE(group.isValidMulticastIP("239.1.1.6", "239.1.1.9"));
    EXPECT_FALSE(group.isValidMulticastIP("10.0.0.1", "239.1.1.9"));  // low not multicast
    // An invalid address fails even with valid bounds.
    EXPECT_FALSE(IPAddress("bad").isValidMulticastIP(IPAddress("224.0.0.1"), IPAddress("239.0.0.1")));

    EXPECT_EQ(group.getBytesHost(), 0xEF010105u);
    EXPECT_EQ(group.getBytesNetwork(), htonl(0xEF010105u));
    IPAddress last("10.0.0.255");
    // The carry from .255 moves into the third byte.
    EXPECT_EQ(last.getNext().toString(), "10.0.1.0");
    EXPECT_EQ(last++.toString(), "10.0.0.255");
    EXPECT_EQ(last.toString(), "10.0.1.0");
    IPAddress top("255.255.255.255");
    EXPECT_EQ((++top).toString(), "0.0.0.0");  // wraps

    EXPECT_TRUE(IPAddress("10.0.0.1") < IPAddress("128.0.0.1"));  // unsigned order
    EXPECT_TRUE(IPAddress("0.0.0.0") == IPAddress("nonsense"));   // values only
}

TEST(Urls, AcceptedRejectedAndDecoded)
{
    struct Case {
        const char* url;
        bool accepted;
        int32_t protocol;
        const char *protocolText, *addressText, *portText;
        uint32_t ip;
        uint16_t port;
    } cases[] = {
        {"UDP://239.1.1.1:1234", true, UDP, "udp", "239.1.1.1", "1234", 0xEF010101u, 1234},
        {"rtp://10.0.0.5:5004", true, RTP, "rtp", "10.0.0.5", "5004", 0x0A000005u, 5004},
        {"http://10.0.0.5:80", true, HTTP, "http", "10.0.0.5", "80", 0x0A000005u, 80},
        {"udp:/10.0.0.5:80", true, UDP, "udp", "10.0.0.5", "80", 0x0A000005u, 80},
        {"udp://010.000.0.5:7", true, UDP, "udp", "010.000.0.5", "7", 0x0A000005u, 7},
        {"udp://239.1.1.1:70000", true, UDP, "udp", "239.1.1.1", "70000", 0xEF010101u, 4464},
        {"ud://10.0.0.5:5004", false, OTHER, "ud", "10.0.0.5", "5004", 0x0A000005u, 5004},
        {"rt://10.0.0.5:5004", false, OTHER, "rt", "10.0.0.5", "5004", 0x0A000005u, 5004},
    };
    // Accepted forms include a single slash after the colon, leading zeros read as decimal, and
    // port 70000 kept as 4464. ud and rt match the pattern but decode as OTHER and are refused,
    // with every field still filled.
    for (const Case& c : cases) {
        URLStrings s;
        URLDecoded d;
        EXPECT_EQ(parseURL(c.url, s, d), c.accepted) << c.url;
        EXPECT_EQ(d.protocol, c.protocol) << c.url;
        EXPECT_EQ(s.protocol, c.protocolText) << c.url;
        EXPECT_EQ(s.address, c.addressText) << c.url;
        EXPECT_EQ(s.port, c.portText) << c.url;
        EXPECT_EQ(d.ip, c.ip) << c.url;
        EXPECT_EQ(d.port, c.port) << c.url;
        EXPECT_EQ(checkURL(c.url), c.accepted) << c.url;
    }

    // Malformed: the records are left as they were.
    for (const char* url :
         {"udp://239.1.1.1", "udp://239.1.1.1:", "udp://239.1.1.:1234", "udp://256.1.1.1:1",
          "tcp://10.0.0.5:80", "udp://10.0.0.5:80/path", " udp://10.0.0.5:80", "udp://host:80",
          "udp://10.0.0.5:99999999999", "udp://10.0.0.5:2147483648", ""}) {
        // Seeded so the loop can prove that a refused URL leaves every field as it was. Each URL
        // fails differently: no port, empty port, empty fourth byte, byte over 255, unknown
        // protocol, text after the port, a blank before the protocol, a host name, two ports above
        // INT_MAX, and empty text.
        URLStrings s{"p", "a", "n"};
        URLDecoded d;
        d.protocol = HTTP;
        d.ip = 7;
        d.port = 9;
        EXPECT_FALSE(parseURL(url, s, d)) << url;
        EXPECT_EQ(s.protocol + s.address + s.port, "pan") << url;
        EXPECT_EQ(d.protocol, HTTP) << url;
        EXPECT_EQ(d.ip, 7u) << url;
        EXPECT_EQ(d.port, 9) << url;
    }
    URLDecoded d;
    EXPECT_TRUE(getDecodedURL("rtp://1.2.3.4:5", d));
    EXPECT_EQ(d.ip, 0x01020304u);
    URLStrings s;
    // INT_MAX itself is still accepted as port text.
    EXPECT_TRUE(getDecodedURLStrings("rtp://1.2.3.4:2147483647", s));
    EXPECT_EQ(s.port, "2147483647");
}

}  // namespace
