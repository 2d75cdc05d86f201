/*
 * Keeps the windows in a map for lookup by label and their labels in a list for build order, both
 * under one mutex. Callers get shared pointers, so a window found here outlives its removal from
 * the table for as long as they hold it.
 */
#include "webview/backend_app.h"

namespace vpn::webview {

std::shared_ptr<Window> WindowTable::find(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> WindowTable::in_order() const {
    std::lock_guard lock(mutex_);
    return in_order_locked();
}

bool WindowTable::add(std::string label, std::shared_ptr<Window> window) {
    std::lock_guard lock(mutex_);
    if (windows_.count(label)) {
        return false;
    }
    // The label is copied here and moved only into the order list below.
    windows_.emplace(label, std::move(window));
    order_.push_back(std::move(label));
    return true;
}

void WindowTable::remove(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
        windows_.erase(it);
        std::erase(order_, label);
    }
}

std::vector<std::shared_ptr<Window>> WindowTable::take_all() {
    std::lock_guard lock(mutex_);
    // These references keep the windows alive through the clearing, so none is destroyed under the
    // lock.
    auto all = in_order_locked();
    windows_.clear();
    order_.clear();
    return all;
}

// The caller must hold mutex_, which is not recursive and so cannot be locked again here.
std::vector<std::shared_ptr<Window>> WindowTable::in_order_locked() const {
    std::vector<std::shared_ptr<Window>> all;
    all.reserve(order_.size());
    // Every label in the order has its entry: add and remove change both together.
    for (const auto& label : order_) {
        all.push_back(windows_.find(label)->second);
    }
    return all;
}

}  // namespace vpn::webview
