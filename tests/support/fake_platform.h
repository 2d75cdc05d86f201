#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/security.h"

namespace vpn::testing {

// Known folders set by the test; a folder that was not set fails to resolve.
class FakeKnownFolders : public KnownFolders {
public:
    Result<std::string> path(KnownFolder folder) override;
    void set(KnownFolder folder, std::string path) { paths_[folder] = std::move(path); }

private:
    std::map<KnownFolder, std::string> paths_;
};

// The process identity as the test wants it: a SID text, none, or a failure to read it.
class FakeUserIdentity : public UserIdentity {
public:
    explicit FakeUserIdentity(Result<std::optional<std::string>> sid) : sid_(std::move(sid)) {}
    Result<std::optional<std::string>> current_user_sid() override { return sid_; }

private:
    Result<std::optional<std::string>> sid_;
};

// Security answers per path; a path that was not set cannot be opened.
class FakeSecurityQuery : public SecurityQuery {
public:
    Result<ObjectSecurity> query(const std::filesystem::path& path) override;
    void set(const std::filesystem::path& path, ObjectSecurity security) {
        answers_[path] = std::move(security);
    }

private:
    std::map<std::filesystem::path, ObjectSecurity> answers_;
};

// The real file system with a failure injectable at each step, recording what it was asked.
class FaultyFileSystem : public FileSystem {
public:
    // Move fails the rename itself; SyncDirectory fails the folder sync after a rename that
    // happened.
    enum class Step {
        CreateDirectory,
        PathAttributes,
        CreateFile,
        Write,
        Flush,
        Close,
        Move,
        SyncDirectory
    };

    explicit FaultyFileSystem(FileSystem& inner = system_file_system()) : inner_(inner) {}

    void fail(Step step) {
        std::lock_guard lock(mutex_);
        failing_.insert(step);
    }
    // Answers attribute reads with `attributes` instead of asking the disk.
    void set_attributes(PathAttributes attributes) {
        std::lock_guard lock(mutex_);
        attributes_ = attributes;
    }

    std::vector<std::filesystem::path> created_files() const;
    std::vector<std::filesystem::path> removed() const;
    std::vector<SecurityDescriptor> directory_descriptors() const;
    // Whether any file was still open when a move or a deletion was asked for.
    bool moved_or_removed_while_open() const;

    Result<DirectoryCreation> create_directory(const std::filesystem::path& path,
                                               const SecurityDescriptor& descriptor) override;
    Result<PathAttributes> path_attributes(const std::filesystem::path& path) override;
    Result<std::unique_ptr<WritableFile>> create_new_file(
        const std::filesystem::path& path) override;
    Result<void> rename_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) override;
    Result<void> sync_directory(const std::filesystem::path& folder) override;
    void remove(const std::filesystem::path& path) override;

private:
    friend class FaultyWritableFile;
    bool failing(Step step) const;
    void file_closed();

    FileSystem& inner_;
    mutable std::mutex mutex_;
    std::set<Step> failing_;
    std::optional<PathAttributes> attributes_;
    std::vector<std::filesystem::path> created_;
    std::vector<std::filesystem::path> removed_;
    std::vector<SecurityDescriptor> descriptors_;
    int open_files_ = 0;
    bool touched_while_open_ = false;
};

// A disk that fills up, for files written through AppendCalls: writes reach the file until
// `space` bytes have gone in all, the write that crosses it is cut short and every later one
// fails with ENOSPC, as a full file system answers. The cut back after a failed write can be made
// to fail too. Copies of calls() share the disk, so every file written through them fills it.
class FillingDisk {
public:
    explicit FillingDisk(std::uint64_t space = UINT64_MAX);

    AppendCalls calls() const;
    // Room for `space` more bytes from now on.
    void set_space(std::uint64_t space);
    void fail_cuts(bool failing);

private:
    struct State {
        std::mutex mutex;
        std::uint64_t space = 0;
        bool failing_cuts = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vpn::testing
