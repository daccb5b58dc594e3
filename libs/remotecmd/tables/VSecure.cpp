// The registered TVs' reader.
#include <remotecmd/tables/VSecure.h>

namespace vornaldb {
namespace sq3 {

REMOTECMD_DEFINE_DO_SELECT(tVSecure)

}  // namespace sq3
}  // namespace vornaldb
