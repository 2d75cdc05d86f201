/*
 * Fills a PageDriver with callbacks that forward to the GTK driver functions, so its users can
 * work without naming GTK.
 */
#include "webview/gtk/driver/gtk_page_driver.h"

#include "webview/gtk/driver/gtk_driver.h"

namespace vpn::webview::gtk {

PageDriver page_driver() {
    PageDriver driver;
    driver.call = [](Window& window, std::string body, const Json& args,
                     std::function<void(Answer)> done) {
        call_page_function(window, std::move(body), args, std::move(done));
    };
    driver.snapshot = [](Window& window, std::filesystem::path file,
                         std::function<void(bool)> done) {
        save_snapshot(window, std::move(file), std::move(done));
    };
    driver.answer_save = [](std::filesystem::path file, std::function<void(bool)> done) {
        // The callback takes no limit, so it is fixed here: `done` gets false if no dialog shows
        // within sixty seconds.
        answer_save_dialog(std::move(file), std::chrono::seconds(60), std::move(done));
    };
    return driver;
}

}  // namespace vpn::webview::gtk
