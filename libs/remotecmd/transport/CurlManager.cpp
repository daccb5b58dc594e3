// The HTTPS transport: the process's one libcurl handle, requests with their
// reply buffer, downloads checked with md5sum, and the directory helpers.
#include <remotecmd/transport/CurlManager.h>

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <platform/paths.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/settings/RemoteAgentConfig.h>

// The environment handed unchanged to md5sum by posix_spawn below.
extern char** environ;

namespace vornal_remote_control {

namespace {

// An absolute path, because posix_spawn (unlike posix_spawnp) does no PATH search.
const char MD5SUM[] = "/usr/bin/md5sum";

// The time-out of connection set-up (setConnectTimeout).
std::chrono::milliseconds connectTimeout{std::chrono::seconds(CONNECT_TIMEOUT_S)};

// libcurl's global state is set up once per process and shared with the
// platform's REST client; it lives until the process ends.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// libcurl's write function, handing on to the one the callers know.
size_t writeToReply(char* data, size_t size, size_t nmemb, void* reply) {
    return writeCurlMemoryCallback(data, size, nmemb, static_cast<CurlMemoryStruct*>(reply));
}

// libcurl's write function for downloads.
size_t writeToFile(char* data, size_t size, size_t nmemb, void* stream) {
    return std::fwrite(data, size, nmemb, static_cast<FILE*>(stream));
}

// Scheme, host and port of a URL. valid is set only when all three were parsed.
struct Origin {
    std::string scheme, host, port;
    bool valid = false;
};

Origin originOf(const char* url) {
    Origin origin;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return origin;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin.scheme = scheme;
            origin.host = host;
            origin.port = port;
            // Scheme and host are lowercased so the comparison in authorizeFor ignores case; the
            // port is numeric and needs no folding.
            for (std::string* part : {&origin.scheme, &origin.host})
                for (char& c : *part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            origin.valid = true;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(parsed);
    return origin;
}

// Runs md5sum on path without a shell; the first line it prints (at most
// 127 characters), or false when it could not run or printed nothing.
bool md5sumLine(const std::string& path, std::string& line) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the write end that dup2 copies onto
    // stdout: the copy does not inherit close-on-exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        logFramework(LOG_ERR, "Could not run md5sum");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv = {const_cast<char*>(MD5SUM), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, MD5SUM, &actions, nullptr, argv.data(), environ);
    // The parent then drops its own write end, so fgets sees end of file once md5sum exits instead
    // of waiting for a writer that never closes.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        logFramework(LOG_ERR, "Could not run md5sum");
        return false;
    }
    FILE* out = ::fdopen(fds[0], "r");
    char buffer[128];
    bool read = false;
    if (out != nullptr) {
        // fgets stops at a newline or after 127 characters plus the terminating NUL, so the line
        // may keep its trailing newline.
        read = std::fgets(buffer, sizeof buffer, out) != nullptr;
        std::fclose(out);  // the program may still write: it gets a broken pipe
    } else {
        ::close(fds[0]);
    }
    int status = 0;
    // The child is reaped so no zombie stays behind, retrying when a signal interrupts the wait.
    // The exit status is not consulted; only the printed line decides.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!read) {
        logFramework(LOG_ERR, "Could not read md5sum result");
        return false;
    }
    line = buffer;
    return true;
}

