#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn {

// Limits both journals share.

// How far back records and files count: seven days.
inline constexpr std::uint64_t journal_window_ms = 604'800'000;
// A journal file is closed for a new one past this size or age.
inline constexpr std::uint64_t journal_rotation_bytes = 1'048'576;
inline constexpr std::uint64_t journal_rotation_age_ms = 86'400'000;
// Each writer's queue.
inline constexpr std::size_t journal_queue_capacity = 256;

// Reading a journal folder back.
inline constexpr std::size_t journal_max_output_bytes = 2'097'152;
inline constexpr std::size_t journal_max_file_bytes = 1'048'576;
inline constexpr std::size_t journal_max_line_bytes = 4'096;
inline constexpr std::size_t journal_max_lines = 100'000;
inline constexpr std::size_t journal_max_listed_names = 256;
inline constexpr std::size_t journal_max_files = 64;

}  // namespace vpn
