#pragma once
// The resource manager's services on the sessions it serves: the APDU
// sender and the reset request, the session's slot, number and the context a
// resource keeps on it, and the slot records that hold each slot's MMI
// context.  The resources living outside it (MMI, NDS, CANAL+) reach them
// only through the services it hands them at its setup (mmi.h, vendor_link.h).
#include <cstdint>

#include "vendor_link.h"  // apdu_env: session is the rm_session, the body valid during the call only

struct rm_session;  // a session the host serves; owned by the resource manager
struct mmi_context;

// Sends one APDU (tag, length field, body) on the session; with a non-zero
// time-out the session's timer fires that many ms later.  0, or -1.
int RM_Send_Apdu(rm_session& session, uint32_t tag, const uint8_t* body, uint32_t length, uint32_t timeoutMs);
// The next monitor pass resets the slot of the session.
void RM_Request_Reset(rm_session& session);

unsigned rm_session_slot(const rm_session& session);
uint16_t rm_session_ssnb(const rm_session& session);
// The context a resource keeps on the session (MMI UI action, SAS or CANAL+
// context); the resource manager never frees a context it does not own.
void* rm_session_context(const rm_session& session);
void rm_session_set_context(rm_session& session, void* context);

// The MMI context of a slot's record, or nullptr when the slot has none.
mmi_context* rm_mmi_context(unsigned slot);
