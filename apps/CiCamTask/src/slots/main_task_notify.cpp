// A slot's notifier: pushes status, MMI and bitrate events to the module's
// main task in posting order, one connection per event, never retrying.
#include "main_task_notify.h"

#include <pthread.h>

#include <string>

#include <thrift/Thrift.h>

#include <moduleipc/thrift_utils.h>
#include <platform/log.h>
#include <platform/watchdog.h>

#include "cm_CINotifySrv.h"

using namespace vornal::thrift::ci_module;

// MainTaskNotify keeps a mutex-guarded queue of events, which the worker started by start drains
// in posting order. For each event it opens a fresh Thrift client to the loopback port and calls
// the method that matches the event type. A failed send is logged and dropped. A watchdog handle
// is registered when work is posted or the worker starts, and released whenever the queue goes
// idle. stop wakes the worker, joins it and discards whatever is still queued.
void MainTaskNotify::post(notifier_event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    if (watchdog_ == 0) watchdog_ = watchdog_register_task();
    wakeup_.notify_one();
}

void post_status_event(MainTaskNotify& notifier, const CiCamTaskStatus& status) {
    notifier_event event;
    event.type = NOTIFY_STATUS;
    // The status is copied into the event, so later changes to the slot's status do not alter what
    // is sent.
    event.status = std::make_unique<CiCamTaskStatus>(status);
    notifier.post(std::move(event));
}

void MainTaskNotify::start(unsigned slot) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second start while the worker runs does nothing.
        if (thread_.joinable()) return;
        stop_ = false;
        if (watchdog_ == 0) watchdog_ = watchdog_register_task();
    }
    thread_ = std::thread([this] { run(); });
    const std::string name = "notify_" + std::to_string(slot);
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

void MainTaskNotify::stop() {
    bool running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = thread_.joinable();
        if (running) {
            stop_ = true;
            if (watchdog_ == 0) watchdog_ = watchdog_register_task();
            wakeup_.notify_one();
        }
    }
    // The join happens outside the mutex, because run needs the mutex to finish.
    if (running) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    if (watchdog_ != 0) {
        watchdog_unregister_task(watchdog_);
        watchdog_ = 0;
    }
}

size_t MainTaskNotify::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

unsigned MainTaskNotify::watchdog_handle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watchdog_;
}

namespace {

void send(const notifier_event& event, int32_t port) {
    using Client = vornal::thrift::utils::SimpleClient<cm_CINotifySrvClient>;
    // A new client with fixed timeouts is created for every event, and event types it does not
    // know are skipped.
    Client client(vornal::thrift::utils::kLoopbackHost, port, false, 1000, 1000, 1000);
    switch (event.type) {
    case NOTIFY_STATUS: client.notifyCAMStatusChanged(*event.status); break;
    case NOTIFY_MMI_SCREEN: client.notifyNewMMIScreen(static_cast<int32_t>(event.value), *event.screen); break;
    case NOTIFY_MMI_CLOSED: client.notifyMMISessionClosedByCAM(static_cast<int32_t>(event.value)); break;
    case NOTIFY_MMI_CLOSE_ALL: client.notifyCloseAllMMISessions(); break;
    case NOTIFY_BITRATE: client.notifyBitrateChange(static_cast<int8_t>(event.value)); break;
    default: break;
    }
}

}  // namespace

void MainTaskNotify::run() {
    for (;;) {
        notifier_event event;
        unsigned handle;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // While the queue is idle, the watchdog is unregistered so the idle wait is not
            // counted against the thread.
            while (events_.empty() && !stop_) {
                if (watchdog_ != 0) {
                    watchdog_unregister_task(watchdog_);
                    watchdog_ = 0;
                }
                wakeup_.wait(lock);
            }
            // stop_ is checked before the queue, so events still pending after stop are never
            // sent.
            if (stop_) break;
            event = std::move(events_.front());
            events_.pop_front();
            // The handle is read under the mutex and reported alive only after the send returns or
            // fails.
            handle = watchdog_;
        }
        try {
            send(event, port);
        } catch (const apache::thrift::TException& e) {
            log_function(3, 0, "CINotify client EXCEPTION: %s sending type %u", e.what(), event.type);
        }
        thread_alive(handle);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (watchdog_ != 0) {
        watchdog_unregister_task(watchdog_);
        watchdog_ = 0;
    }
}
