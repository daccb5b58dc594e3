// The CAMs of a module with the status values it last reported for each.
#ifndef CONTROLADOR_VCAMS_H
#define CONTROLADOR_VCAMS_H

#include <cstdint>
#include <vector>

namespace vornal {

class CAM {
public:
    // CAM number n, every status value 0.
    explicit CAM(uint16_t n) : numero(n) {}
    virtual ~CAM() = default;
    CAM(const CAM&) = default;
    CAM& operator=(const CAM&) = default;

    uint16_t numero = 0;    // 1 to the module's number of CAM slots
    uint16_t sync = 0;      // status report "sync"
    uint16_t status = 0;    // "status"
    uint16_t bitrate = 0;   // "bitrate"
    uint16_t services = 0;  // "services"
    uint16_t streams = 0;   // "streams"
};

// CAMs by value, in the order they were added.
class vCAMs : public std::vector<CAM> {
public:
    // The largest count addCAMs takes (its counter is 16 bits wide).
    static const int MAXIMO_CAMS = 65534;

    vCAMs() = default;
    virtual ~vCAMs() = default;

    // The first CAM of that number, or null; valid until the list changes.
    CAM* getCAM(uint16_t numero);
    // Appends a CAM of that number (even when one is there already).
    void addCAM(uint16_t numero);
    // Appends CAMs 1 to n; a count below 0 or above MAXIMO_CAMS adds nothing
    // and is logged.
    void addCAMs(int n);
};

}  // namespace vornal

#endif
