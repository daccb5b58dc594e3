// Command persistence and queue reads of the remote command library, beside
// the same work done with one prepared statement and bound parameters, and
// the memory a queued command object takes; status posts and a large
// download over HTTPS to the server stand-in, beside the curl CLI.
#include <sqlite3.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <fstream>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/opendb.h>
#include <platform/paths.h>
#include <remotecmd/commands/ModuleReset.h>
#include <remotecmd/core/Command.h>
#include <remotecmd/parser/CommandParser.h>
#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/tables/RCCommand.h>
#include <remotecmd/transport/CurlManager.h>
#include <remoteserver_process.h>
#include <testsupport/scratch.h>
#include <testsupport/testsupport.h>
#include <zvkdb/Schema.h>

// Times the remote command library against hand-written sqlite and the curl CLI, and prints the
// figures. main first saves 1000 parsed commands through saveToDB and then through one prepared
// statement each, emptying the queue table between runs. It then fills the table with 10,000 rows
// and reads them through doSelect and through a plain SELECT. A replaced operator new keeps a
// running total of requested bytes, and the growth while 1000 commands are built gives the memory
// per command. transportFigures then starts a test HTTPS server with client certificates and
// compares status posts and a 200 MiB download against curl.
uint32_t conf_log = 0;

// Bytes taken from the heap through new, for the memory a command takes.
static std::atomic<size_t> heapBytes{0};

// Adds every request to the total and never subtracts, so heapBytes only grows; only the
// difference between two readings means anything.
void* operator new(size_t size) {
    heapBytes += size;
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
}
// Blocks come straight from malloc with no header, so both deletes hand them back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace vornal_remote_control;
using Clock = std::chrono::steady_clock;

