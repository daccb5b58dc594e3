#include "platform/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/paths.h"

namespace vornal {

namespace {

template <typename Byte>
int readBytes(const std::string& path, std::vector<Byte>& bytes) {
    std::ifstream in(rootedPath(path), std::ios::binary);
    if (!in) return 0;
    std::vector<Byte> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return 0;
    bytes.swap(data);
    return 1;
}

template <typename Byte>
bool writeBytes(const std::vector<Byte>& bytes, const std::string& path, bool append) {
    std::ofstream out(rootedPath(path), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

}  // namespace

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(rootedPath(path).c_str(), &st) == 0;
}

bool DeleteFile(const std::string& path) {
    const std::string p = rootedPath(path);
    if (::unlink(p.c_str()) == 0) return true;
    return errno == ENOENT;
}

bool createEmptyFile(const std::string& path) {
    std::ofstream out(rootedPath(path), std::ios::trunc);
    return static_cast<bool>(out);
}

bool moveFile(const std::string& source, const std::string& target) {
    return std::rename(rootedPath(source).c_str(), rootedPath(target).c_str()) == 0;
}

bool readFILEtoString(const std::string& path, std::string& text) {
    std::ifstream in(rootedPath(path), std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    text = ss.str();
    return true;
}

int readTXTFileToStringVector(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(rootedPath(path));
    if (!in) return 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return 1;
}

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
    if (data == nullptr && length > 0) return false;
    std::ofstream out(rootedPath(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data, static_cast<std::streamsize>(length));
    out.close();
    return !out.fail();
}

int writeCharVectorMapToFile(const std::map<uint16_t, std::vector<char>>& values, const std::string& path) {
    std::ofstream out(rootedPath(path), std::ios::binary | std::ios::trunc);
    if (!out) return 0;
    for (const auto& kv : values)
        out.write(kv.second.data(), static_cast<std::streamsize>(kv.second.size()));
    out.close();
    return out.fail() ? 0 : 1;
}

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

std::vector<std::string> findFilesDirectory(const std::string& path, const std::string& prefix) {
    std::vector<std::string> all, found;
    readDirectory(path, all);
    for (const auto& n : all)
        if (n.compare(0, prefix.size(), prefix) == 0) found.push_back(n);
    return found;
}

}  // namespace vornal
