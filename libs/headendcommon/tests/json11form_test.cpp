/*
 * Checks that vornal::dumpJson11 prints nlohmann::json values in the json11 layout: ", " and ": "
 * separators, object keys sorted by their bytes, whole doubles without a fraction, other doubles
 * to 17 significant digits, and non-finite numbers as null. It also checks that parseJson11
 * accepts only strict JSON and clears its error text on success. hasShapeJson11 is checked to name
 * the first required member of the wrong type together with a dump of the object.
 */
#include <headendcommon/json11form.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

struct Case {
    const char* what;
    json value;
    const char* text;
};

TEST(Json11Form, PrintsEveryKindLikeJson11)
{
    const Case cases[] = {
        {"null", json(), "null"},
        {"booleans", json::array({true, false}), "[true, false]"},
        {"negative integer", json(-42), "-42"},
        {"unsigned integer", json(4294967295u), "4294967295"},
        {"whole double has no fraction", json(45500.0), "45500"},
        {"fraction with 17 digits", json(0.1), "0.10000000000000001"},
        {"infinity is null", json(std::numeric_limits<double>::infinity()), "null"},
        {"NaN is null", json(std::nan("")), "null"},
        {"empty array", json::array(), "[]"},
        {"empty object", json::object(), "{}"},
        {"nested", json::array({json::array({1, 2}), json::object({{"k", "v"}})}),
         "[[1, 2], {\"k\": \"v\"}]"},
        {"escapes", json("q\"b\\s/\b\f\n\r\t\x01\x1f"), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\""},
        {"line and paragraph separators",
         json("a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xaa"), "\"a\\u2028b\\u2029c\xe2\x80\xaa\""},
        {"other UTF-8 kept", json("températura"), "\"températura\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vornal::dumpJson11(c.value), c.text) << c.what;
}

TEST(Json11Form, SortsObjectMembersByKeyBytes)
{
    // Insertion order differs from the expected output, and "Z" sorts first because upper-case
    // bytes are lower than lower-case ones.
    json o;
    o["temperature"] = 1;
    o["alarms"] = json::array();
    o["inrf"] = 2;
    o["Z"] = 3;
    o["cam"] = 4;
    EXPECT_EQ(vornal::dumpJson11(o),
              "{\"Z\": 3, \"alarms\": [], \"cam\": 4, \"inrf\": 2, \"temperature\": 1}");
}

TEST(Json11Form, AppendsToExistingText)
{
    std::string out = "x=";
    // Output is appended after the existing text, and negative zero prints as "-0".
    vornal::dumpJson11(json::object({{"a", json::array({1.5, -0.0})}}), out);
    EXPECT_EQ(out, "x={\"a\": [1.5, -0]}");
}

}  // namespace

TEST(Json11Form, ParsesStandardJsonOnly)
{
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {" [1, {\"a\": \"b\"}] \n", true},
        {"{\"a\": 1} // comment", false},
        {"/* c */ {}", false},
        {"[1,]", false},
        {"{} {}", false},
        {"", false},
        {"nul", false},
    };
    for (const auto& c : cases) {
        // Preset to a non-empty value, so success has to clear it; on failure the returned value
        // is null.
        std::string err = "previous";
        json v = vornal::parseJson11(c.text, err);
        EXPECT_EQ(c.ok, err.empty()) << c.text << ": " << err;
        if (!c.ok) {
            EXPECT_TRUE(v.is_null()) << c.text;
        }
    }
}

TEST(Json11Form, ShapeCheckNamesTheFirstBadMemberWithTheDump)
{
    using T = vornal::TipoJson11;
    // Members are checked in this vector's order, so with both "name" and "n" wrong the error
    // names "name". Integers and doubles both count as NUMBER, extra members are ignored, and a
    // missing member fails the same way as a null one.
    const std::vector<std::pair<std::string, T>> shape{
        {"name", T::STRING}, {"n", T::NUMBER}, {"o", T::OBJECT}};
    const struct {
        const char* text;
        const char* err;  // "" when the shape holds
    } cases[] = {
        {R"({"o": {}, "n": 1.5, "name": "x", "extra": null})", ""},
        {R"({"o": {}, "n": 7, "name": "x"})", ""},
        {R"({"o": [], "n": 7, "name": "x"})", R"(bad type for o in {"n": 7, "name": "x", "o": []})"},
        {R"({"o": {}, "name": "x"})", R"(bad type for n in {"name": "x", "o": {}})"},
        {R"({"name": 1, "n": "1"})", R"(bad type for name in {"n": "1", "name": 1})"},
        {R"({"name": null, "n": 1, "o": {}})", R"(bad type for name in {"n": 1, "name": null, "o": {}})"},
        {R"(["name"])", R"(expected JSON object, got ["name"])"},
        {R"("x")", R"(expected JSON object, got "x")"},
    };
    for (const auto& c : cases) {
        std::string err;
        const bool ok = vornal::hasShapeJson11(json::parse(c.text), shape, err);
        EXPECT_EQ(*c.err == '\0', ok) << c.text;
        EXPECT_EQ(c.err, err) << c.text;
    }
}
