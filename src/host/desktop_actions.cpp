/*
 * Reaches out of the process for the desktop: starts programs and web pages through a launcher,
 * and writes or reads the current user's registry values. An address goes to the launcher only
 * after its parsed host matched one of the two hosts in the context, and the launcher's numeric
 * answer becomes a result in one shared helper. Launcher, registry and configured hosts come in
 * through the arguments, so the only state kept here is the registry object created on first use.
 */
#include "host/desktop_actions.h"

#include <vector>

#include "base/url.h"
#include "deployment_config.h"
#include "domain/app_folders.h"
#include "domain/atomic_file.h"

namespace vpn {
namespace {

// The host as the URL parser writes it, so that equal hosts compare equal as text.
std::optional<std::string> canonical_host(std::string_view host_or_url, bool is_url) {
    if (is_url) {
        auto url = parse_url(host_or_url);
        if (url.is_error() || !url->host || url->host->kind == HostKind::empty) {
            return std::nullopt;
        }
        // Only the host survives: the scheme, port and path of the base URL play no part in the
        // comparison open_url makes.
        return serialize_host(*url->host);
    }
    auto host = parse_host(host_or_url, SchemeKind::special);
    if (host.is_error()) {
        return std::nullopt;
    }
    return serialize_host(host.value());
}

}  // namespace

Registry& system_registry() {
    // The language initialises a function static once, even when threads race for the first call.
    // Giving up ownership with release means no destructor runs at exit, so code still running
    // then can use the reference.
    static Registry* registry =
        make_file_registry(
            {.root = std::nullopt,
             .known_folders = &system_known_folders(),
             .write_file =
                 [](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
                     return write_file_atomically(path, bytes);
                 }})
            .release();
    return *registry;
}

std::string build_website_host() {
    return std::string(deployment::website_host);
}

Result<void> shell_execute_elevated(ProgramLauncher& launcher, std::string_view verb,
                                    std::string_view file,
                                    std::optional<std::string_view> parameters) {
    // ShellExecute reports failure as a value of 32 or less, so 32 is an error and 33 is a start.
    if (launcher.shell_execute(verb, file, parameters, show_normal) <= 32) {
        return codes::approval_required;
    }
    return ok();
}

Result<void> open_url(std::string_view text, const DesktopActionContext& context) {
    // The host is checked on the parsed URL while the handler gets the text itself: user info
    // and backslashes are where another reader of the same text could find another host.
    if (text.find('\\') != std::string_view::npos) {
        return codes::invalid_configuration;
    }
    auto url = parse_url(text);
    if (url.is_error() || url->scheme != "https" || !url->username.empty() ||
        !url->password.empty() || !url->host || url->host->kind == HostKind::empty) {
        return codes::invalid_configuration;
    }
    const std::string host = serialize_host(*url->host);
    const auto sign_in = canonical_host(context.sign_in_base, true);
    const auto website = canonical_host(context.website_host, false);
    // An empty optional equals no string, so a configured host that does not parse matches nothing
    // instead of letting addresses through. The text is refused only when it differs from both.
    if (host != sign_in && host != website) {
        return codes::invalid_configuration;
    }
    return shell_execute_elevated(*context.launcher, "open", text, std::nullopt);
}

Result<void> set_launch_at_login(bool enabled, const DesktopActionContext& context) {
    Registry& registry = *context.registry;
    RegistryKey key;
    if (registry.create_key(RegistryRoot::current_user, run_key_path, RegistryAccess::set_value,
                            &key) != registry_status::ok) {
        return codes::storage_unavailable;
    }
    std::uint32_t status = registry_status::ok;
    if (enabled) {
        auto install_dir = resolve_install_dir(context.storage);
        if (install_dir.is_error()) {
            // The key is open from here on, so this early return has to close it itself; the other
            // paths share the close at the end.
            registry.close_key(key);
            return install_dir.error();
        }
        const auto program = install_dir.value() / desktop_program_name;
        // The quotes keep a path with spaces in one piece: without them a folder such as "My Apps"
        // would split the command at the space.
        status =
            registry.set_value(key, run_value_name, RegistryType::sz,
                               registry_string_bytes("\"" + program.string() + "\" --background"));
    } else {
        // Removing the value needs no install folder, so an uninstall can always remove it.
        status = registry.delete_value(key, run_value_name);
        // A value that is already gone is the wanted end state, so switching off twice succeeds
        // both times.
        if (status == registry_status::file_not_found) {
            status = registry_status::ok;
        }
    }
    registry.close_key(key);
    if (status != registry_status::ok) {
        return codes::storage_unavailable;
    }
    return ok();
}

bool read_system_uses_light_theme(Registry& registry) {
    RegistryValue value;
    // The size test also guards the four index reads below, which would run past the end of
    // shorter data.
    if (registry.get_value(RegistryRoot::current_user, personalize_key_path, light_theme_value_name,
                           RegistryType::dword, &value) != registry_status::ok ||
        value.type != RegistryType::dword || value.data.size() != 4) {
        return false;
    }
    // Any non-zero byte makes the number non-zero, so the bytes need not be assembled in a
    // particular order: 00 01 00 00 gives true.
    return value.data[0] != 0 || value.data[1] != 0 || value.data[2] != 0 || value.data[3] != 0;
}

}  // namespace vpn
