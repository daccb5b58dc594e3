// The input's control-service queries: each answered by a job on SiHandler through a promise, from the stores.
#include "dvb_si_input.h"

#include "sitask_log.h"
#include <platform/ticks.h>

#include <platform/dvbpsithrift.h>
#include <platform/log.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace vornal {
namespace sitask {

namespace tables = vornal::thrift::dvb_tables;
namespace control = vornal::thrift::sitask;

namespace {

using Self = dvb_si_input;

// How often ask wakes to check closing_ while it waits for its answer.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(100);

// Only TABLE_COMPLETE counts, so tables still collecting sections are never returned to a query.
bool isComplete(const stored_si_table_structure& table) { return table.state == TABLE_COMPLETE; }

// The first complete table of the store that matches, or null.
template <typename Match>
const stored_si_table_structure* firstComplete(const stored_si_table_structure_head& store, Match match) {
    for (const auto& table : store.tables) {
        if (isComplete(table) && match(table)) return &table;
    }
    return nullptr;
}

// The store's first table when it is complete, or null.
const stored_si_table_structure* firstIfComplete(const stored_si_table_structure_head& store) {
    // Only the front table is looked at; a later complete table in the same store is not returned.
    if (store.tables.empty() || !isComplete(store.tables.front())) return nullptr;
    return &store.tables.front();
}

template <typename T>
T missing() {
    // version -1 marks a table the input does not hold. Every gett* query uses this as its
    // fallback.
    T table;
    table.version = -1;
    return table;
}

}  // namespace

template <typename T>
T dvb_si_input::ask(std::function<void(Self&, T&)> compute, const T& fallback) {
    // The promise is shared so that the posted job, and not this frame, owns it. ask may throw and
    // return before the job runs.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    // A weak reference lets a job that runs after the processor is gone answer with the fallback
    // instead of touching its stores.
    std::weak_ptr<Self> weak = weak_from_this();
    boost::asio::post(*loop_, [weak, promise, compute = std::move(compute), fallback] {
        // compute fills a copy of the fallback, so a query that finds nothing returns the fallback
        // unchanged: {} for lists, or missing<T>() for tables.
        T value = fallback;
        if (auto self = weak.lock()) {
            try {
                compute(*self, value);
            } catch (const std::exception& e) {
                // A stored table the converter refuses: the caller gets the default answer.
                TABLE_LOG(LOG_INFO, "SI%u: query answered by default: %s", self->number(), e.what());
                // value is reset because compute may have partly filled it before throwing.
                value = fallback;
            }
        }  // the owning reference goes before the answer
        promise->set_value(std::move(value));
    });
    // Without a time-out; only a processor being destroyed (possibly from SiHandler itself) ends the wait.
    while (answer.wait_for(WAIT_SLICE) != std::future_status::ready) {
        if (closing_.load()) throw std::runtime_error("the table processor is closing");
    }
    return answer.get();
}

void dvb_si_input::getDvbNetworks(std::vector<control::dvbNetwork>& result) {
    result = ask<std::vector<control::dvbNetwork>>(
        [](Self& self, std::vector<control::dvbNetwork>& out) {
            // Every complete NIT is listed, actual and other alike. Ids are narrowed to the signed
            // thrift types, so network id 0xFFFF reads as -1.
            for (const auto& table : self.nitStore_.tables) {
                if (!isComplete(table)) continue;
                control::dvbNetwork n;
                n.tid = static_cast<int8_t>(table.table_id);
                n.networkID = static_cast<int16_t>(table.table_id_extension);
                n.NITversion = static_cast<int8_t>(table.version);
                out.push_back(n);
            }
        },
        {});
}

void dvb_si_input::getDvbMuxes(std::vector<control::dvbMux>& result) {
    result = ask<std::vector<control::dvbMux>>(
        [](Self& self, std::vector<control::dvbMux>& out) {
            for (const auto& table : self.sdtStore_.tables) {
                if (!isComplete(table)) continue;
                control::dvbMux m;
                m.tid = static_cast<int8_t>(table.table_id);
                m.transporID = static_cast<int16_t>(table.table_id_extension);
                // aux_high holds the original_network_id that process_sdt_section stored with the
                // table.
                m.originalNetworkID = static_cast<int16_t>(table.aux_high);
                m.SDTversion = static_cast<int8_t>(table.version);
                out.push_back(m);
            }
        },
        {});
}

void dvb_si_input::getDvbBouquets(std::vector<control::dvbBouquet>& result) {
    result = ask<std::vector<control::dvbBouquet>>(
        [](Self& self, std::vector<control::dvbBouquet>& out) {
            for (const auto& table : self.batStore_.tables) {
                if (!isComplete(table)) continue;
                control::dvbBouquet b;
                b.bouquetID = static_cast<int16_t>(table.table_id_extension);
                b.BATversion = static_cast<int8_t>(table.version);
                out.push_back(b);
            }
        },
        {});
}

// ---- raw sections and decoded tables, one pair per table kind ----

namespace {

using Sections = std::vector<std::string>;

// Signed thrift ids are compared as unsigned, so a tsid of -1 matches 0xFFFF and -32768 matches
// 0x8000.
bool matchesSdt(const stored_si_table_structure& t, int8_t tid, int16_t tsid, int16_t onid) {
    return t.table_id == static_cast<uint8_t>(tid) && t.table_id_extension == static_cast<uint16_t>(tsid) &&
           t.aux_high == static_cast<uint16_t>(onid);
}

bool matchesNit(const stored_si_table_structure& t, int8_t tid, int16_t nid) {
    return t.table_id == static_cast<uint8_t>(tid) && t.table_id_extension == static_cast<uint16_t>(nid);
}

// This matches on the extension alone: the program number for a PMT, or the bouquet id for a BAT.
bool matchesExtension(const stored_si_table_structure& t, int16_t extension) {
    return t.table_id_extension == static_cast<uint16_t>(extension);
}

}  // namespace

void dvb_si_input::getbPAT(Sections& result) {
    result = ask<Sections>(
        [](Self& self, Sections& out) {
            // out is left empty when no complete PAT is held.
            if (auto* t = firstIfComplete(self.patStore_)) out = sections_as_vector(*t);
        },
        {});
}

void dvb_si_input::gettPAT(tables::PAT& result) {
    result = ask<tables::PAT>(
        [](Self& self, tables::PAT& out) {
            if (auto* t = firstIfComplete(self.patStore_)) out = tables::r2tPAT(sections_as_list(*t));
        },
        missing<tables::PAT>());
}

void dvb_si_input::getbPMT(Sections& result, const int16_t sid) {
    result = ask<Sections>(
        [sid](Self& self, Sections& out) {
            auto match = [sid](const stored_si_table_structure& t) { return matchesExtension(t, sid); };
            // This returns the first complete PMT for the program. If the program has entries on
            // two PIDs, the one that comes first in the store wins.
            if (auto* t = firstComplete(self.pmtStore_, match)) out = sections_as_vector(*t);
        },
        {});
}

void dvb_si_input::gettPMT(tables::PMT& result, const int16_t sid) {
    result = ask<tables::PMT>(
        [sid](Self& self, tables::PMT& out) {
            auto match = [sid](const stored_si_table_structure& t) { return matchesExtension(t, sid); };
            auto* t = firstComplete(self.pmtStore_, match);
            // Only the first section is decoded. The emptiness check keeps a table with no
            // sections from being read.
            if (t != nullptr && !t->sections.empty()) out = tables::r2tPMT(t->sections.front().data);
        },
        missing<tables::PMT>());
}

void dvb_si_input::getbCAT(Sections& result) {
    result = ask<Sections>(
        [](Self& self, Sections& out) {
            if (auto* t = firstIfComplete(self.catStore_)) out = sections_as_vector(*t);
        },
        {});
}

void dvb_si_input::gettCAT(tables::CAT& result) {
    result = ask<tables::CAT>(
        [](Self& self, tables::CAT& out) {
            if (auto* t = firstIfComplete(self.catStore_)) out = tables::r2tCAT(sections_as_list(*t));
        },
        missing<tables::CAT>());
}

void dvb_si_input::getbSDT(Sections& result, const int8_t tid, const int16_t tsid, const int16_t onid) {
    result = ask<Sections>(
        [=](Self& self, Sections& out) {
            // tid, tsid and onid are captured by value because the job may still run after this
            // call has returned on a close.
            auto match = [=](const stored_si_table_structure& t) { return matchesSdt(t, tid, tsid, onid); };
            if (auto* t = firstComplete(self.sdtStore_, match)) out = sections_as_vector(*t);
        },
        {});
}

void dvb_si_input::gettSDT(tables::SDT& result, const int8_t tid, const int16_t tsid, const int16_t onid) {
    result = ask<tables::SDT>(
        [=](Self& self, tables::SDT& out) {
            auto match = [=](const stored_si_table_structure& t) { return matchesSdt(t, tid, tsid, onid); };
            if (auto* t = firstComplete(self.sdtStore_, match)) out = tables::r2tSDT(sections_as_list(*t));
        },
        missing<tables::SDT>());
}

void dvb_si_input::getbNIT(Sections& result, const int8_t tid, const int16_t nid) {
    result = ask<Sections>(
        [=](Self& self, Sections& out) {
            auto match = [=](const stored_si_table_structure& t) { return matchesNit(t, tid, nid); };
            if (auto* t = firstComplete(self.nitStore_, match)) out = sections_as_vector(*t);
        },
        {});
}

void dvb_si_input::gettNIT(tables::NIT& result, const int8_t tid, const int16_t nid) {
    result = ask<tables::NIT>(
        [=](Self& self, tables::NIT& out) {
            auto match = [=](const stored_si_table_structure& t) { return matchesNit(t, tid, nid); };
            if (auto* t = firstComplete(self.nitStore_, match)) out = tables::r2tNIT(sections_as_list(*t));
        },
        missing<tables::NIT>());
}

void dvb_si_input::getbBAT(Sections& result, const int16_t bouquetId) {
    result = ask<Sections>(
        [bouquetId](Self& self, Sections& out) {
            auto match = [bouquetId](const stored_si_table_structure& t) { return matchesExtension(t, bouquetId); };
            if (auto* t = firstComplete(self.batStore_, match)) out = sections_as_vector(*t);
        },
        {});
}

void dvb_si_input::gettBAT(tables::BAT& result, const int16_t bouquetId) {
    result = ask<tables::BAT>(
        [bouquetId](Self& self, tables::BAT& out) {
            auto match = [bouquetId](const stored_si_table_structure& t) { return matchesExtension(t, bouquetId); };
            if (auto* t = firstComplete(self.batStore_, match)) out = tables::r2tBAT(sections_as_list(*t));
        },
        missing<tables::BAT>());
}

void dvb_si_input::getbTOT(Sections& result) {
    result = ask<Sections>(
        [](Self& self, Sections& out) {
            if (auto* t = firstIfComplete(self.totStore_)) out = sections_as_vector(*t);
        },
        {});
}

void dvb_si_input::gettTOT(tables::TOT& result) {
    result = ask<tables::TOT>(
        [](Self& self, tables::TOT& out) {
            auto* t = firstIfComplete(self.totStore_);
            // Only the first TOT section is decoded.
            if (t != nullptr && !t->sections.empty()) out = tables::r2tTOT(t->sections.front().data);
        },
        missing<tables::TOT>());
}

int64_t dvb_si_input::getMuxTime() {
    return ask<int64_t>(
        [](Self& self, int64_t& out) {
            // muxTime_ of 0 means no broadcast time is held, so the fallback 0 is returned.
            if (self.muxTime_ == 0) return;
            // Adds the whole seconds elapsed since the time was set. A time of 1000 set three and
            // a half seconds ago gives 1003; the fraction is dropped.
            out = self.muxTime_ + (steady_ns() - self.muxTimeSetAt_) / 1000000000;
        },
        0);
}

int32_t dvb_si_input::dumpSitask(const std::string& dumpName, const std::string& muxName) {
    // The names become folders: one that would leave the dump area is refused before anything is touched,
    // with an answer no dump gives (a failure is an exception, an empty dump 0).
    if (unsafe_dump_name(dumpName) || unsafe_dump_name(muxName)) {
        vornal::logSys(LOG_WARNING, "SI%u: PSI/SI dump refused: a dump or mux name may not hold '/' or NUL, nor be '.' or '..'",
                       number_);
        return DUMP_REFUSED;
    }
    // dump_tables runs on the handler loop like the queries. The answer is 0 if the processor is
    // gone when the job runs.
    const int32_t written = ask<int32_t>(
        [dumpName, muxName](Self& self, int32_t& out) { out = self.dump_tables(dumpName, muxName); }, 0);
    TABLE_LOG(LOG_NOTICE, "SI%u: PSI/SI dump wrote %d bytes", number_, written);
    return written;
}

}  // namespace sitask
}  // namespace vornal
