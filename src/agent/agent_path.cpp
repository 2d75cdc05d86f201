#include "agent/agent_path.h"

#include "base/unicode.h"

namespace vpn::agent {
namespace {

namespace codes = install_codes;

bool is_valid_text(std::string_view text) {
    return decode_utf8(text).has_value();
}

char fold_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_folding_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold_ascii(a[i]) != fold_ascii(b[i])) {
            return false;
        }
    }
    return true;
}

template <typename Visit>
void for_each_piece(std::string_view path_list, Visit visit) {
    for (;;) {
        auto separator = path_list.find(';');
        visit(path_list.substr(0, separator));
        if (separator == std::string_view::npos) {
            return;
        }
        path_list.remove_prefix(separator + 1);
    }
}

}  // namespace

Result<std::string> agent_cli_path_for(const std::filesystem::path& executable) {
    auto folder = executable.parent_path();
    if (folder.empty() || !is_valid_text(folder.native())) {
        return codes::cli_unavailable;
    }
    return (folder / agent_cli_file_name).string();
}

Result<std::string> agent_cli_folder(std::string_view cli_path) {
    auto folder = std::filesystem::path(cli_path).parent_path();
    if (folder.empty() || !is_valid_text(folder.native())) {
        return codes::cli_unavailable;
    }
    return folder.string();
}

std::string_view strip_path_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '"') {
        text.remove_suffix(1);
    }
    return text;
}

bool path_piece_matches(std::string_view piece, std::string_view folder) {
    // The Path comes from a lossy conversion, so it is valid text; keep the piece as it is if not.
    auto trimmed = trim_unicode_white_space(piece).value_or(piece);
    return equal_folding_ascii(strip_path_quotes(trimmed), folder);
}

bool has_path_entry(std::string_view path_list, std::string_view folder) {
    bool found = false;
    for_each_piece(path_list, [&](std::string_view piece) {
        found = found || path_piece_matches(piece, folder);
    });
    return found;
}

std::vector<std::string_view> filter_path_entries(std::string_view path_list,
                                                  std::string_view folder) {
    std::vector<std::string_view> kept;
    for_each_piece(path_list, [&](std::string_view piece) {
        if (!path_piece_matches(piece, folder)) {
            kept.push_back(piece);
        }
    });
    return kept;
}

Result<PathEdit> plan_user_path_edit(std::string_view action, std::string_view path,
                                     std::string_view path_entry, std::string_view folder) {
    PathEdit edit;
    if (action == "install") {
        if (has_path_entry(path, folder)) {
            return edit;
        }
        // The remembered entry is compared as stored: it is only ever written by this code.
        if (!path_entry.empty() && !equal_folding_ascii(path_entry, folder)) {
            return codes::cli_conflict;
        }
        std::string_view head = path;
        while (!head.empty() && head.back() == ';') {
            head.remove_suffix(1);
        }
        edit.path =
            path.empty() ? std::string(folder) : std::string(head) + ";" + std::string(folder);
        edit.path_entry = std::string(folder);
        edit.mirror = PathEdit::Mirror::Write;
        return edit;
    }
    if (action == "remove") {
        if (!equal_folding_ascii(path_entry, folder)) {
            return edit;
        }
        std::string joined;
        bool first = true;
        for (auto piece : filter_path_entries(path, folder)) {
            if (!first) {
                joined.push_back(';');
            }
            first = false;
            joined.append(piece);
        }
        edit.path = std::move(joined);
        edit.path_entry = std::string();
        edit.mirror = PathEdit::Mirror::Remove;
        return edit;
    }
    return codes::invalid_arguments;
}

Result<std::string> environment_mirror_text(std::string_view folder) {
    constexpr std::string_view refused = "$\\\"':\n\r";
    if (folder.empty() || folder.find_first_of(refused) != std::string_view::npos ||
        folder.find('\0') != std::string_view::npos || folder.front() == ' ' ||
        folder.front() == '\t' || folder.back() == ' ' || folder.back() == '\t') {
        return codes::storage_unavailable;
    }
    return "PATH=${PATH:+$PATH:}" + std::string(folder) + "\n";
}

}  // namespace vpn::agent
