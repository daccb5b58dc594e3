// A regenerating run (-r) of the key generator over 1,000 TVs with 2048-bit
// public keys: new scrambling keys, the shared key encrypted for every TV,
// the key file.  Prints the run time and the cost per TV beside the RSA
// public-key rate `openssl speed rsa2048` measures on this machine.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int TVS = 1000;
constexpr int DISTINCT_KEYS = 16;  // cycled over the TVs: making keys is slow
constexpr int RUNS = 3;

const char VSEC_DB[] = "/vornal/DB/vsec_global.sqlite";
const char GLOBAL_DB[] = "/vornal/DB/config_global.sqlite";
const char KEY_FILE[] = "/vornal/datosWeb/ScramblingKeys/vsecurekeyss.txt";

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::string modulusHex() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIGNUM* n = nullptr;
    std::string hex;
    if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
        char* text = BN_bn2hex(n);
        hex = text;
        OPENSSL_free(text);
    }
    BN_free(n);
    EVP_PKEY_free(key);
    return hex;
}

bool exec(sqlite3* db, const std::string& statement) {
    return sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The RSA-2048 public-key operations per second `openssl speed` reports.
double opensslPublicRate() {
    const std::string out = capture("openssl speed -seconds 2 -mr rsa2048 2>/dev/null");
    const size_t at = out.find("+F2:");
    if (at == std::string::npos) return 0;
    unsigned index = 0, bits = 0;
    double sign = 0, verify = 0;
    if (std::sscanf(out.c_str() + at, "+F2:%u:%u:%lf:%lf", &index, &bits, &sign, &verify) != 4) return 0;
    return verify;
}

}  // namespace

int main() {
    std::string root = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                       "/vsecurekeys-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so root holds the real directory from here on; it is
    // then exported as HEADEND_ROOT, which every child started by shell or capture inherits.
    if (::mkdtemp(root.data()) == nullptr) return 1;
    ::setenv("HEADEND_ROOT", root.c_str(), 1);
    int status = 1;
    // A loop that runs once, so any failed step can break straight to the cleanup at the end with
    // status still 1.
    do {
        if (!shell("mkdir -p '" + root + "/vornal/DB' '" + root + "/var/run' '" + root +
                   "/vornal/datosWeb/ScramblingKeys'"))
            break;
        bool made = true;
        // Both databases get the same schema, piped into sqlite3; the paths are absolute but are
        // appended to root, so everything stays in the temporary tree.
        for (const char* db : {VSEC_DB, GLOBAL_DB})
            made = made && shell(std::string("'") + VSECUREKEYS_SCHEMA + "' | sqlite3 '" + root + db + "'");
        if (!made) break;

        std::printf("making %d RSA-2048 keys for %d TVs...\n", DISTINCT_KEYS, TVS);
        std::fflush(stdout);
        std::vector<std::string> moduli;
        for (int i = 0; i < DISTINCT_KEYS; ++i) moduli.push_back(modulusHex());
        // An empty string from modulusHex means key generation or the modulus read failed, and
        // such a key cannot be inserted.
        if (std::any_of(moduli.begin(), moduli.end(), [](const std::string& m) { return m.empty(); })) break;

        sqlite3* db = nullptr;
        if (sqlite3_open((root + VSEC_DB).c_str(), &db) != SQLITE_OK) break;
        // One transaction around the 1,000 inserts keeps sqlite from committing each row by
        // itself; filled stops the loop at the first failed statement.
        bool filled = exec(db, "BEGIN");
        for (int i = 0; filled && i < TVS; ++i) {
            char id[16];
            // IDs start at 0x10000 and are zero-padded to eight hex digits: i = 0 gives 00010000
            // and i = 999 gives 000103e7.
            std::snprintf(id, sizeof id, "%08x", 0x10000 + i);
            // TV i reuses key i % 16, so TV 17 gets the same modulus as TV 1.
            filled = exec(db, std::string("INSERT INTO VSecure(Fabricante, idCliente, K_Publica, estado) VALUES "
                                          "('P', '") +
                                  id + "', '" + moduli[i % DISTINCT_KEYS] + "', 0)");
        }
        filled = filled && exec(db, "COMMIT");
        sqlite3_close(db);
        if (sqlite3_open((root + GLOBAL_DB).c_str(), &db) != SQLITE_OK) break;
        // The global row is inserted only if the TV rows went in; the database is closed either
        // way before filled is checked.
        filled = filled && exec(db, "INSERT INTO ScramblingKeysGlobal(System, Estado) VALUES ('VSecure', 0)");
        sqlite3_close(db);
        if (!filled) break;

        std::vector<double> seconds;
        bool ran = true;
        for (int run = 0; run < RUNS && ran; ++run) {
            const auto start = std::chrono::steady_clock::now();
            // Every run regenerates against the same database, and a failed run ends the loop but
            // its time is still recorded.
            ran = shell(std::string("'") + VSECUREKEYS_PROGRAM + "' -r " + KEY_FILE);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        const std::string served =
            capture("sqlite3 '" + root + VSEC_DB + "' \"SELECT count(*) FROM VSecure WHERE length(EK_Shared) = 512\"");
        // atoi reads the count sqlite3 prints; empty or non-numeric output gives 0 and counts as a
        // failure.
        if (!ran || std::atoi(served.c_str()) != TVS) {
            std::printf("the run failed (%s TVs served)\n", served.c_str());
            break;
        }
        std::sort(seconds.begin(), seconds.end());
        // With three sorted runs, index 3 / 2 = 1 picks the middle time.
        const double median = seconds[seconds.size() / 2];
        const double rate = opensslPublicRate();

        std::printf("vsecurekeys -r, %d TVs with 2048-bit keys (%d runs)\n", TVS, RUNS);
        std::printf("  run time            median %.3f s (min %.3f s, max %.3f s)\n", median, seconds.front(),
                    seconds.back());
        // A 2.0 s median over 1,000 TVs gives 2000.0 us per TV.
        std::printf("  cost per TV         %.1f us\n", median * 1e6 / TVS);
        if (rate > 0)
            std::printf("  openssl speed rsa2048: %.0f public-key ops/s, %.1f us each (%.1f us per TV besides it)\n",
                        rate, 1e6 / rate, median * 1e6 / TVS - 1e6 / rate);
        else
            std::printf("  openssl speed rsa2048: no figure\n");
        status = 0;
    } while (false);
    // The temporary tree is removed on every path, whether or not a step failed.
    shell("rm -rf '" + root + "'");
    return status;
}
