#pragma once
// The database manager as far as the module block and its loopback services
// go: creator of the module block, serves its control service (8000) and the
// remultiplexer's notifications (9281), and passes every remultiplexer status
// and bitrate report on to the status collector (8001).
#include <moduleipc/shm_module.h>

namespace modulesim {

class DatabaseManager : public shm_module_dbmanager {
public:
    explicit DatabaseManager(allowed_config_t config) : shm_module_dbmanager(config) {}

    // Asks the remultiplexer for its current status (9280).
    void getRemuxerStatus(vornal::thrift::remuxer::remuxerStatus& status) override;

    void notifyRemuxerStarted() override;
    void newRemuxerStatus(const vornal::thrift::remuxer::remuxerStatus& status) override;
    void newRemuxerBitrates(const vornal::thrift::remuxer::remuxerBitrates& bitrates) override;
    void addPidRemappings(const std::map<int16_t, vornal::thrift::remuxer::remuxedPID>&) override {}
    void clearPidRemappings(const std::set<int16_t>&) override {}
    void addServiceRemappings(const std::map<int16_t, vornal::thrift::remuxer::remuxedService>&) override {}
    void clearServiceRemappings(const std::set<int16_t>&) override {}
    void clearAllRemappingsFromInput(const int32_t) override {}
    void clearAllRemappings() override {}
};

}  // namespace modulesim
