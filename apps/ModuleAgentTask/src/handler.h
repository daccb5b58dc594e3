#pragma once
// The management service the master calls on every module.
#include <cstdint>
#include <string>
#include <vector>

#include "ModuleAgentTaskSrv.h"
#include "update_process.h"

namespace vornal {
namespace module_agent_task {

extern const char* const MODEL_FILE;       // device tree "modelo"
extern const char* const HW_VERSION_FILE;  // device tree "hw_version"
extern const char* const SW_VERSION_FILE;  // "/etc/vornal/version/current_version"

class ModuleAgentTaskSrvHandler : public thrift::module::ModuleAgentTaskSrvIf {
public:
    // Looks the serial number up once.
    explicit ModuleAgentTaskSrvHandler(UpdateProcess& process);

    void getId(thrift::module::ModuleId& id) override;
    bool resetFactoryDefaults() override;
    void updateGetStatus(thrift::module::ModuleUpdateStatus& status) override;
    bool updateStopServices() override;
    bool updateRunBackup() override;
    bool updateRunPreUpgrade() override;
    bool updateRunUpgrade() override;
    bool updateRunPostUpgrade() override;
    bool updateReboot() override;
    bool updateFinish() override;
    bool updateRunIntegrityCheck() override;
    bool updateSetActiveOK() override;
    bool updateSetBackupOK() override;
    bool setTime(int64_t timestamp) override;
    void getLogFiles(std::string& bytes) override;
    void getModuleMACs(std::vector<std::string>& macs) override;

private:
    std::string serialNumber_;
    UpdateProcess& process_;
};

// The serial number from the board tool "SERIAL" (its first line when it
// prints exactly two and the second is "OK"); "" otherwise.
std::string getSerialNumber();

// Whether a connection from address is served: the master's addresses (the
// master's host name resolved now) and the module itself on 127.0.0.1.
bool isAllowedPeer(const std::string& address);

// Serves the management service on port (every address) until the process
// ends; returns only when it could not listen.
void serveModuleAgentTaskSrv(uint32_t port, UpdateProcess& process);

}  // namespace module_agent_task
}  // namespace vornal
