// Reception of one input: the "UDPrx" thread on the input's multicast socket, or the "QueueRx" thread draining the
// packet ring that the multicast receiver fills.
#include "PIDprocessor.h"
#include "reception.h"

#include <moduleipc/shm_layout.h>
#include <moduleipc/shm_nim.h>
#include <platform/log.h>
#include <platform/watchdog.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <future>

namespace vornal {
namespace sitask {

void PIDprocessor::start() {
    if (thread_.joinable() || stopped_.load()) return;  // once per object
    std::promise<void> named;
    std::future<void> ready = named.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable {
        ready.wait();  // registered with the watchdog under its own name
        receptionBody();
    });
    const bool rf = udpPort_ != NO_UDP_PORT;
    setReceptionThread(thread_, rf ? "UDPrx" : "QueueRx", "Failed to set UDP receiver sched params");
    named.set_value();
}

void PIDprocessor::receptionBody() {
    try {
        watchdogHandle_.store(registerReceptionThread());
        if (udpPort_ != NO_UDP_PORT) {
            socket_ = std::make_unique<boost::asio::ip::udp::socket>(eventLoop_);
            openMulticastSocket(*socket_, udpPort_, [](const char* text) { throw demuxer_exception(text); });
            receive();
        } else {
            std::atomic_store(&ring_, std::make_shared<simpleCircularBuffer>());
        }
        armAliveTimer(watchdogTimer_, watchdogHandle_);
        eventLoop_.restart();
        eventLoop_.run();
    } catch (const std::exception& e) {
        endTaskAfterReceptionFailure(e.what());
    }
}

void PIDprocessor::receive() {
    socket_->async_receive(boost::asio::buffer(receiveBuffer_),
                           [this](const boost::system::error_code& ec, size_t received) {
                               if (ec) {
                                   // Reception of this input ends here; a cancellation is the stop itself.
                                   if (ec != boost::asio::error::operation_aborted)
                                       vornal::logSys(LOG_INFO, "Rx Error: %s", ec.message().c_str());
                                   return;
                               }
                               uint32_t packets = 0;
                               // A tail shorter than a packet is never read.
                               for (size_t at = 0; at + TS_PACKET_SIZE <= received; at += TS_PACKET_SIZE) {
                                   if (!processPacket(receiveBuffer_.data() + at)) countRejectedPacket();
                                   ++packets;
                               }
                               // Nothing more waiting: the sections go over now rather than with the next ones.
                               boost::system::error_code unread;
                               if (socket_->available(unread) == 0 || unread) handOverSections();
                               countPackets(packets);
                               receive();
                           });
}

void PIDprocessor::pushPacket(const uint8_t* packet) {
    // The reference taken here keeps the ring alive under this push, whatever a stop does meanwhile.
    const std::shared_ptr<simpleCircularBuffer> ring = std::atomic_load(&ring_);
    if (!ring) return;
    if (!ring->push(packet)) addToBlock(vornal::shm::Nim::UDP_DROPPED, 1);
    scheduleDrain();
}

void PIDprocessor::scheduleDrain() {
    if (drainScheduled_.exchange(true)) return;
    boost::asio::post(eventLoop_, [this] { drain(); });
}

void PIDprocessor::drain() {
    drainScheduled_.store(false);
    const std::shared_ptr<simpleCircularBuffer> ring = std::atomic_load(&ring_);
    if (!ring) return;
    uint32_t taken = 0;
    while (taken < DRAIN_TURN_PACKETS) {
        uint8_t* packet = ring->front();
        if (packet == nullptr) break;
        if (!processPacket(packet)) countRejectedPacket();
        ring->release();
        ++taken;
    }
    const bool empty = ring->empty();
    if (empty) handOverSections();  // nothing more at hand: the sections go over now
    countPackets(taken);
    if (!empty) scheduleDrain();
}

void PIDprocessor::addToBlock(size_t offset, uint32_t n) {
    shm_input_sitask* block = owner_.inputBlock();
    if (block == nullptr || !block->is_mapped()) return;
    __atomic_fetch_add(block->field<uint32_t>(offset), n, __ATOMIC_SEQ_CST);
}

void PIDprocessor::closeOnLoop() {
    if (socket_ && socket_->is_open()) {
        boost::system::error_code ec;
        socket_->cancel(ec);
        socket_->close(ec);
        if (ec) throw boost::system::system_error(ec, "close");
    }
    std::atomic_store(&ring_, std::shared_ptr<simpleCircularBuffer>());
    watchdogTimer_.cancel();
    handoverTimer_.cancel();
}

void PIDprocessor::stop() {
    if (stopped_.exchange(true)) return;
    stopReceptionThread(thread_, eventLoop_, [this] { closeOnLoop(); }, watchdogHandle_);
}

}  // namespace sitask
}  // namespace vornal
