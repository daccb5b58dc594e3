// The configuration document of a large headend: a getConfiguration over a
// synthetic global database of 1, 3 and 10 modules (300 services of 10 PID
// orders each per module), its time and the memory it takes at its peak,
// the time of a setConfiguration of that document, and the time the sqlite3
// CLI takes to read the same tables.  Figures only; nothing is asserted.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <constants/platform.h>
#include <platform/files.h>
#include <platform/paths.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/parser/CommandParser.h>
#include <testsupport/scratch.h>
#include <testsupport/testsupport.h>
#include <zvkdb/Schema.h>

// Measures getConfiguration and setConfiguration on a generated global database and prints the
// figures without asserting anything. A replaced operator new keeps a size header on each block,
// so live heap bytes and their peak can be tracked; measure resets that peak, runs the Get and
// adds sqlite's own high-water mark. fill rebuilds the database for each size, then measure prints
// the Get document, feeds it back as a Set with standard output silenced, and times the sqlite3
// CLI over the same tables. main runs this for 1, 3 and 10 modules and prints one row for each.
uint32_t conf_log = 0;

// The heap the program holds through new, and its peak since the last reset.
namespace {
// Bytes requested and not yet freed; operator delete reads each block's size from its header to
// subtract it.
std::atomic<size_t> liveBytes{0};
// Highest value liveBytes has reached since measure last set this to the live count.
std::atomic<size_t> peakBytes{0};
// Room before each returned pointer for the block's size; using the max_align_t alignment keeps
// the pointer handed out as aligned as the one malloc gave.
constexpr size_t HEADER = alignof(std::max_align_t);
}  // namespace

void* operator new(size_t size) {
    // The size is stored in the first HEADER bytes and the caller gets the bytes after them, so
    // every pointer this returns must come back through the delete below, never straight to free.
    char* block = static_cast<char*>(std::malloc(size + HEADER));
    if (block == nullptr) throw std::bad_alloc();
    *reinterpret_cast<size_t*>(block) = size;
    const size_t live = liveBytes += size;
    size_t peak = peakBytes;
    // Raises the peak only while live is above it; if another thread changed peakBytes meanwhile,
    // the exchange fails, reloads peak and the test runs again.
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
    return block + HEADER;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    // Steps back over the header to the malloc'd block and the size stored there.
    char* block = static_cast<char*>(p) - HEADER;
    liveBytes -= *reinterpret_cast<size_t*>(block);
    std::free(block);
}
// The sized and array forms all route to the header-reading delete, so a size passed in is ignored
// and the stored one is subtracted.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

using namespace vornal_remote_control;
using Clock = std::chrono::steady_clock;

namespace {

// Per module there are 300 service rows with 10 PID order rows each, so 10 modules give 3,000
// services and 30,000 PID orders.
constexpr int SERVICES = 300;
constexpr int PID_ORDERS = 10;
// Outputs and inputs per module; their ids are module * 100 + number, so module 2's output 3 gets
// id 203.
constexpr int OUTPUTS = 4;
constexpr int INPUTS = 4;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Runs one or more statements; on failure it prints sqlite's message (or ? when there is none) and
// returns false.
bool run(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "remotecfg_bench: %s\n", message != nullptr ? message : "?");
    sqlite3_free(message);
    return ok;
}

std::string macOf(int module) {
    char mac[32];
    // The module number split into its last two bytes as hex: module 10 gives AA:00:00:00:00:0A.
    std::snprintf(mac, sizeof mac, "AA:00:00:00:%02X:%02X", module / 256, module % 256);
    return mac;
}

