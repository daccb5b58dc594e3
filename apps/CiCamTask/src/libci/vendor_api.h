#pragma once
// The vendor resources the resource manager calls at fixed points: the NDS
// messages over the SAS resource and the CANAL+ Hospitality API.  Each entry
// is made on the "rm" thread.
#include <cstdint>

#include "resource_manager.h"

// What the SAS session of a slot is connected with: the owner's handle, the
// application identifier sent in SAS_connect_rqst, and the owner's callbacks
// (each may be absent).  The resource manager never frees a context it was
// given by a resource.
struct sas_context {
    void* handle;
    uint8_t application_id[8];
    // SAS_connect_cnf: status from the CAM, or -1 (identifier mismatch); 0 = connected.
    int (*connect_confirmation)(void* handle, int status);
    // reason 0: the session closed, 1: its connection was deleted; non-zero: the
    // context is released and must not be used again.
    int (*close)(void* handle, int reason);
    void (*periodic)(void* handle);
    void (*message)(void* handle, const uint8_t* body, uint32_t length);
    void (*timer)(void* handle);
};

// ---- NDS (with operator_api_allowed) ----

// One record per slot.
void nds_init(int slots);
// The CAM's identification: whether it runs the operator application, and
// whether it is in its boot loader.  True when the slot has a record.
bool nds_application_info(unsigned slot, bool ndsApiPresent, bool bootloaderMode);
// The SAS session of the slot asks for its application link: the context, or
// nullptr (refused; asked again on a later pass).
sas_context* nds_open_request(unsigned slot, rm_session* session);
// Every pass of the resource manager.
void nds_poll();
// Non-zero when the NDS resource wants the slot reset (reading clears it).
int nds_take_reset_request(unsigned slot);
// The CAM of the slot went away.
void nds_forget_application(unsigned slot);

// ---- CANAL+ Hospitality API (with canal_api_enabled) ----

struct cplus_record;

void cplus_init(int slots);
// The session of the slot opened: its context, or nullptr (the session is closed).
cplus_record* cplus_session_open(unsigned slot);
// The session closed or its connection went: non-zero when the context is
// released.
int cplus_session_closed(cplus_record* record);
// An APDU of the session.
void cplus_apdu(const apdu_env& env);
// Every pass, for every CANAL+ session that has a context.
void cplus_poll(rm_session* session);
