// Interface, DHCP range and access-point files with recording stand-ins of
// systemctl and ifconfig first on PATH, under a scratch platform root.
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <netsetup/network.h>
#include <platform/files.h>
#include <testsupport/testsupport.h>

namespace {

using namespace vornal::network;
using vornal::test::RecordingProgram;
using vornal::test::ScratchRoot;
using Lines = std::vector<std::string>;

// Returns the text, or <missing> when the file could not be read, so a missing file and an empty
// one compare differently.
std::string contentOf(const std::string& boardPath)
{
    std::string text;
    return vornal::readFILEtoString(boardPath, text) ? text : "<missing>";
}

// Groups the scratch root with the recorded systemctl and ifconfig runs. Tests read calls() after
// each step and set an exit status to make the commands fail.
struct Board {
    ScratchRoot root;
    RecordingProgram systemctl{"systemctl"};
    RecordingProgram ifconfig{"ifconfig"};
};

// Builds a STATIC config; an empty gateway means none.
InterfaceConfig staticConfig(const std::string& address, const std::string& netmask,
                             const std::string& gateway)
{
    InterfaceConfig c;
    c.mode = STATIC;
    c.address = address;
    c.netmask = netmask;
    c.gateway = gateway;
    return c;
}

TEST(Interface, WrittenOnChangeAndRestarted)
{
    Board b;
    const InterfaceConfig eth1 = staticConfig("10.0.0.2", "255.255.255.0", "10.0.0.1");
    // First write of the file, so the interface is restarted once.
    ASSERT_TRUE(configureInterface("eth1", eth1));
    EXPECT_EQ(contentOf("/etc/network/interfaces.eth1"),
              "iface eth1 inet static\n"
              "    address 10.0.0.2\n"
              "    netmask 255.255.255.0\n"
              "    gateway 10.0.0.1\n");
    EXPECT_EQ(b.systemctl.calls(), Lines{"restart ifup@eth1.service"});

    // The same settings again: nothing written, nothing run.
    ASSERT_TRUE(configureInterface("eth1", eth1));
    EXPECT_EQ(b.systemctl.calls().size(), 1u);

    // Manual is taken down before its restart; DHCP is only restarted; a
    // static one without gateway has three lines.
    InterfaceConfig manual;
    // A default-built config is MANUAL, as its expected file text shows.
    ASSERT_TRUE(configureInterface("eth1", manual));
    EXPECT_EQ(contentOf("/etc/network/interfaces.eth1"), "iface eth1 inet manual\n");
    EXPECT_EQ(b.ifconfig.calls(), Lines{"eth1 down"});
    InterfaceConfig dhcp;
    dhcp.mode = DHCP;
    ASSERT_TRUE(configureInterface("eth1", dhcp));
    EXPECT_EQ(contentOf("/etc/network/interfaces.eth1"), "iface eth1 inet dhcp\n");
    EXPECT_EQ(b.ifconfig.calls().size(), 1u);
    // Three restarts in all: the static write, the manual change and the DHCP change. The DHCP
    // change runs no ifconfig.
    EXPECT_EQ(b.systemctl.calls().size(), 3u);
    EXPECT_EQ(generateNetworkIFFile("wlan0", staticConfig("10.1.0.5", "255.255.0.0", "")),
              "iface wlan0 inet static\n    address 10.1.0.5\n    netmask 255.255.0.0\n");

    // A restart that fails is reported; the file is written all the same.
    b.systemctl.setExitStatus(1);
    // This config differs from the DHCP one, so the file is rewritten before the restart fails.
    EXPECT_FALSE(configureInterface("eth1", eth1));
    EXPECT_NE(contentOf("/etc/network/interfaces.eth1").find("static"), std::string::npos);
}

TEST(Interface, BadNamesAndSettingsChangeNothing)
{
    Board b;
    InterfaceConfig badMode;
    badMode.mode = 7;
    struct Case {
        std::string name;
        InterfaceConfig config;
    } cases[] = {
        {"eth0;x", InterfaceConfig{}},
        {"../x", InterfaceConfig{}},
        {"", InterfaceConfig{}},
        {"eth0 up", InterfaceConfig{}},
        {"abcdefghijklmnop", InterfaceConfig{}},  // 16 characters
        {"eth1", badMode},
        // A line end in a setting would add lines to the file.
        {"eth1", staticConfig("10.0.0.2\n    up reboot", "255.255.255.0", "")},
        {"eth1", staticConfig("10.0.0.2", "255.255.255.0\tx", "")},
        {"eth1", staticConfig("10.0.0.2", "255.255.255.0", "10.0.0.1\npre-up reboot")},
        {"eth1", staticConfig("10.0.0.0", "255.255.255.0", "")},
    };
    // The names carry a separator, a path, a blank or too many characters. The settings carry a
    // bad mode, a newline or tab that toAddress refuses, or a network address. Every one fails
    // before any file or command.
    for (const Case& c : cases)
        EXPECT_FALSE(configureInterface(c.name, c.config)) << c.name;
    for (const char* name : {"eth0;x", "../x", "eth0 up"}) {
        EXPECT_FALSE(restartInterface(name)) << name;
        EXPECT_FALSE(stopInterface(name)) << name;
    }
    // The DHCP calls check the name before creating a directory or unlinking anything.
    EXPECT_FALSE(configureDHCPRange("../x", DHCPRange{"10.0.0.2", "10.0.0.9"}, ""));
    EXPECT_FALSE(removeDHCPRange("eth0;x"));
    std::vector<std::string> entries;
    // None of the configure calls above got far enough to write a file here.
    vornal::readDirectory("/etc/network", entries);
    EXPECT_EQ(entries, std::vector<std::string>{});
    EXPECT_FALSE(vornal::FileExists("/etc/x"));
    EXPECT_FALSE(vornal::FileExists("/etc/dnsmasq.d/if-../x.conf"));
    EXPECT_EQ(b.systemctl.calls(), Lines{});
    EXPECT_EQ(b.ifconfig.calls(), Lines{});
    // Valid names of every allowed kind.
    for (const char* name : {"eth0", "ethInt.100", "br-lan_2", "abcdefghijklmno"})
        EXPECT_TRUE(isValidInterfaceName(name)) << name;
}

TEST(Checks, AddressesNetmasksAndSettings)
{
    struct Netmask {
        const char* text;
        bool valid;
    } netmasks[] = {{"0.0.0.0", true},          {"255.255.255.0", true}, {"255.255.255.252", true},
                    {"255.255.255.255", false}, {"255.0.255.0", false},  {"255.255.0.255", false},
                    {"nonsense", false},        {"255.255.255.0 ", false}};
    for (const Netmask& n : netmasks)
        EXPECT_EQ(isValidNetmask(n.text), n.valid) << n.text;

    EXPECT_FALSE(isValidIP("0.0.0.0"));
    EXPECT_TRUE(isValidIP("10.0.0.1"));
    EXPECT_FALSE(isValidIP("10.0.0.x"));
    EXPECT_TRUE(isValidIP("192.168.1.1", "255.255.255.0"));
    EXPECT_FALSE(isValidIP("192.168.1.0", "255.255.255.0"));    // network
    EXPECT_FALSE(isValidIP("192.168.1.255", "255.255.255.0"));  // broadcast
    EXPECT_TRUE(areValidIPs("192.168.1.1", "192.168.1.254", "255.255.255.0"));
    EXPECT_FALSE(areValidIPs("192.168.1.1", "192.168.1.1", "255.255.255.0"));
    EXPECT_FALSE(areValidIPs("192.168.1.1", "192.168.2.1", "255.255.255.0"));

    InterfaceConfig badMode;
    badMode.mode = 3;
    struct Setting {
        InterfaceConfig config;
        int code;
    } settings[] = {
        {InterfaceConfig{}, CONFIG_VALID},
        {badMode, CONFIG_INVALID_MODE},
        {staticConfig("10.0.0.0", "255.255.255.0", ""), CONFIG_INVALID_ADDRESS},
        {staticConfig("ten", "255.255.255.0", ""), CONFIG_INVALID_ADDRESS},
        {staticConfig("10.0.0.5", "255.255.0.255", ""), CONFIG_INVALID_NETMASK},
        {staticConfig("10.0.0.5", "255.255.255.0", "10.0.0.5"), CONFIG_INVALID_GATEWAY},
        {staticConfig("10.0.0.5", "255.255.255.0", "10.0.1.1"), CONFIG_INVALID_GATEWAY},
        {staticConfig("10.0.0.5", "255.255.255.0", "gw"), CONFIG_INVALID_GATEWAY},
        {staticConfig("10.0.0.5", "255.255.255.0", ""), CONFIG_VALID},
        {staticConfig("10.0.0.5", "255.255.255.0", "10.0.0.1"), CONFIG_VALID},
    };
    for (const Setting& s : settings)
        EXPECT_EQ(isValidConfig(s.config), s.code)
            << s.config.mode << " " << s.config.address << "/" << s.config.netmask << " " << s.config.gateway;
}

TEST(Dhcp, RangesFromAddressAndNetmask)
{
    struct Range {
        const char *address, *netmask, *start, *end;
    } ranges[] = {
        {"192.168.1.1", "255.255.255.0", "192.168.1.2", "192.168.1.254"},
        {"192.168.1.200", "255.255.255.0", "192.168.1.1", "192.168.1.199"},
        {"10.0.0.1", "255.255.255.252", "10.0.0.2", "10.0.0.2"},
        {"10.0.0.2", "255.255.255.252", "10.0.0.1", "10.0.0.1"},
        {"172.16.128.0", "255.255.0.0", "172.16.0.1", "172.16.127.255"},
    };
    for (const Range& r : ranges) {
        DHCPRange got = getDHCPRange(r.address, r.netmask);
        EXPECT_EQ(got.start, r.start) << r.address;
        EXPECT_EQ(got.end, r.end) << r.address;
    }
    struct Bad {
        const char *address, *netmask, *error;
    } bad[] = {
        {"x", "255.255.255.0", "Invalid IP address: x"},
        {"10.0.0.1", "y", "Invalid netmask address: y"},
        {"10.0.0.1", "255.255.255.254", "Invalid IP address / netmask: 10.0.0.1/255.255.255.254"},
        {"10.0.0.0", "255.255.255.254", "Invalid IP address / netmask: 10.0.0.0/255.255.255.254"},
        {"10.0.0.0", "255.255.255.0", "Invalid IP address / netmask: 10.0.0.0/255.255.255.0"},
    };
    // A /31 has no address strictly between network and broadcast, so both of its addresses throw,
    // and so does a /24's network address.
    for (const Bad& b : bad) {
        try {
            getDHCPRange(b.address, b.netmask);
            ADD_FAILURE() << "no exception for " << b.address << "/" << b.netmask;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), b.error);
        }
    }
}

