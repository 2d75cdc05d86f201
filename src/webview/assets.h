#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vpn::webview {

// The embedded front end: each body is one Brotli stream, found by its path ("/index.html").
class AssetTable {
public:
    struct Entry {
        std::string path;
        std::vector<std::uint8_t> brotli;
    };

    AssetTable() = default;
    explicit AssetTable(std::vector<Entry> entries);

    const Entry* find(std::string_view path) const;
    std::size_t size() const { return entries_.size(); }

    // Hash sources (e.g. "'sha256-...'") merged into the script directive of every page, and per
    // page in addition to those.
    std::vector<std::string> global_script_hashes;
    std::unordered_map<std::string, std::vector<std::string>> page_script_hashes;

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

inline constexpr ErrorCode asset_corrupt{"asset is corrupt"};
inline constexpr std::size_t max_asset_bytes = 64u << 20;

Result<std::string> brotli_decode(std::span<const std::uint8_t> stored,
                                  std::size_t limit = max_asset_bytes);

// The content type of a file kind; unknown kinds are served as bytes.
std::string_view content_type_for(std::string_view path);

// The policy with the hash sources added to its script directive (one is created when missing).
std::string compose_csp(std::string_view csp, const std::vector<std::string>& hashes);

struct AssetResponse {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Serves a request path of the app scheme. The query and fragment are ignored, "/" means
// "/index.html", and every response carries Content-Type, nosniff and the policy.
AssetResponse serve_asset(const AssetTable& table, std::string_view csp, std::string_view path);

}  // namespace vpn::webview
