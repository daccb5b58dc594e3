// The "MuxedUDPrx" thread: the IP inputs' tagged records from the FPGA, checked and pushed into each input's ring.
#include "muxedReceiver.h"
#include "reception.h"

#include <moduleipc/shm_layout.h>
#include <platform/log.h>
#include <platform/watchdog.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <future>
#include <utility>

namespace vornal {
namespace sitask {

namespace {
constexpr uint8_t SYNC_BYTE = 0x47;
}

muxedReceiver::muxedReceiver(uint32_t udpPort, std::vector<std::shared_ptr<PIDprocessor>> inputs)
    : udpPort_(udpPort), inputs_(std::move(inputs)), watchdogTimer_(eventLoop_), socket_(eventLoop_) {}

muxedReceiver::~muxedReceiver() {
    try {
        close();
    } catch (const std::exception&) {
        // a socket that cannot be closed is released with the event loop
    }
}

void muxedReceiver::start() {
    if (thread_.joinable() || closed_.load()) return;
    std::promise<void> named;
    std::future<void> ready = named.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable {
        ready.wait();
        body();
    });
    setReceptionThread(thread_, "MuxedUDPrx", "Failed to set Muxed UDP receiver sched params");
    named.set_value();
}

void muxedReceiver::body() {
    try {
        watchdogHandle_.store(registerReceptionThread());
        openMulticastSocket(socket_, udpPort_, [](const char* text) { throw muxed_rx_exception(text); });
        receive();
        armAliveTimer(watchdogTimer_, watchdogHandle_);
        eventLoop_.run();
    } catch (const std::exception& e) {
        endTaskAfterReceptionFailure(e.what());
    }
}

void muxedReceiver::receive() {
    socket_.async_receive(boost::asio::buffer(buffer_), [this](const boost::system::error_code& ec, size_t received) {
        if (ec) {
            // Reception of every IP input ends here; a cancellation is the close itself.
            if (ec != boost::asio::error::operation_aborted)
                vornal::logSys(LOG_INFO, "Muxed Rx Error: %s", ec.message().c_str());
            return;
        }
        deliver(buffer_.data(), received);
        receive();
    });
}

void muxedReceiver::deliver(const uint8_t* datagram, size_t length) {
    // A tail shorter than a record is never read.
    for (size_t at = 0; at + MUXED_RECORD_SIZE <= length; at += MUXED_RECORD_SIZE) {
        const uint8_t tag = datagram[at];
        if (tag >= inputs_.size()) {
            // Counted in the first input's block; without IP inputs there is no block to count in.
            if (!inputs_.empty()) inputs_.front()->addToBlock(vornal::shm::Nim::UDP_TAGGED, 1);
            return;
        }
        if (datagram[at + 1] != SYNC_BYTE) {
            inputs_[tag]->addToBlock(vornal::shm::Nim::UDP_SYNC_ERRORS, 1);
            return;
        }
        inputs_[tag]->pushPacket(datagram + at + 1);
    }
}

void muxedReceiver::closeOnLoop() {
    if (socket_.is_open()) {
        boost::system::error_code ec;
        socket_.cancel(ec);
        socket_.close(ec);
        if (ec) throw boost::system::system_error(ec, "close");
    }
    watchdogTimer_.cancel();
}

void muxedReceiver::close() {
    if (closed_.exchange(true)) return;
    stopReceptionThread(thread_, eventLoop_, [this] { closeOnLoop(); }, watchdogHandle_);
}

}  // namespace sitask
}  // namespace vornal
