/*
 * Assigns each sitask input its ports and forwards calls to two loopback services: the sitask
 * control interface and the remultiplexer's per-input interface. Ports come from fixed blocks
 * through portInBlock, chosen by whether the input is IP or not. The sitask control server's
 * functions log and return -1 for a bad index, while the remultiplexer-input functions throw. Each
 * client call opens its own connection, and the table getters return by value whatever the
 * generated client writes into a local.
 */
#include "moduleipc/sitask_ports.h"

#include <stdexcept>

#include <platform/log.h>

#include "loopback_call.h"
#include "port_range.h"

using namespace vornal::thrift;
using moduleipc_detail::portInBlock;

namespace {

// The remultiplexer's own services sit inside the IP block of its input
// service; those ports are never handed to an input.
constexpr int32_t kRemuxerOwnFirst = 9280;  // REMUXER_SRV_PORT
// The range check is inclusive at both ends, covering 9280, 9281 and 9282.
constexpr int32_t kRemuxerOwnLast = 9282;   // REMUXER_CAM_PORT

}  // namespace

int32_t sitaskControlServer::setThriftPort(uint32_t index, inType type) {
    // IP inputs use the 32-port block 9208 to 9239, and all other types use the 8-port block 9200
    // to 9207. For example, IP index 3 gives 9210.
    const int32_t port = type == INPUT_IP ? portInBlock(index, 9208, 9239) : portInBlock(index, 9200, 9207);
    if (port < 0) vornal::logSys(LOG_ERR, "%s: invalid sitask input index %u ", "setThriftPort", index);
    return port;
}

int32_t sitaskControlServer::setUdpPort(uint32_t index, inType type) {
    // Only RF inputs have a per-input UDP port; every other type gets -1 with no log line.
    if (type != INPUT_RF) return -1;
    const int32_t port = portInBlock(index, 1248, 1255);
    if (port < 0) vornal::logSys(LOG_ERR, "%s: invalid sitask input index %u ", "setUdpPort", index);
    return port;
}

// All IP inputs share the single port 1256; other types get -1.
int32_t sitaskControlServer::setUdpMuxedPort(inType type) { return type == INPUT_IP ? 1256 : -1; }

// An invalid index leaves thriftPort, and for RF also udpPort, at -1 rather than failing
// construction.
sitaskControlServer::sitaskControlServer(uint32_t index, inType type)
    : thriftPort(setThriftPort(index, type)), udpPort(setUdpPort(index, type)), udpMuxedPort(setUdpMuxedPort(type)) {}

int32_t remuxerInput::setThriftPort(uint32_t index, inType type) {
    // These blocks sit 50 ports above the control blocks: IP 9258 to 9289, other types 9250 to
    // 9257.
    const int32_t port = type == INPUT_IP ? portInBlock(index, 9258, 9289) : portInBlock(index, 9250, 9257);
    // IP index 23 gives 9258 + 22 = 9280, the first reserved port, so indexes 23 to 25 throw along
    // with out-of-block ones. The non-IP block ends at 9257 and never reaches the reserved range.
    if (port < 0 || (port >= kRemuxerOwnFirst && port <= kRemuxerOwnLast))
        throw std::out_of_range("invalid sitask remuxer notify input index " + std::to_string(index));
    return port;
}

// The UDP ports are the sitask control server's for the same index and type, but the thrift port
// can throw, so a bad index fails construction here.
remuxerInput::remuxerInput(uint32_t index, inType type)
    : thriftPort(setThriftPort(index, type)),
      udpPort(sitaskControlServer::setUdpPort(index, type)),
      udpMuxedPort(sitaskControlServer::setUdpMuxedPort(type)) {}

// ---------------------------------------------------------------------------
// sitaskControlClient

sitaskControlClient::sitaskControlClient(uint32_t index, inType type)
    : thriftPort(sitaskControlServer::setThriftPort(index, type)) {}

// thriftPort comes from sitaskControlServer::setThriftPort in the constructor above, so an invalid
// index leaves it at -1 with a log line instead of raising an exception.
#define SITASK_CLIENT(c) LOOPBACK_CLIENT(c, sitask::sitaskControlInterfaceClient, thriftPort)

void sitaskControlClient::sitaskRestart(sitask::TableStandard Tmode) {
    SITASK_CLIENT(c);
    c.sitaskRestart(Tmode);
}

