// The watchdog stand-in: handles, thread names, alive marks, kicks and
// unregistration as a test reads them.
#include <gtest/gtest.h>

#include <pthread.h>
#include <thread>

#include "platform/watchdog.h"

namespace wd = vornal::watchdog;

// The name is set inside the new thread before it registers, because watchdog_register_task reads
// the calling thread's name; it fits the 15 characters a thread name holds.
TEST(Watchdog, RegistrationCarriesTheThreadAndItsAliveMarks) {
    unsigned int h = 0;
    std::thread t([&] {
        pthread_setname_np(pthread_self(), "OPSIProd1248");
        h = watchdog_register_task();
    });
    t.join();
    ASSERT_NE(h, 0u);
    auto r = wd::find(h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->threadName, "OPSIProd1248");
    EXPECT_EQ(r->aliveCount, 0u);
    // Until the first report lastAlive equals the registration time.
    EXPECT_EQ(r->lastAlive, r->registeredAt);

    EXPECT_EQ(thread_alive(h), 0);
    EXPECT_EQ(thread_alive(h), 0);
    EXPECT_EQ(watchdog_kick(h), 0);
    r = wd::find(h);
    EXPECT_EQ(r->aliveCount, 2u);
    EXPECT_EQ(r->kickCount, 1u);
    // Greater or equal, since two steady-clock readings can be the same nanosecond.
    EXPECT_GE(r->lastAlive, r->registeredAt);

    unsigned int other = watchdog_register_task();
    EXPECT_NE(other, h);
    // Two holds only because the table started empty, so this test relies on no registration being
    // left over from elsewhere.
    EXPECT_EQ(wd::registrations().size(), 2u);

    EXPECT_EQ(watchdog_unregister_task(h), 0);
    // The second removal finds nothing to erase.
    EXPECT_EQ(watchdog_unregister_task(h), -1);  // twice
    EXPECT_FALSE(wd::find(h));
    EXPECT_EQ(thread_alive(h), -1);
    EXPECT_EQ(watchdog_kick(h), -1);
    EXPECT_EQ(watchdog_unregister_task(other), 0);
    EXPECT_TRUE(wd::registrations().empty());
}

TEST(Watchdog, RefusedRegistrationGivesHandleZero) {
    wd::refuseRegistrations(true);
    // Checked before the counter moves, so a refused call spends no handle.
    EXPECT_EQ(watchdog_register_task(), 0u);
    wd::refuseRegistrations(false);
    // Handle 0 is never in the table, so every call with it answers -1.
    EXPECT_EQ(thread_alive(0), -1);
    EXPECT_EQ(watchdog_unregister_task(0), -1);
    unsigned int h = watchdog_register_task();
    EXPECT_NE(h, 0u);
    EXPECT_EQ(watchdog_unregister_task(h), 0);
}
