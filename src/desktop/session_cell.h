// The account session, once the set-up hook has built it. The desktop's own
// parts that are made before it (the command gate, the sign-in host, the
// window listeners, the page-load hook) look it up here per call; the
// commands that need it are registered with it instead, once it exists.
#pragma once

#include <memory>

#include "app/account_session.h"
#include "base/shared_value.h"

namespace zelqa::desktop {

struct SessionCell {
  base::SharedValue<std::shared_ptr<app::AccountSession>> session;
};

}  // namespace zelqa::desktop
