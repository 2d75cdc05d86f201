/*
 * Checks the Linux side of the platform interfaces against the real kernel and file system,
 * comparing answers with what stat, lstat, getpwuid and geteuid report. All tests but the identity
 * one work in a temporary folder of their own, and those that depend on environment variables set
 * them for one block at a time. Expected owners come from the effective user, so the outcome does
 * not depend on a fixed account.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/linux/posix.h"
#include "platform/security.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// EXPECT_TRUE records a failure but does not return, so value_or supplies an empty string instead
// of reading a missing value; a caller that compares the result then fails as well.
std::string folder(KnownFolder which) {
    auto path = system_known_folders().path(which);
    EXPECT_TRUE(path.has_value());
    return path.value_or("");
}

TEST(LinuxKnownFolders, FollowXdgThenHome) {
    TempDir temp;
    // Lookups create folders as well as name them, so HOME has to point into the temporary folder
    // before the first one, or the real account would be touched.
    ScopedEnv home("HOME", temp.path().string());
    {
        // nullopt stands for a variable that is not set, which is the case that selects the
        // defaults under HOME.
        ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(folder(KnownFolder::LocalAppData), temp.path().string() + "/.local/share");
        EXPECT_EQ(folder(KnownFolder::RoamingAppData), temp.path().string() + "/.config");
    }
    {
        ScopedEnv data("XDG_DATA_HOME", (temp / "srv/data").string());
        ScopedEnv config("XDG_CONFIG_HOME", (temp / "srv/config").string());
        EXPECT_EQ(folder(KnownFolder::LocalAppData), (temp / "srv/data").string());
        EXPECT_EQ(folder(KnownFolder::RoamingAppData), (temp / "srv/config").string());
    }
    {
        // Relative XDG values are to be ignored.
        ScopedEnv data("XDG_DATA_HOME", "relative/data");
        // The answer equals the one for an unset variable, so the folder the process happens to
        // run in plays no part.
        EXPECT_EQ(folder(KnownFolder::LocalAppData), temp.path().string() + "/.local/share");
    }
    // The profile comes from the password database, not from HOME.
    passwd* entry = ::getpwuid(::geteuid());
    // A fatal check, because the next line reads through the pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(folder(KnownFolder::Profile), entry->pw_dir);
    EXPECT_EQ(folder(KnownFolder::ProgramFiles), "/opt");
}

// A fresh account has neither ~/.local/share nor ~/.config: every missing level is made private,
// and folders already there are left as they are.
TEST(LinuxKnownFolders, MissingXdgBaseFoldersAreCreatedPrivate) {
    TempDir temp;
    ScopedEnv home("HOME", temp.path().string());
    ::chmod(temp.path().c_str(), 0755);
    // Keeps only the permission bits. A failed stat gives 0, which equals none of the expected
    // modes, so a folder that was not made shows up as a mismatch.
    auto mode = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0u;
    };
    {
        ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        // The returned paths are dropped on purpose: the lookups are made for their side effect,
        // the folders whose modes are read next.
        folder(KnownFolder::LocalAppData);
        folder(KnownFolder::RoamingAppData);
        EXPECT_EQ(mode(temp / ".local"), 0700u);
        EXPECT_EQ(mode(temp / ".local/share"), 0700u);
        EXPECT_EQ(mode(temp / ".config"), 0700u);
        // The mode was set to 0755 before the lookups. As that differs from 0700, a lookup that
        // tightened folders already there would be caught.
        EXPECT_EQ(mode(temp.path()), 0755u) << "the home folder keeps its mode";
    }
    {
        // This block mixes both kinds of level: shared exists with 0750, while new and config
        // below it are missing. One lookup must give 0700 to the two missing levels and leave 0750
        // alone.
        std::filesystem::create_directory(temp / "shared");
        ::chmod((temp / "shared").c_str(), 0750);
        ScopedEnv data("XDG_DATA_HOME", (temp / "shared").string());
        ScopedEnv config("XDG_CONFIG_HOME", (temp / "shared/new/config").string());
        EXPECT_EQ(folder(KnownFolder::LocalAppData), (temp / "shared").string());
        EXPECT_EQ(folder(KnownFolder::RoamingAppData), (temp / "shared/new/config").string());
        EXPECT_EQ(mode(temp / "shared"), 0750u);
        EXPECT_EQ(mode(temp / "shared/new"), 0700u);
        EXPECT_EQ(mode(temp / "shared/new/config"), 0700u);
    }
    {
        // A home that does not exist is not made.
        ScopedEnv missing_home("HOME", (temp / "nobody").string());
        ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        // The path is still built from HOME, but creation must not start above the levels that
        // belong to the lookup.
        EXPECT_EQ(folder(KnownFolder::LocalAppData), (temp / "nobody/.local/share").string());
        EXPECT_FALSE(std::filesystem::exists(temp / "nobody"));
    }
    {
        // One that cannot be made is still answered; its user reports the failure.
        testing::write_file(temp / "file", "x");
        // A regular file stands where a parent folder is needed, so making file/data below it has
        // to fail.
        ScopedEnv data("XDG_DATA_HOME", (temp / "file/data").string());
        EXPECT_EQ(folder(KnownFolder::LocalAppData), (temp / "file/data").string());
    }
}

TEST(PerUserRuntimeFolder, FallbackFolderIsPrivate) {
    // The fallback is made in the temporary folder: here one of the test's own, removed with it.
    TempDir temp;
    ScopedEnv tmpdir("TMPDIR", temp.path().string());
    // With XDG_RUNTIME_DIR unset the function has to take its fallback; a value inherited from a
    // login session would keep that path from being tested.
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto folder = per_user_runtime_folder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->parent_path(), temp.path());
    struct stat info {};
    // lstat judges the entry itself. A symbolic link in its place would show its own mode, 0777 on
    // Linux, and fail the check for 0700.
    ASSERT_EQ(lstat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, getuid());
}

TEST(LinuxIdentity, IsTheEffectiveUser) {
    auto sid = system_user_identity().current_user_sid();
    ASSERT_TRUE(sid.has_value());
    EXPECT_EQ(sid.value(), sid_for_user(::geteuid()));
}

TEST(LinuxFileSystem, CreatesOneOwnerOnlyLevel) {
    TempDir temp;
    FileSystem& files = system_file_system();
    // The descriptor is a protected list with one inheritable entry granting Local System full
    // access. On disk it is expected to become mode 0700, owned by the effective user.
    SecurityDescriptor descriptor = parse_sddl("D:P(A;OICI;FA;;;SY)").value();

    auto created = files.create_directory(temp / "new", descriptor);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created.value(), DirectoryCreation::Created);
    struct stat st {};
    ASSERT_EQ(::stat((temp / "new").c_str(), &st), 0);
    // The wider mask also covers the set-id and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Meeting an existing folder is a success with its own value, not an error, so a caller can
    // tell whether it made the folder.
    EXPECT_EQ(files.create_directory(temp / "new", descriptor).value(),
              DirectoryCreation::AlreadyExists);
    // One level is made per call: with the parent missing the call fails, and the parent must not
    // appear as a by-product.
    EXPECT_TRUE(files.create_directory(temp / "missing" / "child", descriptor).is_error());
    EXPECT_FALSE(std::filesystem::exists(temp / "missing"));
    // The explicit length 8 keeps the NUL inside the name (3 + 1 + 4). A system call would stop at
    // the NUL and create a folder called bad, so the name has to be refused.
    EXPECT_TRUE(files.create_directory(std::string("bad\0name", 8), descriptor).is_error());
}

TEST(LinuxFileSystem, AttributesDoNotFollowLinks) {
    TempDir temp;
    std::filesystem::create_directory(temp / "dir");
    testing::write_file(temp / "file", "x");
    std::filesystem::create_directory_symlink(temp / "dir", temp / "link");
    FileSystem& files = system_file_system();

    auto dir = files.path_attributes(temp / "dir").value();
    EXPECT_TRUE(dir.directory);
    EXPECT_FALSE(dir.reparse_point);
    auto file = files.path_attributes(temp / "file").value();
    EXPECT_FALSE(file.directory);
    EXPECT_FALSE(file.reparse_point);
    // The link leads to a folder, so following it would set directory; false here shows that the
    // link itself was examined.
    auto link = files.path_attributes(temp / "link").value();
    EXPECT_FALSE(link.directory);
    EXPECT_TRUE(link.reparse_point);
    EXPECT_TRUE(files.path_attributes(temp / "absent").is_error());
}

TEST(LinuxFileSystem, NewFilesNeverReuseANameAndMovesReplace) {
    TempDir temp;
    FileSystem& files = system_file_system();
    testing::write_file(temp / "taken", "old");
    // The target does not exist, so opening for creation through the link would make nowhere,
    // which is looked for below.
    std::filesystem::create_symlink(temp / "nowhere", temp / "dangling");

    EXPECT_TRUE(files.create_new_file(temp / "taken").is_error());
    // Not even through a link to a name that does not exist yet.
    EXPECT_TRUE(files.create_new_file(temp / "dangling").is_error());
    EXPECT_FALSE(std::filesystem::exists(temp / "nowhere"));

    auto file = files.create_new_file(temp / "fresh");
    ASSERT_TRUE(file.has_value());
    std::string text = "new contents";
    // The reference points into the object held by file, so file has to outlive the writes.
    auto& handle = *file.value();
    EXPECT_TRUE(handle.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})
                    .has_value());
    EXPECT_TRUE(handle.flush().has_value());
    // Closed before the rename, with each result checked, since a write error may surface only at
    // flush or close.
    EXPECT_TRUE(handle.close().has_value());
    struct stat st {};
    ASSERT_EQ(::stat((temp / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_TRUE(files.move_replace(temp / "fresh", temp / "taken").has_value());
    EXPECT_EQ(testing::read_file(temp / "taken"), "new contents");
    EXPECT_FALSE(std::filesystem::exists(temp / "fresh"));
    // The first move used up the source, so repeating it must fail.
    EXPECT_TRUE(files.move_replace(temp / "fresh", temp / "taken").is_error());

    files.remove(temp / "taken");
    EXPECT_FALSE(std::filesystem::exists(temp / "taken"));
}

TEST(LinuxSecurityQuery, ReportsOwnerModeAndLinks) {
    TempDir temp;
    std::filesystem::create_directory(temp / "dir");
    ::chmod((temp / "dir").c_str(), 0750);
    std::filesystem::create_directory_symlink(temp / "dir", temp / "link");
    SecurityQuery& query = system_security_query();

    auto dir = query.query(temp / "dir");
    ASSERT_TRUE(dir.has_value());
    EXPECT_FALSE(dir.value().reparse_point);
    EXPECT_TRUE(dir.value().directory);
    EXPECT_EQ(dir.value().owner_sid, sid_for_user(::geteuid()));
    ASSERT_TRUE(dir.value().dacl.has_value());
    // 040750 is the folder type bit together with 0750. The expected list comes from the same
    // mapping, so this checks that the query passes on the right owner, group and mode. A new
    // folder takes the effective group unless its parent has the set-group-ID bit.
    EXPECT_EQ(*dir.value().dacl,
              linux_layer::aces_from_mode(::geteuid(), ::getegid(), 040750, true));

    auto link = query.query(temp / "link");
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(link.value().reparse_point);

    auto missing = query.query(temp / "absent");
    ASSERT_TRUE(missing.is_error());
    // A missing path is reported with permission_denied, so callers must not expect a separate
    // code for absence.
    EXPECT_EQ(missing.error(), codes::permission_denied);
}

}  // namespace
}  // namespace vpn
