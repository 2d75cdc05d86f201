#pragma once

#include <webkit2/webkit2.h>

namespace vpn::webview::gtk {

// Keeps only the editing actions of a view's context menu (cut, copy, paste, select all, input
// methods, spelling) and drops navigation, reload, downloads, new windows and the inspector, with
// the separators they leave. True when nothing is left, so no menu should open.
bool trim_context_menu(WebKitContextMenu* menu);

}  // namespace vpn::webview::gtk
