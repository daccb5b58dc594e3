#pragma once
// The NDS resource: the asynchronous messages that NDS CAMs exchange with the
// host over the CI+ SAS resource (host greeting, challenge and answer,
// download selector, serials and smart-card state), one record per slot,
// published as the slot's vendor data.  Everything runs on the resource
// manager's thread.
#include <cstdint>

#include "vendor_link.h"

struct nds_record;

// One record per slot, each published; "NDS Init OK".
void nds_init(int slots);
// The SAS context for a SAS session of the slot, or nullptr (refused) unless
// the slot's NDS session is closed and its CAM runs the operator application.
// The context stays the record's (not to be freed by the caller).
sas_context* nds_open_request(unsigned slot, rm_session_handle session);
// The SAS connection's result: 0 open, 1 rejected, -1 not awaited.
int nds_session_result(nds_record* record, int status);
// The SAS session closed; always 1 (the context is released).
int nds_session_closed(nds_record* record);
// One SAS_async_msg body of the CAM.
void nds_message(nds_record* record, const uint8_t* body, uint32_t length);
// The CAM's application as its profile says: operator application supported,
// boot-loader mode.  True when the slot has a record.
bool nds_application_info(unsigned slot, bool supported, bool bootLoader);
// The periodic step of every record.
void nds_poll();
// The CAM went away: its operator application is unknown again.
void nds_forget_application(unsigned slot);
// Returns and clears the slot's request for a CAM reset.
uint8_t nds_take_reset_request(unsigned slot);
// Drops every record (task end).
void nds_end();

// The Luhn (ISO/IEC 7812-1) check digit of a number.
unsigned luhn_check_digit(uint64_t number);
