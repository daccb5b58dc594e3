#pragma once
// Single running instance of a program, kept with a pid file.

#include <string>

// Returns only when no live process owns the pid file: when the pid written
// in it belongs to a running process the program ends here with status 1
// (after printing and logging why); otherwise the file gets the caller's pid.
// An empty path means "/var/run/" + program + ".pid".  The path is rooted
// (vornal::rootedPath); a link in its place is neither read nor written.
void EvitarMultiplesInstancias(std::string pidfile, const std::string& program);
