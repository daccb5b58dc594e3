// The vendor resources as this build has them: the NDS and CANAL+ entry
// points answer as a resource that has nothing to say (no SAS link, no
// CANAL+ session, no reset wanted).
#include "vendor_api.h"

void nds_init(int) {}
bool nds_application_info(unsigned, bool, bool) { return false; }
sas_context* nds_open_request(unsigned, rm_session*) { return nullptr; }
void nds_poll() {}
int nds_take_reset_request(unsigned) { return 0; }
void nds_forget_application(unsigned) {}

void cplus_init(int) {}
cplus_record* cplus_session_open(unsigned) { return nullptr; }
int cplus_session_closed(cplus_record*) { return 1; }
void cplus_apdu(const apdu_env&) {}
void cplus_poll(rm_session*) {}
