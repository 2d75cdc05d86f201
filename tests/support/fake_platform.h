#pragma once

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
    enum class Step { CreateDirectory, PathAttributes, CreateFile, Write, Flush, Close, Move };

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
    Result<void> move_replace(const std::filesystem::path& from,
                              const std::filesystem::path& to) override;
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

}  // namespace vpn::testing
