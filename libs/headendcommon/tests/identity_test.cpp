/*
 * Tests the board identity helpers: slot numbers from interface and chassis host names, the
 * detected-slot marker and its wait, device-tree host names, model codes, backplane addresses,
 * interface status read by running stub shell tools, and IPv4 and file helpers. Each test that
 * touches files creates a ScratchRoot and writes files and scripts through it at platform paths.
 * The helpers under test then find those files when given the plain platform paths.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>

#include <constants/platform.h>
#include <testsupport/testsupport.h>

#include "headendcommon/identity.h"

using namespace vornal;
using vornal::test::ScratchRoot;

namespace {

// Writes an executable shell script at an absolute platform path under root.
void writeTool(const ScratchRoot& root, const std::string& path, const std::string& body) {
    // The body gets a shebang line and a trailing newline, and the mode is set to 0755 so the code
    // under test can run it as a program; an ASSERT failure here only leaves this helper.
    root.write(path, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(0, chmod(root.file(path).c_str(), 0755));
}

}  // namespace

TEST(Slot, FromInterfaceName) {
    // Only one digit after the prefix is read, so "zvn4a" gives 4 and "zvn12" gives -1. A bare or
    // non-numeric suffix gives 0, "lo" gives 1, and any other name gives -1.
    const std::pair<std::string, int> cases[] = {
        {"lo", 1},     {"zvn0", 0},  {"zvn3", 3},  {"zvn9", 9},   {"zvn07", 7},
        {"zvn12", -1}, {"zvn", 0},   {"zvnx", 0},  {"zvn+3", 0},  {"zvn4a", 4},
        {"eth0", -1},  {"xzvn3", -1}, {"", -1},    {"lo0", -1},
        {"zvn99999999999999999999999", -1},
    };
    // Pins the prefix so the literal names in the table stay meaningful.
    ASSERT_EQ("zvn", PREFIX_NET_INTERFACE);
    for (const auto& c : cases) EXPECT_EQ(c.second, getSlotNumber(c.first)) << c.first;
}

TEST(Slot, FromChassisHostName) {
    // Digits 0 to 9 after the prefix give the slot plus one, and everything else gives -1.
    const std::pair<std::string, int> cases[] = {
        {"zvnslot0", 1},   {"zvnslot9", 10},  {"zvnslot10", -1}, {"zvnslot-1", -1},
        {"zvnslot", -1},   {"zvnslotab", -1}, {"zvnslot99999999999", -1},
        {"zvn0", -1},      {"xzvnslot1", -1}, {"", -1},
    };
    ASSERT_EQ("zvnslot", PREFIX_SLOT_HOST);
    for (const auto& c : cases) EXPECT_EQ(c.second, getSlotNumberFromZvknetHost(c.first)) << c.first;
}

TEST(Slot, DetectedSlotMarker) {
    ScratchRoot root;
    // Missing and no attempts: at once.
    EXPECT_EQ(0, getDetectedSlot(0));

    // Missing after one attempt: one second of waiting.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, getDetectedSlot(1));
    // Each attempt waits about a second; the 10 ms margin allows for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));

    // Only 0 to 10 are accepted, a trailing newline is tolerated, and anything else reads as 0.
    const std::pair<std::string, int> contents[] = {
        {"7\n", 7}, {"0", 0}, {"10", 10}, {"11", 0}, {"-1", 0}, {"abc", 0}, {"", 0},
    };
    for (const auto& c : contents) {
        root.write(FILE_DETECTED_SLOT, c.first);
        EXPECT_EQ(c.second, getDetectedSlot(0)) << c.first;
    }

    // The marker appears while the function waits.
    ASSERT_EQ(0, unlink(root.file(FILE_DETECTED_SLOT).c_str()));
    std::thread writer([&root] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        root.write(FILE_DETECTED_SLOT, "4\n");
    });
    EXPECT_EQ(4, getDetectedSlot(5));
    writer.join();
}

TEST(Identity, HostNameFromDeviceTree) {
    ScratchRoot root;
    EXPECT_EQ("", getHostnameFromSysfs(true));  // nothing to read

    // The MAC is stored NUL-terminated, as device-tree strings are.
    root.write(DT_MAC, std::string("00:11:22:aa:bb:cc\0", 18));
    root.write(DT_MODELO, "XTQ-210\n");
    // The name is the model plus the last three MAC bytes in lower case without colons. Passing
    // false appends ".local", and a MAC without six parts gives "".
    EXPECT_EQ("XTQ-210-aabbcc", getHostnameFromSysfs(true));
    EXPECT_EQ("XTQ-210-aabbcc.local", getHostnameFromSysfs(false));

    root.write(DT_MAC, "00:11:22:AA:BB\n");  // five parts
    EXPECT_EQ("", getHostnameFromSysfs(true));

    root.write(DT_MODELO, std::string("WQY-230\0\n", 9));
    // Reading stops at the first NUL, so the trailing newline is dropped, and a missing file reads
    // as "".
    EXPECT_EQ("WQY-230", getSysfsSingleString(DT_MODELO));
    EXPECT_EQ("", getSysfsSingleString("/sys/firmware/devicetree/base/vornal/none"));
}

TEST(Identity, PhoneHomeIdAndModelCodes) {
    // The first argument selects the prefix; the MAC is lower-cased with its colons removed and
    // appended, so an empty MAC leaves only the prefix.
    EXPECT_EQ("xtq-001a2b3c4d5e", getPhoneHomeId(0, "00:1A:2B:3C:4D:5E"));
    EXPECT_EQ("qrv-aabbccddeeff", getPhoneHomeId(1, "AA:BB:CC:DD:EE:FF"));
    EXPECT_EQ("xtq-aabbccddeeff", getPhoneHomeId(2, "AA:BB:CC:DD:EE:FF"));
    EXPECT_EQ("xtq-", getPhoneHomeId(0, ""));

    // Matching is exact, so case or a trailing space gives 99, the same as an unknown model.
    const std::pair<std::string, int> models[] = {
        {"XTQ-210", 1}, {"XTQ-230", 3}, {"XTQ-330", 4}, {"WQY-230", 7}, {"XTQ-310", 9},
        {"xtq-210", 99}, {"XTQ-210 ", 99}, {"JVR-160", 99}, {"", 99},
    };
    for (const auto& m : models) EXPECT_EQ(m.second, getNumModeloModulo(m.first)) << m.first;

    EXPECT_EQ(1, getTipoCabecera("WQY-230"));
    EXPECT_EQ(0, getTipoCabecera("XTQ-210"));
    EXPECT_EQ(0, getTipoCabecera(""));
    EXPECT_EQ(1, getTipoCabecera(static_cast<unsigned short>(7)));
    EXPECT_EQ(0, getTipoCabecera(static_cast<unsigned short>(99)));

    // Only codes 4 and 9 have six RF inputs and outputs; every other code, unknown ones included,
    // has four.
    for (unsigned short code : {1, 3, 7, 99, 0}) {
        EXPECT_EQ(4, getNumSalidasRFModulo(code)) << code;
        EXPECT_EQ(4, getNumEntradasRFModulo(code)) << code;
    }
    for (unsigned short code : {4, 9}) {
        EXPECT_EQ(6, getNumSalidasRFModulo(code)) << code;
        EXPECT_EQ(6, getNumEntradasRFModulo(code)) << code;
    }
}

TEST(BoardTools, BackplaneAddresses) {
    ScratchRoot root;
    std::string cpu = "x", fpga = "y";
    // The default addresses are used when the tool is missing, and the return value is 0 here as
    // in every case below.
    EXPECT_EQ(0, getCpuAndFpgaIpAddress(cpu, fpga));  // no tool
    EXPECT_EQ("192.168.184.249", cpu);
    EXPECT_EQ("192.168.184.248", fpga);

    // The output must be exactly two addresses separated by a single space. A trailing newline or
    // NUL is accepted; anything else leaves the defaults.
    const std::pair<std::string, std::pair<std::string, std::string>> outputs[] = {
        {"10.1.2.3 10.1.2.4\\n", {"10.1.2.3", "10.1.2.4"}},
        {"10.1.2.3 10.1.2.4\\000", {"10.1.2.3", "10.1.2.4"}},
        {"10.1.2.3\\n", {"192.168.184.249", "192.168.184.248"}},
        {"10.1.2.3 word\\n", {"192.168.184.249", "192.168.184.248"}},
        {"10.1.2.3  10.1.2.4\\n", {"192.168.184.249", "192.168.184.248"}},
        {"", {"192.168.184.249", "192.168.184.248"}},
    };
    for (const auto& o : outputs) {
        // The tool only answers when asked for the VLAN 500 addresses.
        writeTool(root, CMD_BACKPLANE_SUBNET,
                  "[ \"$1\" = vlan500_ips ] && [ $# -eq 1 ] && printf '" + o.first + "'");
        EXPECT_EQ(0, getCpuAndFpgaIpAddress(cpu, fpga));
        EXPECT_EQ(o.second.first, cpu) << o.first;
        EXPECT_EQ(o.second.second, fpga) << o.first;
    }
    EXPECT_STREQ("232.0.1.1", getSitaskMulticastAddress());
}

TEST(BoardTools, InterfaceStatusPassesTheNameAsOneArgument) {
    ScratchRoot root;
    std::string out = "untouched";
    // When the tool is missing the result is -1 and out is not touched.
    EXPECT_EQ(-1, getNetworInterfaceStatus("eth0_cpu", out));  // tool missing
    EXPECT_EQ("untouched", out);

    // The stub prints its argument count and first three arguments, so the test can see the exact
    // argv the code passes.
    writeTool(root, CMD_EXTERNAL_NET_CONFIG,
              "printf '{\"argc\":%d,\"a1\":\"%s\",\"a2\":\"%s\",\"a3\":\"%s\"}' $# \"$1\" \"$2\" \"$3\"");
    EXPECT_EQ(0, getNetworInterfaceStatus("eth0_cpu", out));
    EXPECT_EQ("{\"argc\":3,\"a1\":\"-j\",\"a2\":\"-I\",\"a3\":\"eth0_cpu\"}", out);

    const std::string marker = root.file("/tmp/injected");
    // The name holds shell separators and a command substitution. It arrives verbatim as the third
    // argument, and the marker file never appears, so no shell interpreted it.
    const std::string hostile = "x; touch " + marker + " $(touch " + marker + ")";
    EXPECT_EQ(0, getNetworInterfaceStatus(hostile, out));
    EXPECT_EQ("{\"argc\":3,\"a1\":\"-j\",\"a2\":\"-I\",\"a3\":\"" + hostile + "\"}", out);
    EXPECT_FALSE(checkIfFileExists(marker));
}

TEST(BoardTools, ReadFileCollectsTheWholeOutput) {
    std::string out = "old";
    // The whole standard output is returned, output longer than 1000 bytes included. A non-zero
    // exit still gives 0 with the output collected, and a null command or null output pointer
    // gives -1.
    EXPECT_EQ(0, read_file("printf abc", &out));
    EXPECT_EQ("abc", out);
    EXPECT_EQ(0, read_file("head -c 1000 /dev/zero | tr '\\000' a; printf '\\nend'", &out));
    EXPECT_EQ(std::string(1000, 'a') + "\nend", out);
    EXPECT_EQ(0, read_file("exit 3", &out));
    EXPECT_EQ("", out);
    EXPECT_EQ(-1, read_file(nullptr, &out));
    EXPECT_EQ(-1, read_file("true", nullptr));
}

TEST(Addresses, Ip4Conversions) {
    EXPECT_EQ("192.168.1.1", intToIp4String(3232235777UL));
    EXPECT_EQ(3232235777UL, ip4StringToInt("192.168.1.1"));
    const std::string tenOne = intToIp4String(0x0A000001UL);
    EXPECT_EQ("10.0.0.1", tenOne);
    // The string has no padding or trailing bytes.
    EXPECT_EQ(8U, tenOne.size());
    EXPECT_EQ("0.0.0.0", intToIp4String(0));
    EXPECT_EQ("255.255.255.255", intToIp4String(0xFFFFFFFFUL));
    EXPECT_EQ("", intToIp4String(0x100000000UL));  // not an IPv4 address

    for (const char* bad : {"", "300.1.1.1", "1.2.3", "abc", "1.2.3.4 "})
        EXPECT_EQ(0UL, ip4StringToInt(bad)) << bad;

    EXPECT_TRUE(pIsMulticast("224.0.0.0"));
    EXPECT_TRUE(pIsMulticast("239.255.255.255"));
    EXPECT_TRUE(pIsMulticast("232.0.1.1"));
    EXPECT_FALSE(pIsMulticast("223.255.255.255"));
    EXPECT_FALSE(pIsMulticast("240.0.0.1"));
    EXPECT_FALSE(pIsMulticast("nonsense"));
    EXPECT_TRUE(ipIsMulticast(0xE0000001U));
    EXPECT_FALSE(ipIsMulticast(0xF0000000U));
}

TEST(Files, CheckIfFileExists) {
    ScratchRoot root;
    root.write("/vornal/conf/a.txt", "x");
    // A path under the platform root and the full scratch path both resolve. Directories count as
    // existing, and an empty path does not.
    EXPECT_TRUE(checkIfFileExists("/vornal/conf/a.txt"));
    EXPECT_TRUE(checkIfFileExists("/vornal/conf"));
    EXPECT_TRUE(checkIfFileExists(root.file("/vornal/conf/a.txt")));
    EXPECT_FALSE(checkIfFileExists("/vornal/conf/b.txt"));
    EXPECT_FALSE(checkIfFileExists(""));
}
