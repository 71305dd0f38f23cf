#include "cmd/norvale/devices.h"

namespace norvale {

base::Result<void> Devices() { return base::Fail(base::Error("devices: not built yet")); }

}  // namespace norvale
