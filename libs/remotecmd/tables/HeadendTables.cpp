// The readers of the headend's tables.
#include <remotecmd/tables/HeadendTables.h>

namespace vornaldb {
namespace sq3 {

#define REMOTECMD_DEFINE_DO_SELECT(cls)                                         \
    std::vector<cls*>* cls::doSelect(sqlite3* db, const char* condition, ...) { \
        va_list args;                                                           \
        va_start(args, condition);                                              \
        std::vector<cls*>* rows = selectRows<cls>(db, condition, args);         \
        va_end(args);                                                           \
        return rows;                                                            \
    }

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

#undef REMOTECMD_DEFINE_DO_SELECT

}  // namespace sq3
}  // namespace vornaldb
