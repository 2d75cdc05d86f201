#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error_code.h"
#include "base/result.h"
#include "webview/app.h"

namespace vpn::shell {

namespace command_codes {
// Refusals of the page's commands beside the shared codes.
inline constexpr ErrorCode invalid_arguments{"invalid_arguments"};
inline constexpr ErrorCode message_too_long{"message_too_long"};
inline constexpr ErrorCode open_failed{"open_failed"};
}  // namespace command_codes

// Longest support draft, in Unicode scalar values.
inline constexpr std::size_t max_support_draft = 1500;

// The application's command handler: the ten commands the pages may call. False for any other
// name, which the framework then rejects as unknown. Arguments are read before the caller check,
// so a missing or mistyped one is refused with the framework's argument text.
bool dispatch_command(webview::App& app, webview::Invocation call);

// The support chat link with the draft as its "text" query pair (form-encoded, untrimmed) when
// the draft is not blank; "message_too_long" over the limit.
Result<std::string> support_chat_url(std::string_view link, std::string_view draft);

// Tells the host that the user left the onboarding; the answer is dropped and nothing is
// published (the next status pass shows the change). Runs on its own thread.
void send_cancel_onboarding(std::shared_ptr<webview::App> app);

}  // namespace vpn::shell
