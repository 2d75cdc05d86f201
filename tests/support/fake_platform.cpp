/*
 * Stands in for platform services in tests: two lookups that answer from maps and give an error
 * for an unset key, a file system wrapper that fails at chosen steps, and write and truncate
 * functions that act out a disk running full. The wrapper records directory and file creations
 * before it looks for an injected failure, so refused ones are listed too. Files it opens report
 * back once when closed or destroyed, which maintains the open-file count that renames and
 * removals consult. They hold a reference to the wrapper, so it must outlive them.
 */
#include "support/fake_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vpn::testing {

Result<std::string> FakeKnownFolders::path(KnownFolder folder) {
    auto it = paths_.find(folder);
    if (it == paths_.end()) {
        return codes::storage_unavailable;
    }
    return it->second;
}

Result<ObjectSecurity> FakeSecurityQuery::query(const std::filesystem::path& path) {
    auto it = answers_.find(path);
    if (it == answers_.end()) {
        return codes::permission_denied;
    }
    return it->second;
}

// Asks the owner at each step instead of copying its settings, so a failure injected after the
// file was opened still takes effect.
class FaultyWritableFile : public WritableFile {
public:
    FaultyWritableFile(FaultyFileSystem& owner, std::unique_ptr<WritableFile> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    // A file dropped without close() must still lower the owner's count, or every later move would
    // look as if it happened with a file open.
    ~FaultyWritableFile() override {
        if (!closed_) {
            owner_.file_closed();
        }
    }

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        // The half rounds down: a 5-byte write leaves 2 bytes behind. The inner result is dropped
        // because the caller gets the injected error either way.
        if (owner_.failing(FaultyFileSystem::Step::Write)) {
            // Half the bytes reach the disk, as a real failure part-way through would leave them.
            (void)inner_->write(bytes.first(bytes.size() / 2));
            return codes::storage_unavailable;
        }
        return inner_->write(bytes);
    }
    Result<void> flush() override {
        if (owner_.failing(FaultyFileSystem::Step::Flush)) {
            return codes::storage_unavailable;
        }
        return inner_->flush();
    }
    Result<void> close() override {
        // The inner file is closed even when a Close failure is injected, so the count drops and
        // only the reported result changes. A second close() reaches the inner file again but is
        // not counted twice.
        auto result = inner_->close();
        if (!closed_) {
            closed_ = true;
            owner_.file_closed();
        }
        if (owner_.failing(FaultyFileSystem::Step::Close)) {
            return codes::storage_unavailable;
        }
        return result;
    }

private:
    FaultyFileSystem& owner_;
    std::unique_ptr<WritableFile> inner_;
    bool closed_ = false;
};

// Takes the mutex itself, and std::mutex is not recursive, so callers must let go of their own
// lock first. That is why the methods below lock in short inner blocks.
bool FaultyFileSystem::failing(Step step) const {
    std::lock_guard lock(mutex_);
    return failing_.contains(step);
}

void FaultyFileSystem::file_closed() {
    std::lock_guard lock(mutex_);
    --open_files_;
}

std::vector<std::filesystem::path> FaultyFileSystem::created_files() const {
    std::lock_guard lock(mutex_);
    return created_;
}

std::vector<std::filesystem::path> FaultyFileSystem::removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

std::vector<SecurityDescriptor> FaultyFileSystem::directory_descriptors() const {
    std::lock_guard lock(mutex_);
    return descriptors_;
}

bool FaultyFileSystem::moved_or_removed_while_open() const {
    std::lock_guard lock(mutex_);
    return touched_while_open_;
}

Result<DirectoryCreation> FaultyFileSystem::create_directory(const std::filesystem::path& path,
                                                             const SecurityDescriptor& descriptor) {
    {
        std::lock_guard lock(mutex_);
        descriptors_.push_back(descriptor);
    }
    if (failing(Step::CreateDirectory)) {
        return codes::storage_unavailable;
    }
    return inner_.create_directory(path, descriptor);
}

Result<PathAttributes> FaultyFileSystem::path_attributes(const std::filesystem::path& path) {
    if (failing(Step::PathAttributes)) {
        return codes::storage_unavailable;
    }
    {
        std::lock_guard lock(mutex_);
        // Order of precedence: an injected failure, then the attributes set by the test, then the
        // wrapped file system.
        if (attributes_) {
            return *attributes_;
        }
    }
    return inner_.path_attributes(path);
}

Result<std::unique_ptr<WritableFile>> FaultyFileSystem::create_new_file(
    const std::filesystem::path& path) {
    {
        std::lock_guard lock(mutex_);
        created_.push_back(path);
    }
    if (failing(Step::CreateFile)) {
        return codes::storage_unavailable;
    }
    auto inner = inner_.create_new_file(path);
    if (inner.is_error()) {
        return inner.error();
    }
    {
        // Counted only once the inner creation has succeeded, so each increment is matched by one
        // file_closed().
        std::lock_guard lock(mutex_);
        ++open_files_;
    }
    return std::unique_ptr<WritableFile>(
        std::make_unique<FaultyWritableFile>(*this, inner.release_value()));
}

Result<void> FaultyFileSystem::rename_replace(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
    {
        std::lock_guard lock(mutex_);
        // Sticky, and noted before the failure check: a refused move counts, and a later move with
        // nothing open does not clear it. Any open file sets it, not just the one being moved.
        touched_while_open_ |= open_files_ > 0;
    }
    if (failing(Step::Move)) {
        return codes::storage_unavailable;
    }
    return inner_.rename_replace(from, to);
}

Result<void> FaultyFileSystem::sync_directory(const std::filesystem::path& folder) {
    if (failing(Step::SyncDirectory)) {
        return codes::storage_unavailable;
    }
    return inner_.sync_directory(folder);
}

void FaultyFileSystem::remove(const std::filesystem::path& path) {
    {
        std::lock_guard lock(mutex_);
        touched_while_open_ |= open_files_ > 0;
        removed_.push_back(path);
    }
    inner_.remove(path);
}

FillingDisk::FillingDisk(std::uint64_t space) {
    state_->space = space;
}

AppendCalls FillingDisk::calls() const {
    AppendCalls calls;
    // The lambdas share ownership of the state, so they stay usable after the FillingDisk is gone,
    // and set_space() reaches calls already handed out.
    calls.write = [state = state_](int fd, const void* data, std::size_t size) -> ssize_t {
        std::lock_guard lock(state->mutex);
        if (state->space == 0) {
            errno = ENOSPC;
            return -1;
        }
        // With 10 bytes left, a 16-byte write passes 10 on and returns 10; the next one gets
        // ENOSPC.
        const std::size_t allowed =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, state->space));
        const ssize_t n = ::write(fd, data, allowed);
        // Charges what the kernel accepted, not what was asked; a -1 must not reach the unsigned
        // subtraction.
        if (n > 0) {
            state->space -= static_cast<std::uint64_t>(n);
        }
        return n;
    };
    calls.truncate = [state = state_](int fd, std::uint64_t length) {
        {
            std::lock_guard lock(state->mutex);
            if (state->failing_cuts) {
                errno = EIO;
                return -1;
            }
        }
        // Shortening the file gives no room back; only set_space() can raise the remaining space.
        return ::ftruncate(fd, static_cast<off_t>(length));
    };
    return calls;
}

void FillingDisk::set_space(std::uint64_t space) {
    std::lock_guard lock(state_->mutex);
    state_->space = space;
}

void FillingDisk::fail_cuts(bool failing) {
    std::lock_guard lock(state_->mutex);
    state_->failing_cuts = failing;
}

}  // namespace vpn::testing
