// The core of the user-log service: notification queue, aggregates,
// recipients with their routing, and the time zone.
#include "userlog_manager.h"

#include <cstdio>
#include <set>

#include <thrift/TApplicationException.h>

#include <moduleipc/thrift_utils.h>
#include <platform/log.h>
#include <platform/watchdog.h>

#include "config_store.h"
#include "userlogs_constants.h"

namespace vornal {
namespace EventLogTask {

using namespace thrift::userlogs;

// Copies the catalogue entry into out only when the id is listed; on a miss out keeps what the
// caller passed, so print leaves the description empty for an unknown id.
bool getCharacteristics(UserLogID id, UserLogCharacteristics& out) {
    const auto& catalogue = g_userlogs_constants.USER_LOG_CHARACTERISTICS;
    const auto it = catalogue.find(id);
    if (it == catalogue.end()) return false;
    out = it->second;
    return true;
}

namespace {

// Why a recipient list is refused; empty when it is within the bounds.
std::string listFault(const UserLogConfig& config) {
    const auto& entries = config.userLogEmailNotifications;
    // The count is checked before any address, so a list of 49 entries reports "49 recipients (at
    // most 48)" whatever its addresses are; of the addresses only the first over
    // kMaxRecipientBytes is named.
    if (entries.size() > UserLogManager::kMaxRecipients) {
        return std::to_string(entries.size()) + " recipients (at most " +
               std::to_string(UserLogManager::kMaxRecipients) + ")";
    }
    for (const auto& entry : entries) {
        if (entry.emailAddress.size() > UserLogManager::kMaxRecipientBytes) {
            return "an address of " + std::to_string(entry.emailAddress.size()) + " bytes (at most " +
                   std::to_string(UserLogManager::kMaxRecipientBytes) + ")";
        }
    }
    return "";
}

// The first control character (a byte below 0x20, NUL among them, or DEL)
// of a text; npos when it has none.  The tables keep texts up to their first
// NUL, and no address or zone name holds a control character.
size_t controlAt(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast to unsigned char keeps bytes from 0x80 up, as in UTF-8 text, above 0x20 where
        // char is signed; compared as char they would be negative and count as control characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return i;
    }
    return std::string::npos;
}

std::string controlFault(const char* what, const std::string& text) {
    const size_t at = controlAt(text);
    if (at == std::string::npos) return "";
    char byte[8];
    // Eight bytes hold "0x", two hex digits and the closing NUL; "a@x\r\nBcc: c@x" gives "an
    // address with the control character 0x0d at byte 3".
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[at]));
    return std::string(what) + " with the control character " + byte + " at byte " + std::to_string(at);
}

// Why an entry of a recipient list is refused: an address the table would
// not keep as given, a level outside the enumeration.  Empty when all are
// sound.  A list read from the table at start-up is taken even so.
std::string entryFault(const UserLogConfig& config) {
    for (const auto& entry : config.userLogEmailNotifications) {
        std::string why = controlFault("an address", entry.emailAddress);
        if (!why.empty()) return why;
        const int32_t level = static_cast<int32_t>(entry.level);
        // The level is looked up among the enumeration's named values rather than checked against
        // a range, so 3, 99 and -1 are all refused.
        if (_UserLogLevel_VALUES_TO_NAMES.count(level) == 0) {
            return "level " + std::to_string(level) + " (levels are " +
                   std::to_string(static_cast<int>(UserLogLevel::ERROR)) + " to " +
                   std::to_string(static_cast<int>(UserLogLevel::NOTICE)) + ")";
        }
    }
    return "";
}

[[noreturn]] void notStored(const char* text) {
    // The line is logged before the throw; callers reach this before changing any member, so a
    // refused write leaves memory as it was.
    log_function(3, nullptr, "%s", text);
    throw apache::thrift::TApplicationException(text);
}

}  // namespace

UserLogManager::UserLogManager() {
    watchdogHandle_ = watchdog_register_task();
    // A handle of 0 means the registration failed; construction goes on without the watchdog.
    if (watchdogHandle_ == 0) log_function(3, nullptr, "Couldn't register task for WD");
    // What the tables hold is applied even when it cannot be written back
    // or holds a value a caller is refused (a level an older release took);
    // a list past the bounds is not (the service is not ready until one is
    // set), a time zone past them gives way to the default.
    const UserLogConfig stored = readUserLogConfig();
    try {
        setUserLogConfig(stored);
    } catch (const apache::thrift::TApplicationException&) {
        // listFault is asked again because the exception does not tell which check failed; a list
        // within the count and length bounds is adopted even with a control character or an
        // unnamed level, taking both locks as adopt requires.
        if (listFault(stored).empty()) {
            std::scoped_lock lock(configMutex_, routingMutex_);
            adopt(stored);
        }
    }
    std::string zone = readTimeZone();
    // Checked here rather than left to setTimeZone, which would throw and leave the catch below to
    // keep the overlong text as timeZone_.
    if (zone.size() > kMaxTimeZoneBytes) {
        log_function(4, nullptr, "Stored time zone of %zu bytes is no zone name: %s taken", zone.size(),
                     DEFAULT_TIME_ZONE.c_str());
        zone = DEFAULT_TIME_ZONE;
    }
    try {
        setTimeZone(zone);
    } catch (const apache::thrift::TApplicationException&) {
        // A stored zone refused for a control character, or one the table would not take back, is
        // still used in memory.
        timeZone_ = zone;
    }
}

