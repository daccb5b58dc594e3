// A Thrift structure kept in a board file in the JSON protocol: replaced
// whole (written beside it, synced and renamed over it), read back only from
// a regular file of bounded size and decoded from memory, so no count in the
// file reaches past it.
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

#include <platform/files.h>
#include <platform/paths.h>

namespace vornal {

// Writes value to the board path (0600), replacing the file whole: a kill or
// a power cut leaves the old value or the new one, never a part.  0, -1 when
// the new file cannot be created, -2 when the value cannot be written.
template <class T>
int writeThriftJsonFile(const std::string& path, const T& value) {
    using apache::thrift::protocol::TJSONProtocol;
    using apache::thrift::transport::TMemoryBuffer;
    std::string text;
    try {
        auto buffer = std::make_shared<TMemoryBuffer>();
        TJSONProtocol protocol(buffer);
        value.write(&protocol);
        text = buffer->getBufferAsString();
    } catch (const std::exception&) {
        return -2;
    }
    return replaceFile(path, text, 0600);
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
