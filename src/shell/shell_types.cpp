/*
 * Any kind other than Started is named "Finished".
 */
#include "shell/shell_types.h"

namespace zelqa::shell {

const char* page_load_kind_name(PageLoadKind kind) {
  return kind == PageLoadKind::Started ? "Started" : "Finished";
}

}  // namespace zelqa::shell
