// The PSI/SI task client shared by several threads over one connection,
// against a scripted server that answers calls out of order or with faulty
// replies.

#include "roundtrip_common.h"

#include <sitask_client/SitaskConcurrentClient.h>

#include <thrift/protocol/TProtocolException.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

namespace st = vornal::thrift::sitask;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using namespace apache::thrift::transport;
using vornal::test::idl::LoopbackConnection;

namespace {

// Header of one received message; `seq` is what a reply must echo so the client can match it to
// the waiting call.
struct Call {
    std::string name;
    TMessageType type;
    int32_t seq;
};

// Accepts one connection on 127.0.0.1:port and runs the script on it.
class ScriptedPeer {
public:
    using Script = std::function<void(TProtocol&)>;
    // The socket is listening before the thread starts, so a client that connects right after
    // construction is queued for `accept()`. The thread takes exactly one connection, runs the
    // script over a framed binary protocol and closes the transport. Any exception is kept as its
    // `what()` text in `error_` rather than ending the process.
    ScriptedPeer(int port, Script script) : server_(std::make_shared<TServerSocket>("127.0.0.1", port)) {
        server_->setRecvTimeout(5000);
        server_->listen();
        thread_ = std::thread([this, script] {
            try {
                auto sock = server_->accept();
                auto framed = std::make_shared<TFramedTransport>(sock);
                apache::thrift::protocol::TBinaryProtocol proto(framed);
                script(proto);
                framed->close();
            } catch (const std::exception& e) {
                error_ = e.what();
            }
        });
    }
    // Joins before closing the server socket, so the script has finished with its connection
    // first; a script still waiting for a call makes the destructor wait too.
    ~ScriptedPeer() {
        thread_.join();
        server_->close();
    }
    // Empty when the script ran to its end without throwing.
    const std::string& error() const { return error_; }

private:
    std::shared_ptr<TServerSocket> server_;
    std::thread thread_;
    std::string error_;
};

// Reads only the message header: the argument struct is skipped undecoded. `readEnd()` finishes
// the frame so that the next `readCall` starts on the next frame.
Call readCall(TProtocol& p) {
    Call c;
    p.readMessageBegin(c.name, c.type, c.seq);
    p.skip(apache::thrift::protocol::T_STRUCT);
    p.readMessageEnd();
    p.getTransport()->readEnd();
    return c;
}

// Sends one framed message: `writeEnd()` closes the frame and `flush()` puts it on the wire. The
// type defaults to a normal reply; the tests pass `T_EXCEPTION` for application exceptions.
template <class Result>
void reply(TProtocol& p, const std::string& name, int32_t seq, const Result& r,
           TMessageType type = apache::thrift::protocol::T_REPLY) {
    p.writeMessageBegin(name, type, seq);
    r.write(&p);
    p.writeMessageEnd();
    p.getTransport()->writeEnd();
    p.getTransport()->flush();
}

// Marks `success` as set; without that flag the client treats the reply as having no result, as
// ReplyWithoutResult shows.
st::sitaskControlInterface_getMuxTime_result muxTime(int64_t v) {
    st::sitaskControlInterface_getMuxTime_result r;
    r.success = v;
    r.__isset.success = true;
    return r;
}

}  // namespace

// Two threads share one client. The peer reads both calls before answering either, so the client
// must route each reply by its sequence id and not by arrival order.
TEST(SitaskConcurrentClient, RepliesReachTheirCallsWhateverTheOrder) {
    const int port = 9201;
    std::vector<Call> seen;
    ScriptedPeer peer(port, [&](TProtocol& p) {
        seen.push_back(readCall(p));
        seen.push_back(readCall(p));
        // Answer the later call first.
        for (int i = 1; i >= 0; --i) {
            const Call& c = seen[i];
            // Which thread's call reaches the peer first is not fixed, so each call is answered by
            // its name rather than its position.
            if (c.name == "getMuxTime") {
                reply(p, c.name, c.seq, muxTime(1234));
            } else {
                st::sitaskControlInterface_getDvbNetworks_result r;
                // Two entries, with only the second given a network id.
                r.success.resize(2);
                r.success[1].networkID = 0x3001;
                r.__isset.success = true;
                reply(p, c.name, c.seq, r);
            }
        }
    });
    LoopbackConnection conn(port);
    st::SitaskConcurrentClient client(conn.protocol);

    auto nets = std::async(std::launch::async, [&] {
        // Starts with 5 entries, so a result of size 2 shows the call's output replaced the
        // vector.
        std::vector<st::dvbNetwork> out(5);
        client.getDvbNetworks(out);
        return out;
    });
    auto time = std::async(std::launch::async, [&] { return client.getMuxTime(); });
    EXPECT_EQ(time.get(), 1234);
    const auto n = nets.get();
    ASSERT_EQ(n.size(), 2u);  // the list is replaced, not appended to
    EXPECT_EQ(n[1].networkID, 0x3001);
    EXPECT_EQ(peer.error(), "");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].seq, seen[1].seq);
    for (const auto& c : seen) EXPECT_EQ(c.type, apache::thrift::protocol::T_CALL);
}

// Three calls in a row on one connection, each met with a different faulty reply.
TEST(SitaskConcurrentClient, FaultyReplies) {
    const int port = 9202;
    ScriptedPeer peer(port, [](TProtocol& p) {
        // An exception message under another name: thrown as sent.
        Call c = readCall(p);
        reply(p, "other", c.seq, TApplicationException(TApplicationException::INTERNAL_ERROR, "boom"),
              apache::thrift::protocol::T_EXCEPTION);
        // A void method's empty reply.
        c = readCall(p);
        reply(p, c.name, c.seq, st::sitaskControlInterface_sitaskStop_result());
        // A reply under another method's name.
        c = readCall(p);
        // Carries the right sequence id under another method's name; the client rejects it as
        // invalid data.
        reply(p, "getbPAT", c.seq, muxTime(1));
    });
    LoopbackConnection conn(port);
    st::SitaskConcurrentClient client(conn.protocol);

    try {
        client.getMuxTime();
        ADD_FAILURE() << "no exception";
    } catch (const TApplicationException& e) {
        EXPECT_EQ(e.getType(), TApplicationException::INTERNAL_ERROR);
        EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_NO_THROW(client.sitaskStop());  // the client still works
    try {
        client.getMuxTime();
        ADD_FAILURE() << "no exception";
    } catch (const TProtocolException& e) {
        EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
    }
    // The connection now counts as broken for every user of the client.
    EXPECT_THROW(client.getMuxTime(), apache::thrift::TException);
    EXPECT_EQ(peer.error(), "");
}

// A reply whose result struct has `success` unset is reported as a missing result, with the method
// name in the message.
TEST(SitaskConcurrentClient, ReplyWithoutResult) {
    const int port = 9203;
    ScriptedPeer peer(port, [](TProtocol& p) {
        Call c = readCall(p);
        reply(p, c.name, c.seq, st::sitaskControlInterface_getMuxTime_result());
    });
    LoopbackConnection conn(port);
    st::SitaskConcurrentClient client(conn.protocol);
    try {
        client.getMuxTime();
        ADD_FAILURE() << "no exception";
    } catch (const TApplicationException& e) {
        EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
        EXPECT_STREQ(e.what(), "getMuxTime failed: unknown result");
    }
}
