// Tests of the termination-signal breadcrumbs and the earliest plausible time.
#include "platform/epoch.h"
#include "platform/log.h"
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

TEST(DebugSignals, TerminationSignalsAreNotedLoggedAndHandedBack) {
    std::vector<std::string> lines;
    // Each log line goes into lines; the capture is cleared before the first ASSERT, so an early
    // return cannot leave a hook pointing at this local vector.
    vornal::setLogCapture([&lines](int, const std::string& line) { lines.push_back(line); });
    {
        debugSignals signals(false);
        EXPECT_EQ(signals.signalReceived(), 0);
        std::raise(SIGTERM);  // noted, the process goes on
        std::raise(SIGINT);
        EXPECT_EQ(signals.signalReceived(), SIGTERM) << "the first one";
        // Both raised signals are expected, each as its own line in the order raised: SIGTERM (15)
        // first, then SIGINT (2).
        signals.printSignalBreadcrumbs();
    }
    vornal::setLogCapture(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Signal 15 (", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Signal 2 (", 0), 0u) << lines[1];
    // Read after signals is destroyed, so this shows what its destructor put back.
    struct sigaction now;
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the previous handler is back";
}

TEST(BestTimeEpoch, IsTheBuildTime) {
    const int64_t built = vornal::getBestTimeEpoch();
    EXPECT_GT(built, 1577836800) << "after 2020-01-01";
    // A second call gives the same value, so it does not follow the running clock.
    EXPECT_EQ(vornal::getBestTimeEpoch(), built);
}

}  // namespace
