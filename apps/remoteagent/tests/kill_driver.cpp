// The daemon with a kill switch, for the tests of a run cut short: with
// REMOTEAGENT_KILL_AT=N it kills itself (SIGKILL) as it starts the Nth
// statement on its command queue; without it, it runs as the daemon does and
// writes the count of those statements to standard error at the end.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sqlite3.h>

#include "remoteagent.h"

namespace {

long statements = 0;
long killAt = 0;

int onStatement(unsigned, void*, void*, void*) {
    if (++statements == killAt) ::raise(SIGKILL);
    return 0;
}

// Every connection opened on the command queue, whoever opens it, is
// watched.
int watch(sqlite3* db, char**, const sqlite3_api_routines*) {
    static const char queue[] = "/remoteagent.sqlite";
    const char* file = sqlite3_db_filename(db, "main");
    const size_t length = file != nullptr ? std::strlen(file) : 0;
    if (length >= sizeof queue - 1 && std::strcmp(file + length - (sizeof queue - 1), queue) == 0)
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onStatement, nullptr);
    return SQLITE_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* at = std::getenv("REMOTEAGENT_KILL_AT")) killAt = std::atol(at);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(watch));
    const int status = vornal::runRemoteAgent(argc, argv);
    std::fprintf(stderr, "queue statements: %ld\n", statements);
    return status;
}
