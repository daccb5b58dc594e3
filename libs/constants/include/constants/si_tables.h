// SI table group: the files of the headend's generated SI tables, the
// template NIT directory, the DVB text conversion target, the provider name
// of generated SDTs and the character-set names selected by the first bytes
// of a DVB string.  A path is a directory constant followed by a file name;
// a template NIT is PATH_NIT_FILES + SI_NIT_TABLE + network id in decimal.
#ifndef VORNAL_CONSTANTS_SI_TABLES_H
#define VORNAL_CONSTANTS_SI_TABLES_H

#include <array>
#include <string>

namespace vornal {

inline const std::string SI_NIT_TABLE{"NIT_table"};
inline const std::string SI_NIT_TABLE_AUX{"NIT_table_aux"};
inline const std::string SI_SDT_TABLE{"SDT_table"};
inline const std::string SI_EIT_TABLE{"EIT_table"};
inline const std::string SI_TOT_TABLE{"TOT_table"};
inline const std::string PATH_SI_TABLE_FILES{"/vornal/datosWeb/tablasSI/"};
inline const std::string PATH_NIT_FILES{"/vornal/datosWeb/NIT_files/"};
inline const std::string CHARSET_UTF8_TRANSLIT{"UTF-8//TRANSLIT"};
inline const std::string TEXT_VORNAL{"VORNAL"};

// Indexed by the first byte (0x00-0x1F) of a DVB string.  The closing "NULL"
// entry is never selected.
inline const std::array<std::string, 33> CHARSET_SELECTOR_NAMES{
    "",            "ISO-8859-5",   "ISO-8859-6",  "ISO-8859-7",  // 0x00-0x03
    "ISO-8859-8",  "ISO-8859-9",   "ISO-8859-10", "ISO-8859-11", // 0x04-0x07
    "",            "ISO-8859-13",  "ISO-8859-14", "ISO-8859-15", // 0x08-0x0B
    "",            "",             "",            "",            // 0x0C-0x0F
    "",            "UTF-16",       "KSC5601-1987", "GB2312",     // 0x10-0x13
    "BIG-5",       "UTF-8",        "",            "",            // 0x14-0x17
    "",            "",             "",            "",            // 0x18-0x1B
    "",            "",             "",            "",            // 0x1C-0x1F
    "NULL"};

// Indexed by n of the three-byte selector 0x10 0x00 n (ISO/IEC 8859 part).
// The closing "NULL" entry is never selected.
inline const std::array<std::string, 17> CHARSET_ISO8859_NAMES{
    "",            "ISO-8859-1",   "ISO-8859-2",  "ISO-8859-3",  // 0-3
    "ISO-8859-4",  "ISO-8859-5",   "ISO-8859-6",  "ISO-8859-7",  // 4-7
    "ISO-8859-8",  "ISO-8859-9",   "ISO-8859-10", "ISO-8859-11", // 8-11
    "",            "ISO-8859-13",  "ISO-8859-14", "ISO-8859-15", // 12-15
    "NULL"};

}  // namespace vornal

#endif  // VORNAL_CONSTANTS_SI_TABLES_H
