#pragma once
// The firmware the cloud offers over the air: the offer the controller
// writes into a small file, and its download into the OTA package folder,
// checked against the offered MD5 digest.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "updater_v2_types.h"

namespace vornal {

// The three texts of an offer, handed to the download.
struct otaFwData {
    std::string version;
    std::string url;
    std::string md5;
};

namespace updater {

using DownloadOtaStatus = thrift::updater::v2::DownloadOtaStatus;

// When this file exists, a download over TLS trusts the certificates it
// holds instead of the system's store.
extern const char* const OTA_CA_FILE;  // "/etc/vornal/UpgradeTask/ota-ca.pem"

// The offered package's file name: the headend's OTA pattern with the
// version in place of the "*".
std::string otaFileName(unsigned short headendType, const std::string& version);

class UpdaterOta {
public:
    explicit UpdaterOta(unsigned short headendType);
    // Stops a running download and waits for its thread.
    ~UpdaterOta();
    UpdaterOta(const UpdaterOta&) = delete;
    UpdaterOta& operator=(const UpdaterOta&) = delete;

    // Refreshes the offer from the offer file.  False when there is none or
    // it cannot be taken (the texts are then empty).
    bool getClouFwData();
    void getOtaFwData(std::string& version, std::string& url, std::string& md5) const;
    void getDownloadStatus(DownloadOtaStatus& status) const;
    // Starts the download on a thread of its own and returns at once; false,
    // with a log line, while another download runs.
    bool startDownload(const std::string& version, const std::string& url, const std::string& md5);
    // Whether a download runs.
    bool downloading() const { return running_.load(); }

    // Where the free space of a board folder is read (the file system's
    // available bytes by default); tests give a small storage here.  Set
    // before a download starts.
    using FreeSpaceProbe = std::function<uint64_t(const std::string& folder)>;
    void setFreeSpaceProbe(FreeSpaceProbe probe) { freeSpace_ = std::move(probe); }

private:
    // One transfer: where its bytes go and how many it may bring.
    struct Transfer;

    void downloadFirmware(otaFwData data);
    void setStatus(int32_t status);
    // Whether bytes fit in the free space (whole MiB below it); free is read
    // when not given.
    bool checkFreeSpace(uint64_t bytes) const;
    bool fitsIn(uint64_t bytes, uint64_t free) const;

    static int downloadProgressCallback(void* self, int64_t total, int64_t received, int64_t, int64_t);
    static size_t headerCallback(char* line, size_t size, size_t count, void* transfer);
    static size_t writeCallback(char* data, size_t size, size_t count, void* transfer);

    const unsigned short headendType_;
    FreeSpaceProbe freeSpace_;
    mutable std::mutex mutex_;  // the offer and the status
    DownloadOtaStatus status_;
    std::string version_;
    std::string url_;
    std::string md5_;

    std::thread downloadThread_;  // guarded by startMutex_
    std::mutex startMutex_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace updater
}  // namespace vornal