TEST(Dhcp, RangeFilesWrittenRemovedAndServerRestarted)
{
    Board b;
    const DHCPRange range{"192.168.5.2", "192.168.5.254"};
    EXPECT_EQ(generateDHCPRangeFile("wlan0", range, ""),
              "interface=wlan0\ndhcp-range=interface:wlan0,192.168.5.2,192.168.5.254,2h\n");
    EXPECT_EQ(generateDHCPRangeFile("wlan0", range, "ap"),
              "interface=wlan0\ndhcp-range=interface:wlan0,tag:ap,192.168.5.2,192.168.5.254,2h\n");

    ASSERT_TRUE(configureDHCPRange("wlan0", range, ""));
    EXPECT_EQ(contentOf("/etc/dnsmasq.d/if-wlan0.conf"), generateDHCPRangeFile("wlan0", range, ""));
    EXPECT_EQ(b.systemctl.calls(), Lines{"restart dnsmasq"});
    // Same contents, so no second restart. The tag changes the text, so the next call rewrites the
    // file and restarts.
    ASSERT_TRUE(configureDHCPRange("wlan0", range, ""));
    EXPECT_EQ(b.systemctl.calls().size(), 1u);
    ASSERT_TRUE(configureDHCPRange("wlan0", range, "ap"));
    EXPECT_EQ(b.systemctl.calls().size(), 2u);

    ASSERT_TRUE(removeDHCPRange("wlan0"));
    EXPECT_FALSE(vornal::FileExists("/etc/dnsmasq.d/if-wlan0.conf"));
    EXPECT_EQ(b.systemctl.calls().size(), 3u);
    // Nothing to remove: nothing to restart.
    ASSERT_TRUE(removeDHCPRange("wlan0"));
    EXPECT_EQ(b.systemctl.calls().size(), 3u);
    // A range file that cannot be removed is a failure, not nothing to do.
    ASSERT_EQ(vornal::createDirectory("/etc/dnsmasq.d/if-eth9.conf", 0755), 0);
    // A directory in the range file's place makes unlink fail with an error other than ENOENT.
    EXPECT_FALSE(removeDHCPRange("eth9"));
    EXPECT_EQ(b.systemctl.calls().size(), 3u);

    // A server that does not restart is reported.
    b.systemctl.setExitStatus(1);
    // The file was removed above, so it is written again, and the failing restart makes the call
    // return false.
    EXPECT_FALSE(configureDHCPRange("wlan0", range, ""));
}

