#pragma once
// A slot's notifier: the FIFO of events for the module's main task and the
// thread that pushes each one as a one-way call of cm_CINotifySrv to the
// slot's notify port on the local host, one connection per event.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "cm_ci_types.h"
#include "mmi_types.h"

// Event types of the notifier.
enum notifier_event_type : uint32_t {
    NOTIFY_STATUS = 1,        // notifyCAMStatusChanged
    NOTIFY_MMI_SCREEN = 2,    // notifyNewMMIScreen
    NOTIFY_MMI_CLOSED = 3,    // notifyMMISessionClosedByCAM
    NOTIFY_MMI_CLOSE_ALL = 4, // notifyCloseAllMMISessions
    NOTIFY_BITRATE = 5,       // notifyBitrateChange
};

// One queued event; it owns its payload (the status of type 1, the screen of
// type 2).
struct notifier_event {
    uint32_t type = 0;
    uint32_t value = 0;
    std::unique_ptr<vornal::thrift::ci_module::CiCamTaskStatus> status;
    std::unique_ptr<vornal::thrift::mmi::MMIScreen> screen;
};

class MainTaskNotify {
public:
    MainTaskNotify() = default;
    ~MainTaskNotify() { stop(); }
    MainTaskNotify(const MainTaskNotify&) = delete;
    MainTaskNotify& operator=(const MainTaskNotify&) = delete;

    // Appends an event, registers the notifier with the watchdog when it is
    // not, and wakes it.  Never blocks on the network.
    void post(notifier_event event);

    // Starts the thread, named "notify_<slot>"; port must be set before.
    void start(unsigned slot);
    // Asks the thread to end, wakes it and joins it; queued events are
    // dropped unsent (also when the thread was not running).
    void stop();

    // Events waiting to be sent.
    size_t queued() const;
    // The watchdog handle, 0 while the notifier is not watched.
    unsigned watchdog_handle() const;

    int32_t port = 0;

private:
    void run();

    bool stop_ = false;
    std::deque<notifier_event> events_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    unsigned watchdog_ = 0;
};

// Posts a type-1 event with a copy of status.
void post_status_event(MainTaskNotify& notifier, const vornal::thrift::ci_module::CiCamTaskStatus& status);