void sitaskControlClient::sitaskStop() {
    SITASK_CLIENT(c);
    c.sitaskStop();
}

void sitaskControlClient::setSitaskDecryptionKey(const std::string& decryptionKey) {
    SITASK_CLIENT(c);
    c.setSitaskDecryptionKey(decryptionKey);
}

// The generated client fills a local vector, which is then returned; if the call throws, the
// caller gets no partial result.
std::vector<sitask::dvbNetwork> sitaskControlClient::getDvbNetworks() {
    SITASK_CLIENT(c);
    std::vector<sitask::dvbNetwork> result;
    c.getDvbNetworks(result);
    return result;
}

std::vector<sitask::dvbMux> sitaskControlClient::getDvbMuxes() {
    SITASK_CLIENT(c);
    std::vector<sitask::dvbMux> result;
    c.getDvbMuxes(result);
    return result;
}

std::vector<sitask::dvbBouquet> sitaskControlClient::getDvbBouquets() {
    SITASK_CLIENT(c);
    std::vector<sitask::dvbBouquet> result;
    c.getDvbBouquets(result);
    return result;
}

// Table getters come in pairs: a getb form returning a vector of strings and a gett form returning
// one dvb_tables record, both taking the same selecting arguments.
std::vector<std::string> sitaskControlClient::getbPAT() {
    SITASK_CLIENT(c);
    std::vector<std::string> result;
    c.getbPAT(result);
    return result;
}

dvb_tables::PAT sitaskControlClient::gettPAT() {
    SITASK_CLIENT(c);
    dvb_tables::PAT result;
    c.gettPAT(result);
    return result;
}

std::vector<std::string> sitaskControlClient::getbPMT(short sid) {
    SITASK_CLIENT(c);
    std::vector<std::string> result;
    c.getbPMT(result, sid);
    return result;
}

dvb_tables::PMT sitaskControlClient::gettPMT(short sid) {
    SITASK_CLIENT(c);
    dvb_tables::PMT result;
    c.gettPMT(result, sid);
    return result;
}

std::vector<std::string> sitaskControlClient::getbCAT() {
    SITASK_CLIENT(c);
    std::vector<std::string> result;
    c.getbCAT(result);
    return result;
}

dvb_tables::CAT sitaskControlClient::gettCAT() {
    SITASK_CLIENT(c);
    dvb_tables::CAT result;
    c.gettCAT(result);
    return result;
}

std::vector<std::string> sitaskControlClient::getbSDT(signed char tid, short tsid, short onid) {
    SITASK_CLIENT(c);
    std::vector<std::string> result;
    c.getbSDT(result, tid, tsid, onid);
    return result;
}

dvb_tables::SDT sitaskControlClient::gettSDT(signed char tid, short tsid, short onid) {
    SITASK_CLIENT(c);
    dvb_tables::SDT result;
    c.gettSDT(result, tid, tsid, onid);
    return result;
}

std::vector<std::string> sitaskControlClient::getbNIT(signed char tid, short nid) {
    SITASK_CLIENT(c);
    std::vector<std::string> result;
    c.getbNIT(result, tid, nid);
    return result;
}

dvb_tables::NIT sitaskControlClient::gettNIT(signed char tid, short nid) {
    SITASK_CLIENT(c);
    dvb_tables::NIT result;
    c.gettNIT(result, tid, nid);
    return result;
}

std::vector<std::string> sitaskControlClient::getbBAT(short bouquetId) {
    SITASK_CLIENT(c);
    std::vector<std::string> result;
    c.getbBAT(result, bouquetId);
    return result;
}

dvb_tables::BAT sitaskControlClient::gettBAT(short bouquetId) {
    SITASK_CLIENT(c);
    dvb_tables::BAT result;
    c.gettBAT(result, bouquetId);
    return result;
}

std::vector<std::string> sitaskControlClient::getbTOT() {
    SITASK_CLIENT(c);
    std::vector<std::string> result;
    c.getbTOT(result);
    return result;
}

dvb_tables::TOT sitaskControlClient::gettTOT() {
    SITASK_CLIENT(c);
    dvb_tables::TOT result;
    c.gettTOT(result);
    return result;
}

int64_t sitaskControlClient::getMuxTime() {
    SITASK_CLIENT(c);
    return c.getMuxTime();
}

