/*
 * Turns a request path into a complete response from front-end files held compressed in memory.
 * serve_asset reduces the path to a key, looks it up in the table, decompresses the entry anew on
 * each request and merges the page's script hashes into the policy. A path without an entry gives
 * a 404 and a body that does not decode a 500, both with the reason as plain text.
 */
#include "webview/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace vpn::webview {

AssetTable::AssetTable(std::vector<Entry> entries) : entries_(std::move(entries)) {
    // The index holds positions rather than pointers, so it stays valid when the table is copied
    // or moved. For a repeated path emplace keeps the first entry; later ones still count in
    // size() but cannot be found.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        index_.emplace(entries_[i].path, i);
    }
}

const AssetTable::Entry* AssetTable::find(std::string_view path) const {
    auto it = index_.find(std::string(path));
    return it == index_.end() ? nullptr : &entries_[it->second];
}

Result<std::string> brotli_decode(std::span<const std::uint8_t> stored, std::size_t limit) {
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) {
        return asset_corrupt;
    }
    std::string out;
    std::size_t available_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    std::uint8_t buffer[16384];
    // Each turn offers the decoder an empty buffer, while the decoder itself advances next_in and
    // lowers available_in. When it needs more output space, no return below applies and the loop
    // goes round again.
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        auto status = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                    &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        // Checked after every chunk, so a small stream that expands enormously is dropped at most
        // one buffer past the limit. A body of exactly the limit passes.
        if (out.size() > limit) {
            return asset_corrupt;
        }
        if (status == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes left over after the end of the stream make the whole entry corrupt.
            return available_in == 0 ? Result<std::string>(std::move(out)) : asset_corrupt;
        }
        if (status == BROTLI_DECODER_RESULT_ERROR) {
            return asset_corrupt;
        }
        if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            return asset_corrupt;  // the stream was cut short
        }
    }
}

std::string_view content_type_for(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> content_types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [suffix, type] : content_types) {
        // The size test comes first because the subtraction would wrap for a path shorter than the
        // suffix. The dot keeps kinds apart: "/a.mjs" ends in "mjs", not ".js". Case matters, so
        // "/a.JS" is served as bytes.
        if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::string compose_csp(std::string_view csp, const std::vector<std::string>& hashes) {
    if (hashes.empty()) {
        return std::string(csp);
    }
    std::string extra;
    for (const auto& hash : hashes) {
        extra.append(" ").append(hash);
    }
    std::string result;
    bool added = false;
    std::size_t start = 0;
    // The last directive has end at csp.size(), so start becomes one more and the loop stops.
    // After a trailing ";" start equals the size, which substr accepts, and the empty piece is
    // skipped.
    while (start <= csp.size()) {
        std::size_t end = csp.find(';', start);
        if (end == std::string_view::npos) {
            end = csp.size();
        }
        std::string_view directive = csp.substr(start, end - start);
        while (!directive.empty() && directive.front() == ' ') {
            directive.remove_prefix(1);
        }
        while (!directive.empty() && directive.back() == ' ') {
            directive.remove_suffix(1);
        }
        if (!directive.empty()) {
            if (!result.empty()) {
                result.append("; ");
            }
            result.append(directive);
            // The space in the prefix keeps "script-src-elem" from matching. Only the first match
            // gets the hashes, as browsers ignore a repeated directive.
            if (!added && (directive == "script-src" || directive.starts_with("script-src "))) {
                result.append(extra);
                added = true;
            }
        }
        start = end + 1;
    }
    if (!added) {
        if (!result.empty()) {
            result.append("; ");
        }
        // For "default-src 'none'" and the hash 'sha256-x' the result is "default-src 'none';
        // script-src 'self' 'sha256-x'".
        result.append("script-src 'self'").append(extra);
    }
    return result;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view csp, std::string_view path) {
    // Without a "?" or "#" the search gives npos and substr keeps the whole path. "/app.js?v=2"
    // becomes "/app.js", and "?v=2" becomes empty, hence the index page.
    path = path.substr(0, path.find_first_of("?#"));
    std::string key = path.empty() || path == "/" ? "/index.html" : std::string(path);
    if (key.front() != '/') {
        key.insert(key.begin(), '/');
    }

    AssetResponse response;
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    auto finish = [&](std::string_view type) {
        response.content_type = std::string(type);
        // WebKit drops the type given beside custom headers, so it must be a header too.
        response.headers.emplace_back("Content-Type", response.content_type);
    };

    const AssetTable::Entry* entry = table.find(key);
    std::string body_error;
    if (entry) {
        auto body = brotli_decode(entry->brotli);
        if (body.has_value()) {
            response.body = body.release_value();
            // A copy, so that adding the page's own hashes leaves the shared list unchanged.
            std::vector<std::string> hashes = table.global_script_hashes;
            if (auto it = table.page_script_hashes.find(key);
                it != table.page_script_hashes.end()) {
                hashes.insert(hashes.end(), it->second.begin(), it->second.end());
            }
            response.headers.emplace_back("Content-Security-Policy", compose_csp(csp, hashes));
            finish(content_type_for(key));
            return response;
        }
        response.status = 500;
        response.reason = "Internal Server Error";
    } else {
        response.status = 404;
        response.reason = "Not Found";
    }
    response.headers.emplace_back("Content-Security-Policy", std::string(csp));
    response.body = response.reason;
    finish("text/plain; charset=utf-8");
    return response;
}

}  // namespace vpn::webview
