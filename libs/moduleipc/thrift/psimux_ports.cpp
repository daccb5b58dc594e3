/*
 * Picks the PSIMux control or notification port from an input index and a target type, and
 * forwards each control call over a one-shot loopback connection to that port. Both port functions
 * share portOf and the two parallel block tables, so an index lands at the same offset in the
 * control and the notify block of its kind. The control client computes its port once, in its
 * constructor, so a bad index throws there and no call runs with an invalid port.
 */
#include "moduleipc/psimux_ports.h"

#include <stdexcept>
#include <string>

#include "loopback_call.h"
#include "port_range.h"

using namespace vornal::thrift;

namespace {

struct Block {
    int32_t start;
    int32_t end;
};

// Per kind (RF, MPTS, SPTS, CAM): the control and the notification block.
const Block kControl[4] = {{9700, 9731}, {9764, 9795}, {9828, 9955}, {10100, 10107}};
// The first three kinds interleave control and notify blocks from 9700 to 10083 without gaps, and
// the fourth starts at 10100. Block sizes are 32, 32, 128 and 8 ports.
const Block kNotify[4] = {{9732, 9763}, {9796, 9827}, {9956, 10083}, {10108, 10115}};

int portOf(const Block (&blocks)[4], unsigned index, psi_target_type_t type, const char* prefix) {
    // A type of 1, 2 or 3 selects that entry. Any other value, 0 included, wraps below zero in the
    // unsigned subtraction and selects entry 0.
    const unsigned kind = static_cast<unsigned>(type) - 1u <= 2u ? static_cast<unsigned>(type) : 0u;
    const int32_t port = moduleipc_detail::portInBlock(index, blocks[kind].start, blocks[kind].end);
    // For example, index 5 with type 2 gives 9828 + 4 = 9832. Index 0, or 33 in a 32-port block,
    // throws with the caller's prefix followed by the index.
    if (port < 0) throw std::out_of_range(prefix + std::to_string(index));
    return port;
}

}  // namespace

int PSIMuxControlSrvClient::setPSIMuxControlThriftPort(unsigned index, psi_target_type_t type) {
    return portOf(kControl, index, type, "invalid tablemuxtask server input index ");
}

int PSIMuxNotify::setPSIMuxNotifyThriftPort(unsigned index, psi_target_type_t type) {
    return portOf(kNotify, index, type, "invalid tablemuxtask notify input index ");
}

PSIMuxControlSrvClient::PSIMuxControlSrvClient(unsigned index, psi_target_type_t type)
    : port(setPSIMuxControlThriftPort(index, type)) {}

#define PSIMUX_CLIENT(c) LOOPBACK_CLIENT(c, module::PSIMuxControlSrvClient, port)

int32_t PSIMuxControlSrvClient::setConfig(const module::PSIMuxConfig& config) {
    PSIMUX_CLIENT(c);
    return c.setConfig(config);
}

void PSIMuxControlSrvClient::setEITWorkingMode(module::EITWorkingMode eitWorkingMode,
                                               const std::vector<int32_t>& uniqueSIDList) {
    PSIMUX_CLIENT(c);
    c.setEITWorkingMode(eitWorkingMode, uniqueSIDList);
}

int32_t PSIMuxControlSrvClient::NewEITpf(const std::map<int32_t, std::map<int32_t, dvb_tables::EIT>>& eittable) {
    PSIMUX_CLIENT(c);
    return c.NewEITpf(eittable);
}

void PSIMuxControlSrvClient::StopEITpf(int16_t sid) {
    PSIMUX_CLIENT(c);
    c.StopEITpf(sid);
}

int32_t PSIMuxControlSrvClient::NewEITsch(const std::map<int32_t, std::map<int32_t, dvb_tables::EIT>>& eittable) {
    PSIMUX_CLIENT(c);
    return c.NewEITsch(eittable);
}

void PSIMuxControlSrvClient::StopEITsch(int16_t sid) {
    PSIMUX_CLIENT(c);
    c.StopEITsch(sid);
}

void PSIMuxControlSrvClient::newEMM(general::DRMType drm, const general::simulCryptData& recEMM) {
    PSIMUX_CLIENT(c);
    c.newEMM(drm, recEMM);
}

void PSIMuxControlSrvClient::StopEMM() {
    PSIMUX_CLIENT(c);
    c.StopEMM();
}

void PSIMuxControlSrvClient::newECM(general::DRMType drm, const general::simulCryptData& recECM) {
    PSIMUX_CLIENT(c);
    c.newECM(drm, recECM);
}

void PSIMuxControlSrvClient::StopECM() {
    PSIMUX_CLIENT(c);
    c.StopECM();
}

void PSIMuxControlSrvClient::newLiveEMM(const simulcrypt::EMMItem& emm) {
    PSIMUX_CLIENT(c);
    c.newLiveEMM(emm);
}

void PSIMuxControlSrvClient::stopLiveEMMs() {
    PSIMUX_CLIENT(c);
    c.stopLiveEMMs();
}

void PSIMuxControlSrvClient::newLiveECM(const simulcrypt::ECMItem& ecm) {
    PSIMUX_CLIENT(c);
    c.newLiveECM(ecm);
}

void PSIMuxControlSrvClient::stopLiveECMs() {
    PSIMUX_CLIENT(c);
    c.stopLiveECMs();
}

bool PSIMuxControlSrvClient::areYouThere() {
    PSIMUX_CLIENT(c);
    return c.areYouThere();
}
