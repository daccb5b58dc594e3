// EIT delivery of the PSI-mux control service handler: working modes, the
// held-back stores of mode 2 and their two delivery threads.
#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "psimux_handler.h"

#include <platform/log.h>

namespace vornal {
namespace thrift {

namespace {

// This is a monotonic clock, so the lastUpdate and firstDirty differences used by the delivery
// thread are not affected by wall-clock changes.
int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The fields a held-back EIT is compared on.
bool sameEIT(const dvb_tables::EIT& a, const dvb_tables::EIT& b) {
    // When every one of these fields matches, including the full event list, an incoming table
    // counts as unchanged and is not marked for redelivery.
    return a.tableId == b.tableId && a.serviceId == b.serviceId && a.version == b.version &&
           a.currentNext == b.currentNext && a.tsid == b.tsid && a.origNetworkId == b.origNetworkId &&
           a.segmentLastSectionNumber == b.segmentLastSectionNumber && a.lastTableId == b.lastTableId &&
           a.events == b.events;
}

}  // namespace

// OFF and ACTUAL drop the SID list, and OTHERS replaces it with sids. All three clear the
// held-back stores and every mux's EITs. Any other value is only logged and still returns 0, with
// nothing cleared.
int32_t PSIMuxControlSrvHandler::setEITWorkingMode(module::EITWorkingMode mode, const std::vector<int32_t>& sids) {
    log_function(4, 0, "[%s][%s] WM [%d]", name.c_str(), "setEITWorkingMode", static_cast<int>(mode) & 0xFF);
    bool clear = false;
    {
        std::lock_guard<std::recursive_mutex> lock(eitModeLock);
        if (sids.empty()) {
            log_function(7, 0, "[%s] SID list empty!", "setEITWorkingMode");
        } else {
            for (int32_t sid : sids)
                log_function(7, 0, "[%s] SID %d", "setEITWorkingMode", static_cast<int>(static_cast<uint16_t>(sid)));
        }
        switch (mode) {
        case module::EIT_WRKM_ACTUAL:
        case module::EIT_WRKM_OFF:
            eitWorkingMode = mode;
            eitSidList.clear();
            clear = true;
            break;
        case module::EIT_WRKM_OTHERS:
            eitWorkingMode = mode;
            eitSidList = sids;
            clear = true;
            break;
        default:
            log_function(3, 0, "[%s][%s] Invalid EIT Working mode. Nothing done!", name.c_str(), "setEITWorkingMode");
            break;
        }
    }
    // Cleared after eitModeLock is released: the delivery threads take their
    // store lock before eitModeLock.
    if (clear) clearEITStores();
    return 0;
}

void PSIMuxControlSrvHandler::clearEITStores() {
    // Each feed is locked and emptied on its own, never both at once. Clearing pending stops the
    // delivery thread from acting on stale timestamps.
    for (EITFeed* feed : {&pf, &sch}) {
        std::lock_guard<std::recursive_mutex> lock(feed->lock);
        feed->store.clear();
        feed->dirty.clear();
        feed->pending = false;
    }
    forEachMux([](int32_t, serviceMux& m) { m.clearAllEITs(); });
}

// Every stored table is flagged dirty so the next delivery resends all of them. firstDirty is kept
// if a delivery is already pending, so the longest deadline counts from the oldest unsent change.
// An empty store is skipped and stays not pending.
void PSIMuxControlSrvHandler::markStoresDirty() {
    const int64_t now = steadyNs();
    for (EITFeed* feed : {&pf, &sch}) {
        std::lock_guard<std::recursive_mutex> lock(feed->lock);
        if (feed->store.empty()) continue;
        for (const auto& service : feed->store)
            for (const auto& table : service.second) feed->dirty[service.first][table.first] = true;
        if (!feed->pending) feed->firstDirty = now;
        feed->pending = true;
    }
}

int32_t PSIMuxControlSrvHandler::NewEITpf(const EITMap& eits) { return newEITs(pf, eits, "NewEITpf"); }
int32_t PSIMuxControlSrvHandler::NewEITsch(const EITMap& eits) { return newEITs(sch, eits, "NewEITsch"); }

int32_t PSIMuxControlSrvHandler::newEITs(EITFeed& feed, const EITMap& eits, const char* op) {
    module::EITWorkingMode mode;
    {
        std::lock_guard<std::recursive_mutex> lock(eitModeLock);
        // Only the mode is read under the lock. The rest of the call runs with this copy even if
        // the mode changes meanwhile.
        mode = eitWorkingMode;
    }
    if (feed.schedule)
        log_function(7, 0, "[%s] NewEITschEWM [%d]", name.c_str(), static_cast<int>(mode));
    else
        log_function(7, 0, "[%s] NewEITpf EWM [%d]", name.c_str(), static_cast<int>(mode));
    switch (mode) {
    case module::EIT_WRKM_OFF:
        return 0;
    // Each service goes out at once as a one-service map, always to the mux selected by uniqueSID,
    // whatever its own service id.
    case module::EIT_WRKM_ACTUAL:
        for (const auto& service : eits) {
            EITMap one;
            one[service.first] = service.second;
            withMux(uniqueSID, [&](serviceMux& m) {
                if (feed.schedule)
                    m.newEITsch(one);
                else
                    m.newEITpf(one);
            });
        }
        return 0;
    // The store is updated and only changed tables are flagged. lastUpdate is refreshed for every
    // table, even unchanged ones, so identical resends keep postponing the quiet-time delivery.
    case module::EIT_WRKM_OTHERS:
        for (const auto& service : eits) {
            for (const auto& table : service.second) {
                // The lock is taken per table, so a delivery can run between two tables of the
                // same call.
                std::lock_guard<std::recursive_mutex> lock(feed.lock);
                auto& stored = feed.store[service.first];
                auto found = stored.find(table.first);
                if (found == stored.end() || !sameEIT(found->second, table.second)) {
                    stored[table.first] = table.second;
                    feed.dirty[service.first][table.first] = true;
                    if (!feed.pending) feed.firstDirty = steadyNs();
                    feed.pending = true;
                }
                feed.lastUpdate = steadyNs();
            }
        }
        return 0;
    default:
        if (feed.schedule)
            log_function(3, 0, "[%s] Invalid EIT Working mode. Nothing done!", "NewEITsch");
        else
            log_function(3, 0, "[%s][%s] Invalid EIT Working mode. Nothing done!", name.c_str(), op);
        // Only an unknown mode reports failure. OFF and the valid modes return 0.
        return -1;
    }
}

int32_t PSIMuxControlSrvHandler::StopEITpf(int16_t sid) {
    // The sid is printed as 16-bit hex, so -1 shows as 0xffff.
    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), static_cast<unsigned>(static_cast<uint16_t>(sid)),
                 "StopEITpf");
    withMux(sid, [&](serviceMux& m) { m.clearEITpf(sid); });
    return 0;
}

