// Firmware announcement group: the file in which the controller announces an
// available firmware to the updater, as version, url and md5 joined by
// TEXT_FIELD_SEPARATOR with no line end.
#ifndef VORNAL_CONSTANTS_FIRMWARE_ANNOUNCEMENT_H
#define VORNAL_CONSTANTS_FIRMWARE_ANNOUNCEMENT_H

#include <string>

namespace vornal {

inline const std::string FILE_OTA_DOWNLOAD_FW{"/tmp/vornal/ota_downloadFw"};
inline const std::string TEXT_FIELD_SEPARATOR{"_::_"};

}  // namespace vornal

#endif  // VORNAL_CONSTANTS_FIRMWARE_ANNOUNCEMENT_H
