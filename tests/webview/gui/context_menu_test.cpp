// The views' context menu keeps editing actions only.
#include <gtest/gtest.h>

#include <vector>

#include "webview/gtk/context_menu.h"

namespace vpn::webview::gtk {
namespace {

// Stands for a separator in both the input and the expected lists, so one vector of actions can
// describe a whole menu.
constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// Builds a real menu from `actions`, trims it in place and reads back what is left. `empty`
// receives the return value of trim_context_menu.
std::vector<WebKitContextMenuAction> trimmed(const std::vector<WebKitContextMenuAction>& actions,
                                             bool& empty) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action : actions)
        webkit_context_menu_append(
            menu, action == kSeparator ? webkit_context_menu_item_new_separator()
                                       : webkit_context_menu_item_new_from_stock_action(action));
    empty = trim_context_menu(menu);
    std::vector<WebKitContextMenuAction> left;
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        left.push_back(webkit_context_menu_item_is_separator(item)
                           ? kSeparator
                           : webkit_context_menu_item_get_stock_action(item));
    }
    // The item list belongs to the menu, so the menu is released only after the loop has read it.
    g_object_unref(menu);
    return left;
}

TEST(ContextMenu, KeepsEditingActionsAndTheSeparatorsBetweenThem) {
    using A = WebKitContextMenuAction;
    const A back = WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, reload = WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
            copy = WEBKIT_CONTEXT_MENU_ACTION_COPY, paste = WEBKIT_CONTEXT_MENU_ACTION_PASTE,
            all = WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
            open = WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
            inspect = WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT;
    struct Case {
        std::vector<A> menu, left;
    };
    // In the second case the separators around the removed reload collapse into one between copy
    // and paste, and the one before inspect goes because nothing follows it. The third loses its
    // leading and trailing separators, and the fourth shows that separators alone do not keep a
    // menu alive.
    const Case cases[] = {
        {{back, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP, reload},
         {}},
        {{copy, kSeparator, reload, kSeparator, paste, kSeparator, inspect},
         {copy, kSeparator, paste}},
        {{kSeparator, open, kSeparator, copy, all, kSeparator}, {copy, all}},
        {{WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, kSeparator, kSeparator}, {}},
    };
    for (const auto& c : cases) {
        bool empty = false;
        EXPECT_EQ(trimmed(c.menu, empty), c.left);
        // The return value must be true exactly when no item is left, separators included.
        EXPECT_EQ(empty, c.left.empty());
    }
}

}  // namespace
}  // namespace vpn::webview::gtk
