// Board programs the controller's TOT and time steps start in the background.
#ifndef CONTROLADOR_PROGRAMAS_H
#define CONTROLADOR_PROGRAMAS_H

#include <string>

namespace vornal {

// The TOT offsets script, which writes FILE_TOT_CONF.
inline const std::string PROG_SET_GENERA_TOT{"/usr/bin/set_genera_tot.sh"};
// The time callback, with its argument.
inline const std::string PROG_NTP_CALLBACK{"/usr/bin/ntpCallback"};
inline const std::string ARG_NTP_CALLBACK_CONTROLLER{"controller"};

}  // namespace vornal

#endif
