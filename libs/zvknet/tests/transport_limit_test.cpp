// A call whose own time-out is longer than the transport's limit still ends
// at that limit, as a library fault rather than a time-out.
#include <zvknet/XmlrpcClient.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <testsupport/testsupport.h>

#include "slave_peer_process.h"

TEST(TransportLimit, ALongTimeOutEndsAtTheTransportLimit)
{
    vornal::test::ScratchRoot root;
    zvknet_test::SlavePeerProcess peer(root.path() + "/peer", "");
    ASSERT_TRUE(peer.running());
    peer.script({{"UpdateNTP", {{"delay_ms", 25000}}}});

    vornal::XmlrpcClient client("127.0.0.1", peer.port(), "eth0", "controlador", "1.0");
    ASSERT_EQ(0, client.init());
    auto t0 = std::chrono::steady_clock::now();
    client.updateNTP(20000);
    double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(client.fault);
    EXPECT_NE(vornal::XmlrpcClient::FAULT_TIMEOUT, client.faultCode);
    EXPECT_GT(took, 16.0);
    EXPECT_LT(took, 19.5);
}
