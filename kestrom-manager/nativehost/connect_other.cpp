// The desktop connector of every platform without cookie import. A platform that supports it
// defines connectToKestrom in its own file, built only there.
#include "kestrom-manager/nativehost/desktop.h"

namespace kestrom::manager::nativehost {

#if !defined(_WIN32)
Result<std::unique_ptr<DesktopConn>> connectToKestrom() {
  return Fail("Chrome cookie import is only supported on Windows");
}
#endif

}  // namespace kestrom::manager::nativehost
