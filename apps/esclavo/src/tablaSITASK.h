// The agent's short-lived reader of what one input's PSI/SI task holds: raw
// NIT and SDT sections, the networks and transport streams seen, and the
// input's stream time, each one loopback call to the task.
#ifndef ESCLAVO_TABLASITASK_H
#define ESCLAVO_TABLASITASK_H

#include <cstdint>
#include <memory>
#include <vector>

#include "shm_esclavo.h"

namespace vornal {

class tablaSITASK {
public:
    // Above 256 an IP input (257 to 384 give IP indexes 1 to 128), otherwise
    // an RF input (1 to 32).  Nothing is attached.
    explicit tablaSITASK(uint32_t entrada);
    virtual ~tablaSITASK();

    tablaSITASK(const tablaSITASK&) = delete;
    tablaSITASK& operator=(const tablaSITASK&) = delete;

    // Each question is true on success; a failed one (task not there, time-out,
    // the task's error) is logged and leaves its output as it was.
    bool getHora(int64_t& hora);
    // The task's raw sections appended to out, in the task's order.
    bool getNIT(std::vector<uint8_t>& out, uint8_t tid, uint16_t nid);
    bool getSDT(std::vector<uint8_t>& out, uint8_t tid, uint16_t tsid, uint16_t onid);
    // Summaries: a 16-bit big-endian count, then one fixed-size item per
    // network (tid, nid, version), transport stream (tid, onid, tsid,
    // version) or bouquet (id, version).
    bool getResumenNITs(std::vector<uint8_t>& out);
    bool getResumenSDTs(std::vector<uint8_t>& out);
    bool getResumenBATs(std::vector<uint8_t>& out);

    bool isIP() const { return ip_; }
    // The task's control port of the input, -1 when it has none.
    int32_t taskPort() const;

private:
    sitaskControlClient& task();

    std::unique_ptr<shm_rfin_esclavo> rf_;
    std::unique_ptr<shm_ipin_esclavo> ipView_;
    bool ip_;
};

}  // namespace vornal

#endif
