/*
 * Implements a GTK container that reports a stored width and height as both its minimum and its
 * natural size, then gives its child the whole area it is allocated. The setter changes the stored
 * size and queues a layout; in that pass GTK asks the size callbacks and then calls the allocation
 * one.
 */
#include "webview/gtk/fit_box.h"

#include <algorithm>

namespace vpn::webview::gtk {

namespace {

// The parent struct must stay first, since GObject casts the same pointer between both types.
struct FitBox {
    GtkBin parent;
    int width;
    int height;
};

struct FitBoxClass {
    GtkBinClass parent_class;
};

// Generates fit_box_get_type and looks for fit_box_init and fit_box_class_init by these exact
// names.
G_DEFINE_TYPE(FitBox, fit_box, GTK_TYPE_BIN)

FitBox* as_fit_box(GtkWidget* widget) {
    return G_TYPE_CHECK_INSTANCE_CAST(widget, fit_box_get_type(), FitBox);
}

void fit_box_init(FitBox* box) {
    // Without a GdkWindow of its own the box shares its parent's coordinates, which is why the
    // allocation can go to the child with x and y unchanged.
    gtk_widget_set_has_window(GTK_WIDGET(box), FALSE);
    box->width = 1;
    box->height = 1;
}

GtkSizeRequestMode request_mode(GtkWidget*) {
    // Neither dimension depends on the other, so the two variants below ignore the size they are
    // given.
    return GTK_SIZE_REQUEST_CONSTANT_SIZE;
}

void preferred_width(GtkWidget* widget, int* minimum, int* natural) {
    *minimum = *natural = as_fit_box(widget)->width;
}

void preferred_height(GtkWidget* widget, int* minimum, int* natural) {
    *minimum = *natural = as_fit_box(widget)->height;
}

void preferred_height_for_width(GtkWidget* widget, int, int* minimum, int* natural) {
    preferred_height(widget, minimum, natural);
}

void preferred_width_for_height(GtkWidget* widget, int, int* minimum, int* natural) {
    preferred_width(widget, minimum, natural);
}

void size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
    gtk_widget_set_allocation(widget, allocation);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (!child || !gtk_widget_get_visible(child))
        return;
    // The child is measured, as GTK requires before an allocation, but gets the box's size.
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_width(child, &minimum, &natural);
    gtk_widget_get_preferred_height_for_width(child, allocation->width, &minimum, &natural);
    gtk_widget_size_allocate(child, allocation);
}

void fit_box_class_init(FitBoxClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    // All the size callbacks are replaced together, so the child's wishes do not get into the
    // request by another route.
    widget->get_request_mode = request_mode;
    widget->get_preferred_width = preferred_width;
    widget->get_preferred_height = preferred_height;
    widget->get_preferred_height_for_width = preferred_height_for_width;
    widget->get_preferred_width_for_height = preferred_width_for_height;
    widget->size_allocate = size_allocate;
}

}  // namespace

GtkWidget* fit_box_new(int width, int height) {
    GtkWidget* box = GTK_WIDGET(g_object_new(fit_box_get_type(), nullptr));
    fit_box_set_size(box, width, height);
    return box;
}

void fit_box_set_size(GtkWidget* widget, int width, int height) {
    FitBox* box = as_fit_box(widget);
    // Sizes below one are raised, so 0 by -5 becomes 1 by 1. The comparison comes after this, so a
    // request that clamps to the present size queues no layout.
    width = std::max(1, width);
    height = std::max(1, height);
    if (box->width == width && box->height == height)
        return;
    box->width = width;
    box->height = height;
    gtk_widget_queue_resize(widget);
}

}  // namespace vpn::webview::gtk
