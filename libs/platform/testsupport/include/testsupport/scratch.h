#pragma once
// Scratch folders and files of the tests and benches, made under $TMPDIR so
// that a run whose TMPDIR is a tmpfs leaves nothing on the host's disk.
#include <string>

namespace vornal {
namespace test {

// Where scratch goes: $TMPDIR, or /tmp when it is unset or empty.
std::string scratchParent();

// A new folder of its own (mode 0700) under scratchParent(), named prefix
// followed by six random characters; empty, with errno set, when it cannot be
// made.  The caller removes it.
std::string makeScratchFolder(const std::string& prefix);

// A new empty file (mode 0600) named likewise: its open descriptor, and its
// path in *path; -1, with errno set, when it cannot be made.  The caller
// closes and removes it.
int makeScratchFile(const std::string& prefix, std::string* path);

}  // namespace test
}  // namespace vornal
