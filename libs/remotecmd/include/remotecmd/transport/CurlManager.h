#pragma once
// The HTTPS transport to the remote-management server: one libcurl handle
// per process, the unit's client certificate, the server verified against
// the unit's CAs, basic authentication; downloads checked with md5sum; and
// the two directory helpers of the firmware commands.
//
// Every transfer is HTTPS only and verifies the server's certificate and
// host name; redirects are not followed.  The credentials of the settings go
// only to the scheme, host and port of the settings' URL.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <remotecmd/namespace.h>

namespace vornal_remote_control {

// The unit's certificate files (board paths, opened under the platform root).
inline const std::string CLIENT_CERTIFICATE{"/vornal/certs/module/qvl-client.crt"};
inline const std::string CLIENT_KEY{"/vornal/certs/module/qvl.key"};
inline const std::string CA_BUNDLE{"/vornal/certs/vornal/qvl-ca-chain.pem"};
inline const std::string CA_DIRECTORY{"/vornal/certs/capath"};

// Limits of a transfer.
constexpr long CONNECT_TIMEOUT_S = 20;                   // connection set-up
constexpr long REQUEST_TIMEOUT_S = 120;                  // a whole httpRequest
constexpr long DOWNLOAD_LOW_SPEED_BYTES = 1024;          // a download slower than this...
constexpr long DOWNLOAD_LOW_SPEED_S = 60;                // ...for this long ends
constexpr size_t REPLY_LIMIT_BYTES = 16 * 1024 * 1024;   // a longer reply ends the transfer

// Limits of what a reply may hold.  The XML parser and printer recurse once
// per nesting level, and the parser takes about 100 bytes for every element,
// text and attribute, so a document is measured before it is parsed.
constexpr int DOCUMENT_DEPTH_LIMIT = 64;                 // levels; a status reply needs under 16
constexpr size_t DOCUMENT_NODES_LIMIT = 1000000;         // elements, texts and attributes: about 100 MB parsed;
                                                         // 10 modules of 300 services configured hold 573,000
constexpr size_t REPLY_COMMANDS_LIMIT = 32;              // commands taken from one reply; the rest come again
constexpr size_t QUEUED_COMMANDS_LIMIT = 64;             // commands of result replies waiting in one turn
constexpr size_t TURN_ROWS_LIMIT = QUEUED_COMMANDS_LIMIT;  // 64 finished or due queue rows a turn delivers or runs
constexpr size_t RESENT_ROWS_SHARE = TURN_ROWS_LIMIT / 2;  // 32 of them resend finished rows while due rows
                                                           // wait; the due rows have the rest
constexpr int64_t RESEND_SPAN_S = 60;                    // 60 s a turn may spend posting results again before
                                                         // the rest wait for the next turn: the due commands
                                                         // run on time however slowly the server answers
constexpr int64_t RESULT_WAIT_LIMIT_S = 7 * 24 * 3600;   // 7 days of turns a result may be kept waiting by the
                                                         // server (5xx, 401, 403, 408, 429...: not ready)
                                                         // before it is given up as its error result
constexpr int64_t TURN_GAP_LIMIT_S = 24 * 3600;          // 1 day: the most a gap between two turns counts
                                                         // toward that wait, so that a step of the clock
                                                         // neither gives a result up nor keeps it for ever
constexpr size_t SCHEDULED_COMMANDS_LIMIT = 1000;        // commands one scheduleCommands may hold
constexpr size_t QUEUE_ROWS_LIMIT = 4096;                // rows the command queue may hold, finished ones too
constexpr size_t REMOVED_IDS_LIMIT = 1000;               // ids one removeScheduledCommands may name

// What commands, results and the command queue may take in bytes.  The queue
// keeps a command as one line with every reserved character written as an
// entity (a '"' takes 6 bytes); a result is posted indented.  The queue's
// bytes are what its database keeps in use (its pages less the free ones),
// every row counted, finished ones too: a row that would take the queue past
// its rows or bytes is not written, a result in such a row is kept as its
// error result (the command as its id and name).
constexpr size_t STORED_COMMAND_LIMIT_BYTES = 16 * 1024 * 1024;  // a command's queue text, or it is refused;
                                                                 // 10 modules of 300 services set: 7.3 MB
constexpr size_t RESULT_LIMIT_BYTES = 16 * 1024 * 1024;  // a result as posted, or it is an error; those 10
                                                         // modules read: 10.8 MB; also the bytes of the
                                                         // waiting commands a listing may hold
constexpr size_t QUEUE_BYTES_LIMIT = 64 * 1024 * 1024;   // bytes the command queue may hold

// Transport, HTTP and download failures; the text says which.
class CurlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request the server answered with a status other than 200: it refused it.
class HttpStatusError : public CurlError {
public:
    explicit HttpStatusError(long status)
        : CurlError("Invalid response code: " + std::to_string(status)), mStatus(status) {}
    long status() const { return mStatus; }

private:
    long mStatus;
};

// A download whose checksum is not the expected one.
class MD5Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reply of one httpRequest: the bytes and a NUL after them.
struct CurlMemoryStruct {
    char* memory;
    size_t size;  // the NUL not counted
};

class CurlManager {
public:
    static CurlManager* getInstance();
    static void cleanUp();

