#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_code.h"
#include "base/result.h"

namespace vpn::diagnostics {

namespace zip_codes {
// A second entry of one name, an entry or archive beyond what the plain format can describe.
inline constexpr ErrorCode invalid_data{"invalidData"};
}  // namespace zip_codes

// The fixed header values of every entry: stored, 1980-01-01 00:00:00 whatever the clock says,
// needed 1.0, made by Unix 4.5, a regular file with mode 0600.
inline constexpr std::uint16_t zip_version_needed = 10;
inline constexpr std::uint16_t zip_version_made_by = 0x032D;
inline constexpr std::uint16_t zip_dos_time = 0x0000;
inline constexpr std::uint16_t zip_dos_date = 0x0021;
inline constexpr std::uint32_t zip_external_attributes = 0x81800000;
inline constexpr std::uint16_t zip_utf8_name_flag = 1u << 11;

// Writes a ZIP of stored (uncompressed) entries to a byte sink, one entry at a time: each local
// header carries the entry's CRC-32 and sizes, so there are no data descriptors, no ZIP64 records
// and no comments. The sink sees every byte once, in order.
class ZipWriter {
public:
    using Sink = std::function<Result<void>(std::span<const std::uint8_t> bytes)>;

    explicit ZipWriter(Sink sink) : sink_(std::move(sink)) {}

    Result<void> add(std::string_view name, std::string_view content);
    // The central directory and its end record; nothing may be added afterwards.
    Result<void> finish();

    std::uint64_t bytes_written() const { return offset_; }

private:
    struct Central {
        std::string name;
        std::uint16_t flags = 0;
        std::uint32_t crc = 0;
        std::uint32_t size = 0;
        std::uint32_t offset = 0;
    };

    Result<void> emit(std::span<const std::uint8_t> bytes);
    Result<void> emit(std::string_view bytes);

    Sink sink_;
    std::vector<Central> central_;
    std::set<std::string, std::less<>> names_;
    std::uint64_t offset_ = 0;
    bool finished_ = false;
};

}  // namespace vpn::diagnostics