namespace {

// Commands saved in each run, and rows put in the queue for the read test.
constexpr int SAVES = 1000;
constexpr int ROWS = 10000;

// A resetModules command with %d as its id; buffers for it add 16 bytes, which is room for any int
// in place of the two format characters.
const char COMMAND_XML[] =
    "<command><id>%d</id><data><resetModules><modules><module>zvnslot1</module><module>zvnslot2</module>"
    "</modules></resetModules></data></command>";

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Builds command n from COMMAND_XML; rapidxml parses the local buffer in place, and the buffer and
// document both end at return.
std::shared_ptr<Command> commandNumber(int n) {
    char text[sizeof COMMAND_XML + 16];
    std::snprintf(text, sizeof text, COMMAND_XML, n);
    rapidxml::xml_document<char> doc;
    doc.parse<0>(text);
    return parseCommandFromXML(doc.first_node());
}

// Errors are dropped; the result is only true or false.
bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Deletes every queued row so the next run starts on an empty table.
void emptyQueue() {
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    run(db, "DELETE FROM RCCommand");
    sqlite3_close(db);
}

// The same rows as saveToDB writes, one connection and transaction each.
double preparedSaves(const std::vector<std::shared_ptr<Command>>& commands) {
    // The same fixed command text goes into every row; only id, status, next time and result come
    // from each command.
    const std::string command = "<?xml version=\"1.0\" encoding=\"utf-8\"?><command>...</command>";
    auto start = Clock::now();
    for (const auto& c : commands) {
        // Connection, transaction, prepare and close are repeated for each command, so each insert
        // carries the same setup cost as one saveToDB.
        sqlite3* db = openDb(COMMAND_QUEUE_DB);
        run(db, "BEGIN TRANSACTION");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO RCCommand (id, commandId, status, nextTime, schedule, command, result) "
                           "VALUES (NULL, ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr);
        // Kept in a local so the pointer bound with SQLITE_STATIC stays valid through the step.
        const std::string result = c->getResultXML();
        sqlite3_bind_int(insert, 1, c->getId());
        sqlite3_bind_int(insert, 2, c->getStatus());
        sqlite3_bind_int64(insert, 3, c->getNextTime());
        sqlite3_bind_text(insert, 4, "", 0, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, command.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, result.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_finalize(insert);
        run(db, "COMMIT");
        sqlite3_close(db);
    }
    return seconds(start);
}

void fillQueue(int rows) {
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    // One transaction and one statement serve all rows, with a reset between them.
    run(db, "BEGIN TRANSACTION");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO RCCommand (commandId, status, nextTime, schedule, command, result) "
                       "VALUES (?, 4, ?, '2030-01-01 00:00:00', ?, '')",
                       -1, &insert, nullptr);
    for (int i = 0; i < rows; ++i) {
        char text[sizeof COMMAND_XML + 16];
        std::snprintf(text, sizeof text, COMMAND_XML, i);
        sqlite3_bind_int(insert, 1, i);
        // Each row gets its own nextTime, one second after the one before.
        sqlite3_bind_int64(insert, 2, 1893456000 + i);
        // SQLITE_TRANSIENT because text is overwritten for the next row.
        sqlite3_bind_text(insert, 3, text, -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    run(db, "COMMIT");
    sqlite3_close(db);
}

// The seven RCCommand columns in SELECT * order, as the plain read stores them.
struct PlainRow {
    long long id, commandId, status, nextTime;
    std::string schedule, command, result;
};

// A NULL column becomes an empty string.
std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

constexpr int POSTS = 100;
// 200 MiB, written below as 200 blocks of 1 MiB.
constexpr size_t DOWNLOAD_BYTES = 200u * 1024 * 1024;

// Sorts a copy, so values must not be empty. For an even count it takes the upper middle: 100
// times give the 51st smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string quoted(const std::string& text) { return vornal::test::shellQuote(text); }

// Status posts and a download through the library, beside the curl CLI with
// the same certificate, CA and credentials.
void transportFigures(const std::string& scratch) {
    using vornal_remote_control::CurlManager;
    using vornal_remote_control::CurlMemoryStruct;
    // Keeps a HEADEND_SOURCE_DIR already in the environment and otherwise uses the build's source
    // directory.
    if (std::getenv("HEADEND_SOURCE_DIR") == nullptr) setenv("HEADEND_SOURCE_DIR", REMOTECMD_SOURCE_DIR, 1);
    remoteserver_test::Certificates certificates(scratch + "/certs");
    // Without the certificates or a running server, the transport figures are skipped and main
    // goes on.
    if (!certificates.made() || !certificates.installUnit(scratch)) {
        std::printf("remotecmd_bench: no certificates (openssl CLI), transport figures left out\n");
        return;
    }
    remoteserver_test::ServerOptions options;
    options.cert = certificates.server("server.crt");
    options.key = certificates.server("server.key");
    options.clientCa = certificates.server("ca.crt");
    remoteserver_test::RemoteServerProcess server(scratch + "/server", options);
    if (!server.running()) {
        std::printf("remotecmd_bench: the server stand-in did not start, transport figures left out\n");
        return;
    }
    for (const char* folder : {"/vornal/conf", "/sys/firmware/devicetree/base/vornal"})
        vornal::createDirectory(folder, 0755);
    // Settings point the library at this server with its credentials, followed by the serial, MAC
    // and model files; a failed readConfig is printed, but the posts still run.
    vornal::writeStringToFile(vornal_remote_control::SETTINGS_FILE,
                              "active=1\nurl=" + server.base() + "\nusername=" + options.user +
                                  "\npassword=" + options.password + "\n");
    chmod(vornal::rootedPath(vornal_remote_control::SETTINGS_FILE).c_str(), 0600);
    vornal::writeStringToFile(vornal::DT_SERIAL, "SN0001\n");
    vornal::writeStringToFile(vornal::DT_MAC, "00:11:22:aa:bb:cc\n");
    vornal::writeStringToFile(vornal::DT_MODELO, "XTQ-230\n");
    try {
        vornal_remote_control::RemoteAgentConfig::readConfig();
    } catch (const std::exception& e) {
        std::printf("remotecmd_bench: settings not read (%s)\n", e.what());
    }
    // The server answers status with an empty command list and serves big.bin from the scratch
    // folder, a file that is written only just before the download.
    server.script({{"status", {{"body", "<statusReply><commands/></statusReply>"}}},
                   {"big.bin", {{"file", scratch + "/big.bin"}}}});

    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<status><id>zvnslot0</id>"
                       "<mac>00:11:22:aa:bb:cc</mac><serialNumber>SN0001</serialNumber><headendStatus><alarms/>"
                       "<configurationChanged>0</configurationChanged><modules>";
    // Ten modules' MACs and serial numbers give the body the size of a status with several
    // modules.
    for (int m = 0; m < 10; ++m) body += "<module><mac>00:aa:00:00:00:0" + std::to_string(m) +
                                         "</mac><serialNumber>SN10" + std::to_string(m) + "</serialNumber></module>";
    body += "</modules></headendStatus></status>";
    const std::string bodyFile = scratch + "/status.xml";
    // The same body is written to a file for curl's --data-binary.
    std::ofstream(bodyFile) << body;

    std::vector<double> library, cli;
    int failed = 0;
    for (int i = 0; i < POSTS; ++i) {
        CurlMemoryStruct* reply = nullptr;
        auto start = Clock::now();
        try {
            // Each post is timed whether it succeeds or throws, and the reply buffer is freed
            // every round.
            CurlManager::httpRequest((server.base() + "status").c_str(), &reply, body.c_str());
        } catch (const std::exception&) {
            ++failed;
        }
        library.push_back(seconds(start));
        vornal_remote_control::deleteCurlMemoryStruct(reply);
    }
    const std::string certs = scratch + "/vornal/certs";
    // Gives curl the same CA chain, client certificate, key and credentials as the library, read
    // from the scratch certificate folder.
    const std::string curl = "curl -sS --cacert " + quoted(certs + "/vornal/qvl-ca-chain.pem") +
                             " --cert " + quoted(certs + "/module/qvl-client.crt") + " --key " +
                             quoted(certs + "/module/qvl.key") + " -u " + quoted(options.user + ":" + options.password);
    const std::string post = curl + " -o /dev/null -H 'Accept: application/xml' -H 'Content-Type: application/xml' --data-binary @" +
                             quoted(bodyFile) + " " + quoted(server.base() + "status");
    // One curl process runs per post, so each time includes starting the process and a new TLS
    // handshake.
    for (int i = 0; i < POSTS; ++i) {
        auto start = Clock::now();
        if (vornal::test::runCommand(post) != 0) ++failed;
        cli.push_back(seconds(start));
    }
    std::printf("remotecmd_bench: %d status posts of %zu bytes over HTTPS (client certificate, basic auth)\n", POSTS,
                body.size());
    std::printf("  httpRequest, one handle:  %8.2f ms median per post\n", median(library) * 1e3);
    std::printf("  curl CLI, one per post:   %8.2f ms median per post\n", median(cli) * 1e3);
    // A ratio above 1 means curl took longer; failed counts failures from both loops.
    std::printf("  ratio curl/httpRequest:   %8.2f times the library's time (%d failed)\n",
                median(cli) / median(library), failed);

    // A large download with its sum.
    {
        std::ofstream big(scratch + "/big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        // Fills one 1 MiB block with varied bytes derived from each index.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (size_t written = 0; written < DOWNLOAD_BYTES; written += block.size()) {
            // Before block k is written its byte k is flipped, and the flips add up, so block k
            // differs from every block before it.
            block[written / block.size() % block.size()] ^= 1;  // no two blocks alike
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::string sum;
    // md5sum prints the hex digest first; its first 32 characters are the sum both downloads are
    // checked against.
    vornal::test::runCommand("md5sum " + quoted(scratch + "/big.bin"), &sum);
    sum = sum.substr(0, 32);
    // The download folder exists only for the library download and is removed right after it.
    vornal::createDirectory("/vornal/rc_uploads", 0755);
    auto start = Clock::now();
    std::string outcome = "ok";
    try {
        // A thrown message replaces ok in the printed outcome, and the time still counts up to the
        // throw.
        CurlManager::downloadFile((server.base() + "files/big.bin").c_str(), "/vornal/rc_uploads", sum.c_str());
    } catch (const std::exception& e) {
        outcome = e.what();
    }
    const double libraryDownload = seconds(start);
    vornal::removeDirectory("/vornal/rc_uploads");
    const std::string copy = scratch + "/curl-big.bin";
    start = Clock::now();
    std::string cliSum;
    // Download and md5sum run in one shell command, so the curl time includes hashing, as
    // downloadFile's check does.
    const int cliStatus = vornal::test::runCommand(curl + " -o " + quoted(copy) + " " +
                                                   quoted(server.base() + "files/big.bin") + " && md5sum " +
                                                   quoted(copy),
                                                   &cliSum);
    const double cliDownload = seconds(start);
    const bool cliMatches = cliStatus == 0 && cliSum.compare(0, 32, sum) == 0;
    ::unlink(copy.c_str());
    ::unlink((scratch + "/big.bin").c_str());
    const double megabytes = DOWNLOAD_BYTES / 1048576.0;
    std::printf("remotecmd_bench: a %.0f MB download with its MD5 checked\n", megabytes);
    // Throughput is 200 MiB over the time taken: 2 s prints 100.0 MB/s.
    std::printf("  downloadFile + checkMD5:  %8.1f MB/s (%s)\n", megabytes / libraryDownload, outcome.c_str());
    std::printf("  curl -o, then md5sum:     %8.1f MB/s (%s)\n", megabytes / cliDownload,
                cliMatches ? "ok" : "failed");
    std::printf("  ratio curl/downloadFile:  %8.2f times the library's time\n", cliDownload / libraryDownload);
}

}  // namespace

int main() {
    const std::string scratch = vornal::test::makeScratchFolder("remotecmd_bench.");
    if (scratch.empty()) return 1;
    setenv("HEADEND_ROOT", scratch.c_str(), 1);
    const std::string dbPath = vornal::rootedPath(COMMAND_QUEUE_DB);
    vornal::createDirectory("/vornal/DB", 0755);
    {
        sqlite3* db = nullptr;
        sqlite3_open(dbPath.c_str(), &db);
        // Only the RCCommand table is created in the queue database.
        run(db, vornaldb::createTableStatement(*vornaldb::findTable("RCCommand")).c_str());
        sqlite3_close(db);
    }

    std::vector<std::shared_ptr<Command>> commands;
    // Commands are parsed before any clock starts, so parsing is not counted in the save times.
    for (int i = 0; i < SAVES; ++i) commands.push_back(commandNumber(i));

    auto start = Clock::now();
    int saved = 0;
    // The number of saveToDB calls that returned true is printed beside the rate.
    for (const auto& c : commands) saved += c->saveToDB() ? 1 : 0;
    const double librarySaves = seconds(start);
    emptyQueue();
    const double plainSaves = preparedSaves(commands);
    emptyQueue();

    std::printf("remotecmd_bench: %d commands saved to the queue (open, transaction, insert, close each)\n", SAVES);
    std::printf("  saveToDB:                 %8.0f rows/s (%d saved)\n", SAVES / librarySaves, saved);
    std::printf("  prepared statement:       %8.0f rows/s\n", SAVES / plainSaves);
    // Prepared time over library time: 1.0 s against 2.0 s prints 0.50.
    std::printf("  ratio saveToDB/prepared:  %8.2f of the prepared speed\n", plainSaves / librarySaves);

    fillQueue(ROWS);
    sqlite3* db = openDb(COMMAND_QUEUE_DB);
    start = Clock::now();
    // doSelect with no condition returns every row; the list and each row are owned here and
    // deleted after the clock stops.
    auto* rows = vornaldb::sq3::tRCCommand::doSelect(db, nullptr);
    const double libraryRead = seconds(start);
    const size_t libraryRows = rows->size();
    for (auto* row : *rows) delete row;
    delete rows;

    start = Clock::now();
    std::vector<PlainRow> plain;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM RCCommand", -1, &select, nullptr);
    // Every column is copied into a PlainRow, so this read also builds one object per row.
    while (sqlite3_step(select) == SQLITE_ROW)
        plain.push_back({sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1),
                         sqlite3_column_int64(select, 2), sqlite3_column_int64(select, 3), columnText(select, 4),
                         columnText(select, 5), columnText(select, 6)});
    sqlite3_finalize(select);
    const double plainRead = seconds(start);
    sqlite3_close(db);

    std::printf("remotecmd_bench: a %d-row queue read\n", ROWS);
    std::printf("  doSelect:                 %8.0f rows/s (%zu rows)\n", libraryRows / libraryRead, libraryRows);
    std::printf("  prepared statement:       %8.0f rows/s (%zu rows)\n", plain.size() / plainRead, plain.size());
    std::printf("  ratio doSelect/prepared:  %8.2f of the prepared speed\n", plainRead / libraryRead);

    // clear frees the earlier commands and reserve sizes the vector in advance, so vector growth
    // is not in the difference below.
    commands.clear();
    commands.reserve(SAVES);
    const size_t before = heapBytes;
    for (int i = 0; i < SAVES; ++i) commands.push_back(commandNumber(i));
    const size_t after = heapBytes;
    // Bytes requested between the two readings, divided by SAVES: 5,000,000 bytes give 5000 per
    // command.
    std::printf("remotecmd_bench: memory per queued command object: %zu bytes taken with new (%zu of them the"
                " object with its two documents' first pool blocks)\n",
                (after - before) / SAVES, sizeof(CmdResetModules));
    commands.clear();

    transportFigures(scratch);
    // Called after the transport figures whether they ran or returned early.
    vornal_remote_control::CurlManager::cleanUp();
    vornal::test::runCommand("rm -rf " + quoted(scratch));
    return 0;
}
