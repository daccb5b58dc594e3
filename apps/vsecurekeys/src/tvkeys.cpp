// The shared key encrypted for every TV with its RSA public key, and the key
// file the TVs are provisioned from.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <platform/paths.h>
#include <remotecmd/tables/VSecure.h>

#include "vsecurekeys.h"

namespace vornal {
namespace vsecure {

using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tScramblingKeysGlobal;
using vornaldb::sq3::tVSecure;

namespace {

// The encrypted shared key's room: a 2048-bit RSA result.
constexpr size_t RESULT_BYTES = 256;

// Encrypts the shared scrambling key for each TV that has a public key but no EK_Shared, and
// writes the key file that lists every TV with its encrypted shared key and the headend's
// encrypted odd and even keys. encryptSharedKeyForTVs reads the shared key from the row keysRow
// picks, builds each TV's RSA key from its modulus and its OAEP label from its id, and stores the
// 256-byte results as hexadecimal inside one transaction. writeKeyFile then reads both databases
// again and replaces the file through a temporary one. A TV whose id or key cannot be used is
// skipped and reported without holding back the others.
std::string text(const tSqlite3parent* value) { return value != nullptr ? value->toString() : std::string(); }

template <class Row>
struct Rows {
    // The selected rows, freed by the table's own freeVector when the holder leaves scope.
    std::vector<Row*>* rows;
    ~Rows() { Row::freeVector(rows); }
};

bool allHex(const std::string& hex) {
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // Empty text counts as not hexadecimal, so an empty id or modulus is never accepted.
    return !hex.empty();
}

// The TV id's digits two by two; false when they are not an even number of
// hexadecimal digits.
bool idBytes(const std::string& id, std::vector<unsigned char>& bytes) {
    // Example: "00ab12" gives {0x00, 0xab, 0x12}, keeping the leading zero byte, while "bb0" and
    // "tv-2" are refused. Because allHex refuses empty text, the label is never empty.
    if (!allHex(id) || id.size() % 2 != 0) return false;
    bytes.clear();
    // stoi cannot throw here, because each piece is two digits already checked by allHex.
    for (size_t i = 0; i < id.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(id.substr(i, 2), nullptr, 16)));
    return true;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The TV's public key: modulus from its hexadecimal text, exponent 65537.
// Null (after saying why) when the text is no modulus or is above 2048 bits.
PKey publicKey(const std::string& modulusHex) {
    PKey none(nullptr, &EVP_PKEY_free);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // BN_hex2bn returns how many digits it read, so requiring the whole length refuses trailing
    // junk, and allHex also refuses the leading '-' that BN_hex2bn would accept. Zero is refused,
    // and so is anything above 2048 bits, such as a 513-digit value starting with 1, whose result
    // would not fit in RESULT_BYTES.
    if (!allHex(modulusHex) || BN_hex2bn(&n, modulusHex.c_str()) != static_cast<int>(modulusHex.size()) ||
        BN_is_zero(n) || BN_num_bits(n) > static_cast<int>(RESULT_BYTES * 8)) {
        BN_free(n);
        logKeys(LOG_ERR, "Could not set RSA -> n");
        return none;
    }
    // The fixed public exponent 0x010001, that is 65537.
    if (BN_hex2bn(&e, "010001") == 0) {
        BN_free(n);
        logKeys(LOG_ERR, "Could not set RSA -> e");
        return none;
    }
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // Any failing link leaves key null; OpenSSL's error queue goes to stderr and the caller
    // reports the TV as skipped.
    if (build != nullptr && context != nullptr && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(context) == 1 &&
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    } else {
        ERR_print_errors_fp(stderr);
    }
    // The context, the parameters and both numbers are released whether or not the key was built.
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return PKey(key, &EVP_PKEY_free);
}

// RSA-OAEP (SHA-1, MGF1 with SHA-1, the TV id's bytes as label) of the
// shared key; the result at the start of the 256-byte buffer.
bool encryptFor(EVP_PKEY* key, const std::vector<unsigned char>& label, const Key& shared,
                unsigned char (&result)[RESULT_BYTES]) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    // OAEP with SHA-1 for both the digest and MGF1; a decryptor that uses other settings or
    // another label cannot open the result.
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()) != 1) {
        ERR_print_errors_fp(stderr);
        return false;
    }
    // set0 hands the buffer over to the context, which frees it later, so the label is copied into
    // memory that OpenSSL allocated; this code frees it only when the hand-over fails.
    unsigned char* owned = static_cast<unsigned char*>(OPENSSL_malloc(label.size()));
    if (owned == nullptr) return false;
    std::memcpy(owned, label.data(), label.size());
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(context.get(), owned, static_cast<int>(label.size())) != 1) {
        OPENSSL_free(owned);
        ERR_print_errors_fp(stderr);
        return false;
    }
    size_t length = 0;
    // The first call only asks for the output size, the modulus size, which is checked against the
    // 256-byte buffer before the real encryption writes into it. For a modulus shorter than 2048
    // bits, the result fills only the start of the buffer and the rest keeps what the caller put
    // there.
    if (EVP_PKEY_encrypt(context.get(), nullptr, &length, shared.data(), shared.size()) != 1 ||
        length > RESULT_BYTES ||
        EVP_PKEY_encrypt(context.get(), result, &length, shared.data(), shared.size()) != 1) {
        ERR_print_errors_fp(stderr);
        // A failure leaves no partial ciphertext in the buffer.
        std::memset(result, 0, RESULT_BYTES);
        return false;
    }
    return true;
}

