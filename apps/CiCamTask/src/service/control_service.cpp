// The CI control service: the handler of one slot and the two loopback
// servers.
#include "control_service.h"

#include <memory>
#include <string>

#include <moduleipc/thrift_utils.h>
#include <platform/log.h>

#include "../slots/cam_slot.h"
#include "../task/libci_config.h"

using namespace vornal::thrift::ci_module;

namespace {

// The array is indexed by slot number, and control_port reads it only for slots 0 and 1.
constexpr int CONTROL_PORTS[CAM_SLOTS] = {9500, 9510};

// A server is stored here only after start() succeeds, and entries are never reset.
std::unique_ptr<vornal::thrift::utils::SimpleServer> g_servers[CAM_SLOTS];

}  // namespace

void cm_CIControlSrvHandler::getCAMStatus(CiCamTaskStatus& _return) {
    get_cam_task_status(static_cast<unsigned>(slot_), _return);
}

ciHardware cm_CIControlSrvHandler::getCiHardware() { return detected_ci_hardware; }

void cm_CIControlSrvHandler::DescramblingAlarmState(const bool active) {
    // The warning is logged only when set_descrambling_alarm returns true.
    if (set_descrambling_alarm(static_cast<unsigned>(slot_), active))
        vornal::logSys(LOG_WARNING, "Slot%d: Descrambling Alarm set to %u", slot_, active ? 1u : 0u);
}

bool cm_CIControlSrvHandler::RequestCAMReset(const bool userRequest) {
    request_cam_reset(static_cast<unsigned>(slot_), userRequest);
    // True is returned whatever the request leads to.
    return true;
}

bool cm_CIControlSrvHandler::ClearCAPMTList(const int16_t ssnb) {
    // Clearing is a new list with an empty map.
    return new_capmt_list(static_cast<unsigned>(slot_), ssnb, {}) != 0;
}

bool cm_CIControlSrvHandler::NewCAPMTList(const int16_t ssnb, const std::map<int32_t, CAPMT>& CAPMTlist) {
    return new_capmt_list(static_cast<unsigned>(slot_), ssnb, CAPMTlist) != 0;
}

bool cm_CIControlSrvHandler::AddCAPMT(const int16_t ssnb, const CAPMT& newCAPMT) {
    return add_capmt(static_cast<unsigned>(slot_), ssnb, newCAPMT) != 0;
}

bool cm_CIControlSrvHandler::UpdateCAPMT(const int16_t ssnb, const CAPMT& updatedCAPMT) {
    return update_capmt(static_cast<unsigned>(slot_), ssnb, updatedCAPMT) != 0;
}

int32_t cm_CIControlSrvHandler::mmiStartSession() { return mmi_start_session(static_cast<unsigned>(slot_)); }

int32_t cm_CIControlSrvHandler::mmiEndSession(const int32_t sessionHandle) {
    return mmi_end_session(static_cast<unsigned>(slot_), sessionHandle);
}

int32_t cm_CIControlSrvHandler::mmiSendResponse(const int32_t sessionHandle,
                                                const vornal::thrift::mmi::MMIResponse& mmiResponse) {
    // Only the low 8 bits of the index are sent, so 0x102 becomes screen 2. A cancel takes
    // precedence, and the response text is then ignored.
    const uint8_t screen = static_cast<uint8_t>(mmiResponse.ScreenIndex & 0xFF);
    if (mmiResponse.cancel) return mmi_cancel_screen(static_cast<unsigned>(slot_), sessionHandle, screen);
    return mmi_answer_screen(static_cast<unsigned>(slot_), sessionHandle, screen, mmiResponse.responseText);
}

bool cm_CIControlSrvHandler::areYouThere() { return true; }

int control_port(int32_t slot) { return slot == 0 || slot == 1 ? CONTROL_PORTS[slot] : -1; }

int start_control_servers() {
    try {
        for (unsigned slot = 0; slot < CAM_SLOTS; ++slot) {
            // Slots already serving are skipped, so calling this again starts only the servers
            // still missing.
            if (g_servers[slot]) continue;
            const int port = control_port(static_cast<int32_t>(slot));
            vornal::logSys(LOG_INFO, "Thrift server %d listening on port %d", static_cast<int>(slot), port);
            auto handler = std::make_shared<cm_CIControlSrvHandler>(static_cast<int32_t>(slot));
            auto processor = std::make_shared<cm_CIControlSrvProcessor>(handler);
            auto server = std::make_unique<vornal::thrift::utils::SimpleServer>(processor, static_cast<uint32_t>(port));
            server->setThreadName("ciSrv" + std::to_string(slot));
            server->start();
            // If the constructor or start() throws, nothing is stored for that slot, and a later
            // call retries it.
            g_servers[slot] = std::move(server);
        }
    } catch (const std::exception& e) {
        vornal::logSys(LOG_ERR, "ciSrv: %s", e.what());
        return -1;
    }
    return 0;
}

bool control_servers_listening(int timeoutMs) {
    bool all = true;
    // Because all sits on the right of the &&, every started server gets its waitForStart even
    // after an earlier one failed. A missing server gives false without any wait.
    for (auto& server : g_servers) all = server && server->waitForStart(timeoutMs) && all;
    return all;
}