TEST(Files, PrimitivesThrowWithThePath)
{
    ScratchRoot root;
    root.write("/etc/a.conf", "one\n");
    try {
        readFile("/etc/none");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not read from file: /etc/none");
    }
    try {
        // writeFile creates no directories.
        writeFile("/no/such/dir/file", "x");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not write to file: /no/such/dir/file");
    }
    // Equal contents return false and write nothing; different contents are written and return
    // true.
    EXPECT_FALSE(checkOrWriteFile("/etc/a.conf", "one\n"));
    EXPECT_TRUE(checkOrWriteFile("/etc/a.conf", "two\n"));
    EXPECT_EQ(readFile("/etc/a.conf"), "two\n");
    // The new file is created even though its text is empty, and it reads back empty.
    EXPECT_TRUE(checkOrWriteFile("/etc/new.conf", ""));  // unreadable counts as different
    EXPECT_EQ(readFile("/etc/new.conf"), "");

    // A link is neither read nor written through.
    root.write("/tmp/target", "secret\n");
    ASSERT_EQ(symlink((root.path() + "/tmp/target").c_str(), (root.path() + "/etc/link.conf").c_str()), 0);
    // O_NOFOLLOW refuses the link. checkOrWriteFile swallows the read error, but the write's error
    // propagates.
    EXPECT_THROW(readFile("/etc/link.conf"), std::runtime_error);
    EXPECT_THROW(checkOrWriteFile("/etc/link.conf", "x"), std::runtime_error);
    EXPECT_EQ(contentOf("/tmp/target"), "secret\n");
}

