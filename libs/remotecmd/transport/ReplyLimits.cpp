// What a reply may hold: the nesting depth of a document measured before it
// is parsed, and the refusals logged once a minute.
#include <syslog.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <platform/refusal_throttle.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/transport/CurlManager.h>

namespace vornal_remote_control {

namespace {

// The server is the daemon's one peer: one refusal line a minute for it.
constexpr std::chrono::seconds REFUSAL_LOG_PERIOD{60};

bool startsWith(const char* p, const char* prefix) { return std::strncmp(p, prefix, std::strlen(prefix)) == 0; }

// Past the first occurrence of end after p, or the end of the text.
const char* after(const char* p, const char* end) {
    const char* found = std::strstr(p, end);
    return found != nullptr ? found + std::strlen(end) : p + std::strlen(p);
}

// Past the '>' closing a tag that starts at p, quoted values skipped; sets
// *empty when the tag ends with "/>".
const char* afterTag(const char* p, bool* empty) {
    char quote = '\0';
    for (; *p != '\0'; ++p) {
        if (quote != '\0') {
            if (*p == quote) quote = '\0';
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == '>') {
            *empty = p[-1] == '/';
            return p + 1;
        }
    }
    return p;
}

// Past a document type declaration, its internal subset included.
const char* afterDoctype(const char* p) {
    int brackets = 0;
    for (; *p != '\0'; ++p) {
        if (*p == '[') ++brackets;
        else if (*p == ']' && brackets > 0) --brackets;
        else if (*p == '>' && brackets == 0) return p + 1;
    }
    return p;
}

}  // namespace

bool nestedDeeperThan(const char* text, int limit) {
    if (text == nullptr) return false;
    int depth = 0;
    const char* p = text;
    while ((p = std::strchr(p, '<')) != nullptr) {
        if (startsWith(p, "<!--")) {
            p = after(p + 4, "-->");
        } else if (startsWith(p, "<![CDATA[")) {
            p = after(p + 9, "]]>");
        } else if (startsWith(p, "<?")) {
            p = after(p + 2, "?>");
        } else if (startsWith(p, "<!")) {
            p = afterDoctype(p + 2);
        } else if (p[1] == '/') {
            if (depth > 0) --depth;
            p = after(p + 2, ">");
        } else {
            bool empty = false;
            p = afterTag(p + 1, &empty);
            if (!empty && ++depth > limit) return true;
        }
    }
    return false;
}

void logRefusal(int priority, const char* format, ...) {
    static vornal::RefusalThrottle throttle(REFUSAL_LOG_PERIOD, 1);
    if (!throttle.shouldLog("", nullptr)) return;
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    logFramework(priority, "%s", line);
}

}  // namespace vornal_remote_control
