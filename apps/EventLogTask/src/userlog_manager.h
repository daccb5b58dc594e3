#pragma once
// The core of the user-log service, shared by its two Thrift services: the
// recipients configuration with its e-mail routing, the time zone, the queue
// of events waiting for notification, and the per-id aggregates of delayed
// notifications.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "refusal_log.h"
#include "userlogs_types.h"

namespace vornal {
namespace EventLogTask {

// What a delayed notification gathers for one user-log id.
struct EventsParameter {
    thrift::userlogs::UserLogEvent lastEvent;
    std::string description;
    bool noParameters = false;
    uint16_t numRepeatEvent = 0;
    bool renew = false;  // refilled from the next event
    std::list<std::pair<std::map<std::string, std::string>, uint16_t>> parameters;
};

class UserLogManager {
public:
    // The newest events the notification queue keeps.
    static constexpr size_t kMaxPendingNotifications = 1000;
    // Most recipients a configuration may list: a headend mails a handful of
    // people, so a few dozen is plenty.
    static constexpr size_t kMaxRecipients = 48;
    // Longest recipient address taken (bytes); a mail address has at most
    // 254.
    static constexpr size_t kMaxRecipientBytes = 1024;
    // Longest time zone taken (bytes): zone names run to some thirty, 64 is
    // more than any has.
    static constexpr size_t kMaxTimeZoneBytes = 64;

    // Registers with the watchdog, then applies the recipients and the time
    // zone kept in the service database.
    UserLogManager();
    ~UserLogManager();
    UserLogManager(const UserLogManager&) = delete;
    UserLogManager& operator=(const UserLogManager&) = delete;

    // Hands an accepted event to the notification side.
    void notifyLogEvent(const thrift::userlogs::UserLogEvent& event);
    // Folds an event into its id's aggregate.
    void print(const thrift::userlogs::UserLogEvent& event);

    // Throws UserLogConfigNotReady while there is no configuration.
    void getUserLogConfig(thrift::userlogs::UserLogConfig& config);
    // The configuration and the time zone change only with the service
    // database: a value over the bounds above, an address or zone name
    // holding a control character (NUL among them), a level outside
    // UserLogLevel (each refused, logged once per peer and minute) or one the
    // database did not store throws apache::thrift::TApplicationException
    // and changes nothing.
    void setUserLogConfig(const thrift::userlogs::UserLogConfig& config);
    void setTimeZone(const std::string& timeZone);

    // The notification queue.  pushBack drops the oldest event when full.
    void pushBack(const thrift::userlogs::UserLogEvent& event);
    void pushBackQuiet(const thrift::userlogs::UserLogEvent& event);
    void pushFront(const thrift::userlogs::UserLogEvent& event);
    bool popFront(thrift::userlogs::UserLogEvent& event);
    size_t pendingCount() const;
    uint64_t droppedCount() const;

    void clearDelayRegistry();
    // A copy of an id's aggregate; false when it has none.
    bool aggregate(int32_t id, EventsParameter& out) const;

    // Routing reads: the addresses of one level (empty when none), all levels.
    std::vector<std::string> emailsForLevel(int32_t level) const;
    std::map<int32_t, std::vector<std::string>> emailRouting() const;

    const std::string& timeZone() const { return timeZone_; }
    unsigned int watchdogHandle() const { return watchdogHandle_; }

private:
    void append(const thrift::userlogs::UserLogEvent& event, bool front);
    // Logs the refusal (once per peer and minute) and throws it.
    [[noreturn]] void refuse(const char* what, const std::string& why);
    // Takes the list as the configuration and rebuilds the routing; both
    // locks are held.
    void adopt(const thrift::userlogs::UserLogConfig& config);

    unsigned int watchdogHandle_ = 0;
    std::unique_ptr<thrift::userlogs::UserLogConfig> config_;
    mutable std::mutex configMutex_;
    std::deque<thrift::userlogs::UserLogEvent> pendingNotifications_;
    uint64_t dropped_ = 0;
    mutable std::mutex queueMutex_;
    std::map<thrift::userlogs::UserLogID, EventsParameter> aggregates_;
    mutable std::mutex aggregateMutex_;
    std::map<int32_t, std::vector<std::string>> emailRouting_;
    mutable std::mutex routingMutex_;
    std::string timeZone_;
    std::map<int32_t, bool> delayRegistry_;
    RefusalLog refusals_;
};

// The owner of the process's core; the service handlers reach the core
// through it.
using UserLogManagerHolder = std::unique_ptr<UserLogManager>;

// The characteristics of an id in the catalogue; false when it has none.
bool getCharacteristics(thrift::userlogs::UserLogID id, thrift::userlogs::UserLogCharacteristics& out);

}  // namespace EventLogTask
}  // namespace vornal
