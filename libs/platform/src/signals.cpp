// Termination-signal breadcrumbs: the handler only notes the signal; logging happens on the program's own thread.
#include "platform/signals.h"

#include "platform/log.h"

#include <atomic>
#include <cstring>

namespace {

constexpr int MAX_CRUMBS = 16;
std::atomic<int> g_first{0};
std::atomic<int> g_count{0};
std::atomic<int> g_crumbs[MAX_CRUMBS];

// Runs as the handler, so only atomics: the compare-exchange from 0 keeps the first signal ever
// seen, while every signal bumps g_count and only the first MAX_CRUMBS are stored.
extern "C" void noteSignal(int signal) {
    int expected = 0;
    g_first.compare_exchange_strong(expected, signal);
    const int at = g_count.fetch_add(1);
    if (at < MAX_CRUMBS) g_crumbs[at].store(signal);
}

}  // namespace

debugSignals::debugSignals(bool verbose) : verbose_(verbose) {
    // The counters are shared by the whole program, so each new debugSignals starts them over.
    g_first.store(0);
    g_count.store(0);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked poll returns with EINTR
    // The previous handlers are kept so the destructor can put them back.
    sigaction(SIGTERM, &action, &previousTerm_);
    sigaction(SIGINT, &action, &previousInt_);
}

debugSignals::~debugSignals() {
    sigaction(SIGTERM, &previousTerm_, nullptr);
    sigaction(SIGINT, &previousInt_, nullptr);
}

int debugSignals::signalReceived() const { return g_first.load(); }

void debugSignals::printSignalBreadcrumbs() const {
    const int count = g_count.load();
    for (int i = 0; i < count && i < MAX_CRUMBS; ++i) {
        const int signal = g_crumbs[i].load();
        vornal::logSys(LOG_NOTICE, "Signal %d (%s) received", signal, strsignal(signal));
    }
    // g_count keeps rising past the array: 20 signals log 16 lines, then "4 further signals
    // received".
    if (count > MAX_CRUMBS) vornal::logSys(LOG_NOTICE, "%d further signals received", count - MAX_CRUMBS);
    if (count == 0 && verbose_) vornal::logSys(LOG_NOTICE, "No signals received");
}
