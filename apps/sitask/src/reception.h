#pragma once
// What the two kinds of reception thread share: the FPGA's multicast socket, the real-time set-up, the alive timer.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace vornal {
namespace sitask {

// Opens, binds and joins the socket to the FPGA's group on port (source-specific, the FPGA as source, on the CPU's
// address).  The fixed-text failures go through fail (which throws); the system errors are raised tagged "open" and
// "bind".
void openMulticastSocket(boost::asio::ip::udp::socket& socket, uint32_t port,
                         const std::function<void(const char* text)>& fail);

// Names the thread and gives it SCHED_FIFO priority 99.  Where the system refuses the policy, refusedText is logged
// at error priority and the thread goes on at normal priority (false).
bool setReceptionThread(std::thread& thread, const char* name, const char* refusedText);

// Registers the calling thread with the watchdog (logging a failure), for the alive timer.
unsigned registerReceptionThread();
// Marks the thread alive every second until the timer is cancelled.
void armAliveTimer(boost::asio::steady_timer& timer, const std::atomic<unsigned>& handle);

// Stops a reception thread: its socket and timer belong to it, so closeOnLoop runs on its loop, which then ends; the
// thread is joined (detached when this is that thread), closeOnLoop runs once more here for what is left, and the
// thread's watchdog registration is dropped.
void stopReceptionThread(std::thread& thread, boost::asio::io_context& loop, const std::function<void()>& closeOnLoop,
                         std::atomic<unsigned>& watchdogHandle);

// A failure on a reception thread ends the task: logged, then exit status 1 (the service manager restarts it).
[[noreturn]] void endTaskAfterReceptionFailure(const char* what);

}  // namespace sitask
}  // namespace vornal
