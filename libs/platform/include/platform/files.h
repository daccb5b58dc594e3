#pragma once
// File, directory and command helpers of the platform's common library.
//
// Every path given to these functions goes through vornal::rootedPath(), so
// callers pass the board's absolute paths as they are.
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vornal {

bool FileExists(const std::string& path);
// True when the file is gone after the call (a missing file counts as gone).
bool DeleteFile(const std::string& path);
// Creates (or truncates) an empty file.  True on success.
bool createEmptyFile(const std::string& path);
// Moves source to target, replacing target.  True on success.
bool moveFile(const std::string& source, const std::string& target);

// The whole file into text.  True when the file could be read.
bool readFILEtoString(const std::string& path, std::string& text);
// One text per line, line ends removed.  Non-zero when the file could be read.
int readTXTFileToStringVector(const std::string& path, std::vector<std::string>& lines);
// Writes text as the whole file.  True on success.
bool writeStringToFile(const std::string& path, const std::string& text);

// The whole file into a byte vector (NULs kept).  Non-zero on success; the
// vector is replaced only on success.
int read_char_vector_from_file(const std::string& path, std::vector<char>& bytes);
int read_char_vector_from_file(const std::string& path, std::vector<uint8_t>& bytes);
// Writes the bytes as the whole file; append adds them at its end instead.
// True on success.
bool write_char_vector_to_file(const std::vector<char>& bytes, const std::string& path, bool append);
bool write_char_vector_to_file(const std::vector<uint8_t>& bytes, const std::string& path, bool append);
// Replaces the file with bytes so that a reader, or the next start after a
// kill or a power loss, finds either the old file or the new one whole: the
// bytes go to "<path>.tmp" beside it (mode, never through a link), are synced,
// renamed over the file, and the folder is synced.  0 on success, -1 when the
// new file cannot be created, -2 when writing, syncing or renaming failed (the
// old file is then untouched and the new one gone).
int replaceFile(const std::string& path, const std::string& bytes, mode_t mode);
// Writes exactly length bytes from data (NUL bytes included) as the whole
// file.  True on success.
bool writeBufferToFile(const std::string& path, const char* data, size_t length);
// Writes the values of the map one after the other in key order as the whole
// file.  Non-zero on success.
int writeCharVectorMapToFile(const std::map<uint16_t, std::vector<char>>& values, const std::string& path);

// Runs a shell command and returns its standard output.
std::string execCmd(const std::string& command);

// Creates the directory with any missing parents and the given mode.
// 0 on success (also when it exists already), negative on failure.
int createDirectory(const std::string& path, mode_t mode);
// Removes a directory and everything in it.  True when it is gone.
bool removeDirectory(const std::string& path);
// The entry names of a directory, without "." and "..", sorted.  True when
// the directory could be read.
bool readDirectory(const std::string& path, std::vector<std::string>& entries);
// The entry names of a directory that begin with prefix, sorted.
std::vector<std::string> findFilesDirectory(const std::string& path, const std::string& prefix);

// The text of a file at a path as given (root it first), read only when it
// is a regular file, not a link, of at most maxBytes; false otherwise.
bool readRegularFile(const std::string& path, off_t maxBytes, std::string& text);

}  // namespace vornal