int32_t PSIMuxControlSrvHandler::StopEITsch(int16_t sid) {
    log_function(7, 0, "[%s] uSID[0x%04x] %s", name.c_str(), static_cast<unsigned>(static_cast<uint16_t>(sid)),
                 "StopEITsch");
    withMux(sid, [&](serviceMux& m) { m.clearEITsch(sid); });
    return 0;
}

void PSIMuxControlSrvHandler::deliveryLoop(EITFeed& feed, const std::string& threadName) {
    // Longer names than the system keeps are not applied; the thread runs on.
    pthread_setname_np(pthread_self(), threadName.c_str());
    sched_param param{};
    param.sched_priority = 97;
    // If setting the scheduling fails, the thread keeps running under its existing policy.
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        log_function(3, 0, "Failed to set consumer sched params!");

    const int64_t quiet = timing.quiet.count();
    const int64_t longest = timing.longest.count();
    std::unique_lock<std::mutex> stopLock(stopMutex);
    while (!eitStop) {
        std::chrono::nanoseconds wait = timing.quiet;
        if (feed.pending) {
            const int64_t now = steadyNs();
            const int64_t sinceUpdate = now - feed.lastUpdate;
            const int64_t sinceChange = now - feed.firstDirty;
            // Delivery happens after quiet time without updates, or once the first unsent change
            // is longest old. Example: with quiet 200 ms and longest 1 s, updates every 100 ms
            // never go quiet, so the change is forced out 1 s after firstDirty.
            if (sinceUpdate >= quiet || sinceChange >= longest) {
                // stopMutex is released during delivery so a stop request can set eitStop and
                // notify without waiting. The continue then re-checks eitStop.
                stopLock.unlock();
                deliver(feed);
                stopLock.lock();
                continue;
            }
            // The thread sleeps until the earlier deadline. Example: quiet 200, sinceUpdate 50,
            // longest 1000, sinceChange 900 gives min(150, 100) = 100.
            wait = std::chrono::nanoseconds(std::min(quiet - sinceUpdate, longest - sinceChange));
        }
        // The predicate ends the wait early once eitStop is set and notified, and it ignores
        // spurious wakeups.
        stopCondition.wait_for(stopLock, wait, [this] { return eitStop; });
    }
}

void PSIMuxControlSrvHandler::deliver(EITFeed& feed) {
    // The SID list is copied before the store lock is taken (lock order:
    // eitModeLock, store lock, muxLock, patLock).
    std::vector<int32_t> sids;
    {
        std::lock_guard<std::recursive_mutex> lock(eitModeLock);
        sids = eitSidList;
    }
    std::lock_guard<std::recursive_mutex> lock(feed.lock);
    // Every set flag is cleared, even for a service outside the SID list or missing from the
    // store, so skipped tables are not retried.
    for (auto& service : feed.dirty) {
        for (auto& table : service.second) {
            if (!table.second) continue;
            table.second = false;
            if (std::find(sids.begin(), sids.end(), service.first) == sids.end()) continue;
            auto s = feed.store.find(service.first);
            if (s == feed.store.end()) continue;
            auto t = s->second.find(table.first);
            if (t == s->second.end()) continue;
            forEachMux([&](int32_t, serviceMux& m) {
                bool inPAT = false;
                // Service 0 is never looked up in the PAT and always takes the rewritten table id.
                if (service.first != 0) {
                    std::lock_guard<std::recursive_mutex> pat(patLock);
                    for (const auto& p : currentPAT.programs)
                        if (p.number == service.first) inPAT = true;
                }
                EITMap one;
                if (inPAT) {
                    one[service.first][table.first] = t->second;
                } else {
                    // For a service not in the current PAT, the schedule keeps the low nibble
                    // under 0x60, so 0x52 becomes 0x62. Present/following always becomes 0x4F.
                    const int32_t tid = feed.schedule ? ((table.first & 0x0F) | 0x60) : 0x4F;
                    dvb_tables::EIT eit = t->second;
                    eit.tableId = tid;
                    one[service.first][tid] = eit;
                }
                if (feed.schedule)
                    m.newEITsch(one);
                else
                    m.newEITpf(one);
            });
        }
    }
    // newEITs needs feed.lock to flag changes, so nothing new can be flagged between the last
    // cleared flag and this reset.
    feed.pending = false;
}

}  // namespace thrift
}  // namespace vornal
