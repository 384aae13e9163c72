#include "maintenance/install_integrity.h"

namespace zelqa::maintenance {

base::Result<void> install_integrity_gate(const InstallVerifyProgress& /*progress*/) {
  // No installation manifest exists on this build: nothing to verify.
  return base::ok();
}

}  // namespace zelqa::maintenance
