// The readers of the headend's tables.
#include <remotecmd/tables/HeadendTables.h>

namespace vornaldb {
namespace sq3 {

REMOTECMD_DEFINE_DO_SELECT(tRedesBases)
REMOTECMD_DEFINE_DO_SELECT(tRedesCabecera)
REMOTECMD_DEFINE_DO_SELECT(tRedesModulos)
REMOTECMD_DEFINE_DO_SELECT(tModulosCabecera)
REMOTECMD_DEFINE_DO_SELECT(tNetworkConfigurationGlobal)
REMOTECMD_DEFINE_DO_SELECT(tConfiguracionWebGlobal)
REMOTECMD_DEFINE_DO_SELECT(tChannelMappingList)
REMOTECMD_DEFINE_DO_SELECT(tAudioLanguageListGlobal)
REMOTECMD_DEFINE_DO_SELECT(tScramblingGlobal)
REMOTECMD_DEFINE_DO_SELECT(tScramblingKeysGlobal)

}  // namespace sq3
}  // namespace vornaldb
