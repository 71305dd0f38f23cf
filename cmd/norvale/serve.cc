#include "cmd/norvale/serve.h"

namespace norvale {

base::Result<void> Serve(int64_t, int64_t, int64_t, const types::BuildMeta&, bool, int64_t) {
  return base::Fail(base::Error("serve: not built yet"));
}

}  // namespace norvale
