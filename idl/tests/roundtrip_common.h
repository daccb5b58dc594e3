#pragma once
// Shared helpers of the interface-definition tests: serialising generated
// values, looking at what went on the wire, and talking to the Python peer
// (idl/tests/roundtrip.py) through files and loopback sockets.
//
// Typical use, one Python round trip of a structure:
//
//   vornal::test::idl::TempDir dir;
//   module::ModuleUpdateInfo back;
//   EXPECT_TRUE(vornal::test::idl::pythonRoundTrip(
//       dir, info, "module.ModuleUpdateInfo",
//       "module.ModuleUpdateInfo(initUpdateState=0, initUpdateBootState=1, updateState=4)",
//       back));
//   EXPECT_EQ(back, info);
//
// C++ writes `info`, Python reads it and compares it with the value it
// builds from the expression, then writes that value, which C++ reads into
// `back`.

#include <thrift/TApplicationException.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <gtest/gtest.h>
#include <testsupport/scratch.h>
#include <testsupport/testsupport.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ftw.h>
#include <unistd.h>

namespace vornal {
namespace test {
namespace idl {

enum class Proto { Binary, Json, Compact };

inline const char* protoName(Proto p) {
    switch (p) {
    case Proto::Json: return "json";
    case Proto::Compact: return "compact";
    default: return "binary";
    }
}

inline std::shared_ptr<apache::thrift::protocol::TProtocol>
makeProtocol(Proto p, std::shared_ptr<apache::thrift::transport::TTransport> t) {
    using namespace apache::thrift::protocol;
    switch (p) {
    case Proto::Json: return std::make_shared<TJSONProtocol>(t);
    case Proto::Compact: return std::make_shared<TCompactProtocol>(t);
    default: return std::make_shared<TBinaryProtocol>(t);
    }
}

// The bytes of one value written with the protocol.
template <class T>
std::string serialize(const T& value, Proto p = Proto::Binary) {
    auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    auto proto = makeProtocol(p, buf);
    value.write(proto.get());
    return buf->getBufferAsString();
}

// Reads bytes into an existing value (fields absent from the bytes keep
// what the value held).
template <class T>
void deserializeInto(const std::string& bytes, T& value, Proto p = Proto::Binary) {
    auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
        static_cast<uint32_t>(bytes.size()));
    auto proto = makeProtocol(p, buf);
    value.read(proto.get());
}

template <class T>
T deserialize(const std::string& bytes, Proto p = Proto::Binary) {
    T value;
    deserializeInto(bytes, value, p);
    return value;
}

// One top-level field of a binary-protocol structure, as it is on the wire.
struct WireField {
    int16_t id;
    int type;  // apache::thrift::protocol::TType
    bool operator==(const WireField& o) const { return id == o.id && type == o.type; }
};

inline std::ostream& operator<<(std::ostream& out, const WireField& f) {
    return out << f.id << ":" << f.type;
}

// The top-level fields of a structure written with the binary protocol,
// in wire order.
inline std::vector<WireField> wireFields(const std::string& binary) {
    using namespace apache::thrift::protocol;
    auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(binary.data())),
        static_cast<uint32_t>(binary.size()));
    TBinaryProtocol proto(buf);
    std::vector<WireField> fields;
    std::string name;
    proto.readStructBegin(name);
    for (;;) {
        TType type;
        int16_t id;
        proto.readFieldBegin(name, type, id);
        if (type == T_STOP) break;
        fields.push_back({id, static_cast<int>(type)});
        proto.skip(type);
        proto.readFieldEnd();
    }
    proto.readStructEnd();
    return fields;
}

inline std::vector<int16_t> wireFieldIds(const std::string& binary) {
    std::vector<int16_t> ids;
    for (const auto& f : wireFields(binary)) ids.push_back(f.id);
    return ids;
}

// Binary-protocol bytes of a structure with extra fields inserted before its
// stop byte: field `id` as an i32 holding `value`, and field id + 1 as a
// string.  A reader that does not know the ids must skip both.
inline std::string withUnknownFields(std::string binary, int16_t id, int32_t value = 0x5a5a5a5a) {
    if (binary.empty() || binary.back() != '\0')
        throw std::invalid_argument("not a binary-protocol structure");
    binary.pop_back();
    auto be16 = [&](int16_t v) {
        binary.push_back(static_cast<char>((v >> 8) & 0xff));
        binary.push_back(static_cast<char>(v & 0xff));
    };
    auto be32 = [&](int32_t v) {
        for (int s = 24; s >= 0; s -= 8) binary.push_back(static_cast<char>((v >> s) & 0xff));
    };
    binary.push_back(static_cast<char>(apache::thrift::protocol::T_I32));
    be16(id);
    be32(value);
    binary.push_back(static_cast<char>(apache::thrift::protocol::T_STRING));
    be16(static_cast<int16_t>(id + 1));
    be32(5);
    binary += "extra";
    binary.push_back('\0');
    return binary;
}

