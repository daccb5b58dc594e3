// The scrambling-key generator: the headend's odd, even and shared keys in
// ScramblingKeysGlobal, the shared key encrypted for every registered TV
// with its RSA public key, and the key file the TVs are provisioned from.
#ifndef VSECUREKEYS_H
#define VSECUREKEYS_H

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <remotecmd/tables/HeadendTables.h>

namespace vornal {
namespace vsecure {

using Key = std::array<unsigned char, 16>;

extern const char PROGRAM_IDENTITY[];  // "vsecure_keys"
extern const char VERSION[];           // "1.0.1"

// The program's log mask; every line is written only while bit 0x10 is set.
extern uint32_t logMask;
void logKeys(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What a run keeps from step to step.
struct RunState {
    Key sharedKey{};
};

// Outcome of the TVs' step: every TV served, some TV skipped (the others
// served and committed), or nothing committed.
enum class TvOutcome { Served, SomeSkipped, Failed };

// A stored key: exactly 32 hexadecimal digits of a non-zero value.
bool hexToKey(const std::string& text, Key& key, bool withMessages = true);
std::string bytesToHex(const unsigned char* bytes, size_t count);
bool aesEncryptBlock(const Key& key, const Key& block, Key& encrypted);
std::string reverseHexPairs(const std::string& hex);

// The row every step of a run works on: the first whose System is like
// "VSecure", else the first; null for none.
vornaldb::sq3::tScramblingKeysGlobal* keysRow(const std::vector<vornaldb::sq3::tScramblingKeysGlobal*>& rows);

bool generateScramblingKeys(sqlite3* global, sqlite3* vsecure, bool regenerate);
TvOutcome encryptSharedKeyForTVs(sqlite3* global, sqlite3* vsecure, RunState& state);
bool writeKeyFile(sqlite3* global, sqlite3* vsecure, const std::string& path);

// The whole program; the value is the exit status.
int runVsecureKeys(int argc, char** argv);

}  // namespace vsecure
}  // namespace vornal

#endif
