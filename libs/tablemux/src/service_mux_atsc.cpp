// The ATSC PSIP operations of the table multiplexer: MGT, VCT and the STT
// request, all on the PSIP carousel of PID 0x1FFB.
#include "dvbpsi_owners.h"
#include "platform/dvbpsithrift.h"
#include "platform/log.h"
#include "tablemux/atsc_generators.h"
#include "tablemux/psip_streams.h"
#include "tablemux/service_mux.h"

namespace vornal {

namespace dt = thrift::dvb_tables;

// Turns MGT and VCT requests into libdvbpsi tables, generates their sections with a fresh handle,
// packetizes them onto PSIP_BASE_PID and hands the packets to psipStreams keyed by table id, while
// the STT is passed on as a local time offset for psipStreams to generate itself. Each new call
// first checks the table id against its kind with tableIdRefused and returns the clamped version,
// or -1 on a refused id, a failed conversion or a refusal by psipStreams. When psipStreams is null
// or no sections come back, MGT and VCT still return the version without sending anything. A VCT
// of one kind clears any stored VCT of the other kind, and clearVCT drops both.
int serviceMux::newMGT(const dt::MGT& mgt) {
    log_function(4, 0, "[%s]", "newMGT");
    if (tableIdRefused("MGT", mgt.tableId, PSIPStreams::MGT, PSIPStreams::MGT)) return -1;
    ConvertedTable<dvbpsi_atsc_mgt_t, dvbpsi_atsc_DeleteMGT> t(dt::t2dMGT(mgt));
    if (!t) return -1;
    const uint8_t version = clampVersion(t.get());
    log_function(6, 0, "New MGT TID [0x%02x] V [%u]", t->i_table_id, version);
    DvbpsiHandle h = newHandle();
    Sections s(dvbpsi_mgt_sections_generate(h.get(), t.get()));
    if (s && psipStreams) {
        std::string packets;
        packetize(PSIP_BASE_PID, packets, s.get());
        // A 0 return means psipStreams refused the table; the MGT is registered with a section
        // count of 1 whatever the generator produced.
        if (psipStreams->newPSIPTable(t->i_table_id, packets, 1) == 0) {
            log_function(3, 0, "[%s] MGT refused", name.c_str());
            return -1;
        }
    }
    return version;
}

int serviceMux::newVCT(const dt::VCT& vct) {
    log_function(4, 0, "[%s]", "newVCT");
    if (tableIdRefused("VCT", vct.tableId, PSIPStreams::TVCT, PSIPStreams::CVCT)) return -1;
    ConvertedTable<dvbpsi_atsc_vct_t, dvbpsi_atsc_DeleteVCT> t(dt::t2dVCT(vct));
    if (!t) return -1;
    const uint8_t version = clampVersion(t.get());
    log_function(6, 0, "New VCT TID [0x%02x] V [%u]", t->i_table_id, version);
    DvbpsiHandle h = newHandle();
    Sections s(dvbpsi_vct_sections_generate(h.get(), t.get()));
    if (s && psipStreams) {
        std::string packets;
        packetize(PSIP_BASE_PID, packets, s.get());
        // Unlike the MGT, the VCT is registered with the section count of its subtable, read from
        // the generated sections.
        if (psipStreams->newPSIPTable(t->i_table_id, packets, getNumberOfSectionsInSubtable(s.get())) == 0) {
            log_function(3, 0, "[%s] VCT %02x refused", name.c_str(), t->i_table_id);
            return -1;
        }
        // One VCT kind on the air: a terrestrial VCT replaces a cable one and the other way round.
        const uint8_t other = t->i_table_id == PSIPStreams::TVCT ? PSIPStreams::CVCT : PSIPStreams::TVCT;
        if (psipStreams->findPSIPTable(other) != nullptr) psipStreams->clearPSIPTable(other);
    }
    return version;
}

int serviceMux::newSTT(const dt::LocalTimeOffset& offset) {
    log_function(4, 0, "[%s]", "newSTT");
    log_function(6, 0, "New STT generation request.");
    if (psipStreams) psipStreams->newPSIPTable(PSIPStreams::STT, offset);
    // The STT is built by psipStreams from the offset, so there is no version to report and the
    // call gives -1 whether or not psipStreams exists.
    return -1;
}

void serviceMux::clearMGT() {
    log_function(4, 0, "[%s]", "clearMGT");
    if (psipStreams) psipStreams->clearPSIPTable(PSIPStreams::MGT);
}

void serviceMux::clearVCT() {
    log_function(4, 0, "[%s]", "clearVCT");
    if (!psipStreams) return;
    psipStreams->clearPSIPTable(PSIPStreams::CVCT);
    psipStreams->clearPSIPTable(PSIPStreams::TVCT);
}

void serviceMux::clearSTT() {
    log_function(4, 0, "[%s]", "clearSTT");
    if (psipStreams) psipStreams->clearPSIPTable(PSIPStreams::STT);
}

}  // namespace vornal
