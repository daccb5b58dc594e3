// What a reply may hold: the nesting depth and the size of a document
// measured before it is parsed, and the refusals logged once a minute.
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

// The parser's character classes (default flags).
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Element names: anything but NUL, white space, '/', '>' and '?'.
bool isNameChar(char c) { return c != '\0' && !isSpace(c) && c != '/' && c != '>' && c != '?'; }
// Attribute names: besides those, neither '!', '<' nor '='.
bool isAttributeNameChar(char c) { return isNameChar(c) && c != '!' && c != '<' && c != '='; }

const char* skipSpace(const char* p) {
    while (isSpace(*p)) ++p;
    return p;
}

// Past the first occurrence of end at or after p; null when the text ends
// first.  (Compared in place as the parser does: a library search may measure
// the whole rest of the text on every call.)
const char* past(const char* p, const char* end) {
    const size_t length = std::strlen(end);
    for (; *p != '\0'; ++p)
        if (*p == end[0] && std::strncmp(p, end, length) == 0) return p + length;
    return nullptr;
}

// The first c at or after p; null when the text ends first.
const char* find(const char* p, char c) {
    for (; *p != '\0'; ++p)
        if (*p == c) return p;
    return nullptr;
}

// Follows the parser over text, one construct at a time and without
// recursion: where it recurses into an element, this counts a level.  Where
// the parser would stop with an error, so does this, having measured what
// the parser built up to there.  Character references are not checked: the
// parser may stop at a bad one earlier than this.
class DocumentScan {
public:
    DocumentScan(int depthLimit, size_t nodesLimit) : mDepthLimit(depthLimit), mNodesLimit(nodesLimit) {}

    DocumentMeasure run(const char* text) {
        const char* p = text;
        if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
            static_cast<unsigned char>(p[2]) == 0xBF)
            p += 3;
        while (p != nullptr && !overLimits()) p = mOpen == 0 ? topLevel(p) : content(p);
        return mMeasure;
    }

private:
    bool overLimits() const { return mMeasure.depth > mDepthLimit || mMeasure.nodes > mNodesLimit; }

    // Between the document's top-level nodes: only white space and nodes.
    const char* topLevel(const char* p) {
        p = skipSpace(p);
        if (*p != '<') return nullptr;  // the end, or "expected <"
        return node(p + 1);
    }

    // Inside an open element: its end tag, a child node, or text.
    const char* content(const char* p) {
        p = skipSpace(p);
        if (*p == '\0') return nullptr;
        if (*p != '<') {
            ++mMeasure.nodes;  // a text node, up to the next '<'
            return find(p, '<');
        }
        if (p[1] != '/') return node(p + 1);
        p += 2;
        while (isNameChar(*p)) ++p;
        p = skipSpace(p);
        if (*p != '>') return nullptr;
        --mOpen;
        return p + 1;
    }

    // A node whose '<' is just before p.
    const char* node(const char* p) {
        if (*p == '?') return past(p + 1, "?>");  // declaration or processing instruction
        if (*p != '!') return element(p);
        if (p[1] == '-' && p[2] == '-') return past(p + 3, "-->");
        if (std::strncmp(p + 1, "[CDATA[", 7) == 0) {
            ++mMeasure.nodes;
            return past(p + 8, "]]>");
        }
        if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && isSpace(p[8])) return doctype(p + 9);
        // Any other "<!" ends at its first '>'.
        return past(p + 1, ">");
    }

    // Up to the '>' that ends a document type, past its bracketed parts.
    static const char* doctype(const char* p) {
        while (*p != '>') {
            if (*p == '\0') return nullptr;
            if (*p++ != '[') continue;
            for (int brackets = 1; brackets > 0; ++p) {
                if (*p == '\0') return nullptr;
                if (*p == '[') ++brackets;
                else if (*p == ']') --brackets;
            }
        }
        return p + 1;
    }

    // An element: the parser goes one level down before it reads the name.
    const char* element(const char* p) {
        ++mMeasure.nodes;
        if (mOpen + 1 > mMeasure.depth) mMeasure.depth = mOpen + 1;
        const char* name = p;
        while (isNameChar(*p)) ++p;
        if (p == name) return nullptr;
        p = skipSpace(p);
        while (isAttributeNameChar(*p)) {
            ++mMeasure.nodes;
            while (isAttributeNameChar(*p)) ++p;
            p = skipSpace(p);
            if (*p != '=') return nullptr;
            p = skipSpace(p + 1);
            const char quote = *p;
            if (quote != '"' && quote != '\'') return nullptr;
            p = find(p + 1, quote);
            if (p == nullptr) return nullptr;
            p = skipSpace(p + 1);
        }
        if (*p == '>') {
            ++mOpen;
            return p + 1;
        }
        if (*p == '/' && p[1] == '>') return p + 2;
        return nullptr;
    }

    const int mDepthLimit;
    const size_t mNodesLimit;
    int mOpen = 0;  // elements open around the current place
    DocumentMeasure mMeasure;
};

}  // namespace

DocumentMeasure measureDocument(const char* text, int depthLimit, size_t nodesLimit) {
    if (text == nullptr) return {};
    return DocumentScan(depthLimit, nodesLimit).run(text);
}

bool nestedDeeperThan(const char* text, int limit) {
    return measureDocument(text, limit, static_cast<size_t>(-1)).depth > limit;
}

DocumentFit fitDocument(const char* text) {
    const DocumentMeasure measure = measureDocument(text, DOCUMENT_DEPTH_LIMIT, DOCUMENT_NODES_LIMIT);
    if (measure.depth > DOCUMENT_DEPTH_LIMIT) return DocumentFit::TooDeep;
    if (measure.nodes > DOCUMENT_NODES_LIMIT) return DocumentFit::TooLarge;
    return DocumentFit::Fits;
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
