// The readers of the modules' input and output tables.
#include <remotecmd/tables/InputTables.h>
#include <remotecmd/tables/OutputTables.h>

namespace vornaldb {
namespace sq3 {

// Expands REMOTECMD_DEFINE_DO_SELECT once for each of sixteen record types, seven in the first
// group and nine in the second. The file holds nothing else, so whatever each type gets comes
// wholly from the macro, and a new table type needs one more expansion line here.
REMOTECMD_DEFINE_DO_SELECT(tEntradasGlobal)
REMOTECMD_DEFINE_DO_SELECT(tNimGlobal)
REMOTECMD_DEFINE_DO_SELECT(tNimCOFDMGlobal)
REMOTECMD_DEFINE_DO_SELECT(tNimQAMGlobal)
REMOTECMD_DEFINE_DO_SELECT(tIptvOttGlobal)
REMOTECMD_DEFINE_DO_SELECT(tDiSEqCGlobal)
REMOTECMD_DEFINE_DO_SELECT(tLNBlistGlobal)

REMOTECMD_DEFINE_DO_SELECT(tSalidasLogicasGlobal)
REMOTECMD_DEFINE_DO_SELECT(tRFEmitGlobal)
REMOTECMD_DEFINE_DO_SELECT(tIPOutGlobal)
REMOTECMD_DEFINE_DO_SELECT(tServiciosSalidaGlobal)
REMOTECMD_DEFINE_DO_SELECT(tPIDsSalidaGlobal)
REMOTECMD_DEFINE_DO_SELECT(tRemappingPIDsGlobal)
REMOTECMD_DEFINE_DO_SELECT(tRemappingServiciosGlobal)
REMOTECMD_DEFINE_DO_SELECT(tSAPGlobal)
REMOTECMD_DEFINE_DO_SELECT(tSAPGroupGlobal)

}  // namespace sq3
}  // namespace vornaldb
