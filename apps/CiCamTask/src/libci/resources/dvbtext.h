#pragma once
// Texts in the DVB character coding of ETSI EN 300 468 Annex A, as CAM menus,
// lists and enquiries carry them: an optional leading selector names the
// character table, control codes 0x80-0x9F mark emphasis and CR/LF.  The
// decoder copies or converts such a text into a caller buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Decoding flags.
enum : uint32_t {
    DVBTEXT_SINGLE_BYTE_ONLY = 0x01,  // two-byte tables and UTF-8: only the selector is consumed
    DVBTEXT_DROP_SELECTOR = 0x02,     // else the selector bytes are copied first (when they fit)
    DVBTEXT_EMPHASIS = 0x04,          // keep only the emphasised parts (0x86 ... 0x87) when there are any
    DVBTEXT_CRLF = 0x08,              // CR/LF code as 0x0D 0x0A (0x0A when one byte is left)
    DVBTEXT_KEEP_CONTROLS = 0x10,     // control codes are output like characters
    DVBTEXT_BLANK_EMPTY = 0x20,       // a text of spaces only gives an empty result
    DVBTEXT_TO_UTF8 = 0x40,           // convert to UTF-8; what cannot be converted and is 0x80 or above is '*'
};

// Decodes length bytes of source into out.  outLength is the capacity on the
// way in and the bytes written on the way out; the output is not terminated.
// Returns the table code of the selector (0 for an empty source or a text
// without selector).  Callers on several threads may decode at once.
uint32_t decode_dvb_text(const uint8_t* source, uint8_t* out, size_t length, uint16_t* outLength, uint32_t flags);

// The name of a table code's character table, or nullptr.
const char* charset_name(uint32_t table);

// Opens the converters of every table (once per process; the decoder does it
// at its first conversion otherwise), logging each table the C library
// cannot convert, once.  The names of those tables.
std::vector<std::string> check_dvb_text_tables();

// True when the character (width bytes: 1 in single-byte tables, 2 in
// two-byte tables, 1 to 4 in UTF-8) is one of the control codes of the
// table; its value is then its last byte.
bool is_control_code(const uint8_t* character, unsigned width, uint32_t table);
