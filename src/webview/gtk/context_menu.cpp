/*
 * Cuts a WebKit context menu down to a fixed list of stock actions, editing the caller's menu in
 * place. One pass over a copy of the items removes the unwanted actions and the separators they
 * leave behind, and the item count at the end decides the result.
 */
#include "webview/gtk/context_menu.h"

#include <vector>

namespace vpn::webview::gtk {

namespace {

// An action not named here falls to the default and is dropped, custom items included, so a new
// kind of item has to be added to the list to show up.
bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool trim_context_menu(WebKitContextMenu* menu) {
    // The items are copied first because removing one changes the menu's own list while it would
    // still be walked.
    std::vector<WebKitContextMenuItem*> items;
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
        items.push_back(WEBKIT_CONTEXT_MENU_ITEM(it->data));
    }
    // A separator stays only between two kept actions.
    bool kept_action = false;
    // Holds the separator seen since the last kept action. With Back, separator, Copy, separator,
    // Reload, separator, Paste, the first separator goes because nothing was kept yet, the second
    // waits here, the third goes as a duplicate, and Paste confirms the second: Copy, separator,
    // Paste remain.
    WebKitContextMenuItem* pending_separator = nullptr;
    for (WebKitContextMenuItem* item : items) {
        if (webkit_context_menu_item_is_separator(item)) {
            if (!kept_action || pending_separator) {
                webkit_context_menu_remove(menu, item);
            } else {
                pending_separator = item;
            }
        } else if (is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
            kept_action = true;
            pending_separator = nullptr;
        } else {
            webkit_context_menu_remove(menu, item);
        }
    }
    // No kept action followed this separator, so it would end the menu.
    if (pending_separator) {
        webkit_context_menu_remove(menu, pending_separator);
    }
    return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace vpn::webview::gtk
