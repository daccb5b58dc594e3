// The headend's scrambling keys: checked, generated where missing or
// malformed (all of them when asked to), stored, and the TVs' encrypted
// shared keys cleared when they changed.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <syslog.h>

#include <cctype>
#include <cstdarg>
#include <memory>

#include <platform/log.h>
#include <remotecmd/tables/VSecure.h>

#include "vsecurekeys.h"

namespace vornal {
namespace vsecure {

using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tScramblingKeysGlobal;
using vornaldb::sq3::tVSecure;

// Checks the five key columns of the row keysRow picks, keeps each that holds 32 hexadecimal
// digits of a non-zero value, and draws random bytes for the others. A new odd, even or shared key
// makes the matching encrypted keys stale; those are then recomputed as AES-128-ECB of the odd and
// even keys under the shared key. When anything changed, the row is rewritten in lowercase
// hexadecimal with Estado 1, and every TV's EK_Shared in the vsecure database is emptied so that
// the TVs' step encrypts the shared key for them again.
const char PROGRAM_IDENTITY[] = "vsecure_keys";
const char VERSION[] = "1.0.1";

uint32_t logMask = 0;

void logKeys(int priority, const char* format, ...) {
    // Every line, errors included, is dropped unless the detail bit is set in logMask.
    if ((logMask & LOG_DETAIL_BIT) == 0) return;
    va_list args;
    va_start(args, format);
    vlogSys(priority, format, args);
    va_end(args);
}

namespace {

// A NULL column reads as an empty string, which hexToKey rejects, so NULL and '' both count as a
// missing key.
std::string text(const tSqlite3parent* value) { return value != nullptr ? value->toString() : std::string(); }

// Accepts either case; -1 marks any other character, which hexToKey then treats as an
// unconvertible key.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One key of the row: the stored one when valid, else a new one drawn.
bool keepOrDraw(const std::string& stored, Key& key, const char* generating, const char* failing, bool& drawn) {
    // drawn is reset first because the caller reuses one flag for all three keys; it turns true
    // before RAND_bytes, and a failed draw returns false, so the caller stops before reading the
    // flag.
    drawn = false;
    if (hexToKey(stored, key)) return true;
    logKeys(LOG_INFO, "%s", generating);
    drawn = true;
    // RAND_bytes reports success only by returning 1; any other value abandons the whole
    // generation.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        logKeys(LOG_ERR, "%s", failing);
        return false;
    }
    return true;
}

}  // namespace

bool hexToKey(const std::string& hex, Key& key, bool withMessages) {
    // An empty text fails without a message even when messages are wanted, because an empty column
    // is simply a missing key.
    if (hex.empty()) return false;
    // Two digits per byte: a 16-byte key needs exactly 32 digits, so a 30-digit value is refused
    // as a size error.
    if (hex.size() != key.size() * 2) {
        if (withMessages) logKeys(LOG_ERR, "Incorrect key size");
        return false;
    }
    bool zero = true;
    Key bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        // A non-hexadecimal digit ends the scan with zero forced true, so it is reported by the
        // same message as an all-zero key.
        if (high < 0 || low < 0) {
            zero = true;
            break;
        }
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
        if (bytes[i] != 0) zero = false;
    }
    // Example: 32 '0' digits parse but leave zero true and are refused. key is assigned only on
    // success, so on any failure it keeps its previous contents.
    if (zero) {
        if (withMessages) logKeys(LOG_ERR, "Could not convert key to binary");
        return false;
    }
    key = bytes;
    return true;
}

std::string bytesToHex(const unsigned char* bytes, size_t count) {
    // Lowercase, high nibble first: bytes {0x0f, 0xa0} give "0fa0".
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0f];
    }
    return hex;
}

bool aesEncryptBlock(const Key& key, const Key& block, Key& encrypted) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    if (!context) return false;
    // ECB with no IV and padding turned off: one 16-byte block in, one out.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) return false;
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    int written = 0;
    // Exactly 16 bytes must come out of the single update; no final call is made.
    if (EVP_EncryptUpdate(context.get(), encrypted.data(), &written, block.data(), static_cast<int>(block.size())) !=
            1 ||
        written != static_cast<int>(encrypted.size()))
        return false;
    return true;
}

tScramblingKeysGlobal* keysRow(const std::vector<tScramblingKeysGlobal*>& rows) {
    // The System match ignores case and skips rows whose System is NULL; with no match, the first
    // selected row is used.
    for (tScramblingKeysGlobal* row : rows)
        if (row->System != nullptr && strcasecmp(row->System->toString().c_str(), "VSecure") == 0) return row;
    return rows.empty() ? nullptr : rows.front();
}

