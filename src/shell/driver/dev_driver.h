#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "webview/app.h"
#include "webview/page_driver.h"

namespace vpn::shell {

// A development build's remote control for the display-less walk and the end-to-end suite: one
// JSON request per line on a local socket, one JSON line back.
//   {"op":"eval","window":L,"body":S,"args":{...}} -> {"ok":true,"value":V} |
//   {"ok":false,"error":E}
//   {"op":"snapshot","window":L,"path":P}          -> {"ok":true} | {"ok":false,"error":E}
//   {"op":"windows"}                               ->
//   {"ok":true,"value":[{"label","visible","rect"}]}
//   {"op":"answerSave","path":P}                   -> {"ok":true} once armed: the next save
//   dialog is answered with P (within a minute), as the user would
// Only peers running as this user are served; the socket itself is 0600.
class DevelopmentDriver;

// Serves on `path` until the returned server is destroyed. It holds the application weakly, so
// the application may keep it.
Result<std::shared_ptr<DevelopmentDriver>> serve_development_driver(
    const std::filesystem::path& path, std::weak_ptr<webview::App> app, webview::PageDriver page);

// With VPN_DEV_DRIVER_SOCKET set in a development build, serves there for as long as `app`
// lives; otherwise (and always in a release build) does nothing. A socket that cannot be opened
// is reported on standard error and the client runs on without it.
void start_development_driver(const std::shared_ptr<webview::App>& app, webview::PageDriver page);

}  // namespace vpn::shell
