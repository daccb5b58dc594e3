// Internal VLAN addresses: the prefix read from ethInt.100 (one end of a
// veth pair in the test's own network namespace) or the default one, and
// the module's own slot from the detected-slot marker.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <netsetup/addresses.h>
#include <platform/log.h>
#include <testsupport/testsupport.h>

namespace {

using namespace vornal::network;

TEST(InternalVlan, SlotAddressesFromTheInterfaceOrTheDefaultPrefix)
{
    vornal::test::ScratchRoot root;
    root.write("/tmp/vornal/detected-slot", "3\n");
    std::vector<std::string> lines;
    log_setup(7, 1);
    vornal::setLogCapture([&](int, const std::string& line) { lines.push_back(line); });

    // No interface: the default prefix, reported false.
    std::string text;
    EXPECT_FALSE(NICIP_VLAN_Int_getSITARA_IPAddress(text));
    EXPECT_EQ(text, "172.30.5.3");
    EXPECT_FALSE(NICIP_VLAN_Int_getSITARA_IPAddress(12, text));
    EXPECT_EQ(text, "172.30.5.12");
    EXPECT_FALSE(NICIP_VLAN_Int_getFPGA_IPAddress(12, text));
    EXPECT_EQ(text, "172.30.5.28");
    uint32_t number = 77;
    EXPECT_FALSE(NICIP_VLAN_Int_getFPGA_IPAddress(number));
    EXPECT_EQ(number, 77u);  // the number forms keep their output
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[NICIP_VLAN_Int_getFPGA_IPAddress] Cannot get Internal VLAN network addr!"),
              lines.end());

    // Slots out of range: false, output untouched.
    for (uint8_t slot : {0, 13, 255}) {
        text = "kept";
        EXPECT_FALSE(NICIP_VLAN_Int_getSITARA_IPAddress(slot, text));
        EXPECT_FALSE(NICIP_VLAN_Int_getFPGA_IPAddress(slot, number));
        EXPECT_EQ(text, "kept");
        EXPECT_EQ(number, 77u);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[NICIP_VLAN_Int_getSITARA_IPAddress] Slot out of range [13]!"),
              lines.end());

    ASSERT_EQ(vornal::test::runCommand("ip link add ethInt.100 type veth peer name ethInt.peer && "
                                       "ip addr add 10.9.8.7/24 dev ethInt.100"),
              0);
    EXPECT_TRUE(NICIP_VLAN_Int_getSITARA_IPAddress(text));
    EXPECT_EQ(text, "10.9.8.3");
    EXPECT_TRUE(NICIP_VLAN_Int_getFPGA_IPAddress(text));
    EXPECT_EQ(text, "10.9.8.19");
    EXPECT_TRUE(NICIP_VLAN_Int_getSITARA_IPAddress(number));
    EXPECT_EQ(number, 0x0A090803u);
    EXPECT_TRUE(NICIP_VLAN_Int_getFPGA_IPAddress(12, number));
    EXPECT_EQ(number, 0x0A09081Cu);
    vornal::setLogCapture(nullptr);
    vornal::test::runCommand("ip link del ethInt.100");
}

}  // namespace
