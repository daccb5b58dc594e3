// The measure taken of a document before it is parsed, held against what the
// XML parser itself builds from the same text.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include <remotecmd/transport/CurlManager.h>

using namespace vornal_remote_control;

namespace remotecmd_test {
namespace {

using Node = rapidxml::xml_node<char>;

// Depth (an element counting one level) and elements, texts and attributes of
// a parsed tree.
void domMeasure(const Node* node, int level, DocumentMeasure& m) {
    for (const Node* child = node->first_node(); child != nullptr; child = child->next_sibling()) {
        ++m.nodes;
        if (child->type() != rapidxml::node_element) continue;
        m.depth = std::max(m.depth, level + 1);
        for (auto* a = child->first_attribute(); a != nullptr; a = a->next_attribute()) ++m.nodes;
        domMeasure(child, level + 1, m);
    }
}

// The parser's own measure of text, as the library parses (default flags);
// false when it gives up on the text.
bool parsed(const std::string& text, DocumentMeasure* m) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    rapidxml::xml_document<char> doc;
    try {
        doc.parse<0>(copy.data());
    } catch (const rapidxml::parse_error&) {
        return false;
    }
    *m = DocumentMeasure{};
    domMeasure(&doc, 0, *m);
    return true;
}

// How deep the parser goes in text, also when it gives up on it.  The parser
// reads forward only and never looks past the construct it is reading, and
// "</x>" opens nothing wherever it is put.  So cut right after the '>' of the
// deepest start tag the parser read and closed with one "</x>" per element
// then open, text parses, and its tree holds that tag at its depth; a cut
// anywhere else gives a tree no deeper than the parser went.  The depth is
// the deepest tree over every such cut and number of closing tags.  (A start
// tag the parser gave up inside is not counted: the parser's own level for it
// is one more.)
int parserDepth(const std::string& text) {
    int depth = 0;
    for (size_t cut = 0; cut < text.size(); ++cut) {
        if (text[cut] != '>') continue;
        const std::string head = text.substr(0, cut + 1);
        const auto opened = static_cast<size_t>(std::count(head.begin(), head.end(), '<'));
        std::string closed = head;
        for (size_t closing = 0; closing <= opened; ++closing, closed += "</x>") {
            DocumentMeasure m;
            if (parsed(closed, &m)) {
                depth = std::max(depth, m.depth);
                break;
            }
        }
    }
    return depth;
}

// Documents made of these pieces: every "<!" form, "<?", CDATA, comments,
// quotes in names and attribute values, entities, and each construct also
// cut short.
const std::vector<std::string> PIECES = {
    "<a>", "<a>", "<a>", "</a>", "</a >", "<b/>", "<b />", "<c x='1'>", "<c x=\"y>z\">", "<c x = '\"' y=\"'\">",
    "<e\">", "<e'>", "<f x\"='1'>", "<g x='1'y='2'/>", "<h x>", "<h x=1>", "<a<b>", "<", "</", ">", "/>", "text",
    " ", "\n", "&amp;", "&#60;", "&#x3c;", "&#", "&lt;", "<!-- c -->", "<!--", "-->", "<!-->", "<!---->",
    "<![CDATA[ <a> ]]>", "<![CDATA[", "]]>", "<!DOCTYPE d [ <!ELEMENT a ANY> ]>", "<!DOCTYPE d>",
    "<!DOCTYPE d [ [ ] <a> ]>", "<!DOCTYPE", "<!DOCTYPE ", "<!DOCTYPEx [>", " [", "[", "]", "<!x[>", "<![x[>",
    "<!-x[>", "<!>", "<!D [>", "<![CDAT[>", "<?pi ?>", "<?xml version='1.0'?>", "<?xml ", "<?\?>", "<?>", "<?",
    "?>", "'", "\"", "=", "\xEF\xBB\xBF",
};

std::vector<std::string> documents() {
    std::vector<std::string> docs;
    // The forms that hid a deep document from an earlier measure.
    for (const char* head : {"<!x[>", "<![x[>", "<!-x[>", "<!DOCTYPE x [>", "<e\">", "<f x\"='1'>", "<?x [?>"})
        docs.push_back(std::string("<r>") + head + "<a><a><a><a><a></a></a></a></a></a></r>");
    std::mt19937 random(20261215);
    std::uniform_int_distribution<size_t> count(1, 14);
    std::uniform_int_distribution<size_t> piece(0, PIECES.size() - 1);
    for (int i = 0; i < 3000; ++i) {
        std::string doc;
        for (size_t n = count(random); n > 0; --n) doc += PIECES[piece(random)];
        docs.push_back(doc);
    }
    return docs;
}

// The measure never goes less deep than the parser, also where the parser
// gives up; on a document the parser takes, depth and size are the parser's
// exactly.
TEST(DocumentMeasureTest, NeverShallowerThanTheParser) {
    int parsedWhole = 0;
    int deepest = 0;
    for (const std::string& doc : documents()) {
        SCOPED_TRACE(doc);
        const DocumentMeasure measured = measureDocument(doc.c_str(), 1000, 1000000);
        const int depth = parserDepth(doc);
        deepest = std::max(deepest, depth);
        EXPECT_GE(measured.depth, depth);
        if (depth > 0) {
            EXPECT_TRUE(nestedDeeperThan(doc.c_str(), depth - 1));
        }
        DocumentMeasure whole;
        if (parsed(doc, &whole)) {
            ++parsedWhole;
            EXPECT_EQ(measured.depth, whole.depth);
            EXPECT_EQ(measured.nodes, whole.nodes);
        }
    }
    // The documents reach both outcomes, and some depth.
    EXPECT_GT(parsedWhole, 100);
    EXPECT_GE(deepest, 5);
}

// Each kind of node the parser makes counts against the limit: the limit
// itself fits, one more is refused; too deep is told from too large.
TEST(DocumentMeasureTest, EveryKindOfNodeCountsAgainstTheLimit) {
    const size_t limit = DOCUMENT_NODES_LIMIT;
    struct Case {
        const char* name;
        std::string open;  // the root's start tag: one node, attributes being more
        std::string each;  // one node more
    };
    const Case cases[] = {
        {"elements", "<r>", "<a/>"},
        {"texts", "<r>", "x<!>"},
        {"CDATA", "<r>", "<![CDATA[]]>"},
        {"attributes", "<r", " a=''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string doc = c.open;
        for (size_t n = 1; n < limit; ++n) doc += c.each;
        const std::string end = c.open == "<r" ? "/>" : "</r>";
        DocumentMeasure m;
        ASSERT_TRUE(parsed(doc + end, &m));
        EXPECT_EQ(m.nodes, limit);
        EXPECT_EQ(fitDocument((doc + end).c_str()), DocumentFit::Fits);
        EXPECT_EQ(fitDocument((doc + c.each + end).c_str()), DocumentFit::TooLarge);
    }
    std::string deep;
    for (int i = 0; i <= DOCUMENT_DEPTH_LIMIT; ++i) deep += "<a>";
    EXPECT_EQ(fitDocument(deep.c_str()), DocumentFit::TooDeep);
    EXPECT_EQ(fitDocument(deep.substr(3).c_str()), DocumentFit::Fits);
    EXPECT_EQ(fitDocument(nullptr), DocumentFit::Fits);
}

}  // namespace
}  // namespace remotecmd_test
