#include "domain/atomic_file.h"

#include <array>
#include <string>

#include "base/base64.h"

namespace vpn {

Result<void> write_file_atomically(const std::filesystem::path& target,
                                   std::span<const std::uint8_t> contents,
                                   const StorageContext& context) {
    // A name nobody can guess or have taken, in the target's folder so the move is a rename.
    std::array<std::uint8_t, 32> entropy{};
    if (context.random->fill(entropy).is_error()) {
        return codes::storage_unavailable;
    }
    std::filesystem::path temporary = target;
    temporary.replace_filename("." + base64url_encode(entropy) + ".tmp");

    FileSystem& files = *context.files;
    // Nothing was created when this fails, so there is nothing of ours to delete.
    auto created = files.create_new_file(temporary);
    if (created.is_error()) {
        return codes::storage_unavailable;
    }
    std::unique_ptr<WritableFile> file = created.release_value();
    bool written = file->write(contents).has_value() && file->flush().has_value();
    // Closed before the move or the deletion in every case.
    bool closed = file->close().has_value();
    file.reset();
    if (!written || !closed || files.move_replace(temporary, target).is_error()) {
        files.remove(temporary);
        return codes::storage_unavailable;
    }
    return ok();
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                   const StorageContext& context) {
    return write_file_atomically(
        target,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(contents.data()),
                                      contents.size()),
        context);
}

}  // namespace vpn