// Binary-protocol bytes of a structure with field `id` replaced by a field
// of the same id and another wire type (a string), placed before the stop
// byte.  The original field is left out, so a reader must skip the replaced
// one and keep what it held.
inline std::string withFieldRetyped(const std::string& binary, int16_t id) {
    using namespace apache::thrift::protocol;
    auto in = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(binary.data())),
        static_cast<uint32_t>(binary.size()));
    auto out = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    TBinaryProtocol r(in), w(out);
    std::string name;
    r.readStructBegin(name);
    w.writeStructBegin(name.c_str());
    for (;;) {
        TType type;
        int16_t fid;
        r.readFieldBegin(name, type, fid);
        if (type == T_STOP) break;
        // Copy the field through a raw buffer: skip() on a memory buffer
        // lets us take the bytes it consumed.
        uint8_t* before;
        uint32_t len;
        in->getBuffer(&before, &len);
        r.skip(type);
        uint8_t* after;
        uint32_t rest;
        in->getBuffer(&after, &rest);
        if (fid != id) {
            w.writeFieldBegin("", type, fid);
            out->write(before, len - rest);
            w.writeFieldEnd();
        }
        r.readFieldEnd();
    }
    w.writeFieldBegin("", T_STRING, id);
    w.writeString(std::string("retyped"));
    w.writeFieldEnd();
    w.writeFieldStop();
    w.writeStructEnd();
    return out->getBufferAsString();
}