bool runStatement(sqlite3* db, const char* statement, const char* failure) {
    char* message = nullptr;
    if (sqlite3_exec(db, statement, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // failure is a printf format whose %s receives SQLite's message, or the handle's last error
    // when exec gave none; the message is freed in either case.
    logKeys(LOG_ERR, failure, message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

}  // namespace

std::string reverseHexPairs(const std::string& hex) {
    std::string reversed;
    reversed.reserve(hex.size());
    // Reverses the byte order, not the digit order: "a1b2c3" becomes "c3b2a1", and empty text
    // stays empty.
    for (size_t pair = hex.size() / 2; pair > 0; --pair) reversed.append(hex, 2 * (pair - 1), 2);
    return reversed;
}

TvOutcome encryptSharedKeyForTVs(sqlite3* global, sqlite3* vsecure, RunState& state) {
    {
        Rows<tScramblingKeysGlobal> keys{tScramblingKeysGlobal::doSelect(global, nullptr)};
        tScramblingKeysGlobal* row = keysRow(*keys.rows);
        if (row == nullptr) {
            logKeys(LOG_ERR, "Could not find shared scrambling key");
            return TvOutcome::Failed;
        }
        // The parse is silent here; a missing or malformed K_Shared fails the whole step before
        // any TV is touched.
        if (!hexToKey(text(row->K_Shared), state.sharedKey, false)) {
            logKeys(LOG_ERR, "Could not get shared scrambling key");
            return TvOutcome::Failed;
        }
    }
    {
        // This is only a log line; TVs without a public key are never selected for encryption.
        Rows<tVSecure> missing{tVSecure::doSelect(vsecure, "WHERE K_Publica IS NULL OR K_Publica = ''")};
        if (!missing.rows->empty()) logKeys(LOG_INFO, "Warning php about missing Public Keys");
    }
    // All the TV updates share one transaction, so they are committed together at the end.
    if (!runStatement(vsecure, "BEGIN TRANSACTION", "Error SQL DB begin: %s")) return TvOutcome::Failed;

    // Pending means having a public key and no EK_Shared, which includes every TV the keys step
    // has just cleared.
    Rows<tVSecure> pending{tVSecure::doSelect(
        vsecure, "WHERE ( K_Publica IS NOT NULL AND K_Publica != '' ) AND ( ( EK_Shared IS NULL ) OR ( EK_Shared = '' ) )")};
    if (!pending.rows->empty()) logKeys(LOG_INFO, "Pending to calculate some EK_Shared");
    bool skipped = false;
    for (tVSecure* tv : *pending.rows) {
        const std::string id = text(tv->idCliente);
        std::vector<unsigned char> label;
        if (!idBytes(id, label)) {
            logKeys(LOG_ERR, "TV %s skipped: its id is not an even number of hexadecimal digits", id.c_str());
            skipped = true;
            continue;
        }
        PKey key = publicKey(text(tv->K_Publica));
        unsigned char result[RESULT_BYTES] = {};
        // A null key or a failed encryption skips this TV and leaves its row as it was.
        if (!key || !encryptFor(key.get(), label, state.sharedKey, result)) {
            logKeys(LOG_ERR, "TV %s skipped: its public key cannot be used", id.c_str());
            skipped = true;
            continue;
        }
        // All 256 bytes are stored, as 512 lowercase digits.
        tv->setEK_Shared(tSqlite3parent(bytesToHex(result, sizeof result).c_str()));
        tv->setEstado(tSqlite3int(1));
        if (!tv->update(vsecure)) skipped = true;  // told by the record's writer
        // SQLite gave the transaction up (a full disk, a trigger's ROLLBACK):
        // the TVs after it would be stored one by one, beside nothing of
        // those before.
        if (sqlite3_get_autocommit(vsecure) != 0) return TvOutcome::Failed;
    }
    // A failed COMMIT is rolled back explicitly, so no transaction stays open on the handle.
    if (!runStatement(vsecure, "COMMIT", "Error SQL DB commit: %s")) {
        sqlite3_exec(vsecure, "ROLLBACK", nullptr, nullptr, nullptr);
        return TvOutcome::Failed;
    }
    // SomeSkipped still means the served TVs were committed.
    return skipped ? TvOutcome::SomeSkipped : TvOutcome::Served;
}

bool writeKeyFile(sqlite3* global, sqlite3* vsecure, const std::string& path) {
    // Every line ends in CR LF, header included; the blank line closes the header.
    std::string content =
        "# VSecure Online Encrypt (c) Philips\r\n"
        "# Version: 9999\r\n"
        "# Format: <TV ID > <Shared key> <Odd key> <Even key> <cr><lf>\r\n"
        "\r\n";
    {
        Rows<tVSecure> tvs{tVSecure::doSelect(vsecure, nullptr)};
        Rows<tScramblingKeysGlobal> keys{tScramblingKeysGlobal::doSelect(global, nullptr)};
        tScramblingKeysGlobal* row = keysRow(*keys.rows);
        // Without a keys row, the odd and even fields are empty on every line.
        const std::string ekOdd = row != nullptr ? text(row->EK_Odd) : std::string();
        const std::string ekEven = row != nullptr ? text(row->EK_Even) : std::string();
        // One line per TV in select order: id, EK_Shared reversed byte by byte, EK_Odd, EK_Even. A
        // TV with no EK_Shared gets two blanks in a row.
        for (tVSecure* tv : *tvs.rows)
            content += text(tv->idCliente) + " " + reverseHexPairs(text(tv->EK_Shared)) + " " + ekOdd + " " + ekEven +
                       "\r\n";
    }

    // Written beside the file and renamed over it: the old file stays until
    // the new one is whole.
    const std::string target = rootedPath(path);
    std::string temporary = target + ".XXXXXX";
    // mkstemp rewrites the X characters in place, hence data(). It fails when the directory is
    // missing, and then nothing is written or replaced. The temporary file sits in the target's
    // directory, so the rename stays within one filesystem.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    // The umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // mkstemp creates the file with mode 0600, and this gives it the mode an ordinary create
    // would: 0666 less the umask.
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // An interrupted write is retried; a zero-byte write counts as a failure so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // A failing close also fails the write.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) ok = false;
    // On any failure the temporary is removed and any old file is left as it was.
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

}  // namespace vsecure
}  // namespace vornal
