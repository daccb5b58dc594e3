// The texts of the command error codes.
#include <remotecmd/core/ErrorCode.h>

namespace vornal_remote_control {

const char* errorStr(ErrorCode code) {
    switch (code) {
#define REMOTECMD_ERROR_TEXT(name, value, text) \
    case name: return text;
        REMOTECMD_ERROR_CODES(REMOTECMD_ERROR_TEXT)
#undef REMOTECMD_ERROR_TEXT
    }
    return "Unknown Error";
}

}  // namespace vornal_remote_control