// A scratch directory removed with everything in it.
class TempDir {
public:
    TempDir() {
        path_ = vornal::test::makeScratchFolder("idltest.");
        if (path_.empty()) throw std::runtime_error("mkdtemp failed");
    }
    ~TempDir() {
        nftw(path_.c_str(),
             [](const char* f, const struct stat*, int, struct FTW*) { return ::remove(f); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct PyRun {
    int status;
    std::string output;  // standard output and standard error
};

// Runs idl/tests/roundtrip.py with the given (already quoted) arguments.
inline PyRun runPeer(const std::string& args) {
    const std::string cmd = "PYTHONPATH=" + shellQuote(pythonBindingsDir()) + " " +
                            shellQuote(python()) + " " +
                            shellQuote(sourceDir() + "/idl/tests/roundtrip.py") + " " + args +
                            " 2>&1";
    PyRun r;
    r.status = runCommand(cmd, &r.output);
    return r;
}

// C++ writes `value` with protocol p; Python reads it as pyType (package
// and name, "module.ModuleId") and must find it equal to pyExpect (a Python
// expression); Python then writes its own value of pyExpect, which C++
// reads into `back`.
template <class T>
::testing::AssertionResult pythonRoundTrip(const TempDir& dir, const T& value,
                                           const std::string& pyType,
                                           const std::string& pyExpect, T& back,
                                           Proto p = Proto::Binary) {
    const std::string in = dir.file("cpp.bin"), out = dir.file("py.bin");
    writeFile(in, serialize(value, p));
    ::unlink(out.c_str());
    PyRun r = runPeer("check --type " + shellQuote(pyType) + " --proto " + protoName(p) +
                      " --in " + shellQuote(in) + " --expect " + shellQuote(pyExpect) +
                      " --out " + shellQuote(out));
    if (r.status != 0)
        return ::testing::AssertionFailure() << "Python peer failed (" << r.status << "):\n"
                                             << r.output;
    back = T();
    deserializeInto(readFile(out), back, p);
    return ::testing::AssertionSuccess();
}

// Bytes that Python writes for the value of a Python expression.
inline std::string pythonWrite(const TempDir& dir, const std::string& pyType,
                               const std::string& expr, Proto p = Proto::Binary) {
    const std::string out = dir.file("pywrite.bin");
    PyRun r = runPeer("write --type " + shellQuote(pyType) + " --proto " + protoName(p) +
                      " --expr " + shellQuote(expr) + " --out " + shellQuote(out));
    if (r.status != 0) throw std::runtime_error("Python write failed:\n" + r.output);
    return readFile(out);
}

// Python reads raw bytes as pyType and compares with pyExpect.
inline ::testing::AssertionResult pythonReads(const TempDir& dir, const std::string& bytes,
                                              const std::string& pyType,
                                              const std::string& pyExpect,
                                              Proto p = Proto::Binary) {
    const std::string in = dir.file("raw.bin");
    writeFile(in, bytes);
    PyRun r = runPeer("check --type " + shellQuote(pyType) + " --proto " + protoName(p) +
                      " --in " + shellQuote(in) + " --expect " + shellQuote(pyExpect));
    if (r.status != 0)
        return ::testing::AssertionFailure() << "Python peer failed (" << r.status << "):\n"
                                             << r.output;
    return ::testing::AssertionSuccess();
}

// A Thrift simple server (framed transport, binary protocol) on 127.0.0.1
// serving one processor in a thread of its own, for the lifetime of the
// object.  The constructor returns once the socket listens.
class LoopbackServer {
public:
    LoopbackServer(std::shared_ptr<apache::thrift::TProcessor> processor, int port)
        : socket_(std::make_shared<apache::thrift::transport::TServerSocket>("127.0.0.1", port)),
          server_(std::make_shared<apache::thrift::server::TSimpleServer>(
              processor, socket_,
              std::make_shared<apache::thrift::transport::TFramedTransportFactory>(),
              std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>())) {
        auto ready = std::make_shared<std::promise<void>>();
        std::future<void> listening = ready->get_future();
        server_->setServerEventHandler(std::make_shared<ReadySignal>(ready));
        thread_ = std::thread([this] {
            try {
                server_->serve();
            } catch (const std::exception& e) {
                error_ = e.what();
            }
        });
        if (listening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            server_->stop();
            thread_.join();
            throw std::runtime_error("server did not start: " + error_);
        }
    }
    ~LoopbackServer() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

private:
    class ReadySignal : public apache::thrift::server::TServerEventHandler {
    public:
        explicit ReadySignal(std::shared_ptr<std::promise<void>> p) : p_(std::move(p)) {}
        void preServe() override { p_->set_value(); }

    private:
        std::shared_ptr<std::promise<void>> p_;
    };

    std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
    std::shared_ptr<apache::thrift::server::TSimpleServer> server_;
    std::thread thread_;
    std::string error_;
};

// A client connection over framed transport and binary protocol.
struct LoopbackConnection {
    std::shared_ptr<apache::thrift::transport::TSocket> socket;
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;

    explicit LoopbackConnection(int port, const std::string& host = "127.0.0.1")
        : socket(std::make_shared<apache::thrift::transport::TSocket>(host, port)),
          transport(std::make_shared<apache::thrift::transport::TFramedTransport>(socket)),
          protocol(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport)) {
        socket->setConnTimeout(2000);
        socket->setRecvTimeout(5000);
        socket->setSendTimeout(5000);
        transport->open();
    }
    ~LoopbackConnection() {
        try {
            transport->close();
        } catch (...) {
        }
    }
};

// Starts `roundtrip.py serve-empty-reply` on the port and waits until it
// listens; the peer answers one call with an empty result and exits.
class EmptyReplyPeer {
public:
    EmptyReplyPeer(const TempDir& dir, int port)
        : ready_(dir.file("peer" + std::to_string(port) + ".ready")) {
        ::unlink(ready_.c_str());
        const std::string cmd = "PYTHONPATH=" + shellQuote(pythonBindingsDir()) + " " +
                                shellQuote(python()) + " " +
                                shellQuote(sourceDir() + "/idl/tests/roundtrip.py") +
                                " serve-empty-reply --port " + std::to_string(port) +
                                " --ready " + shellQuote(ready_) + " >/dev/null 2>&1";
        thread_ = std::thread([cmd] { runCommand(cmd); });
        vornal::test::waitFor([this] { return ::access(ready_.c_str(), F_OK) == 0; });
    }
    ~EmptyReplyPeer() {
        if (thread_.joinable()) thread_.join();
    }
    bool listening() const { return ::access(ready_.c_str(), F_OK) == 0; }

private:
    std::string ready_;
    std::thread thread_;
};

}  // namespace idl
}  // namespace test
}  // namespace vornal
