#pragma once
// Everything of the common headend library.
#include "headendcommon/dvbutils.h"
#include "headendcommon/identity.h"
#include "headendcommon/rfplans.h"
#include "headendcommon/sysload.h"
#include "headendcommon/userlog.h"