bool generateScramblingKeys(sqlite3* global, sqlite3* vsecure, bool regenerate) {
    auto* rows = tScramblingKeysGlobal::doSelect(global, nullptr);
    // Frees the selected rows on every return path, the early failures below included.
    struct Free {
        std::vector<tScramblingKeysGlobal*>* rows;
        ~Free() { tScramblingKeysGlobal::freeVector(rows); }
    } owner{rows};
    tScramblingKeysGlobal* row = keysRow(*rows);
    // With no keys row at all, nothing is generated and the step fails.
    if (row == nullptr) return false;

    std::string odd = text(row->Odd);
    std::string even = text(row->Even);
    std::string shared = text(row->K_Shared);
    std::string ekOdd = text(row->EK_Odd);
    std::string ekEven = text(row->EK_Even);
    if (regenerate) {
        logKeys(LOG_INFO, "Regenerating scrambling keys");
        // Emptied texts fail hexToKey, so all five keys are drawn or recomputed.
        odd = even = shared = ekOdd = ekEven = "";
    }

    Key oddKey{}, evenKey{}, sharedKey{}, ekOddKey{}, ekEvenKey{};
    bool generated = false;
    bool drawn = false;
    if (!keepOrDraw(odd, oddKey, "Generating odd key", "Error generating odd key", drawn)) return false;
    // A new odd key makes the stored EK_Odd stale, so EK_Odd is cleared and recomputed below; the
    // even key does the same for EK_Even.
    if (drawn) {
        ekOdd.clear();
        generated = true;
    }
    if (!keepOrDraw(even, evenKey, "Generating even key", "Error generating even key", drawn)) return false;
    if (drawn) {
        ekEven.clear();
        generated = true;
    }
    if (!keepOrDraw(shared, sharedKey, "Generating shared key", "Error generating shared key", drawn)) return false;
    // Both encrypted keys depend on the shared key, so a new shared key clears both.
    if (drawn) {
        ekOdd.clear();
        ekEven.clear();
        generated = true;
    }
    // A stored EK_Odd that passes hexToKey is kept as it is; only a missing or malformed one is
    // recomputed from the current odd and shared keys.
    if (!hexToKey(ekOdd, ekOddKey)) {
        logKeys(LOG_INFO, "Generating ekOdd key");
        generated = true;
        if (!aesEncryptBlock(sharedKey, oddKey, ekOddKey)) {
            logKeys(LOG_ERR, "Error encrypting odd key");
            return false;
        }
    }
    if (!hexToKey(ekEven, ekEvenKey)) {
        logKeys(LOG_INFO, "Generating ekEven key");
        generated = true;
        if (!aesEncryptBlock(sharedKey, evenKey, ekEvenKey)) {
            logKeys(LOG_ERR, "Error encrypting even key");
            return false;
        }
    } else if (!generated && !regenerate) {
        logKeys(LOG_INFO, "No new keys have been generated");
        return true;
    }

    // All five columns are rewritten, kept ones included, in the lowercase form bytesToHex gives.
    row->setOdd(tSqlite3parent(bytesToHex(oddKey.data(), oddKey.size()).c_str()));
    row->setEven(tSqlite3parent(bytesToHex(evenKey.data(), evenKey.size()).c_str()));
    row->setK_Shared(tSqlite3parent(bytesToHex(sharedKey.data(), sharedKey.size()).c_str()));
    row->setEK_Odd(tSqlite3parent(bytesToHex(ekOddKey.data(), ekOddKey.size()).c_str()));
    row->setEK_Even(tSqlite3parent(bytesToHex(ekEvenKey.data(), ekEvenKey.size()).c_str()));
    row->setEstado(tSqlite3int(1));
    // The row is saved before the TVs are cleared, so a failed save leaves every TV's EK_Shared as
    // it was.
    if (!row->update(global)) {
        logKeys(LOG_ERR, "Error saving scrambling keys in DB");
        return false;
    }

    tVSecure reset;
    reset.setEK_Shared(tSqlite3parent(""));
    reset.setEstado(tSqlite3int(1));
    // Any change, even a recomputed EK_Even alone, empties EK_Shared and sets Estado 1 for every
    // TV that had one, which makes each of them pending for encryptSharedKeyForTVs.
    if (!reset.updateWhere(vsecure, "(EK_Shared IS NOT NULL) AND (EK_Shared != '')")) {
        logKeys(LOG_ERR, "Error resetting EK_Shared keys in DB");
        return false;
    }
    logKeys(LOG_INFO, "New scrambling keys generated correctly");
    return true;
}

}  // namespace vsecure
}  // namespace vornal
