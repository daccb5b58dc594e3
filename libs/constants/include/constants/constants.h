// Every group of the shared constants.  A unit that needs only some groups
// includes those headers instead; the groups are independent of each other.
#ifndef VORNAL_CONSTANTS_CONSTANTS_H
#define VORNAL_CONSTANTS_CONSTANTS_H

#include <constants/address_patterns.h>
#include <constants/controller_name.h>
#include <constants/countries.h>
#include <constants/customer_variant.h>
#include <constants/firmware_announcement.h>
#include <constants/platform.h>
#include <constants/si_tables.h>
#include <constants/slave_methods.h>
#include <constants/table_placeholder.h>
#include <constants/module_databases.h>
#include <constants/task_names.h>
#include <constants/wizard_keys.h>

#endif  // VORNAL_CONSTANTS_CONSTANTS_H
