#pragma once
// What the private resources of CAM vendors (NDS over SAS, CANAL+
// Hospitality API) and the resource manager share: the handle of a session
// instance, an APDU as the resource manager hands it over, the SAS context
// an NDS record gives for its session, the two services of the resource
// manager they use, and the host's software-upgrade hooks.
#include <cstdint>

// A session instance of the resource manager, opaque to the resources.
using rm_session_handle = void*;

// One APDU of a session, tag and body as received.
struct apdu_env {
    rm_session_handle session;
    const uint8_t* body;
    uint32_t tag;
    uint32_t length;
};

// The SAS link of a resource: the owner's handle, the SAS application the
// resource manager connects to, and the owner's callbacks (each may be null).
struct sas_context {
    void* handle;
    uint8_t appId[8];
    int (*connected)(void* handle, int status);  // 0 connected
    int (*close)(void* handle, int reason);      // reason 0 session closed, 1 connection deleted; non-zero: context released
    void (*step)(void* handle);
    void (*message)(void* handle, const uint8_t* body, uint32_t length);
    void (*timer)(void* handle);
};

// The resource manager's services: sending one APDU on a session (0 when
// sent; a time-out of 0 sets none) and asking for a reset of the session's
// slot at the next monitor pass.  The resource manager fills them in; tests
// may put their own.
struct vendor_rm_services {
    int (*send_apdu)(rm_session_handle session, uint32_t tag, const uint8_t* body, uint32_t length,
                     uint32_t timeoutMs);
    void (*request_reset)(rm_session_handle session);
};
extern vendor_rm_services vendor_rm;

// The host's CAM software-upgrade hooks.  No upgrade is offered on this
// host: the service id is always 0, nothing stops an upgrade from outside,
// and the end of a download is accepted.
uint16_t host_upgrade_service_id(unsigned slot);
bool host_upgrade_stopped(unsigned slot);
bool host_download_ended(unsigned slot, bool success);
