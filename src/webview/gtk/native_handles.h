#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "webview/app.h"

namespace vpn::webview::gtk {

// The toolkit objects behind a window of the GTK runtime, for code that drives windows from
// outside their page: the test driver. Null once the window's widgets are gone.
WebKitWebView* native_web_view(Window& window);
GtkWindow* native_window(Window& window);
// Brings the window to the front the way the runtime itself does (on X11 an unmapped window is
// shown and focused once it maps).
void present_now(Window& window);

}  // namespace vpn::webview::gtk
