/*
 * Hands a login over to a new process and has the host start it. One fresh nonce goes into both
 * the stored session and the environment, and restore_login_at_startup compares the two.
 */
#include "account/login_restart.h"

#include "account/account_context.h"
#include "account/session_host.h"
#include "account/session_store.h"
#include "base/uuid.h"
#include "os/environment.h"

namespace zelqa::account {

base::Result<void> prepare_login_restart(AccountContext& context) {
  TRY_ASSIGN(const StoredLoginLock lock, lock_stored_login(context));
  TRY_ASSIGN(records::Session session, read_hub_session());
  const std::string nonce = base::new_uuid_text();
  session.restart_nonce = nonce;
  TRY(hub_session_entry());
  if (!store_hub_session(context, session)) return base::fail("无法完成登录");
  // Set only after the session is stored, so that the new process gets no nonce from here that the
  // store lacks.
  os::set_env("ZELQA_LOGIN_RESTART", nonce);
  return base::ok();
}

void perform_login_restart(SessionHost& host) {
  os::set_env("ZELQA_SKIP_STARTUP_INTRO", "1");
  host.release_instance_lock();
  host.restart_program();
  host.await_exit();
}

}  // namespace zelqa::account
