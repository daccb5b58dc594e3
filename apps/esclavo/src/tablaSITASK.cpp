// The input SI reader: questions to an input's PSI/SI task.
#include "tablaSITASK.h"

#include <exception>

#include <platform/log.h>

#include "esclavo.h"

namespace vornal {

namespace {

// Runs one question; an exception of the task call is logged with the
// operation's message and answers false.
template <class F>
bool ask(const char* message, F question)
{
    // Only exceptions derived from std::exception are caught; anything else propagates out of ask.
    // Because the question writes into the caller's locals, a failure leaves the caller's outputs
    // untouched.
    try {
        question();
        return true;
    } catch (const std::exception& e) {
        slaveLog(LOG_ERR, message, e.what());
    }
    return false;
}

// Writes v high byte first: 0x1234 appends 0x12 then 0x34.
void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Appends the count and one item per element, as its summary lays it out.
template <class T, class Item>
void summary(std::vector<uint8_t>& out, const std::vector<T>& list, std::size_t itemSize, Item item)
{
    // Reserves the two count bytes plus itemSize per element. The count is cast to 16 bits, so it
    // is written modulo 65536.
    out.reserve(out.size() + list.size() * itemSize + 2);
    put16(out, static_cast<uint16_t>(list.size()));
    for (const T& e : list)
        item(e);
}

// Sections are concatenated with nothing between them, so the output carries no boundaries of its
// own.
void appendSections(std::vector<uint8_t>& out, const std::vector<std::string>& sections)
{
    for (const std::string& s : sections)
        out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

// entrada 257 gives an IP view and 256 or below an RF view. Only that kind's view is created, the
// other pointer stays null, and ip_ picks which one task() and taskPort() dereference.
tablaSITASK::tablaSITASK(uint32_t entrada) : ip_(entrada > 256)
{
    if (ip_)
        ipView_.reset(new shm_ipin_esclavo(static_cast<unsigned>(getIPInputShmIndex(entrada))));
    else
        rf_.reset(new shm_rfin_esclavo(static_cast<unsigned>(getRFInputShmIndex(entrada))));
}

tablaSITASK::~tablaSITASK() = default;

// Both views derive from sitaskControlClient, so one reference serves either kind of input.
sitaskControlClient& tablaSITASK::task()
{
    if (ip_)
        return *ipView_;
    return *rf_;
}

// On the RF view, thriftPort is qualified to pick the task client's port rather than another
// base's.
int32_t tablaSITASK::taskPort() const { return ip_ ? ipView_->thriftPort : rf_->sitaskControlClient::thriftPort; }

// hora is assigned only after the call succeeds, so a failed call leaves it unchanged.
bool tablaSITASK::getHora(int64_t& hora)
{
    int64_t t = 0;
    if (!ask("ERROR getHora: %s", [&] { t = task().getMuxTime(); }))
        return false;
    hora = t;
    return true;
}

// tid and nid are cast to the task's signed parameter types, so values above 127 or 32767 reach
// the task as negatives with the same bits.
bool tablaSITASK::getNIT(std::vector<uint8_t>& out, uint8_t tid, uint16_t nid)
{
    std::vector<std::string> sections;
    if (!ask("ERROR getNIT: %s", [&] {
            sections = task().getbNIT(static_cast<signed char>(tid), static_cast<short>(nid));
        }))
        return false;
    appendSections(out, sections);
    return true;
}

bool tablaSITASK::getSDT(std::vector<uint8_t>& out, uint8_t tid, uint16_t tsid, uint16_t onid)
{
    std::vector<std::string> sections;
    if (!ask("ERROR getSDT: %s", [&] {
            sections = task().getbSDT(static_cast<signed char>(tid), static_cast<short>(tsid),
                                      static_cast<short>(onid));
        }))
        return false;
    appendSections(out, sections);
    return true;
}

// Each network item is 4 bytes: tid, networkID high byte, networkID low byte, then NITversion. Two
// networks append 2 + 8 = 10 bytes.
bool tablaSITASK::getResumenNITs(std::vector<uint8_t>& out)
{
    std::vector<thrift::sitask::dvbNetwork> list;
    if (!ask("ERROR getResumenNITs: %s", [&] { list = task().getDvbNetworks(); }))
        return false;
    summary(out, list, 4, [&out](const thrift::sitask::dvbNetwork& n) {
        out.push_back(static_cast<uint8_t>(n.tid));
        put16(out, static_cast<uint16_t>(n.networkID));
        out.push_back(static_cast<uint8_t>(n.NITversion));
    });
    return true;
}

// Each transport stream item is 6 bytes, with the original network id written before the transport
// stream id.
bool tablaSITASK::getResumenSDTs(std::vector<uint8_t>& out)
{
    std::vector<thrift::sitask::dvbMux> list;
    if (!ask("ERROR getResumenSDTs: %s", [&] { list = task().getDvbMuxes(); }))
        return false;
    summary(out, list, 6, [&out](const thrift::sitask::dvbMux& m) {
        out.push_back(static_cast<uint8_t>(m.tid));
        put16(out, static_cast<uint16_t>(m.originalNetworkID));
        put16(out, static_cast<uint16_t>(m.transporID));
        out.push_back(static_cast<uint8_t>(m.SDTversion));
    });
    return true;
}

// Bouquet items are 3 bytes, bouquetID big-endian then BATversion, and carry no tid.
bool tablaSITASK::getResumenBATs(std::vector<uint8_t>& out)
{
    std::vector<thrift::sitask::dvbBouquet> list;
    if (!ask("ERROR getResumenBATs: %s", [&] { list = task().getDvbBouquets(); }))
        return false;
    summary(out, list, 3, [&out](const thrift::sitask::dvbBouquet& b) {
        put16(out, static_cast<uint16_t>(b.bouquetID));
        out.push_back(static_cast<uint8_t>(b.BATversion));
    });
    return true;
}

}  // namespace vornal
