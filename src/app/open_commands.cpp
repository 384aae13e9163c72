/*
 * Puts a check in front of the desktop opener: a path or link that fails it returns the error and
 * is not opened.
 */
#include "app/open_commands.h"

#include "account/hub_address.h"
#include "app/local_path.h"

namespace zelqa::app {

base::Result<void> open_path(os::Opener& opener, std::string_view path) {
  TRY(validate_local_path(path));
  return opener.open_path(path);
}

base::Result<void> open_external(os::Opener& opener, std::string_view url) {
  TRY_ASSIGN(const std::string link, account::check_external_link(url));
  return opener.open_url(link);
}

}  // namespace zelqa::app