int32_t sitaskControlClient::dumpSitask(const std::string& dumpName, const std::string& muxName) {
    SITASK_CLIENT(c);
    return c.dumpSitask(dumpName, muxName);
}

// ---------------------------------------------------------------------------
// remuxerInputClient

namespace {

// An input whose port would be one of the remultiplexer's own services (IP inputs 23-25) has no
// remultiplexer-input service: its client holds NO_REMUXER_INPUT_PORT.  Any other index outside the plan throws.
int32_t clientPort(uint32_t index, inType type) {
    // This uses the same blocks as remuxerInput::setThriftPort; the port is computed here first
    // only to recognise the reserved range.
    const int32_t port = type == INPUT_IP ? portInBlock(index, 9258, 9289) : portInBlock(index, 9250, 9257);
    if (port >= kRemuxerOwnFirst && port <= kRemuxerOwnLast) return remuxerInputClient::NO_REMUXER_INPUT_PORT;
    // Every other index goes through setThriftPort, which recomputes the port and throws for -1,
    // the result for index 0 or an index past the block.
    return remuxerInput::setThriftPort(index, type);
}

}  // namespace

// Construction throws only for an index outside the plan; a reserved IP index yields a client
// holding NO_REMUXER_INPUT_PORT.
remuxerInputClient::remuxerInputClient(uint32_t index, inType type) : thriftPort(clientPort(index, type)) {}

#define REMUXER_INPUT_CLIENT(c) LOOPBACK_CLIENT(c, remuxer::RemuxerInputClient, thriftPort)

int32_t remuxerInputClient::sitaskStarted() {
    REMUXER_INPUT_CLIENT(c);
    return c.sitaskStarted();
}

void remuxerInputClient::getStatus(remuxer::inputStatus& status) {
    REMUXER_INPUT_CLIENT(c);
    c.getStatus(status);
}

int32_t remuxerInputClient::requestSitaskDump(const std::string& dumpName, const std::string& muxName) {
    REMUXER_INPUT_CLIENT(c);
    return c.requestSitaskDump(dumpName, muxName);
}

// Each new call pushes one table record. The timedout and removed calls below carry no record,
// only the identifiers some of them take.
void remuxerInputClient::newPAT(const dvb_tables::PAT& pat) {
    REMUXER_INPUT_CLIENT(c);
    c.newPAT(pat);
}

void remuxerInputClient::newPMT(const dvb_tables::PMT& pmt) {
    REMUXER_INPUT_CLIENT(c);
    c.newPMT(pmt);
}

void remuxerInputClient::newCAT(const dvb_tables::CAT& cat) {
    REMUXER_INPUT_CLIENT(c);
    c.newCAT(cat);
}

void remuxerInputClient::newSDTactual(const dvb_tables::SDT& sdt) {
    REMUXER_INPUT_CLIENT(c);
    c.newSDTactual(sdt);
}

void remuxerInputClient::newNITactual(const dvb_tables::NIT& nit) {
    REMUXER_INPUT_CLIENT(c);
    c.newNITactual(nit);
}

void remuxerInputClient::newEITpf(const dvb_tables::EIT& eit) {
    REMUXER_INPUT_CLIENT(c);
    c.newEITpf(eit);
}

void remuxerInputClient::timedoutPAT() {
    REMUXER_INPUT_CLIENT(c);
    c.timedoutPAT();
}

void remuxerInputClient::timedoutPMT(short sid) {
    REMUXER_INPUT_CLIENT(c);
    c.timedoutPMT(sid);
}

void remuxerInputClient::timedoutCAT() {
    REMUXER_INPUT_CLIENT(c);
    c.timedoutCAT();
}

void remuxerInputClient::removedCAT() {
    REMUXER_INPUT_CLIENT(c);
    c.removedCAT();
}

void remuxerInputClient::timedoutSDTactual() {
    REMUXER_INPUT_CLIENT(c);
    c.timedoutSDTactual();
}

void remuxerInputClient::timedoutNITactual() {
    REMUXER_INPUT_CLIENT(c);
    c.timedoutNITactual();
}

void remuxerInputClient::timedoutEITpf(short sid, short tsid, short onid) {
    REMUXER_INPUT_CLIENT(c);
    c.timedoutEITpf(sid, tsid, onid);
}
