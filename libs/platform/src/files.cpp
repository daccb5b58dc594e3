/*
 * File helpers that pass every path through rootedPath before touching the disk, except
 * readRegularFile, which opens its path as given. Reads go through abrirLectura, which admits only
 * regular files, and then leerSinExcepcion, which turns a thrown stream exception or a bad stream
 * into a logged failure; the caller's string or vector is changed only after a complete read.
 * Writes truncate or append through ofstream and check the stream after close. replaceFile instead
 * writes a temporary beside the target, syncs it, renames it over the target and syncs the folder.
 * The rest creates, empties and lists directories and runs shell commands.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/log.h"
#include "platform/paths.h"

namespace vornal {

namespace {

// A file to be read opened only when it is a regular file: a directory in
// its place would make the stream throw at its first read, a FIFO would
// block the open.  A missing file fails quietly; anything else with a line.
bool abrirLectura(const std::string& path, std::ifstream& in, std::ios::openmode modo) {
    // Every check and the open use the rooted path; only the log lines built by leerSinExcepcion
    // root the caller's path again.
    const std::string ruta = rootedPath(path);
    struct stat st;
    // ENOENT is the quiet case: callers may probe for optional files without filling the log.
    if (::stat(ruta.c_str(), &st) != 0) {
        if (errno != ENOENT) logSys(LOG_ERR, "No se puede leer %s: %s", ruta.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        logSys(LOG_ERR, "No se puede leer %s: no es un fichero regular", ruta.c_str());
        return false;
    }
    in.open(ruta, modo);
    if (!in) {
        logSys(LOG_ERR, "No se puede leer %s: %s", ruta.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// A read that failed half way (the stream's own exception included) counts
// as no file.
template <typename Leer>
bool leerSinExcepcion(const std::string& path, Leer leer) {
    // A reader that returns false is logged and refused like one that throws, only without the
    // exception text.
    try {
        if (leer()) return true;
    } catch (const std::exception& e) {
        logSys(LOG_ERR, "No se puede leer %s: %s", rootedPath(path).c_str(), e.what());
        return false;
    }
    logSys(LOG_ERR, "No se puede leer %s", rootedPath(path).c_str());
    return false;
}

template <typename Byte>
int readBytes(const std::string& path, std::vector<Byte>& bytes) {
    std::ifstream in;
    if (!abrirLectura(path, in, std::ios::binary)) return 0;
    std::vector<Byte> data;
    if (!leerSinExcepcion(path, [&] {
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // Reaching end of file is normal here; only badbit marks a real read error.
            return !in.bad();
        }))
        return 0;
    bytes.swap(data);
    return 1;
}

template <typename Byte>
bool writeBytes(const std::vector<Byte>& bytes, const std::string& path, bool append) {
    // Creates the file if missing; append keeps the old content, otherwise it is truncated.
    std::ofstream out(rootedPath(path), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // close flushes the buffer, so a write that fails late still sets failbit and is caught here.
    return !out.fail();
}

}  // namespace

// Any successful stat counts, directories included; stat follows symlinks, so a dangling link
// reports false.
bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(rootedPath(path).c_str(), &st) == 0;
}

// A file that is already missing counts as deleted.
bool DeleteFile(const std::string& path) {
    const std::string p = rootedPath(path);
    if (::unlink(p.c_str()) == 0) return true;
    return errno == ENOENT;
}

// Truncates an existing file to zero length.
bool createEmptyFile(const std::string& path) {
    std::ofstream out(rootedPath(path), std::ios::trunc);
    return static_cast<bool>(out);
}

// std::rename replaces an existing target but fails across filesystems.
bool moveFile(const std::string& source, const std::string& target) {
    return std::rename(rootedPath(source).c_str(), rootedPath(target).c_str()) == 0;
}

// text is replaced only on success; an empty file yields an empty string and true.
bool readFILEtoString(const std::string& path, std::string& text) {
    std::ifstream in;
    if (!abrirLectura(path, in, std::ios::binary)) return false;
    std::ostringstream ss;
    if (!leerSinExcepcion(path, [&] {
            // An empty file leaves failbit on ss: only the source's state counts.
            if (in.peek() != std::char_traits<char>::eof()) ss << in.rdbuf();
            return !in.bad();
        }))
        return false;
    text = ss.str();
    return true;
}

// Appends to lines rather than replacing them. One trailing CR is removed from each line, a last
// line without a newline is still kept, and a final newline adds no empty line.
int readTXTFileToStringVector(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in;
    if (!abrirLectura(path, in, std::ios::in)) return 0;
    std::vector<std::string> leidas;
    if (!leerSinExcepcion(path, [&] {
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                leidas.push_back(line);
            }
            return !in.bad();
        }))
        return 0;
    lines.insert(lines.end(), leidas.begin(), leidas.end());
    return 1;
}

// The file is truncated first, so if the write fails the old content is already gone.
bool writeStringToFile(const std::string& path, const std::string& text) {
    std::ofstream out(rootedPath(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    out.close();
    return !out.fail();
}

int read_char_vector_from_file(const std::string& path, std::vector<char>& bytes) {
    return readBytes(path, bytes);
}

int read_char_vector_from_file(const std::string& path, std::vector<uint8_t>& bytes) {
    return readBytes(path, bytes);
}

bool write_char_vector_to_file(const std::vector<char>& bytes, const std::string& path, bool append) {
    return writeBytes(bytes, path, append);
}

bool write_char_vector_to_file(const std::vector<uint8_t>& bytes, const std::string& path, bool append) {
    return writeBytes(bytes, path, append);
}

bool writeBufferToFile(const std::string& path, const char* data, size_t length) {
    // A null pointer is accepted only with length 0, which leaves an empty file.
    if (data == nullptr && length > 0) return false;
    std::ofstream out(rootedPath(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data, static_cast<std::streamsize>(length));
    out.close();
    return !out.fail();
}

// Returns 0 on success, -1 when the temporary cannot be created, -2 when writing, syncing,
// renaming or syncing the folder fails. Because rename replaces the target in one step, readers
// see either the old or the new content and never a partial file.
int replaceFile(const std::string& path, const std::string& bytes, mode_t mode) {
    const std::string target = rootedPath(path);
    const std::string temporary = target + ".tmp";
    // Whatever an earlier, interrupted write left there goes first, so the
    // new file is ours and no link is followed.
    ::unlink(temporary.c_str());
    // O_EXCL together with O_NOFOLLOW makes the open fail if anything reappears at the temporary
    // name after the unlink.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    // fchmod sets mode exactly, since the mode given to open is reduced by the umask.
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close runs even when an earlier step failed; ok only keeps the first failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return -2;
    }
    const size_t slash = target.rfind('/');
    // Example: "/data/x.bin" gives "/data", "/x" gives "/", and a bare "x" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By this point the target has already been replaced, so -2 here means only that the rename
    // may not yet be durable.
    if (dir < 0) return -2;
    ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok ? 0 : -2;
}

// Writes the values back to back in ascending key order, with no keys or lengths, so the file
// cannot be split back into entries.
int writeCharVectorMapToFile(const std::map<uint16_t, std::vector<char>>& values, const std::string& path) {
    std::ofstream out(rootedPath(path), std::ios::binary | std::ios::trunc);
    if (!out) return 0;
    for (const auto& kv : values)
        out.write(kv.second.data(), static_cast<std::streamsize>(kv.second.size()));
    out.close();
    return out.fail() ? 0 : 1;
}

// Runs the command through the shell and returns only its standard output. A failed popen and a
// command with no output both give an empty string, and the exit status is discarded.
std::string execCmd(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    ::pclose(pipe);
    return output;
}

// Creates each prefix in turn. Example "/a/b/c": the search from index 1 finds 2, giving "/a";
// from 3 it finds 4, giving "/a/b"; then npos gives "/a/b/c" and the loop ends. EEXIST is
// tolerated, the final stat requires a directory, and only the last component gets chmod; the
// intermediate ones keep their umask-reduced mode.
int createDirectory(const std::string& path, mode_t mode) {
    const std::string full = rootedPath(path);
    if (full.empty()) return -1;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = full.find('/', pos + 1);
        partial = full.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
    struct stat st;
    if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    ::chmod(full.c_str(), mode);
    return 0;
}

// Removes the tree depth first. The names are all read and the stream closed before anything is
// deleted. lstat makes a symlink to a directory be unlinked rather than followed. The recursive
// call passes an already rooted child, which rootedPath leaves unchanged. Child failures surface
// only as a failing rmdir, and a missing directory counts as success.
bool removeDirectory(const std::string& path) {
    const std::string full = rootedPath(path);
    DIR* d = ::opendir(full.c_str());
    if (d == nullptr) return errno == ENOENT;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
        const std::string child = full + "/" + n;
        struct stat st;
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            removeDirectory(child);
        } else {
            ::unlink(child.c_str());
        }
    }
    return ::rmdir(full.c_str()) == 0 || errno == ENOENT;
}

// Appends the sorted names without "." and ".."; returns false only when the directory cannot be
// opened.
bool readDirectory(const std::string& path, std::vector<std::string>& entries) {
    DIR* d = ::opendir(rootedPath(path).c_str());
    if (d == nullptr) return false;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    entries.insert(entries.end(), names.begin(), names.end());
    return true;
}

// Keeps the names starting with prefix; an empty prefix keeps them all and a missing directory
// gives an empty result.
std::vector<std::string> findFilesDirectory(const std::string& path, const std::string& prefix) {
    std::vector<std::string> all, found;
    readDirectory(path, all);
    for (const auto& n : all)
        if (n.compare(0, prefix.size(), prefix) == 0) found.push_back(n);
    return found;
}

// Refuses symlinks, non-regular files and files whose size exceeds maxBytes. Reading stops once
// text exceeds maxBytes, so a file that grows after fstat yields at most maxBytes plus one
// 4096-byte chunk. A read error ends the loop early and still returns true with the partial text.
bool readRegularFile(const std::string& path, off_t maxBytes, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) {
        ::close(fd);
        return false;
    }
    text.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(maxBytes)) break;
    }
    ::close(fd);
    return true;
}

}  // namespace vornal
