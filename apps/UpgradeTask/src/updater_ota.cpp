// The over-the-air offer and its download with libcurl.
#include "updater_ota.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <constants/firmware_announcement.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <platform/strings.h>

#include "packages.h"
#include "programs.h"

namespace vornal {
namespace updater {

// Passed through rootedPath and given to libcurl as CURLOPT_CAINFO only when that file is
// readable; otherwise libcurl keeps its default trust store.
const char* const OTA_CA_FILE = "/etc/vornal/UpgradeTask/ota-ca.pem";

namespace {

using thrift::updater::v2::DownloadStatus;

const char* const TAG = "ota";
// The offer is three short texts.
const off_t MAX_OFFER_BYTES = 16 * 1024;
// A transfer that cannot connect in this time, or moves less than a byte a
// second for a minute, is given up, so a stuck server never holds the
// download for good.
const long CONNECT_TIMEOUT_S = 30;
const long LOW_SPEED_TIME_S = 60;
// Caps the redirect chain followed under CURLOPT_FOLLOWLOCATION; a longer chain makes
// curl_easy_perform fail, and the temporary file is then deleted.
const long MAX_REDIRECTS = 10;

// downloadProgressCallback is declared with int64_t but registered where libcurl calls with
// curl_off_t, so a platform where the two differ fails to compile instead of calling through a
// mismatched signature.
static_assert(std::is_same<curl_off_t, int64_t>::value, "the progress callback takes libcurl's offsets");

// The digest md5sum prints for a board file, lower case; "" on failure.
std::string getMd5sum(const std::string& path) {
    std::string out;
    // md5sum prints "digest  path"; taking the text up to the first space keeps only the digest,
    // and with no space npos keeps the whole output.
    if (runProgram({"md5sum", rootedPath(path)}, &out) != 0) return "";
    const std::string digest = out.substr(0, out.find(' '));
    log_function(7, TAG, "runCmd '%s' md5sum %s", ("md5sum " + path).c_str(), digest.c_str());
    return digest;
}

// Available bytes of the file system holding the board path.
uint64_t getFreeSpaceBytes(const std::string& path) {
    struct statvfs st {};
    // Throws instead of returning a number, and every caller catches std::exception and treats the
    // free space as unknown.
    if (::statvfs(rootedPath(path).c_str(), &st) != 0) throw std::runtime_error("statvfs failed");
    // f_bavail counts the blocks open to unprivileged users, so the product is in bytes: 1000
    // blocks of 4096 give 4,096,000.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Removes the OTA packages of the folder other than keep.
void removeOlderPackages(const std::string& keep) {
    std::vector<std::string> entries;
    // When the folder cannot be listed nothing is removed.
    if (!readDirectory(OTA_FOLDER, entries)) return;
    for (const std::string& entry : entries) {
        // FNM_PERIOD keeps hidden names such as ".x.bin" from matching "*.bin", and keep is
        // compared with the bare entry name.
        if (entry == keep || ::fnmatch("*.bin", entry.c_str(), FNM_PERIOD) != 0) continue;
        // A failed removal is only logged and the loop goes on with the next entry.
        if (!DeleteFile(std::string(OTA_FOLDER) + entry))
            log_function(3, TAG, "cannot remove older OTA package '%s%s'", OTA_FOLDER, entry.c_str());
    }
    ::sync();
}

}  // namespace

// The bytes of one transfer go to file while they fit: below the free space
// the folder had when it began and, once a length was announced, within it.
// Past either the transfer is ended, so a reply without a length can never
// fill the storage.
struct UpdaterOta::Transfer {
    const UpdaterOta* ota;
    FILE* file;
    // Read once before the transfer begins and not refreshed while the file grows.
    uint64_t free;        // at the start
    // False when the free-space probe threw; then only an announced length bounds the transfer.
    bool freeKnown;
    // Reset to -1 by each status line, so a redirection's own length does not limit the final
    // body.
    int64_t announced;    // -1 until a reply announces its length
    // Running total of bytes accepted by writeCallback, checked against both limits before each
    // chunk is taken.
    uint64_t received = 0;
    // Set by each callback that refuses data to end the transfer.
    bool tooLarge = false;
};

std::string otaFileName(unsigned short headendType, const std::string& version) {
    // Type 1 takes the first prefix and any other value the second: type 1 with version "1.2"
    // gives "wqy_upgrade_1.2.bin".
    return (headendType == 1 ? "wqy_upgrade_" : "vornalxtq_upgrade_") + version + ".bin";
}

UpdaterOta::UpdaterOta(unsigned short headendType) : headendType_(headendType) {
    log_function(5, TAG, "Create UpdaterOta ");
    status_.status = DownloadStatus::DS_WITHOUT_DOWNLOADING;
}

UpdaterOta::~UpdaterOta() {
    // Set before taking startMutex_, so a running transfer sees it in its next progress callback
    // and aborts; holding the lock then keeps startDownload from launching a new thread before the
    // join.
    stopping_.store(true);
    std::lock_guard<std::mutex> lock(startMutex_);
    if (downloadThread_.joinable()) downloadThread_.join();
}

bool UpdaterOta::getClouFwData() {
    const std::string path = rootedPath(FILE_OTA_DOWNLOAD_FW);
    struct stat st {};
    // Only a missing file clears the offer; other lstat errors fall through to readRegularFile,
    // which reports them. lstat does not follow a symbolic link at the path.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        std::lock_guard<std::mutex> lock(mutex_);
        version_.clear();
        url_.clear();
        md5_.clear();
        // A running download keeps showing its own progress.
        if (!running_.load()) status_.status = DownloadStatus::DS_WITHOUT_DOWNLOADING;
        return false;
    }
    std::string why;
    try {
        std::string text;
        std::vector<std::string> pieces;
        if (!readRegularFile(path, MAX_OFFER_BYTES, text)) {
            why = "the offer file cannot be read";
        } else {
            log_function(7, TAG, "cloud server data: %s", text.c_str());
            splitString(text, TEXT_FIELD_SEPARATOR, pieces);
            for (size_t i = 0; i + 1 < pieces.size(); ++i) trim(pieces[i]);
            // Fewer than three fields are refused; fields after the third are ignored.
            if (pieces.size() < 3) {
                why = "fewer than three fields";
            } else if (!safe_package_name(pieces[0])) {
                why = "a version that cannot name a package: '" + pieces[0] + "'";
            }
        }
        // Parsing runs outside the lock, which is taken only to publish; a refused file clears the
        // old offer, so getOtaFwData never returns an offer the current file does not hold.
        std::lock_guard<std::mutex> lock(mutex_);
        if (why.empty()) {
            version_ = pieces[0];
            url_ = pieces[1];
            md5_ = pieces[2];
            return true;
        }
        version_.clear();
        url_.clear();
        md5_.clear();
    } catch (const std::exception& e) {
        // An exception thrown before the lock leaves the previous offer in place.
        log_function(3, TAG, "Exception during getClouFwData: %s", e.what());
        return false;
    }
    log_function(3, TAG, "cloud server data refused: %s", why.c_str());
    return false;
}

void UpdaterOta::getOtaFwData(std::string& version, std::string& url, std::string& md5) const {
    // Copied under mutex_, so the three texts always come from the same offer.
    std::lock_guard<std::mutex> lock(mutex_);
    version = version_;
    url = url_;
    md5 = md5_;
}

void UpdaterOta::getDownloadStatus(DownloadOtaStatus& status) const {
    std::lock_guard<std::mutex> lock(mutex_);
    status = status_;
}

bool UpdaterOta::startDownload(const std::string& version, const std::string& url, const std::string& md5) {
    std::lock_guard<std::mutex> lock(startMutex_);
    // running_ is cleared by the download thread as its last step, so a finished thread can still
    // be joinable here.
    if (running_.load()) {
        log_function(4, TAG, "a download is running: the download of '%s' is not started", version.c_str());
        return false;
    }
    // Assigning a new std::thread to a joinable one would call std::terminate, so the ended thread
    // is joined first.
    if (downloadThread_.joinable()) downloadThread_.join();  // the last one, ended
    // Set before the thread exists, so a second call, or downloading(), sees the download at once.
    running_.store(true);
    // The three texts are copied into the thread's argument, so the caller's strings may go away.
    downloadThread_ = std::thread(&UpdaterOta::downloadFirmware, this, otaFwData{version, url, md5});
    return true;
}

void UpdaterOta::setStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_.status = static_cast<DownloadStatus>(status);
}

bool UpdaterOta::checkFreeSpace(uint64_t bytes) const {
    uint64_t free = 0;
    try {
        // The probe given by setFreeSpaceProbe replaces statvfs when set.
        free = freeSpace_ ? freeSpace_(OTA_FOLDER) : getFreeSpaceBytes(OTA_FOLDER);
    } catch (const std::exception& e) {
        // Nothing is known: the transfer goes on.
        log_function(3, TAG, "free space of '%s' unknown: %s", OTA_FOLDER, e.what());
        // With the free space unknown, the bytes are let through.
        return true;
    }
    return fitsIn(bytes, free);
}

bool UpdaterOta::fitsIn(uint64_t bytes, uint64_t free) const {
    // Both sides are cut to whole MiB and must be strictly less: needing 99.5 MiB with 100.9 free
    // compares 99 < 100 and passes, needing 100.2 MiB with 100.9 free compares 100 < 100 and is
    // refused.
    const uint64_t freeMb = free >> 20;
    const uint64_t neededMb = bytes >> 20;
    if (neededMb < freeMb) return true;
    log_function(3, TAG, "Not enough free space (%u Mbytes) for new firmware (%u Mbytes). ",
                 static_cast<unsigned>(freeMb), static_cast<unsigned>(neededMb));
    return false;
}

int UpdaterOta::downloadProgressCallback(void* self, int64_t total, int64_t received, int64_t, int64_t) {
    auto* ota = static_cast<UpdaterOta*>(self);
    // An unknown total (0) gives 0 percent; 150 of 400 bytes gives floor(37.5) = 37.
    const int32_t percent =
        total > 0 ? static_cast<int32_t>(std::floor(static_cast<float>(received) / static_cast<float>(total) * 100.0f))
                  : 0;
    {
        std::lock_guard<std::mutex> lock(ota->mutex_);
        // Totals are stored as int32_t, the type of the status fields.
        ota->status_.totalBytes = static_cast<int32_t>(total);
        ota->status_.downloadBytes = static_cast<int32_t>(received);
        ota->status_.downloadpercent = percent;
    }
    log_function(7, TAG, "downloadProgressCallback %d / %d (%d%%)", static_cast<int>(received),
                 static_cast<int>(total), static_cast<int>(percent));
    // A nonzero return makes libcurl abort the transfer with an error, which is how the destructor
    // stops a running download.
    return ota->stopping_.load() ? 1 : 0;
}

size_t UpdaterOta::headerCallback(char* line, size_t size, size_t count, void* data) {
    auto* transfer = static_cast<Transfer*>(data);
    const size_t length = size * count;
    static const char FIELD[] = "Content-Length:";
    static const char STATUS[] = "HTTP/";
    const size_t fieldLength = sizeof FIELD - 1;
    // Each reply (a redirection's included) announces its own length.
    if (length >= sizeof STATUS - 1 && std::strncmp(line, STATUS, sizeof STATUS - 1) == 0) transfer->announced = -1;
    if (length > fieldLength && ::strncasecmp(line, FIELD, fieldLength) == 0) {
        const std::string value(line + fieldLength, length - fieldLength);
        // strtoull skips the space after the colon and stops at the line end; text that is not a
        // number gives 0.
        const uint64_t bytes = std::strtoull(value.c_str(), nullptr, 10);
        // Clamped so the signed field never turns negative, since -1 means no length.
        transfer->announced = static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX));
        // Refusing the header ends the transfer.
        if (!transfer->ota->checkFreeSpace(bytes)) {
            transfer->tooLarge = true;
            return 0;
        }
    }
    return length;
}

