// The FPGA's multicast socket, the real-time reception threads and their alive timer.
#include "reception.h"

#include <headendcommon/identity.h>
#include <platform/log.h>
#include <platform/watchdog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

namespace vornal {
namespace sitask {

namespace {

// The real-time priority that setReceptionThread requests with SCHED_FIFO.
constexpr int RECEPTION_PRIORITY = 99;
// Half a second, applied as the socket's SO_RCVTIMEO.
constexpr long RECEIVE_TIMEOUT_US = 500000;

}  // namespace

void openMulticastSocket(boost::asio::ip::udp::socket& socket, uint32_t port,
                         const std::function<void(const char* text)>& fail) {
    // The socket is bound to the group address itself on the given port. The CPU and FPGA
    // addresses are used only for the source-specific join.
    const std::string group = vornal::getSitaskMulticastAddress();
    std::string cpu, fpga;
    if (vornal::getCpuAndFpgaIpAddress(cpu, fpga) != 0) fail("Unable to get cpu IP addresses");
    const boost::asio::ip::udp::endpoint endpoint(boost::asio::ip::make_address(group),
                                                  static_cast<unsigned short>(port));
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) throw boost::system::system_error(ec, "open");
    socket.bind(endpoint, ec);
    if (ec) throw boost::system::system_error(ec, "bind");

    const int fd = socket.native_handle();
    struct timeval timeout = {0, RECEIVE_TIMEOUT_US};
    // Failures here go through fail, so the caller decides what is thrown.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) fail("Unable to set socket timeout");
    struct ip_mreq_source membership = {};
    // All three addresses must parse (inet_pton returns 1) before the join is tried. The first one
    // that fails skips the rest and reports the same join failure.
    if (inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr) != 1 ||
        inet_pton(AF_INET, cpu.c_str(), &membership.imr_interface) != 1 ||
        inet_pton(AF_INET, fpga.c_str(), &membership.imr_sourceaddr) != 1 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &membership, sizeof membership) != 0) {
        fail("Failed to join mcast group");
    }
}

bool setReceptionThread(std::thread& thread, const char* name, const char* refusedText) {
    // The naming result is not checked; only the scheduling result decides the return value.
    pthread_setname_np(thread.native_handle(), name);
    struct sched_param parameters = {};
    parameters.sched_priority = RECEPTION_PRIORITY;
    if (pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &parameters) == 0) return true;
    vornal::logSys(LOG_ERR, "%s", refusedText);
    return false;
}

unsigned registerReceptionThread() {
    const unsigned handle = watchdog_register_task();
    if (handle == 0) vornal::logSys(LOG_CRIT, "Couldn't register RX Thread for WD");
    return handle;
}

void armAliveTimer(boost::asio::steady_timer& timer, const std::atomic<unsigned>& handle) {
    const auto now = std::chrono::steady_clock::now();
    const auto latest = std::chrono::steady_clock::time_point::max();
    // The expiry is clamped at time_point::max so that now plus one second cannot overflow. In
    // practice the next expiry is one second away.
    timer.expires_at(latest - now > std::chrono::seconds(1) ? now + std::chrono::seconds(1) : latest);
    // timer and handle are captured by reference and must outlive the pending wait. The handle is
    // re-read on each tick, so it sees 0 once stopReceptionThread has cleared it.
    timer.async_wait([&timer, &handle](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled at stop
        thread_alive(handle.load());
        armAliveTimer(timer, handle);
    });
}

void stopReceptionThread(std::thread& thread, boost::asio::io_context& loop, const std::function<void()>& closeOnLoop,
                         std::atomic<unsigned>& watchdogHandle) {
    // A thread that never started, or was already joined, gets nothing posted; only the local
    // closeOnLoop and the unregister run.
    if (thread.joinable()) {
        boost::asio::post(loop, [&loop, closeOnLoop] {
            closeOnLoop();
            loop.stop();
        });
        // A thread cannot join itself (std::thread::join throws resource_deadlock_would_occur), so
        // a stop from the reception thread detaches it instead.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    closeOnLoop();  // nothing left when the thread did it
    // exchange(0) makes sure the registration is dropped once, even if the stop runs again.
    const unsigned handle = watchdogHandle.exchange(0);
    if (handle != 0) watchdog_unregister_task(handle);
}

void endTaskAfterReceptionFailure(const char* what) {
    vornal::logSys(LOG_ERR, "Exception %s. Exiting....", what);
    // _exit skips destructors and atexit handlers, so nothing is torn down after a reception
    // failure.
    _exit(EXIT_FAILURE);
}

}  // namespace sitask
}  // namespace vornal