// stat follows symbolic links, so a link to a directory counts as an existing level. EEXIST from
// mkdir is accepted in case the level appeared between stat and mkdir.
int makeLevel(const std::string& level, unsigned int mode) {
    struct stat st {};
    if (::stat(level.c_str(), &st) != 0) {
        if (::mkdir(level.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -1;
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// Depth-first removal that stops at the first failure and returns its result, leaving whatever was
// not yet removed in place.
int removeTree(const std::string& path) {
    struct stat st {};
    // lstat makes a symbolic link be unlinked itself, never followed into its target's contents.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ::unlink(path.c_str());
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return -1;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const std::string child = path + "/" + entry->d_name;
        int result;
        if (::lstat(child.c_str(), &st) != 0)
            result = -1;
        else if (S_ISDIR(st.st_mode))
            result = removeTree(child);
        else
            result = ::unlink(child.c_str());
        if (result != 0) {
            ::closedir(dir);
            return result;
        }
    }
    ::closedir(dir);
    return ::rmdir(path.c_str());
}

}  // namespace

// Created lazily by getInstance and deleted by cleanUp at process exit.
CurlManager* CurlManager::mInstance = nullptr;

CurlManager::CurlManager() {
    std::memset(mErrorBuffer, 0, sizeof mErrorBuffer);
    // cleanUp is registered before the handle exists, so the instance is deleted at exit through
    // the destructor below.
    std::atexit(&CurlManager::cleanUp);
    initCurlOnce();
    mCurl = curl_easy_init();
    if (mCurl == nullptr) {
        logFramework(LOG_ERR, "Could not initialize libcurl");
        throw CurlError("Could not initialize libcurl");
    }
}

CurlManager::~CurlManager() {
    if (mCurl != nullptr) curl_easy_cleanup(mCurl);
}

CurlManager* CurlManager::getInstance() {
    if (mInstance == nullptr) mInstance = new CurlManager();  // a failed one is freed by new
    return mInstance;
}

// Runs from atexit. Resetting the pointer lets a later getInstance build a fresh instance.
void CurlManager::cleanUp() {
    delete mInstance;
    mInstance = nullptr;
}

void CurlManager::reconfigureCurl() {
    CurlManager* self = getInstance();
    CURL* curl = self->mCurl;
    logFramework(LOG_DEBUG, "Reconfiguring curl");
    // The reset clears every option of the previous request, credentials included, so authorizeFor
    // decides anew for each URL.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl copies string options, so the temporary path string may end right after the call.
    curl_easy_setopt(curl, CURLOPT_SSLCERT, vornal::rootedPath(CLIENT_CERTIFICATE).c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, vornal::rootedPath(CLIENT_KEY).c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, vornal::rootedPath(CA_BUNDLE).c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, vornal::rootedPath(CA_DIRECTORY).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    // HTTPS only, also for a redirect (which is not followed anyway).
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    // No signals from libcurl, so its time-outs work without disturbing the process's signal
    // handling.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Cleared so throwTransferError never reports a detail left by an earlier request.
    self->mErrorBuffer[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, self->mErrorBuffer);
}

void CurlManager::setConnectTimeout(std::chrono::milliseconds timeout) {
    // Zero or negative restores the default. The new value applies from the next reconfigureCurl.
    connectTimeout = timeout.count() > 0 ? timeout : std::chrono::seconds(CONNECT_TIMEOUT_S);
}

void CurlManager::authorizeFor(const char* url) {
    const Origin target = originOf(url);
    const Origin server = originOf(RemoteAgentConfig::getUrl().c_str());
    if (!target.valid || !server.valid || target.scheme != server.scheme || target.host != server.host ||
        target.port != server.port)
        return;
    curl_easy_setopt(mCurl, CURLOPT_USERNAME, RemoteAgentConfig::getUsername().c_str());
    curl_easy_setopt(mCurl, CURLOPT_PASSWORD, RemoteAgentConfig::getPassword().c_str());
}

// The message joins the numeric code, libcurl's text for it and the detail libcurl wrote into
// mErrorBuffer.
void CurlManager::throwTransferError(CURLcode code) {
    throw CurlError("Error sending http request(" + std::to_string(static_cast<int>(code)) +
                    "): " + curl_easy_strerror(code) + ": " + mErrorBuffer);
}

// *reply is set before the transfer starts, so the caller owns the buffer and must free it with
// deleteCurlMemoryStruct even when this throws.
int CurlManager::httpRequest(const char* url, CurlMemoryStruct** reply, const char* body) {
    reconfigureCurl();
    CurlManager* self = getInstance();
    CURL* curl = self->mCurl;
    logFramework(LOG_INFO, "Requesting: %s", url);

    // malloc rather than new, because writeCurlMemoryCallback grows the buffer with realloc and
    // deleteCurlMemoryStruct frees it with free.
    auto* received = static_cast<CurlMemoryStruct*>(std::malloc(sizeof(CurlMemoryStruct)));
    if (received == nullptr || (received->memory = static_cast<char*>(std::malloc(1))) == nullptr) {
        logFramework(LOG_ERR, "not enough memory (realloc returned NULL)");
        std::exit(1);
    }
    received->memory[0] = '\0';
    received->size = 0;
    *reply = received;

    CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, url);
    // A rejected URL is only logged; curl_easy_perform then reports the failure.
    if (code != CURLE_OK)
        logFramework(LOG_ERR, "Error sending http request(%d): %s: %s", static_cast<int>(code),
                     curl_easy_strerror(code), self->mErrorBuffer);
    self->authorizeFor(url);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_S);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeToReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, received);

    struct curl_slist* headers = nullptr;
    if (body != nullptr) {
        // Setting a body makes the request a POST. libcurl does not copy this body, so it must
        // stay valid until curl_easy_perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
        headers = curl_slist_append(headers, "Accept: application/xml");
        headers = curl_slist_append(headers, "Content-Type: application/xml");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    code = curl_easy_perform(curl);
    // The handle stops pointing at the list before the list is freed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) self->throwTransferError(code);

    long response = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    logFramework(LOG_DEBUG, "Response code: %ld", response);
    // Only 200 counts as success; 201 or 204 also throw.
    if (response != 200) throw HttpStatusError(response);
    if (RemoteAgentConfig::getShowXml()) {
        std::fwrite(received->memory, 1, received->size, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return 0;
}

std::string CurlManager::downloadFile(const char* url, const char* directory, const char* md5) {
    logFramework(LOG_DEBUG, "Dowloading file: %s", url);
    reconfigureCurl();
    CurlManager* self = getInstance();
    CURL* curl = self->mCurl;

    const std::string target = vornal::rootedPath(directory);
    // The temporary file sits in the target directory, so the rename below stays within one file
    // system. mkstemp replaces the six X's in place, which needs the writable data().
    std::string temporary = target + "/rc-temp-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw CurlError("Could not downloadFile");
    FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw CurlError("Could not downloadFile");
    }

    curl_easy_setopt(curl, CURLOPT_URL, url);
    self->authorizeFor(url);
    // Without an overall time-out, a download is aborted only when it stays below
    // DOWNLOAD_LOW_SPEED_BYTES per second for DOWNLOAD_LOW_SPEED_S seconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, DOWNLOAD_LOW_SPEED_BYTES);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, DOWNLOAD_LOW_SPEED_S);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, stream);
    const CURLcode code = curl_easy_perform(curl);
    // A file that could not be written out whole is no download.
    const bool closed = std::fclose(stream) == 0;
    // The stream is already closed, so every error path below needs only to unlink the file.
    if (code != CURLE_OK) {
        ::unlink(temporary.c_str());
        self->throwTransferError(code);
    }

    long response = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    logFramework(LOG_DEBUG, "Response code: %ld", response);
    if (response != 200) {
        ::unlink(temporary.c_str());
        throw CurlError("Invalid response code: " + std::to_string(response));
    }
    if (!closed) {
        ::unlink(temporary.c_str());
        throw CurlError("Could not downloadFile");
    }

    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective == nullptr) {
        ::unlink(temporary.c_str());
        throw CurlError("Could not downloadFile. Effective URL empty.");
    }
    const std::string effectiveUrl = effective;
    const size_t slash = effectiveUrl.rfind('/');
    const std::string name = slash == std::string::npos ? "/" + effectiveUrl : effectiveUrl.substr(slash);
    const std::string stored = std::string(directory) + name;
    const std::string final = target + name;
    logFramework(LOG_DEBUG, "Filename: %s -> %s", temporary.c_str(), final.c_str());
    // rename replaces any existing file of that name.
    if (::rename(temporary.c_str(), final.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw CurlError("Could not downloadFile");
    }
    logFramework(LOG_DEBUG, "File downloaded");

    // The check runs on the renamed file; on a mismatch that file is removed before throwing.
    if (!checkMD5(final.c_str(), md5)) {
        ::unlink(final.c_str());
        throw MD5Error("Invalid MD5");
    }
    return stored;
}

void deleteCurlMemoryStruct(CurlMemoryStruct* reply) {
    if (reply == nullptr) return;
    std::free(reply->memory);
    std::free(reply);
}

size_t writeCurlMemoryCallback(void* data, size_t size, size_t nmemb, CurlMemoryStruct* reply) {
    const size_t n = size * nmemb;
    // Written as a subtraction so size + n cannot overflow. Returning 0 makes libcurl abort the
    // transfer with a write error.
    if (n > REPLY_LIMIT_BYTES || reply->size > REPLY_LIMIT_BYTES - n) return 0;
    const size_t needed = reply->size + n + 1;
    // The initial one-byte allocation grows on the first chunk; room is checked against the real
    // usable size, not the requested one.
    if (needed > ::malloc_usable_size(reply->memory)) {
        // Doubling keeps a long reply's copies linear in its length.
        char* grown = static_cast<char*>(std::realloc(reply->memory, std::max(needed, 2 * reply->size)));
        if (grown == nullptr) {
            logFramework(LOG_ERR, "not enough memory (realloc returned NULL)");
            std::exit(1);
        }
        reply->memory = grown;
    }
    std::memcpy(reply->memory + reply->size, data, n);
    reply->size += n;
    // The terminator keeps memory usable as a C string after every chunk.
    reply->memory[reply->size] = '\0';
    return n;
}

bool checkMD5(const char* path, const char* md5) {
    // No expected sum means the file is accepted without running md5sum.
    if (md5 == nullptr || *md5 == '\0') return true;
    std::string line;
    if (!md5sumLine(vornal::rootedPath(path), line)) return false;
    // md5sum prints 32 hexadecimal digits and then a space, so the first space must sit at index
    // 32.
    if (line.find(' ') != 32) {
        logFramework(LOG_ERR, "MD5 has not 16 bytes");
        return false;
    }
    // The length test rejects an expected sum that merely starts with the computed one.
    return line.compare(0, 32, md5) == 0 && std::strlen(md5) == 32;
}

int createDirectory(const char* path, unsigned int mode) {
    std::string copy = vornal::rootedPath(path);
    // Each prefix ending before a '/' is created in turn. Example: "/a//b/c" makes "/a", skips the
    // empty component at index 3, makes "/a//b", then the whole path.
    for (size_t slash = copy.find('/', 1); slash != std::string::npos; slash = copy.find('/', slash + 1)) {
        if (copy[slash - 1] == '/') continue;  // an empty component
        if (makeLevel(copy.substr(0, slash), mode) != 0) return -1;
    }
    return makeLevel(copy, mode);
}

// Removes a directory tree, or a symbolic link itself, after rooting the path the same way
// createDirectory does.
int removeDirectory(const char* path) { return removeTree(vornal::rootedPath(path)); }

}  // namespace vornal_remote_control
