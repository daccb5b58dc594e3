// Customer-variant group: the time-zone settings that the customer-variant
// headend writes (idtimezone, codtimezone, subtimezone, in that order).
// Included only by that headend's units.
#ifndef VORNAL_CONSTANTS_CUSTOMER_VARIANT_H
#define VORNAL_CONSTANTS_CUSTOMER_VARIANT_H

#include <string>

namespace vornal {

inline const std::string TEXT_AU{"AU"};
inline const std::string TEXT_AUS{"AUS"};
inline const std::string TEXT_AUSTRALIA_SYDNEY{"Australia/Sydney"};

}  // namespace vornal

#endif  // VORNAL_CONSTANTS_CUSTOMER_VARIANT_H
