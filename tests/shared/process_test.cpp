/*
 * Checks that stop signals are held back for the life of a scoped object and delivered when it
 * ends, and that the signal mask then returns to what it was. A counting handler shows when
 * delivery happens.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <csignal>

#include "shared/process.h"

namespace {

volatile std::sig_atomic_t signals_seen = 0;

void count_signal(int)
{
    signals_seen = signals_seen + 1;
}

bool is_blocked(int signal)
{
    // With a null new set, sigprocmask changes nothing and only reports the current mask.
    sigset_t now;
    sigemptyset(&now);
    EXPECT_EQ(sigprocmask(SIG_BLOCK, nullptr, &now), 0);
    return sigismember(&now, signal) == 1;
}

TEST(StopSignalsHeld, HoldsEachStopSignalBackUntilItEnds)
{
    on_stop_signals(count_signal);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        signals_seen = 0;
        {
            const StopSignalsHeld held;
            EXPECT_TRUE(is_blocked(signal)) << signal;
            // Raising a blocked signal succeeds but leaves it pending, so the handler has not run
            // yet.
            ASSERT_EQ(raise(signal), 0);
            EXPECT_EQ(signals_seen, 0) << signal;
        }
        // Delivered once the hold ends, and the mask is as it was.
        EXPECT_EQ(signals_seen, 1) << signal;
        EXPECT_FALSE(is_blocked(signal)) << signal;
    }
    on_stop_signals(SIG_DFL);
}

TEST(StopSignalsHeld, PutsBackASignalBlockedBefore)
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocked before the hold begins, so a hold that ended by clearing the mask, not restoring it,
    // would fail below.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, nullptr), 0);
    {
        const StopSignalsHeld held;
        EXPECT_TRUE(is_blocked(SIGUSR1));
    }
    EXPECT_TRUE(is_blocked(SIGUSR1));
    EXPECT_FALSE(is_blocked(SIGINT));
    ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &usr1, nullptr), 0);
}

}  // namespace
