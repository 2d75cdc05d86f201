#pragma once

#include <gtk/gtk.h>

namespace vpn::webview::gtk {

// A one-child container whose size request is exactly the size it was given, whatever its child
// would like. A fixed-size GTK window takes its child's natural size, and a web view's natural
// size is its page's content size, which never falls below the present viewport: with the view
// as the window's child, the window could grow but never shrink.
GtkWidget* fit_box_new(int width, int height);
// Sets the requested size (logical pixels) and queues a new layout when it changed.
void fit_box_set_size(GtkWidget* box, int width, int height);

}  // namespace vpn::webview::gtk
