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
    vornal::dumpJson11(json::object({{"a", json::array({1.5, -0.0})}}), out);
    EXPECT_EQ(out, "x={\"a\": [1.5, -0]}");
}

}  // namespace
