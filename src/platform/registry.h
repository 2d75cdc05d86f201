#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/folders.h"

namespace vpn {

// The current user's registry hive is the only one the product touches.
enum class RegistryRoot { current_user };

// Value types, with the system's numbers.
enum class RegistryType : std::uint32_t { sz = 1, expand_sz = 2, dword = 4 };

enum class RegistryAccess { query_value, set_value };

// Status values, as the system's registry calls return them.
namespace registry_status {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t file_not_found = 2;
inline constexpr std::uint32_t access_denied = 5;
inline constexpr std::uint32_t invalid_handle = 6;
inline constexpr std::uint32_t invalid_data = 13;
inline constexpr std::uint32_t invalid_parameter = 87;
inline constexpr std::uint32_t corrupt = 1015;
inline constexpr std::uint32_t io_failed = 1016;
inline constexpr std::uint32_t unsupported_type = 1630;
}  // namespace registry_status

// The login start of the desktop program: a string value under the current user's Run key.
inline constexpr std::string_view run_key_path =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view run_value_name = "TalvoVPN";

// An open key; valid until close_key.
struct RegistryKey {
    std::uint64_t id = 0;
};

struct RegistryValue {
    RegistryType type = RegistryType::sz;
    std::vector<std::uint8_t> data;
};

// A string value's bytes: UTF-16LE with the terminating NUL counted in the length.
std::vector<std::uint8_t> registry_string_bytes(std::string_view text);
// The text of a string value, up to its first NUL; none for an odd byte count.
std::optional<std::string> registry_string_text(std::span<const std::uint8_t> bytes);

// Keys and typed values of the current user. Key paths ("Software\Vendor\App", backslashes) and
// value names compare without regard to letter case. Every call is safe from any thread.
class Registry {
public:
    virtual ~Registry() = default;
    // Opens the key, creating it when missing.
    virtual std::uint32_t create_key(RegistryRoot root, std::string_view path,
                                     RegistryAccess access, RegistryKey* key) = 0;
    // Stores the bytes exactly as given (a string's UTF-16 text with its NUL, a DWORD's four
    // little-endian bytes).
    virtual std::uint32_t set_value(RegistryKey key, std::string_view name, RegistryType type,
                                    std::span<const std::uint8_t> data) = 0;
    // file_not_found when there is no such value.
    virtual std::uint32_t delete_value(RegistryKey key, std::string_view name) = 0;
    virtual void close_key(RegistryKey key) = 0;
    // Reads one value. With `only`, a value of another type is unsupported_type, and a DWORD that
    // is not four bytes is invalid_data.
    virtual std::uint32_t get_value(RegistryRoot root, std::string_view path, std::string_view name,
                                    std::optional<RegistryType> only, RegistryValue* value) = 0;
};

// Replaces a whole file so that readers see the old contents or the new, never a mixture.
using AtomicFileWriter =
    std::function<Result<void>(const std::filesystem::path&, std::span<const std::uint8_t>)>;

struct FileRegistryConfig {
    // The folder that plays the roaming application-data folder; none: asked from
    // `known_folders` on every call.
    std::optional<std::filesystem::path> root;
    KnownFolders* known_folders = &system_known_folders();
    AtomicFileWriter write_file;
};

// The registry kept as one JSON document per hive under `<root>/talvovpn/registry/`, each change
// a locked read-modify-replace (a process-wide `flock`, so other processes' changes are never
// lost). The launch-at-login value `Software\Microsoft\Windows\CurrentVersion\Run\TalvoVPN` is
// mirrored to the desktop's autostart entry `<root>/autostart/talvovpn.desktop`; when the mirror
// cannot follow, the change is undone and reported as failed.
std::unique_ptr<Registry> make_file_registry(FileRegistryConfig config);

}  // namespace vpn