UserLogManager::~UserLogManager() { watchdog_unregister_task(watchdogHandle_); }

void UserLogManager::notifyLogEvent(const UserLogEvent& event) {
    // While an id's registry flag is true its event is folded into the aggregate only and not
    // queued; an id with no entry or a false flag is queued.
    const auto it = delayRegistry_.find(static_cast<int32_t>(event.userLogID));
    if (it != delayRegistry_.end() && it->second) {
        print(event);
        log_function(7, nullptr, "%s: delayNotificationAlreadyHappened", "notifyLogEvent");
        return;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    append(event, false);
    log_function(7, nullptr, "%s: !delayNotificationAlreadyHappened", "notifyLogEvent");
}

// The caller holds queueMutex_. When full, an event for the back pushes out the front one and
// counts it in dropped_, so the queue never passes kMaxPendingNotifications.
void UserLogManager::append(const UserLogEvent& event, bool front) {
    // Nothing takes events from the queue yet: keep the newest ones only.
    if (pendingNotifications_.size() >= kMaxPendingNotifications) {
        if (front) return;  // the event put back is the oldest of all
        pendingNotifications_.pop_front();
        // dropped_ is tested before its increment, so the warning comes at the 1st, 1001st, 2001st
        // drop and so on: 2005 events into an empty queue drop 1005 and log two lines.
        if (dropped_ % kMaxPendingNotifications == 0) {
            log_function(4, nullptr, "Notification queue full: dropping the oldest events (%llu dropped so far)",
                         static_cast<unsigned long long>(dropped_ + 1));
        }
        ++dropped_;
    }
    if (front) {
        pendingNotifications_.push_front(event);
    } else {
        pendingNotifications_.push_back(event);
    }
}

void UserLogManager::pushBack(const UserLogEvent& event) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    append(event, false);
}

// Does the same as pushBack, drop and warning included.
void UserLogManager::pushBackQuiet(const UserLogEvent& event) { pushBack(event); }

void UserLogManager::pushFront(const UserLogEvent& event) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    append(event, true);
}

bool UserLogManager::popFront(UserLogEvent& event) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (pendingNotifications_.empty()) return false;
    event = std::move(pendingNotifications_.front());
    pendingNotifications_.pop_front();
    return true;
}

size_t UserLogManager::pendingCount() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return pendingNotifications_.size();
}

uint64_t UserLogManager::droppedCount() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return dropped_;
}

void UserLogManager::clearDelayRegistry() {
    // Keys stay and only their flags are cleared, so every id that had an entry is queued again by
    // notifyLogEvent.
    for (auto& entry : delayRegistry_) entry.second = false;
}

void UserLogManager::print(const UserLogEvent& event) {
    std::lock_guard<std::mutex> lock(aggregateMutex_);
    auto it = aggregates_.find(event.userLogID);
    // A new id, or one marked renew, is refilled from this event: last event, catalogue
    // description and whether it has parameters; a parameterless one restarts its count at 0
    // before the increment below.
    if (it == aggregates_.end() || it->second.renew) {
        EventsParameter& a = aggregates_[event.userLogID];
        a.lastEvent = event;
        UserLogCharacteristics characteristics;
        if (getCharacteristics(event.userLogID, characteristics)) {
            a.description = characteristics.userLogDescription;
        } else {
            log_function(3, nullptr, "Unable to get descriptive message for event");
        }
        a.noParameters = event.userLogParameters.parameters.empty();
        if (a.noParameters) a.numRepeatEvent = 0;
        a.renew = false;
        // Looked up again because it may have been end() before operator[] made the entry.
        it = aggregates_.find(event.userLogID);
    }
    EventsParameter& a = it->second;
    if (a.noParameters) {
        ++a.numRepeatEvent;
    } else {
        bool found = false;
        for (auto& stored : a.parameters) {
            // Whole parameter maps are compared; each distinct map keeps its own count in
            // first-seen order, so camNumber 1, 2, 1 gives counts 2 then 1.
            if (stored.first == event.userLogParameters.parameters) {
                ++stored.second;
                found = true;
                break;
            }
        }
        if (!found) a.parameters.emplace_back(event.userLogParameters.parameters, 1);
    }
    log_function(7, nullptr, "%s: EventsParameter contents:", "print");
    if (a.noParameters) {
        log_function(7, nullptr, " numRepeatEvent: %d", a.numRepeatEvent);
    } else {
        // Only the counts are logged, not the maps' contents.
        for (const auto& stored : a.parameters) log_function(7, nullptr, "    [%d] std::map ", stored.second);
    }
}