size_t UpdaterOta::writeCallback(char* data, size_t size, size_t count, void* state) {
    auto* transfer = static_cast<Transfer*>(state);
    const size_t length = size * count;
    const uint64_t after = transfer->received + length;
    // Checked on the running total: with 1000 bytes announced and 900 received, a chunk of 200
    // makes 1100 and is refused.
    if (transfer->announced >= 0 && after > static_cast<uint64_t>(transfer->announced)) {
        log_function(3, TAG, "the server sends more than the %lld bytes it announced",
                     static_cast<long long>(transfer->announced));
        transfer->tooLarge = true;
        return 0;
    }
    // fitsIn runs on every chunk against the free space read at the start and logs each refusal.
    if (transfer->freeKnown && !transfer->ota->fitsIn(after, transfer->free)) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer
    }
    // A short fwrite returns less than length, which libcurl also treats as a failed write.
    transfer->received = after;
    return std::fwrite(data, 1, length, transfer->file);
}

void UpdaterOta::downloadFirmware(otaFwData data) {
    CURL* curl = curl_easy_init();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reset at the start of each download, so byte counts of an earlier download are not
        // shown.
        status_ = DownloadOtaStatus();
        status_.status = DownloadStatus::DS_WITHOUT_DOWNLOADING;
    }
    // Without a handle the status stays DS_WITHOUT_DOWNLOADING and the download just ends.
    if (curl == nullptr) {
        running_.store(false);
        return;
    }
    // The bytes land in STORAGE_FOLDER and reach the OTA folder only after the MD5 check, so that
    // folder never holds a partial package.
    const std::string name = otaFileName(headendType_, data.version);
    const std::string temporary = std::string(STORAGE_FOLDER) + name;
    const std::string final = std::string(OTA_FOLDER) + "/" + name;

    // O_NOFOLLOW refuses a symbolic link at the temporary path, and O_TRUNC drops what an earlier
    // attempt left there.
    const int fd = ::open(rootedPath(temporary).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        log_function(3, TAG, "cannot open '%s' for the download: %s", temporary.c_str(), std::strerror(errno));
        // When fdopen fails the descriptor is still owned here and must be closed.
        if (fd >= 0) ::close(fd);
        setStatus(DownloadStatus::DS_DOWNLOAD_ERROR);
        curl_easy_cleanup(curl);
        running_.store(false);
        return;
    }
    // The free-space check looks at the folder the package goes to.
    createDirectory(OTA_FOLDER, 0755);
    // Lives on this frame; libcurl holds pointers to it only during curl_easy_perform, which
    // returns before the frame ends.
    Transfer transfer{this, file, 0, false, -1};
    try {
        // Read once here; writeCallback measures every chunk against this value.
        transfer.free = freeSpace_ ? freeSpace_(OTA_FOLDER) : getFreeSpaceBytes(OTA_FOLDER);
        transfer.freeKnown = true;
    } catch (const std::exception& e) {
        log_function(3, TAG, "free space of '%s' unknown: %s", OTA_FOLDER, e.what());
    }

    curl_easy_setopt(curl, CURLOPT_URL, data.url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &UpdaterOta::writeCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &UpdaterOta::downloadProgressCallback);
    // The progress callback gets the object itself, while the header and write callbacks get the
    // Transfer.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &UpdaterOta::headerCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // An HTTP error status becomes an error return, so an error page is never kept as a package.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts, which matters when the transfer runs on
    // its own thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Only http and https are allowed, for the first request and for every redirection.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Under 1 byte a second for LOW_SPEED_TIME_S seconds the transfer is aborted.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME_S);
    // The package and its digest come over the same connection: the server
    // must prove who it is.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 requires the certificate to name the host being contacted.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = rootedPath(OTA_CA_FILE);
    if (::access(caFile.c_str(), R_OK) == 0) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());

    setStatus(DownloadStatus::DS_DOWNLOADING);
    const CURLcode rc = curl_easy_perform(curl);
    // fclose runs even after a failed flush or fsync, and written is true only when all three
    // succeeded.
    bool written = std::fflush(file) == 0 && ::fsync(fileno(file)) == 0;
    written = std::fclose(file) == 0 && written;

    // Curl errors, refusals by the callbacks and an abort by stopping_ all take this branch and
    // delete the temporary file.
    if (rc != CURLE_OK || !written) {
        log_function(3, TAG, "error downloading firmware %s error code %d", name.c_str(), static_cast<int>(rc));
        DeleteFile(temporary);
        setStatus(DownloadStatus::DS_DOWNLOAD_ERROR);
    } else if (getMd5sum(temporary) != data.md5) {
        log_function(3, TAG, "MD5 of the files do not match");
        DeleteFile(temporary);
        setStatus(DownloadStatus::DS_DOWNLOAD_MD5ERROR);
    } else if (createDirectory(OTA_FOLDER, 0755) != 0 || !moveBoardFile(temporary, final)) {
        log_function(3, TAG, "moving file from '%s' to '%s'", temporary.c_str(), final.c_str());
        DeleteFile(temporary);
        setStatus(DownloadStatus::DS_DOWNLOAD_MVERROR);
    } else {
        // Only now that the new one is in place do the older ones go.
        removeOlderPackages(name);
        setStatus(DownloadStatus::DS_DOWNLOADED);
        log_function(5, TAG, "OTA firmware ready to install '%s'", final.c_str());
    }
    curl_easy_cleanup(curl);
    // Cleared last, so startDownload can start another download only once this one's status is
    // final.
    running_.store(false);
}

}  // namespace updater
}  // namespace vornal
