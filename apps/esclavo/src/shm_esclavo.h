// The agent's views of an input block: an RF input (tuning, scans, the
// tuner's scan reports and the input's PSI/SI task) and an IP input (its
// PSI/SI task).
#ifndef ESCLAVO_SHM_ESCLAVO_H
#define ESCLAVO_SHM_ESCLAVO_H

#include <moduleipc/nimrf_port.h>
#include <moduleipc/shm_nim.h>
#include <moduleipc/sitask_ports.h>

namespace vornal {

// RF input view of one call: built without attaching and without waiting for
// the block's creator; index is the block index (all ones for a number that
// is no RF input, which can never be attached and has no service port).
class shm_rfin_esclavo : public sitaskControlClient,
                         public nimrfControlClient,
                         public shm_base_rf_input {
public:
    explicit shm_rfin_esclavo(unsigned index);
    bool reinit_shared_data() override { return false; }
};

// IP input view of one call, likewise.
class shm_ipin_esclavo : public sitaskControlClient, public shm_base_ip_input {
public:
    explicit shm_ipin_esclavo(unsigned index);
    bool reinit_shared_data() override { return false; }
};

}  // namespace vornal

#endif
