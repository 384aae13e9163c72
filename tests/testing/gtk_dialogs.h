// The GTK dialogs that a gui test finds open, to answer them as a user would.
// Window thread only.
#pragma once

#include <gtk/gtk.h>

#include <vector>

namespace zelqa::testing {

// The visible file choosers of `action` among the toplevel windows.
inline std::vector<GtkWidget*> open_file_choosers(GtkFileChooserAction action) {
  std::vector<GtkWidget*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget) &&
        gtk_file_chooser_get_action(GTK_FILE_CHOOSER(widget)) == action) {
      found.push_back(widget);
    }
  }
  g_list_free(toplevels);
  return found;
}

}  // namespace zelqa::testing