    // Forgets every option of the previous transfer and sets the TLS,
    // certificate, time-out and error-buffer options again.
    static void reconfigureCurl();
    // The time-out of connection set-up: CONNECT_TIMEOUT_S, or another that
    // a test sets (zero puts CONNECT_TIMEOUT_S back).
    static void setConnectTimeout(std::chrono::milliseconds timeout);

    // POSTs body (typed application/xml) to url, or GETs it when body is
    // null.  *reply gets a new reply structure, which the caller owns and
    // frees with deleteCurlMemoryStruct, also when this throws.  0 on a 200
    // answer; another answer throws HttpStatusError, every other outcome
    // CurlError.  The reply goes to
    // standard output only while the settings' show-XML flag is on.
    static int httpRequest(const char* url, CurlMemoryStruct** reply, const char* body);

    // Fetches url into directory (a board path), named after the last '/' of
    // the URL and what follows it, query text included, and checks it
    // against md5 (null or empty: no check).  The stored file's path
    // (directory and name); nothing is left behind when this throws CurlError
    // or MD5Error.
    static std::string downloadFile(const char* url, const char* directory, const char* md5);

private:
    CurlManager();
    ~CurlManager();
    CurlManager(const CurlManager&) = delete;
    CurlManager& operator=(const CurlManager&) = delete;

    // The settings' credentials when url has the settings URL's scheme, host
    // and port; none otherwise.
    void authorizeFor(const char* url);
    [[noreturn]] void throwTransferError(CURLcode code);

    CURL* mCurl = nullptr;
    char mErrorBuffer[CURL_ERROR_SIZE];

    static CurlManager* mInstance;
};

// Frees the reply and its bytes; null is allowed.
void deleteCurlMemoryStruct(CurlMemoryStruct* reply);

// Appends the bytes to the reply; what libcurl is given as httpRequest's
// write function.  Fewer bytes than given (which ends the transfer) once the
// reply would pass REPLY_LIMIT_BYTES.
size_t writeCurlMemoryCallback(void* data, size_t size, size_t nmemb, CurlMemoryStruct* reply);

// What the XML parser, with its default flags, would build from a document:
// how deep its elements nest (an element counts one level, an empty one
// too) and how many elements, texts and attributes it makes.
struct DocumentMeasure {
    int depth = 0;
    size_t nodes = 0;
};

// Measures the document in text without parsing it (and without recursion),
// by the parser's own rules for every construct (comments, CDATA, the
// document type, any other "<!", processing instructions, tags and their
// quoted attribute values, end tags and text).  A document the parser would
// give up on is measured at least as far as the parser reads it.  Measuring
// stops once either figure has passed its limit.
DocumentMeasure measureDocument(const char* text, int depthLimit, size_t nodesLimit);

// Whether the XML document in text nests its elements deeper than limit.
bool nestedDeeperThan(const char* text, int limit);

// Whether a document (null: none) may be parsed: within DOCUMENT_DEPTH_LIMIT
// and DOCUMENT_NODES_LIMIT, or which of them it passes.
enum class DocumentFit { Fits, TooDeep, TooLarge };
DocumentFit fitDocument(const char* text);

// A refusal of what the server sent, logged (through the framework's log
// lines, at priority) at most once a minute on the daemon's clock; the
// others of that minute are not.
void logRefusal(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether md5sum prints md5 (exactly, lower case) for the file at path
// (a board path); true for a null or empty md5 without looking at the file.
bool checkMD5(const char* path, const char* md5);

// Makes path (a board path) and its missing parents with mode: 0, or -1 with
// errno set (ENOTDIR when a level exists and is no directory).
int createDirectory(const char* path, unsigned int mode);

// Removes the directory path (a board path) and everything below it; a
// symbolic link met on the way, path included, is removed itself, never what
// it names.  0 when all is gone, non-zero otherwise.
int removeDirectory(const char* path);

}  // namespace vornal_remote_control
