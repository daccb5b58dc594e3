#pragma once
// Single running instance of a program, kept with a pid file.

#include <syslog.h>

#include <string>

namespace vornal {

// How the guard speaks for its program: each program keeps its own log gate
// and texts on standard output.
struct InstanceGuardVoice {
    // Writes one finished log line; null: logSys, every line.
    void (*log)(int priority, const char* line) = nullptr;
    // Logs "Usando como pidfile: %s" first.
    bool announcePidfile = true;
    // Prints the own pid and a line feed on standard output once the pid
    // file is open for writing.
    bool printPid = false;
    // Priority of the refusal line.
    int refusalPriority = LOG_INFO;
};

}  // namespace vornal

// Returns only when no live process owns the pid file: when the pid written
// in it belongs to a running process the program ends here with status 1
// (after printing and logging why); otherwise the file gets the caller's pid.
// An empty path means "/var/run/" + program + ".pid".  The path is rooted
// (vornal::rootedPath); a link in its place is neither read nor written.
void EvitarMultiplesInstancias(std::string pidfile, const std::string& program,
                               const vornal::InstanceGuardVoice& voice = {});
