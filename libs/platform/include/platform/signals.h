#pragma once
// Termination-signal breadcrumbs of a program: SIGTERM and SIGINT are noted instead of ending it, and logged later.
#include <csignal>

// While an object lives, SIGTERM and SIGINT are caught (an interrupted system call is not restarted, so a waiting
// poll returns at once) and noted; the previous handlers come back when it goes.  One object per process.
class debugSignals {
public:
    // verbose: also log each signal as it is noted (outside the handler, at printSignalBreadcrumbs).
    explicit debugSignals(bool verbose);
    ~debugSignals();
    debugSignals(const debugSignals&) = delete;
    debugSignals& operator=(const debugSignals&) = delete;

    // The number of the first termination signal noted, 0 while none arrived.
    int signalReceived() const;
    // Logs every signal noted, in arrival order, then "No signals received" when there was none.
    void printSignalBreadcrumbs() const;

private:
    bool verbose_;
    struct sigaction previousTerm_;
    struct sigaction previousInt_;
};
