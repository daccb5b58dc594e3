// The platform's REST client: one GET or PUT to a base address plus a URI,
// answered as a response code and a body.
#ifndef PLATFORM_REST_H
#define PLATFORM_REST_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vornal {

// The result of one request: the HTTP status (200 = success), or -1 with an
// empty body when no answer came (refused, unreachable, timed out, bad URL,
// a reply longer than REST_REPLY_LIMIT).
struct Response {
    int32_t code = -1;
    std::string body;
};

// Largest reply body kept; a longer reply is a failed call (code -1).
constexpr size_t REST_REPLY_LIMIT = 1048576;

// GET base + uri; at most timeout seconds for the whole exchange (0 or less:
// no limit). Never throws. The process calls curl_global_init once before
// the first request.
Response getRestClient(const std::string& base, const std::string& uri, int timeout);

// PUT base + uri with body as its content, typed application/json; otherwise
// as getRestClient.
Response putRestClient(const std::string& base, const std::string& uri, const std::string& body, int timeout);

}  // namespace vornal

#endif
