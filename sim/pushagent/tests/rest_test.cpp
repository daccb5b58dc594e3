// The REST client against the push-agent stand-in: what reaches the agent,
// what comes back, and failures answered as code -1.
#include <platform/rest.h>

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include "pushagent_process.h"

namespace {

using nlohmann::json;

// curl_global_init and curl_global_cleanup run once for the whole suite. Each test gets a fresh
// scratch root and its own agent.
class Rest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    vornal::test::ScratchRoot root;
    // Declared after root, so root is built first and destroyed last; the agent is stopped before
    // its control directory goes away.
    pushagent_test::PushAgentProcess agente{root.path() + "/agente"};
};

TEST_F(Rest, GetAndPutReachTheAgentAndBringItsAnswerBack) {
    ASSERT_TRUE(agente.running());
    // Script keys are the last path segment of the resource. Each value is a reply with a code and
    // a body.
    agente.script({{"overview", {{"code", 200}, {"body", {{"healthPeriodSeconds", 60}}}}},
                   {"configurationChanged", {{"code", 404}, {"body", "not here"}}}});
    // A body with an escaped character and a quote, which must reach the agent byte for byte.
    const std::string cuerpo = "{\"alarms\": [], \"maxTemp\": 41, \"texto\": \"\\u00e9 \\\" \"}";

    vornal::Response put = vornal::putRestClient(agente.base(), "/xtq-001a2b3c4d5e/v1/overview", cuerpo, 10);
    EXPECT_EQ(200, put.code);
    EXPECT_EQ(json({{"healthPeriodSeconds", 60}}), json::parse(put.body));

    vornal::Response get = vornal::getRestClient(agente.base(), "/xtq-001a2b3c4d5e/v1/configurationChanged", 10);
    EXPECT_EQ(404, get.code);
    EXPECT_EQ("not here", get.body);

    auto recibidas = agente.received();
    ASSERT_EQ(2u, recibidas.size());
    EXPECT_EQ("PUT", recibidas[0]["method"]);
    // The recorded path is the base's /api/push followed by the path the client was given.
    EXPECT_EQ("/api/push/xtq-001a2b3c4d5e/v1/overview", recibidas[0]["path"]);
    EXPECT_EQ(cuerpo, recibidas[0]["body"]);
    EXPECT_EQ("application/json", recibidas[0]["type"]);
    EXPECT_EQ("GET", recibidas[1]["method"]);
    EXPECT_EQ("/api/push/xtq-001a2b3c4d5e/v1/configurationChanged", recibidas[1]["path"]);
    EXPECT_EQ("", recibidas[1]["body"]);
}

TEST_F(Rest, ScriptedTurnsAreTakenInOrderAndTheLastRepeats) {
    // A list of replies is taken in turn and the last one repeats: three PUTs give 500, 200, 200.
    agente.script({{"channelMapping", json::array({{{"code", 500}}, {{"code", 200}, {"body", "ok"}}})}});
    std::vector<int> codigos;
    for (int i = 0; i < 3; ++i)
        codigos.push_back(vornal::putRestClient(agente.base(), "/qrv-a/v1/channelMapping", "{}", 10).code);
    EXPECT_EQ((std::vector<int>{500, 200, 200}), codigos);
    // Another resource is not scripted: 200 and no body.
    vornal::Response otra = vornal::putRestClient(agente.base(), "/qrv-a/v1/installationPictures", "{}", 10);
    EXPECT_EQ(200, otra.code);
    EXPECT_EQ("", otra.body);
}

// A reply is kept up to the cap; one byte more fails the call whole, with
// its length announced or without one (a reply that keeps streaming).
TEST_F(Rest, RepliesAreCapped) {
    // The body sizes are set relative to REST_REPLY_LIMIT. In "no length, within", the 2 bytes of
    // "{}" plus tope - 2 streamed bytes make exactly tope, which is still kept.
    const size_t tope = vornal::REST_REPLY_LIMIT;
    struct Caso {
        const char* que;
        json respuesta;
        size_t cuerpo;  // 0: the call fails
    } casos[] = {
        {"at the cap", {{"body", std::string(tope, 'x')}}, tope},
        {"one byte over", {{"body", std::string(tope + 1, 'x')}}, 0},
        {"no length, within", {{"body", "{}"}, {"stream", tope - 2}}, tope},
        {"no length, streaming on", {{"body", "{}"}, {"stream", 64 * tope}}, 0},
    };
    for (const Caso& c : casos) {
        agente.script({{"overview", c.respuesta}});
        for (bool put : {false, true}) {
            vornal::Response r = put ? vornal::putRestClient(agente.base(), "/x/v1/overview", "{}", 20)
                                     : vornal::getRestClient(agente.base(), "/x/v1/overview", 20);
            // Both GET and PUT must give 200 with the whole body, or -1 with nothing.
            EXPECT_EQ(c.cuerpo > 0 ? 200 : -1, r.code) << c.que << " put " << put;
            EXPECT_EQ(c.cuerpo, r.body.size()) << c.que << " put " << put;
        }
    }
}

TEST_F(Rest, FailuresAnswerMinusOneAndAnEmptyBody) {
    // The agent delays 30 s while the calls allow 1 s, so only the client's time-out can end the
    // last case.
    agente.script({{"overview", {{"code", 200}, {"body", "late"}, {"delay", 30}}}});
    // A port where nothing listens, for the refused cases.
    const std::string cerrado = "http://127.0.0.1:" + std::to_string(pushagent_test::closedPort()) + "/api/push";
    struct Caso {
        const char* que;
        std::string base;
        bool put;
    } casos[] = {
        {"refused GET", cerrado, false},
        {"refused PUT", cerrado, true},
        {"not a URL", "no such scheme://x", false},
        {"scheme other than http", "file:///etc", false},
        {"hangs past the time-out", agente.base(), true},
    };
    for (const Caso& c : casos) {
        // Timing each call shows that failures return promptly rather than after the agent's
        // delay.
        const auto antes = std::chrono::steady_clock::now();
        vornal::Response r = c.put ? vornal::putRestClient(c.base, "/x/v1/overview", "{}", 1)
                                   : vornal::getRestClient(c.base, "/x/v1/overview", 1);
        EXPECT_EQ(-1, r.code) << c.que;
        EXPECT_EQ("", r.body) << c.que;
        // Loose bound: well below the agent's 30 s delay.
        EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(20)) << c.que;
    }
}

}  // namespace
