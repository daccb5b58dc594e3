/*
 * Keeps the command error codes in one X-macro list of name, number and text, and generates the
 * ErrorCode enumeration below from it. Other code can expand the same list with its own X to reach
 * the names or texts, so a new code needs only one new line here. The numbers are what the server
 * receives, so they must not change. The list keeps them in ascending order, grouped by hundreds
 * per subject (1xx commands, 2xx configuration, 7xx firmware, 8xx OTA and accounts, 9xx
 * certificates and keys).
 */
#pragma once
// The command error codes the server receives, with their texts.
#include <remotecmd/namespace.h>

// X(name, code, text) for every code, in ascending order.
#define REMOTECMD_ERROR_CODES(X)                                                              \
    X(ERR_NONE, 0, "No error")                                                                \
    X(ERR_INVALID_COMMAND, 101, "Invalid command")                                            \
    X(ERR_DB_ACCESS, 102, "Could not access database")                                        \
    X(ERR_INVALID_VALUE, 103, "Invalid value")                                                \
    X(ERR_NO_CONFIGURATION, 201, "No configuration sent with setConfiguration command")       \
    X(ERR_SET_CONFIGURATION, 202, "Could not set configuration")                              \
    X(ERR_APPLY_NETWORK, 203, "Could not apply network configuration")                        \
    X(ERR_MODULE_INPUT, 401, "Invalid module input")                                          \
    X(ERR_MODULE_OUTPUT, 402, "Invalid module output")                                        \
    X(ERR_MODULE_NOT_FOUND, 501, "Could not find module")                                     \
    X(ERR_MODULE_MODEL, 502, "Invalid module family/model")                                   \
    X(ERR_MODULE_AMOUNT, 503, "Invalid amount of modules")                                    \
    X(ERR_RESET_MODULE, 551, "Could not reset module")                                        \
    X(ERR_RESET_CAM, 552, "Could not reset CAM")                                              \
    X(ERR_INVALID_DATETIME, 601, "Invalid datetime")                                          \
    X(ERR_FW_DOWNLOAD, 701, "Could not download firmware")                                    \
    X(ERR_FW_MD5, 702, "Wrong MD5 checksum")                                                  \
    X(ERR_FW_APPLY, 711, "Could not apply FW upgrade")                                        \
    X(ERR_FW_RUNNING, 712, "Could not apply FW upgrade. An upgrade is already running")       \
    X(ERR_FW_COMMUNICATION, 713, "Could not apply FW upgrade. Communication errors")          \
    X(ERR_FW_SPACE, 714, "Could not apply FW upgrade. Insufficient space")                    \
    X(ERR_OTA_TYPE, 801, "Invalid OTA type")                                                  \
    X(ERR_OTA_LINKAGE, 802, "Invalid OTA linkage descriptor")                                 \
    X(ERR_OTA_RUNNING, 803, "OTA upgrade is already running")                                 \
    X(ERR_OTA_START, 804, "Could not start the OTA upgrade")                                  \
    X(ERR_OTA_NOT_RUNNING, 811, "TV CAM OTA was not running")                                 \
    X(ERR_USERNAME, 851, "Invalid username")                                                  \
    X(ERR_PASSWORD, 852, "Invalid password")                                                  \
    X(ERR_CSR_GENERATE, 901, "Error generating CSR")                                          \
    X(ERR_CSR_SIGN, 902, "Error requesting signature of CSR")                                 \
    X(ERR_CRT_INVALID, 903, "Invalid CRT received")                                           \
    X(ERR_CRT_SAVE, 904, "Could not save CRT")                                                \
    X(ERR_SCRAMBLING_KEY, 911, "Error regenerating scrambling key")

namespace vornal_remote_control {

// Expands one entry to "name = code," and drops the text. The comma after the last entry is legal
// in an enumeration, so the list needs no special ending. The macro is undefined right after use,
// so the helper name does not reach the files that include this header.
#define REMOTECMD_ERROR_ENUMERATOR(name, code, text) name = code,
// Unscoped with int as its fixed type, so the names sit directly in the namespace. The numbers
// have gaps (103 then 201), so a value converted from an int can lie outside the list; errorStr
// answers such a value with "Unknown Error". The std::set<ErrorCode> in CommandResult orders
// errors by these numbers, for example ERR_FW_DOWNLOAD (701) before ERR_FW_MD5 (702).
enum ErrorCode : int { REMOTECMD_ERROR_CODES(REMOTECMD_ERROR_ENUMERATOR) };
#undef REMOTECMD_ERROR_ENUMERATOR

// The code's text; "Unknown Error" for a value outside the list.
const char* errorStr(ErrorCode code);

}  // namespace vornal_remote_control
