// The agent's input block views.
#include "shm_esclavo.h"

namespace vornal {

// Each base gets the same block index, and LINK_TIMEOUT_NONE keeps construction from waiting on
// the block's creator.
shm_rfin_esclavo::shm_rfin_esclavo(unsigned index)
    : sitaskControlClient(index, INPUT_RF),
      nimrfControlClient(index),
      shm_base_rf_input(index, LINK_TIMEOUT_NONE)
{
}

// The same as the RF view, without a tuner control client.
shm_ipin_esclavo::shm_ipin_esclavo(unsigned index)
    : sitaskControlClient(index, INPUT_IP), shm_base_ip_input(index, LINK_TIMEOUT_NONE)
{
}

}  // namespace vornal
