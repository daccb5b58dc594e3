#pragma once
// The SI descriptors, sections and the NIT, SDT, EIT and TOT builders.
#include "headendcommon/si_descriptors.h"
#include "headendcommon/si_eit.h"
#include "headendcommon/si_nit.h"
#include "headendcommon/si_sdt.h"
#include "headendcommon/si_sections.h"
#include "headendcommon/si_tot.h"