// A database of the schema holding `modules` modules, each with its inputs,
// outputs, services and PID orders, an interface and remappings.
bool fill(const std::string& path, int modules) {
    // Deleting any earlier file makes each size start from an empty database rather than adding to
    // the last run.
    std::remove(path.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    // All rows go into one transaction committed at the end; a failure skips COMMIT, and the close
    // then drops the open transaction.
    bool ok = run(db, vornaldb::createAllTablesScript()) && run(db, "BEGIN");
    ok = ok && run(db, "INSERT INTO configuracionWebGlobal(nombre, valor) VALUES ('codtimezone', 'es'),"
                       " ('idtimezone', 'ES'), ('subtimezone', 'Europe/Madrid');"
                       "INSERT INTO SAPGlobal VALUES (1, 1, 239, 'sap', 30, 0);");
    sqlite3_stmt* service = nullptr;
    sqlite3_stmt* pid = nullptr;
    // Both statements are prepared once and re-bound for each row; only the ? parameters change,
    // and the literals stay fixed.
    sqlite3_prepare_v2(db,
                       "INSERT INTO ServiciosSalidaGlobal VALUES (?, ?, ?, ?, 'In', 'Out', 0, 1, 0, 1, ?, 1, 0, ?, ?,"
                       " 0, 0, 0, 0, ?, 1, 0, 'spa', 'eng', 0, 0)",
                       -1, &service, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO PIDsSalidaGlobal VALUES (NULL, ?, ?, 1, ?, ?, ?, ?, 2, 0, 'spa', ?, 1, 0)", -1,
                       &pid, nullptr);
    // Service ids run across modules rather than per module: module 1's first service gets 301.
    int idSSG = 0;
    for (int m = 0; ok && m < modules; ++m) {
        const std::string mac = macOf(m);
        const std::string q = "'" + mac + "'";
        // The module's fixed rows are built as one script; module 0 is the only Master, and Base
        // and Host split the number by tens, so module 13 gets Base 2 and Host '3'.
        std::string rows = "INSERT INTO RedesModulos(MAC, HostName, Base, Host, Modelo, Master, Atenuacion, estado) "
                           "VALUES (" + q + ", 'zvnslot" + std::to_string(m) + "', " + std::to_string(1 + m / 10) +
                           ", '" + std::to_string(m % 10) + "', 30, " + (m == 0 ? "1" : "0") + ", 0, 0);"
                           "INSERT INTO networkConfigurationGlobal VALUES (NULL, " + q +
                           ", 'eth0', 1, 1, 0, '10.0.0.5', '255.255.255.0', '10.0.0.1', '8.8.8.8', '', NULL, 0);"
                           "INSERT INTO RemappingPIDsGlobal VALUES (NULL, " + q + ", 100, 200, 1, 0);"
                           "INSERT INTO RemappingServiciosGlobal VALUES (NULL, " + q + ", 1001, 2001, 1, 0);";
        for (int i = 1; i <= INPUTS; ++i) {
            const std::string id = std::to_string(m * 100 + i);
            rows += "INSERT INTO EntradasGlobal VALUES (" + id + ", " + q + ", 0, 1, 2, 1, NULL, " +
                    std::to_string(i) + ", 0, '', 0);"
                    "INSERT INTO NimGlobal VALUES (NULL, " + q + ", 1250, 27500, 0, 0, 9750, 11000, 0, 0, 0, " + id +
                    ", " + std::to_string(i) + ", 0, 0, -2, 0);";
        }
        for (int o = 1; o <= OUTPUTS; ++o) {
            const std::string id = std::to_string(m * 100 + o);
            // Outputs 1 and 2 get an RF emitter and type 1; outputs 3 and 4 get an IP output and
            // type 2.
            const bool rf = o <= 2;
            rows += "INSERT INTO SalidasLogicasGlobal VALUES (" + id + ", " + q + ", " + std::to_string(o) +
                    ", 200, " + (rf ? "1" : "2") + ", 0, 0, 1, " + std::to_string(o) + ", 0);";
            rows += rf ? "INSERT INTO RFEmitGlobal VALUES (NULL, " + q + ", 1, 306000, 6900, 0, 0, 0, 4, 0, 0, 1, " +
                             id + ", " + std::to_string(o) + ", 0);"
                       : "INSERT INTO IPOutGlobal VALUES (NULL, " + q + ", " + id + ", " + std::to_string(o) +
                             ", 0, 1, 0, 38000, '239.0.0.1', 1234, 1, 0);";
        }
        // The module's fixed rows go in before its services; a failure there stops both the
        // service loop and the module loop.
        ok = run(db, rows);
        for (int s = 0; ok && s < SERVICES; ++s) {
            ++idSSG;
            // Services are dealt round the four outputs: service 5 goes to output 2.
            const int output = 1 + s % OUTPUTS;
            sqlite3_bind_int(service, 1, idSSG);
            // SQLITE_TRANSIENT has sqlite copy the MAC, since the string is rebuilt for each
            // module.
            sqlite3_bind_text(service, 2, mac.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(service, 3, s + 1);
            sqlite3_bind_int(service, 4, 1000 + s);
            sqlite3_bind_int(service, 5, output);
            sqlite3_bind_int(service, 6, s + 1);
            sqlite3_bind_int(service, 7, s + 1);
            sqlite3_bind_int(service, 8, 256 + s);
            ok = sqlite3_step(service) == SQLITE_DONE;
            // Resetting after each step lets the statement run again; the old bindings remain, but
            // every one is overwritten on the next row.
            sqlite3_reset(service);
            for (int p = 0; ok && p < PID_ORDERS; ++p) {
                sqlite3_bind_text(pid, 1, mac.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(pid, 2, idSSG);
                sqlite3_bind_int(pid, 3, output);
                sqlite3_bind_int(pid, 4, p + 1);
                sqlite3_bind_int(pid, 5, p + 1);
                sqlite3_bind_int(pid, 6, p + 1);
                // The last value is 2000 + service * 10 + order, so service 3, order 4 gives 2034;
                // the same values repeat in every module.
                sqlite3_bind_int(pid, 7, 2000 + s * PID_ORDERS + p);
                ok = sqlite3_step(pid) == SQLITE_DONE;
                sqlite3_reset(pid);
            }
        }
    }
    sqlite3_finalize(service);
    sqlite3_finalize(pid);
    ok = ok && run(db, "COMMIT");
    sqlite3_close(db);
    return ok;
}

// The text is taken by value because rapidxml parses in place and writes into its buffer; both the
// buffer and the document are gone once this returns.
std::shared_ptr<Command> commandFrom(std::string xml) {
    rapidxml::xml_document<char> doc;
    doc.parse<0>(&xml[0]);
    return parseCommandFromXML(doc.first_node());
}

// Standard output sent to /dev/null while a Set prints its progress.
class QuietStdout {
public:
    // Flushing first sends any text already buffered to the real output; the saved descriptor lets
    // the destructor put it back.
    QuietStdout() {
        std::fflush(stdout);
        mSaved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        // Flushes what the Set buffered, so it goes to /dev/null before descriptor 1 is restored.
        std::fflush(stdout);
        dup2(mSaved, 1);
        close(mSaved);
    }

private:
    int mSaved;
};

// One row of the printed table: times in seconds, peak in MB, the Get document's size in bytes,
// and whether the Set's result had no <error>. All stay zero and false when fill fails.
struct Figures {
    double get = 0;
    double peakMB = 0;
    double set = 0;
    double cli = 0;
    size_t bytes = 0;
    bool ok = false;
};

Figures measure(int modules, const std::string& configPath) {
    Figures f;
    if (!fill(configPath, modules)) return f;

    // Baselines are the live heap and sqlite's current use, with both peaks reset to them, so only
    // what the Get takes on top is counted.
    const size_t before = liveBytes;
    peakBytes = before;
    sqlite3_memory_highwater(1);
    const sqlite3_int64 sqliteBefore = sqlite3_memory_used();
    auto start = Clock::now();
    auto get = commandFrom("<command><id>1</id><data><getConfiguration/></data></command>");
    get->run();
    f.get = seconds(start);
    // Heap peak above the baseline plus sqlite's high-water above its start, in MiB: a 50 MiB peak
    // over 2 MiB live, with 3 MiB of sqlite growth, gives 51.0.
    f.peakMB = (static_cast<double>(peakBytes - before) + static_cast<double>(sqlite3_memory_highwater(0) - sqliteBefore)) /
               1048576.0;
    std::string document;
    // The Get's tree is printed without indenting; its length is the document size, and the text
    // becomes the Set's body.
    rapidxml::print(std::back_inserter(document), *static_cast<CmdGetConfiguration&>(*get).getConfigurationXML(),
                    rapidxml::print_no_indenting);
    f.bytes = document.size();
    // Frees the Get and its tree before the Set is parsed and run.
    get.reset();

    auto set = commandFrom("<command><id>2</id><data><setConfiguration>" + document +
                           "</setConfiguration></data></command>");
    start = Clock::now();
    {
        QuietStdout quiet;
        set->run();
    }
    f.set = seconds(start);
    // Any <error> element in the Set's result marks the row.
    f.ok = set->getResultXML().find("<error>") == std::string::npos;

    start = Clock::now();
    // One CLI process reads all eleven tables with its output discarded; the time includes
    // starting sqlite3.
    vornal::test::runCommand("sqlite3 " + vornal::test::shellQuote(configPath) +
                             " 'SELECT * FROM RedesModulos; SELECT * FROM networkConfigurationGlobal;"
                             " SELECT * FROM EntradasGlobal; SELECT * FROM NimGlobal; SELECT * FROM SalidasLogicasGlobal;"
                             " SELECT * FROM RFEmitGlobal; SELECT * FROM IPOutGlobal; SELECT * FROM ServiciosSalidaGlobal;"
                             " SELECT * FROM PIDsSalidaGlobal; SELECT * FROM RemappingPIDsGlobal;"
                             " SELECT * FROM RemappingServiciosGlobal' > /dev/null");
    f.cli = seconds(start);
    return f;
}

}  // namespace

int main() {
    const std::string scratch = vornal::test::makeScratchFolder("remotecfg_bench.");
    if (scratch.empty()) return 1;
    // HEADEND_ROOT is set before any directory below is made or any rooted path is built.
    setenv("HEADEND_ROOT", scratch.c_str(), 1);
    vornal::createDirectory("/vornal/DB", 0755);
    vornal::createDirectory("/tmp/vornal", 0755);
    const std::string configPath = vornal::rootedPath(vornal::DB_CONFIG_GLOBAL);
    {
        sqlite3* db = nullptr;
        sqlite3_open(vornal::rootedPath(vornal::DB_TEMP_GLOBAL).c_str(), &db);
        run(db, vornaldb::createAllTablesScript());
        sqlite3_close(db);
    }

    std::printf("remotecfg_bench: getConfiguration and setConfiguration of a headend, %d services of %d PID orders"
                " per module\n",
                SERVICES, PID_ORDERS);
    std::printf("  modules  document   Get time  Get peak   Set time  sqlite3 CLI read\n");
    double firstGet = 0;
    double lastGet = 0;
    // The loop ends on 10, so lastGet holds the 10-module time.
    for (int modules : {1, 3, 10}) {
        const Figures f = measure(modules, configPath);
        std::printf("  %7d  %6.1f MB  %7.3f s  %5.1f MB  %7.3f s  %7.3f s%s\n", modules, f.bytes / 1048576.0, f.get,
                    f.peakMB, f.set, f.cli, f.ok ? "" : "  (the Set reported errors)");
        if (modules == 1) firstGet = f.get;
        lastGet = f.get;
    }
    // A Get of 0.2 s for 1 module and 2.0 s for 10 prints 10.0; a zero first time prints 0.
    std::printf("  ratio Get 10 modules / 1 module: %.1f (about 10 when no table is read whole per service)\n",
                firstGet > 0 ? lastGet / firstGet : 0.0);
    vornal::test::runCommand("rm -rf " + vornal::test::shellQuote(scratch));
    return 0;
}
