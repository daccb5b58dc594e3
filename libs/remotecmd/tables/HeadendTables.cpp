// The readers of the headend's tables.
#include <remotecmd/tables/HeadendTables.h>

namespace vornaldb {
namespace sq3 {

// Expands REMOTECMD_DEFINE_DO_SELECT for twelve record types and adds one helper that indexes
// tConfiguracionWebGlobal rows by the text of their nombre.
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
REMOTECMD_DEFINE_DO_SELECT(tVersiones)
REMOTECMD_DEFINE_DO_SELECT(tVersionesModulos)

}  // namespace sq3

// The map holds the vector's own pointers, not copies, so its entries last only while the rows'
// owner keeps them; every row must be non-null.
std::map<std::string, sq3::tConfiguracionWebGlobal*> copyVectorToMap(
    const std::vector<sq3::tConfiguracionWebGlobal*>& rows) {
    std::map<std::string, sq3::tConfiguracionWebGlobal*> byName;
    for (sq3::tConfiguracionWebGlobal* row : rows)
        byName[row->nombre != nullptr ? row->nombre->toString() : std::string()] = row;
    return byName;
}
}  // namespace vornaldb