TEST(AccessPoint, NamedFromAddressAndMacAndRestarted)
{
    Board b;
    b.root.write("/sys/class/net/ethCtrl/address", "00:11:22:aa:bb:cc\n");
    b.root.write("/etc/hostapd.conf", "interface=wlan0\nssid=OLD\nbssid=x\nchannel=6\n");
    chmod(b.root.file("/etc/hostapd.conf").c_str(), 0600);
    // Colons are dropped and letters uppercased, then the last four characters are kept.
    EXPECT_EQ(getCtrlMACLastBytes(), "BBCC");

    ASSERT_TRUE(configureHostapd(true, "192.168.1.10"));
    // Only the ssid= line changed; the bssid= line starts differently and is kept.
    EXPECT_EQ(contentOf("/etc/hostapd.conf"),
              "interface=wlan0\nssid=VORNAL_QELO_192_168_1_10_BBCC\nbssid=x\nchannel=6\n");
    struct stat st {};
    ASSERT_EQ(stat(b.root.file("/etc/hostapd.conf").c_str(), &st), 0);
    // The replaced file keeps the 0600 of the file it replaced.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(b.systemctl.calls(), (Lines{"enable hostapd", "restart hostapd"}));
    // Already named: restarted all the same.
    ASSERT_TRUE(configureHostapd(true, "192.168.1.10"));
    // The name already matches, so nothing is written, but enable and restart still run and add
    // two calls.
    EXPECT_EQ(b.systemctl.calls().size(), 4u);

    // An empty address leaves only the MAC tail in the name.
    ASSERT_TRUE(setHostapdIPAddress(""));
    EXPECT_EQ(contentOf("/etc/hostapd.conf"), "interface=wlan0\nssid=VORNAL_QELO_BBCC\nbssid=x\nchannel=6\n");
    // Only an address makes a name; a file that is not there is no success.
    for (const char* bad : {"192.168.1.10/g;s/x/y", "1.2.3", "evil'"})
        EXPECT_FALSE(setHostapdIPAddress(bad)) << bad;
    // The refused addresses left the file as it was.
    EXPECT_EQ(contentOf("/etc/hostapd.conf"), "interface=wlan0\nssid=VORNAL_QELO_BBCC\nbssid=x\nchannel=6\n");
    ASSERT_TRUE(vornal::DeleteFile("/etc/hostapd.conf"));
    // With the file gone, readFile throws and the call fails.
    EXPECT_FALSE(setHostapdIPAddress("10.0.0.1"));

    ASSERT_TRUE(configureHostapd(false, ""));
    EXPECT_EQ(b.systemctl.calls().back(), "stop hostapd");
    EXPECT_EQ(b.systemctl.calls().at(b.systemctl.calls().size() - 2), "disable hostapd");
    b.systemctl.setExitStatus(3);
    // Disable and stop both exit with status 3.
    EXPECT_FALSE(configureHostapd(false, ""));
    // Enable and restart fail, although the naming step still ran between them.
    EXPECT_FALSE(configureHostapd(true, ""));

    // A short or missing MAC is taken whole.
    b.root.write("/sys/class/net/ethCtrl/address", "a:b\n");
    // Two characters, fewer than five, are returned whole.
    EXPECT_EQ(getCtrlMACLastBytes(), "AB");
    ASSERT_TRUE(vornal::DeleteFile("/sys/class/net/ethCtrl/address"));
    EXPECT_EQ(getCtrlMACLastBytes(), "");
}

TEST(Library, RecordsNoPlatformLibrary)
{
    std::string out;
    // readelf -d lists the library's dynamic section, including its NEEDED dependencies.
    ASSERT_EQ(vornal::test::runCommand("readelf -d " + vornal::test::shellQuote(vornal::test::requiredEnv("NETSETUP_LIBRARY")),
                                       &out),
              0);
    EXPECT_NE(out.find("(NEEDED)"), std::string::npos) << out;  // the C++ runtime at least
    // No entry of the dynamic section may contain the word platform.
    EXPECT_EQ(out.find("platform"), std::string::npos) << out;
}

}  // namespace
