// A Thrift structure kept in a board file in the JSON protocol: written
// without following a link and synced, read back only from a regular file of
// bounded size and decoded from memory, so no count in the file reaches past it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TFDTransport.h>

#include <platform/files.h>
#include <platform/paths.h>

namespace vornal {

// Writes value to the board path (created 0600, truncated); 0, -1 when the
// file cannot be opened, -2 when the value cannot be written.
template <class T>
int writeThriftJsonFile(const std::string& path, const T& value) {
    using apache::thrift::protocol::TJSONProtocol;
    using apache::thrift::transport::TBufferedTransport;
    using apache::thrift::transport::TFDTransport;
    const int fd = ::open(rootedPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    try {
        auto fdTransport = std::make_shared<TFDTransport>(fd, TFDTransport::CLOSE_ON_DESTROY);
        auto buffered = std::make_shared<TBufferedTransport>(fdTransport, 512, 512);
        TJSONProtocol protocol(buffered);
        buffered->open();
        value.write(&protocol);
        buffered->flush();
        ::syncfs(fd);
        buffered->close();
    } catch (const std::exception&) {
        return -2;
    }
    ::sync();
    return 0;
}

// Reads value from the board path, decoding in place (a damaged file leaves
// what was decoded before the damage); 0, -1 when the file cannot be opened
// (or is a link), -2 when it does not decode, -3 when it is not a regular file
// of at most maxBytes.
template <class T>
int readThriftJsonFile(const std::string& path, T& value, off_t maxBytes) {
    using apache::thrift::protocol::TJSONProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    const std::string rooted = rootedPath(path);
    const int fd = ::open(rooted.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    ::close(fd);
    std::string text;
    if (!readRegularFile(rooted, maxBytes, text) || text.size() > static_cast<size_t>(maxBytes)) return -3;
    try {
        auto config = std::make_shared<apache::thrift::TConfiguration>(static_cast<int>(text.size()) + 1,
                                                                        static_cast<int>(text.size()) + 1);
        auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&text[0]),
                                                      static_cast<uint32_t>(text.size()), TMemoryBuffer::OBSERVE,
                                                      config);
        TJSONProtocol protocol(buffer);
        value.read(&protocol);
    } catch (const std::exception&) {
        return -2;
    }
    return 0;
}

}  // namespace vornal
