#pragma once
// The CANAL+ Hospitality API resource (private resource 0xD1745C01): the
// smart card's remote subscription management state, the parental
// (morality) level, provider and versions, and the CAM software upgrade,
// one record per slot, published as the slot's vendor data.  Everything runs
// on the resource manager's thread.
#include <cstdint>

#include "vendor_link.h"

struct cplus_record;

// Exactly one record per slot, each reset and published; "Cplus Init OK".
void cplus_init(int slots);
// The record of the slot as the session's private data, or nullptr when the
// slot has none or its session is already open.
cplus_record* cplus_session_open(unsigned slot);
// The session closed (a null record is accepted); 1: the caller forgets it.
int cplus_session_closed(cplus_record* record);
// One APDU of the CAM on the record's session.
void cplus_apdu(cplus_record* record, const apdu_env& env);
// The periodic requests of the record's session.
void cplus_poll(cplus_record* record, rm_session_handle session);
// Drops every record (task end).
void cplus_end();

// The published smart-card number of a card id's 10 BCD digits.
uint64_t cplus_smartcard_serial(const uint8_t cardId[5]);
