/*
 * Writes a ZIP archive front to back through a sink, storing entries uncompressed and never
 * seeking back. Each add emits a local header and the content, then remembers the entry's
 * checksum, size and offset. A single finish at the end turns those remembered entries into the
 * central directory and closes the archive with the end record. Both rely on offset_, the running
 * count of bytes the sink has accepted.
 */
#include "diagnostics/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "base/byte_order.h"

namespace vpn::diagnostics {

namespace {

constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
// The largest values the 32-bit and 16-bit header fields can hold; anything beyond them is
// refused, as no Zip64 records are written.
constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t max_u16 = std::numeric_limits<std::uint16_t>::max();

// Collects one record in memory, integers little-endian, so its size is known before any of it is
// emitted.
class Header {
public:
    void u16(std::uint16_t n) { append(store_u16_le(n)); }
    void u32(std::uint32_t n) { append(store_u32_le(n)); }
    void text(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    template <std::size_t N>
    void append(const std::array<std::uint8_t, N>& a) {
        bytes_.insert(bytes_.end(), a.begin(), a.end());
    }
    std::vector<std::uint8_t> bytes_;
};

std::uint32_t crc32_of(std::string_view content) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes a 32-bit length; larger entries are refused before this.
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(content.data()),
                  static_cast<uInt>(content.size()));
    return static_cast<std::uint32_t>(crc);
}

}  // namespace

Result<void> ZipWriter::emit(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return ok();
    TRY(sink_(bytes));
    // Advances only after the sink succeeds; an empty span returns earlier without calling the
    // sink.
    offset_ += bytes.size();
    return ok();
}

Result<void> ZipWriter::emit(std::string_view bytes) {
    return emit(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

Result<void> ZipWriter::add(std::string_view name, std::string_view content) {
    // All refusals come before the first byte is written. Stopping at 65,535 entries keeps the
    // count in the end record within 16 bits.
    if (finished_ || name.empty() || name.size() > max_u16 || content.size() > max_u32 ||
        offset_ > max_u32 || central_.size() >= max_u16 || names_.contains(name))
        return zip_codes::invalid_data;

    Central entry;
    entry.name = std::string(name);
    // Readers take the name as UTF-8 only when told; pure ASCII names need no flag.
    const bool non_ascii = std::any_of(name.begin(), name.end(),
                                       [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
    entry.flags = non_ascii ? zip_utf8_name_flag : 0;
    entry.crc = crc32_of(content);
    entry.size = static_cast<std::uint32_t>(content.size());
    // Taken before emitting moves offset_, so it points at this entry's local header.
    entry.offset = static_cast<std::uint32_t>(offset_);

    Header local;
    local.u32(local_signature);
    local.u16(zip_version_needed);
    local.u16(entry.flags);
    local.u16(0);  // stored
    local.u16(zip_dos_time);
    local.u16(zip_dos_date);
    local.u32(entry.crc);
    local.u32(entry.size);
    // Compressed and uncompressed size are equal because the content is stored as is.
    local.u32(entry.size);
    local.u16(static_cast<std::uint16_t>(name.size()));
    local.u16(0);  // no extra field
    local.text(name);
    TRY(emit(local.bytes()));
    TRY(emit(content));

    // Recorded only once header and content are both written, so the directory lists no entry the
    // sink failed on.
    names_.insert(entry.name);
    central_.push_back(std::move(entry));
    return ok();
}

Result<void> ZipWriter::finish() {
    if (finished_ || offset_ > max_u32)
        return zip_codes::invalid_data;
    // Set before any output, so even a failed finish cannot be repeated or followed by add.
    finished_ = true;
    const std::uint64_t directory_offset = offset_;
    Header directory;
    for (const Central& entry : central_) {
        directory.u32(central_signature);
        directory.u16(zip_version_made_by);
        directory.u16(zip_version_needed);
        directory.u16(entry.flags);
        directory.u16(0);  // stored
        directory.u16(zip_dos_time);
        directory.u16(zip_dos_date);
        directory.u32(entry.crc);
        directory.u32(entry.size);
        directory.u32(entry.size);
        directory.u16(static_cast<std::uint16_t>(entry.name.size()));
        directory.u16(0);  // extra field
        directory.u16(0);  // comment
        directory.u16(0);  // disk number
        directory.u16(0);  // internal attributes
        directory.u32(zip_external_attributes);
        directory.u32(entry.offset);
        directory.text(entry.name);
    }
    const std::uint64_t directory_size = directory.bytes().size();
    // Checked before the directory is emitted, so a refusal here writes none of it.
    if (directory_offset + directory_size > max_u32)
        return zip_codes::invalid_data;
    TRY(emit(directory.bytes()));

    const auto count = static_cast<std::uint16_t>(central_.size());
    Header end;
    end.u32(end_signature);
    end.u16(0);  // this disk
    end.u16(0);  // disk holding the directory
    end.u16(count);
    end.u16(count);
    end.u32(static_cast<std::uint32_t>(directory_size));
    // For one entry "a.txt" of 3 bytes, the directory starts at 30 + 5 + 3 = 38 and takes 46 + 5 =
    // 51 bytes.
    end.u32(static_cast<std::uint32_t>(directory_offset));
    end.u16(0);  // no archive comment
    return emit(end.bytes());
}

}  // namespace vpn::diagnostics