bool UserLogManager::aggregate(int32_t id, EventsParameter& out) const {
    std::lock_guard<std::mutex> lock(aggregateMutex_);
    const auto it = aggregates_.find(static_cast<UserLogID>(id));
    if (it == aggregates_.end()) return false;
    out = it->second;
    return true;
}

void UserLogManager::getUserLogConfig(UserLogConfig& config) {
    std::lock_guard<std::mutex> lock(configMutex_);
    // config_ stays null until a list is adopted, as after a start whose stored list broke the
    // bounds.
    if (!config_) throw UserLogConfigNotReady();
    config = *config_;
}

void UserLogManager::refuse(const char* what, const std::string& why) {
    uint64_t quiet = 0;
    const std::string& peer = thrift::utils::LoopbackServer::currentPeer();
    // shouldLog decides per peer whether to write a line and reports in quiet how many refusals it
    // held back since that peer's last line; the exception is thrown either way.
    if (refusals_.shouldLog(peer, &quiet)) {
        const std::string more = quiet > 0 ? " (" + std::to_string(quiet) + " more refused since its last line)" : "";
        log_function(4, nullptr, "%s from %s refused: %s%s", what, peer.empty() ? "an unknown peer" : peer.c_str(),
                     why.c_str(), more.c_str());
    }
    throw apache::thrift::TApplicationException(std::string(what) + " refused: " + why);
}

void UserLogManager::setUserLogConfig(const UserLogConfig& config) {
    // Bounds before entries, and both before any lock or write, so a refused list touches neither
    // memory nor tables.
    std::string why = listFault(config);
    if (why.empty()) why = entryFault(config);
    if (!why.empty()) refuse("Recipient list", why);

    // One scoped_lock takes both mutexes together, the pair adopt needs, so a reader never sees a
    // new config_ with the old routing.
    std::scoped_lock lock(configMutex_, routingMutex_);
    if (config_) {
        const auto& now = config_->userLogEmailNotifications;
        const auto& next = config.userLogEmailNotifications;
        bool same = now.size() == next.size();
        // Equality is position by position on address and level: the same entries in another order
        // count as a change and are written.
        for (size_t i = 0; same && i < now.size(); ++i) {
            same = now[i].emailAddress == next[i].emailAddress && now[i].level == next[i].level;
        }
        if (same) return;
    }
    // The table first: a list it did not take is not the configuration.
    if (!writeUserLogConfig(config)) notStored("Can't store the recipient list");
    adopt(config);
}

void UserLogManager::adopt(const UserLogConfig& config) {
    config_ = std::make_unique<UserLogConfig>(config);
    emailRouting_.clear();
    std::map<int32_t, std::set<std::string>> listed;
    for (const auto& entry : config.userLogEmailNotifications) {
        for (int32_t key : {static_cast<int32_t>(UserLogLevel::ERROR), static_cast<int32_t>(UserLogLevel::WARNING),
                            static_cast<int32_t>(UserLogLevel::NOTICE)}) {
            // An entry reaches every key at or below its level: a@x at 2, b@x at 0, a@x at 1 give
            // key 0 a@x, b@x and keys 1 and 2 a@x; a level of 7 reaches all three keys, a negative
            // one none.
            if (static_cast<int32_t>(entry.level) < key) continue;
            // The set keeps a repeated address once per key, at its first position.
            if (listed[key].insert(entry.emailAddress).second) emailRouting_[key].push_back(entry.emailAddress);
        }
    }
}

void UserLogManager::setTimeZone(const std::string& timeZone) {
    // Length is checked before control characters, so an overlong zone holding control bytes is
    // refused for its length.
    if (timeZone.size() > kMaxTimeZoneBytes) {
        refuse("Time zone", std::to_string(timeZone.size()) + " bytes (at most " + std::to_string(kMaxTimeZoneBytes) +
                                ")");
    }
    const std::string why = controlFault("a zone name", timeZone);
    if (!why.empty()) refuse("Time zone", why);
    if (timeZone == timeZone_) return;
    // An empty name stands for DEFAULT_TIME_ZONE; timeZone_ changes only after writeTimeZone
    // succeeds.
    const std::string next = timeZone.empty() ? DEFAULT_TIME_ZONE : timeZone;
    if (!writeTimeZone(next)) notStored("Can't store the time zone");
    timeZone_ = next;
}

std::vector<std::string> UserLogManager::emailsForLevel(int32_t level) const {
    std::lock_guard<std::mutex> lock(routingMutex_);
    const auto it = emailRouting_.find(level);
    // A copy is returned so the caller holds nothing inside emailRouting_ once the lock is
    // released.
    return it == emailRouting_.end() ? std::vector<std::string>() : it->second;
}

std::map<int32_t, std::vector<std::string>> UserLogManager::emailRouting() const {
    std::lock_guard<std::mutex> lock(routingMutex_);
    return emailRouting_;
}

}  // namespace EventLogTask
}  // namespace vornal
