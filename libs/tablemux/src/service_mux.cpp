// The table multiplexer of one output: construction (socket, muxer, packet
// sources, threads), null packets, the bulk clear and the teardown.
#include "tablemux/service_mux.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "platform/moduleslot.h"
#include "tablemux/packet_sources.h"
#include "tablemux/psip_streams.h"
#include "tablemux/table_streams.h"

namespace vornal {

namespace {

// Fixed PIDs of the tables each output carries. 0x1FFF is the null-packet PID.
constexpr uint16_t PAT_PID = 0x0000, CAT_PID = 0x0001, NIT_PID = 0x0010, SDT_PID = 0x0011, TDT_PID = 0x0014,
                   NULL_PID = 0x1FFF;

}  // namespace

// The order matters. The socket is opened first, and a failure is only logged: the muxer still
// receives whatever `socketFd` and `destination` hold. The sources are created on the muxer before
// the time updater, producer and consumer threads start. The cleanup time is reset last.
serviceMux::serviceMux(std::string n, thrift::general::OutputAddress address, std::string dumpDir)
    : OutputTableDumps(std::move(n), std::move(dumpDir)), outputAddress(std::move(address)) {
    log_function(4, 0, "[%s] Building Service Mux for [%s]:[%d] vlan[%d]", name.c_str(),
                 outputAddress.ipAddress.c_str(), outputAddress.port, static_cast<int>(outputAddress.vlan));
    if (!openUDPSocket()) {
        log_function(3, 0, "[%s] Output Socket open error! [%s]:[%d] vlan[%d]", name.c_str(),
                     outputAddress.ipAddress.c_str(), outputAddress.port, static_cast<int>(outputAddress.vlan));
    } else {
        log_function(4, 0, "[%s] Output Socket opened!", name.c_str());
    }
    muxer = std::make_shared<VBRmuxer>(socketFd, reinterpret_cast<sockaddr*>(&destination), OUTPUT_KBPS,
                                       PACKETS_PER_DATAGRAM);
    createSources();
    drmConfig.active = false;
    startTimeUpdaterThread();
    startServiceMuxerThread();
    startConsumerThread();
    resetCleanupTime();
}

// Opens no socket and starts no threads. The muxer passed in is used as it is.
serviceMux::serviceMux(std::string n, std::shared_ptr<VBRmuxer> m, std::string dumpDir)
    : OutputTableDumps(std::move(n), std::move(dumpDir)) {
    muxer = std::move(m);
    createSources();
    drmConfig.active = false;
}

// The switch has no default. `DEFAULT_PERIOD` and any value outside the enum both fall through to
// `defaultPeriod`.
uint32_t serviceMux::insertionPeriod(Period period) const {
    switch (period) {
        case PMT_PERIOD: return pmtPeriod;
        case SDT_ACTUAL_PERIOD: return sdtActualPeriod;
        case SDT_OTHER_PERIOD: return sdtOtherPeriod;
        case EIT_PF_ACTUAL_PERIOD: return eitPfActualPeriod;
        case EIT_PF_OTHER_PERIOD: return eitPfOtherPeriod;
        case EIT_SCH_ACTUAL_PERIOD: return eitSchActualPeriod;
        case EIT_SCH_OTHER_PERIOD: return eitSchOtherPeriod;
        case MGT_PERIOD: return mgtPeriod;
        case TVCT_PERIOD: return tvctPeriod;
        case CVCT_PERIOD: return cvctPeriod;
        case RRT_PERIOD: return rrtPeriod;
        case STT_PERIOD: return sttPeriod;
        case DEFAULT_PERIOD: break;
    }
    return defaultPeriod;
}

// `timeQueue` starts at rate 0, so its interval stays 0 until a rate is set. The SDT carousel
// starts with an unset counter.
void serviceMux::createSources() {
    patTable = std::make_unique<SimpleTable>(muxer, PAT_PID, patPeriod);
    catTable = std::make_unique<SimpleTable>(muxer, CAT_PID, catPeriod);
    nitTable = std::make_unique<SimpleTable>(muxer, NIT_PID, nitPeriod);
    nullTable = std::make_unique<SimpleTable>(muxer, NULL_PID, nullPeriod);
    timeQueue = std::make_unique<SectionQueue>(muxer, TDT_PID, 0);
    sdtCarousel = std::make_shared<TableCarrousel>(muxer, SDT_PID, CC_UNSET);
    pmtStreams = std::make_unique<PMTStreams>(this);
    sdtStreams = std::make_unique<SDTStreams>(this);
    eitStreams = std::make_unique<EITStreams>(this);
    psipStreams = std::make_unique<PSIPStreams>(this);
    // The PSI, the NIT, the SDT actual's carousel and the time tables keep
    // their periods before any other table takes the output's budget.
    for (muxed_stream* s : {static_cast<muxed_stream*>(patTable.get()), static_cast<muxed_stream*>(catTable.get()),
                            static_cast<muxed_stream*>(nitTable.get()), static_cast<muxed_stream*>(timeQueue.get())})
        s->setFirst(true);
}

// The stop flag is set under `timeMutex` before the notify, so the time updater cannot miss it
// between its check and its wait. The packet sources are released before `muxerStop` and the
// joins, and the ECM/EMM sources go under `drmMutex`. The TDT/TOT sections are freed only after
// the threads are joined. The stream groups and the muxer itself go last.
serviceMux::~serviceMux() {
    {
        std::lock_guard<std::mutex> lock(timeMutex);
        stopRequested.store(true);
    }
    timeCondition.notify_all();
    if (timeUpdaterThread.joinable()) timeUpdaterThread.join();

    patTable.reset();
    catTable.reset();
    nitTable.reset();
    nullTable.reset();
    sdtStreams.reset();
    timeQueue.reset();
    sdtCarousel.reset();
    {
        std::lock_guard<std::mutex> lock(drmMutex);
        ecmTable.reset();
        emmQueue.reset();
    }
    clearLiveECMs();
    clearLiveEMMs();

    muxerStop();
    if (consumerThread.joinable()) consumerThread.join();
    if (producerThread.joinable()) producerThread.join();

    {
        std::lock_guard<std::mutex> lock(timeMutex);
        if (tdtSection != nullptr) dvbpsi_DeletePSISections(tdtSection);
        if (totSection != nullptr) dvbpsi_DeletePSISections(totSection);
        tdtSection = totSection = nullptr;
    }
    closeSocket();
    clearDumpedTables();

    psipStreams.reset();
    eitStreams.reset();
    pmtStreams.reset();
    muxer.reset();
}

// ---- socket ----------------------------------------------------------------

std::string serviceMux::getOutputInterfaceName() {
    // External VLANs are numbered from the module slot: slot 2 gives ethInt.211 or ethInt.212. Any
    // other value is logged and gives plain "ethInt".
    switch (static_cast<int>(outputAddress.vlan)) {
    case thrift::general::VLAN_INTERNAL:
        return "ethInt.100";
    case thrift::general::VLAN_EXTERNAL11:
        return "ethInt." + std::to_string(100 * get_cached_module_slot() + 11);
    case thrift::general::VLAN_EXTERNAL12:
        return "ethInt." + std::to_string(100 * get_cached_module_slot() + 12);
    default:
        log_function(3, 0, "[ServiceMux] No valid VLAN found! ");
        return "ethInt";
    }
}

// Safe to call twice: the descriptor is set to -1 after closing.
void serviceMux::closeSocket() {
    if (socketFd != -1) {
        ::close(socketFd);
        socketFd = -1;
    }
}

// An unparsable address becomes `INADDR_NONE` and the socket is still opened.
bool serviceMux::openUDPSocket() {
    destination = sockaddr_in{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(outputAddress.port));
    if (::inet_pton(AF_INET, outputAddress.ipAddress.c_str(), &destination.sin_addr) != 1)
        destination.sin_addr.s_addr = INADDR_NONE;

    socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        socketFd = -1;
        log_function(3, 0, "Unable to open socket.");
        return false;
    }
    const int ttl = 1;
    const uint32_t host = ntohl(destination.sin_addr.s_addr);
    if ((host & 0xF0000000u) == 0xE0000000u) {
        ifreq ifr{};
        // Cut to `IFNAMSIZ - 1` so the zeroed `ifr_name` keeps its terminating nul.
        const std::string ifname = getOutputInterfaceName().substr(0, IFNAMSIZ - 1);
        std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
        ifr.ifr_addr.sa_family = AF_INET;
        // The interface's IPv4 address becomes the multicast output interface. If either step
        // fails, the socket is closed and false is returned.
        if (::ioctl(socketFd, SIOCGIFADDR, &ifr) < 0) {
            log_function(3, 0, "ioctl(SIOCGIFADDR)");
            closeSocket();
            return false;
        }
        in_addr local = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr;
        if (::setsockopt(socketFd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) < 0) {
            std::perror("setsockopt(IP_MULTICAST_IF)");
            closeSocket();
            return false;
        }
        const unsigned char loop = 0;
        (void)::setsockopt(socketFd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        const unsigned char mttl = 1;
        // A TTL failure is recorded here but reported only after the bind, and in that case the
        // socket stays open.
        const bool ttlFailed = ::setsockopt(socketFd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl) < 0;
        // Binds to the destination group address, then shuts down reading, since the socket only
        // sends.
        if (::bind(socketFd, reinterpret_cast<sockaddr*>(&destination), sizeof destination) < 0) {
            closeSocket();
            return false;
        }
        ::shutdown(socketFd, SHUT_RD);
        if (ttlFailed) {
            log_function(3, 0, "Unable to configure output TTL.");
            return false;
        }
        return true;
    }
    // Unicast gets TTL 1. A failure returns false with the socket left open.
    if (::setsockopt(socketFd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) < 0) {
        log_function(3, 0, "Unable to configure output TTL.");
        return false;
    }
    return true;
}

// ---- threads ---------------------------------------------------------------

namespace {

// Real-time FIFO at `priority` and the name `<prefix><port>`; a refused
// priority is the caller's to log.
bool setRealtime(std::thread& t, int priority) {
    // `pthread_setschedparam` returns 0 on success, which is what the function reports.
    sched_param param{};
    param.sched_priority = priority;
    return ::pthread_setschedparam(t.native_handle(), SCHED_FIFO, &param) == 0;
}

void nameThread(std::thread& t, const char* prefix, int port) {
    // 16 bytes is the thread-name limit, 15 characters plus nul. `snprintf` truncates, and
    // "OPSIProd50000" (13 characters) fits.
    char threadName[16];
    std::snprintf(threadName, sizeof threadName, "%s%d", prefix, port);
    ::pthread_setname_np(t.native_handle(), threadName);
}

}  // namespace

void serviceMux::startServiceMuxerThread() {
    // The producer runs at FIFO 98, one below the consumer at 99.
    producerThread = std::thread([this] { muxerRun(); });
    if (!setRealtime(producerThread, 98)) log_function(3, 0, "Failed to set prooducer sched params!");
    nameThread(producerThread, "OPSIProd", outputAddress.port);
}

void serviceMux::startConsumerThread() {
    consumerThread = std::thread([this] { consumerRun(); });
    if (!setRealtime(consumerThread, 99)) log_function(3, 0, "Failed to set consumer sched params!");
    nameThread(consumerThread, "OPSICons", outputAddress.port);
}

void serviceMux::startTimeUpdaterThread() {
    // Runs at default scheduling, with no real-time priority and no name.
    timeUpdaterThread = std::thread([this] { timeUpdateFct(); });
}

// Without a muxer the thread returns at once.
void serviceMux::muxerRun() {
    if (muxer) muxer->muxerRun();
}

void serviceMux::consumerRun() {
    if (muxer) muxer->consumerRun();
}

void serviceMux::muxerStop() {
    if (muxer) muxer->muxerStop();
}

// ---- null packets and bulk clear -------------------------------------------

int serviceMux::newNULLPkts(uint32_t periodMs) {
    // A single 188-byte null packet sent once per period. For example, 10 ms gives 188·8000/10 =
    // 150 400 bit/s. Always returns 0.
    log_function(7, 0, "[%s]", "newNULLPkts");
    nullPeriod = periodMs;
    std::string packet;
    getNULLPacket(packet);
    nullTable->SetPeriod(nullPeriod);
    nullTable->new_packetized_table(packet);
    return 0;
}

void serviceMux::clearNULLPkts() {
    log_function(7, 0, "[%s]", "clearNULLPkts");
    nullTable->clear_packetized_table();
}

// The null packets, `timeQueue` and `sdtCarousel` are not cleared here. The ECM table and EMM
// queue are dropped under `drmMutex`.
void serviceMux::clearAllTables() {
    log_function(7, 0, "[%s]", "clearAllTables");
    patTable->clear_packetized_table();
    catTable->clear_packetized_table();
    nitTable->clear_packetized_table();
    {
        std::lock_guard<std::mutex> lock(drmMutex);
        ecmTable.reset();
        emmQueue.reset();
    }
    if (pmtStreams) pmtStreams->clearAllPMTs();
    if (eitStreams) eitStreams->clearAllEITs();
    if (sdtStreams) sdtStreams->clearAllSDTs();
    if (psipStreams) psipStreams->clearAllPSIPTables();
    clearLiveECMs();
    clearLiveEMMs();
    clearDumpedTables();
}

}  // namespace vornal
