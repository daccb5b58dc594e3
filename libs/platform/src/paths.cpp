/*
 * Relocates absolute file paths and shared-memory names under an optional root taken from
 * HEADEND_ROOT, so that separate roots do not share files or segments. An unset or empty variable,
 * or one that reduces to "/", disables the relocation, and both functions then return their input.
 */
#include "platform/paths.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vornal {

std::string headendRoot() {
    const char* r = std::getenv("HEADEND_ROOT");
    if (r == nullptr) return std::string();
    std::string root(r);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") return std::string();
    return root;
}

std::string rootedPath(const std::string& path) {
    const std::string root = headendRoot();
    // Relative paths are returned as they are. A path already under the root is also unchanged,
    // which makes rooting twice harmless. With root "/opt/r": "/etc/x" becomes "/opt/r/etc/x",
    // "/opt/r/etc" stays, and "/opt/rx" becomes "/opt/r/opt/rx".
    if (root.empty() || path.empty() || path[0] != '/') return path;
    if (path.compare(0, root.size(), root) == 0 &&
        (path.size() == root.size() || path[root.size()] == '/'))
        return path;
    return root + path;
}

std::string rootedShmName(const std::string& name) {
    const std::string root = headendRoot();
    if (root.empty() || name.empty()) return name;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the root
    for (unsigned char c : root) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char tag[24];
    // The tag is "hr", 16 hex digits and '_': 19 characters.
    std::snprintf(tag, sizeof tag, "hr%016llx_", static_cast<unsigned long long>(hash));
    const std::string lead = name.substr(0, 1);
    const std::string rest = name.substr(1);
    // The tag goes after the first character, so "/seg" becomes "/hr<hash>_seg"; a name that
    // already has this root's tag is returned unchanged.
    if (rest.compare(0, 19, tag) == 0) return name;
    return lead + tag + rest;
}

}  // namespace vornal
