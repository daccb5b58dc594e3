#pragma once
// The receiver of the IP inputs' tagged packets: one multicast socket for all IP inputs, each packet pushed into the
// ring of the input its tag names.
#include "PIDprocessor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace vornal {
namespace sitask {

constexpr size_t MUXED_RECORD_SIZE = 1 + TS_PACKET_SIZE;
constexpr size_t MUXED_RECORDS_PER_DATAGRAM = 7;

// Raised by the multicast receiver; its text is fixed.
class muxed_rx_exception : public std::exception {
public:
    explicit muxed_rx_exception(const char* text) : text_(text) {}
    const char* what() const noexcept override { return text_; }

private:
    const char* text_;
};

class muxedReceiver {
public:
    // inputs: the task's IP inputs, index = input tag.  Opens nothing.
    muxedReceiver(uint32_t udpPort, std::vector<std::shared_ptr<PIDprocessor>> inputs);
    virtual ~muxedReceiver();
    muxedReceiver(const muxedReceiver&) = delete;
    muxedReceiver& operator=(const muxedReceiver&) = delete;

    // Creates the "MuxedUDPrx" thread (once).
    void start();
    // Ends reception; a second call does nothing.
    void close();

    // The records of one received datagram (the receiver's thread; tests call it directly).
    void deliver(const uint8_t* datagram, size_t length);

    unsigned watchdogHandle() const { return watchdogHandle_.load(); }
    std::thread::native_handle_type receptionThread() { return thread_.native_handle(); }

private:
    void body();
    void receive();
    void closeOnLoop();

    const uint32_t udpPort_;
    const std::vector<std::shared_ptr<PIDprocessor>> inputs_;
    std::atomic<unsigned> watchdogHandle_{0};
    boost::asio::io_context eventLoop_;
    boost::asio::steady_timer watchdogTimer_;
    boost::asio::ip::udp::socket socket_;
    std::thread thread_;
    std::atomic<bool> closed_{false};
    std::array<uint8_t, MUXED_RECORDS_PER_DATAGRAM * MUXED_RECORD_SIZE> buffer_;
};

}  // namespace sitask
}  // namespace vornal
