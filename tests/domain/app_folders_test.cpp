/*
 * Tests how the app finds, creates and checks its folders. The per-user data folder is resolved
 * from the known folder and the user's SID: the SID goes into a protected descriptor, and the
 * folder is created with it. The install folder is only a path, while a separate check decides
 * from owner, access list and reparse flag whether a folder can be trusted. Fakes drive each
 * failure to its error code; further tests run the same functions on real folders, where the
 * descriptor shows up as mode bits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "domain/app_folders.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using testing::FakeKnownFolders;
using testing::FakeSecurityQuery;
using testing::FakeUserIdentity;
using testing::FaultyFileSystem;
using testing::ScopedEnv;
using testing::TempDir;

// An ordinary account, neither SYSTEM nor Administrators, so it also serves as an owner that must
// not be trusted.
constexpr const char* user_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so comparing with 0700 also proves those are off.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Protected, so nothing is inherited from the parent, with full control for SYSTEM alone, passed
// on to files and subfolders.
SecurityDescriptor owner_only() {
    return parse_sddl("D:P(A;OICI;FA;;;SY)").value();
}

TEST(ResolveAppDataDir, CreatesTheFolderWithTheUsersProtectedDescriptor) {
    TempDir temp;
    FakeKnownFolders folders;
    folders.set(KnownFolder::LocalAppData, temp.path().string());
    FakeUserIdentity identity{std::optional<std::string>(user_sid)};
    FaultyFileSystem files;
    StorageContext context{.known_folders = &folders, .identity = &identity, .files = &files};

    // The first call creates the folder; the second finds it there and must give the same path.
    for (int call = 0; call < 2; ++call) {
        auto dir = resolve_app_data_dir(context);
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(dir.value(), temp / "TalvoVPN");
    }
    EXPECT_EQ(mode_of(temp / "TalvoVPN"), 0700u);
    // Every call runs every step, so the descriptor is handed over each time.
    auto descriptors = files.directory_descriptors();
    ASSERT_EQ(descriptors.size(), 2u);
    // SYSTEM comes first and the user second, both with full control that files and subfolders
    // inherit.
    EXPECT_EQ(descriptors[0].sddl,
              std::string("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;") + user_sid + ")");
    EXPECT_EQ(descriptors[0].dacl.size(), 2u);
}

TEST(ResolveAppDataDir, FailuresMapToTheirCodes) {
    struct Case {
        const char* name;
        std::optional<std::string> local_app_data;
        // Three states matter: an error when the token cannot be read, a success without a SID,
        // and a SID text.
        Result<std::optional<std::string>> sid;
        ErrorCode expected;
    };
    // Does not exist, so a row whose SID slipped past the checks would reach the file system and
    // end in storage_unavailable.
    const std::string root = "/nonexistent-root";
    // Empty, over-long or badly encoded text is invalid_configuration; a missing SID, or readable
    // text that is no SID, is permission_denied. The limits fall at 32,768 characters for the path
    // ("/" plus 32,767) and 192 for the SID (9 plus 183). The NUL row gives its length because the
    // literal would otherwise end at the NUL. The smuggling row closes its own entry and opens one
    // for S-1-1-0, everyone; pasted unchecked into the descriptor, it would grant full control to
    // all.
    const Case cases[] = {
        {"known folder missing", std::nullopt, std::optional<std::string>(user_sid),
         codes::storage_unavailable},
        {"empty path", "", std::optional<std::string>(user_sid), codes::invalid_configuration},
        {"NUL in path", std::string("/tmp\0x", 6), std::optional<std::string>(user_sid),
         codes::invalid_configuration},
        {"invalid UTF-8 path", "/tmp/\xC3(", std::optional<std::string>(user_sid),
         codes::invalid_configuration},
        {"surrogate in path", "/tmp/\xED\xA0\x80", std::optional<std::string>(user_sid),
         codes::invalid_configuration},
        {"path at the limit", "/" + std::string(32'767, 'a'), std::optional<std::string>(user_sid),
         codes::invalid_configuration},
        {"token unreadable", root, Result<std::optional<std::string>>(codes::storage_unavailable),
         codes::storage_unavailable},
        {"no SID", root, std::optional<std::string>(), codes::permission_denied},
        {"SID too long", root, std::optional<std::string>("S-1-5-21-" + std::string(183, '1')),
         codes::invalid_configuration},
        {"SID not UTF-8", root, std::optional<std::string>("S-1-5-\xFF"),
         codes::invalid_configuration},
        {"SID not a SID", root, std::optional<std::string>("Administrator"),
         codes::permission_denied},
        {"SID smuggling an entry", root,
         std::optional<std::string>("S-1-5-21-1)(A;OICI;FA;;;S-1-1-0"), codes::permission_denied},
        {"parent folder missing", root, std::optional<std::string>(user_sid),
         codes::storage_unavailable},
    };
    for (const Case& c : cases) {
        FakeKnownFolders folders;
        // Left unset for the first row, so the lookup itself fails, unlike the empty path, which
        // is found and then refused.
        if (c.local_app_data) {
            folders.set(KnownFolder::LocalAppData, *c.local_app_data);
        }
        FakeUserIdentity identity(c.sid);
        FaultyFileSystem files;
        StorageContext context{.known_folders = &folders, .identity = &identity, .files = &files};
        auto result = resolve_app_data_dir(context);
        ASSERT_TRUE(result.is_error()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

TEST(ResolveAppDataDir, LongestValidTextsReachTheFileSystem) {
    FakeKnownFolders folders;
    // One character below the refused length: "/" plus 32,766 makes 32,767.
    folders.set(KnownFolder::LocalAppData, "/" + std::string(32'766, 'a'));
    // Also one below its limit: 9 plus 182 makes 191 characters.
    FakeUserIdentity identity(std::optional<std::string>("S-1-5-21-" + std::string(182, '1')));
    FaultyFileSystem files;
    // The long path is never really created; reaching this step shows as storage_unavailable.
    files.fail(FaultyFileSystem::Step::CreateDirectory);
    StorageContext context{.known_folders = &folders, .identity = &identity, .files = &files};
    // The SID is well-formed text but its numbers overflow, so the descriptor is refused.
    EXPECT_EQ(resolve_app_data_dir(context).error(), codes::permission_denied);

    // With a SID that parses, the same long path gets through to the failing creation step.
    FakeUserIdentity short_sid{std::optional<std::string>(user_sid)};
    context.identity = &short_sid;
    EXPECT_EQ(resolve_app_data_dir(context).error(), codes::storage_unavailable);
    // Only the second call got as far as creating the folder; the refused descriptor was never
    // handed over.
    EXPECT_EQ(files.directory_descriptors().size(), 1u);
}

TEST(ResolveAppDataDir, RealLayerUsesTheXdgDataFolder) {
    TempDir temp;
    ScopedEnv home("HOME", temp.path().string());
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);

    // A missing LocalAppData is made by the folder layer, as XDG asks; one that cannot be made
    // fails the per-user folder.
    {
        // A plain file stands where a parent folder is needed, so nothing can be created beneath
        // it, whatever rights the test has.
        testing::write_file(temp / "file", "x");
        ScopedEnv unusable("XDG_DATA_HOME", (temp / "file/data").string());
        auto missing = resolve_app_data_dir();
        ASSERT_TRUE(missing.is_error());
        EXPECT_EQ(missing.error(), codes::storage_unavailable);
    }
    auto dir = resolve_app_data_dir();
    ASSERT_TRUE(dir.has_value());
    // With XDG_DATA_HOME unset the path falls back to .local/share under HOME, and the missing
    // folders on the way are made.
    EXPECT_EQ(dir.value(), temp / ".local/share/TalvoVPN");
    EXPECT_EQ(mode_of(dir.value()), 0700u);

    ScopedEnv xdg("XDG_DATA_HOME", (temp / "data").string());
    std::filesystem::create_directory(temp / "data");
    EXPECT_EQ(resolve_app_data_dir().value(), temp / "data/TalvoVPN");
}

TEST(CreateProtectedDirectory, RealFolders) {
    TempDir temp;
    // The mode is set by chmod afterwards, because the umask would otherwise have a say in it.
    std::filesystem::create_directory(temp / "existing");
    ::chmod((temp / "existing").c_str(), 0755);
    std::filesystem::create_directory(temp / "target");
    std::filesystem::create_directory_symlink(temp / "target", temp / "link");
    std::filesystem::create_directory_symlink(temp / "nowhere", temp / "dangling");
    testing::write_file(temp / "file", "x");

    EXPECT_TRUE(create_protected_directory(temp / "new", owner_only()).has_value());
    EXPECT_EQ(mode_of(temp / "new"), 0700u);
    // Accepted exactly as it is: nothing is tightened.
    EXPECT_TRUE(create_protected_directory(temp / "existing", owner_only()).has_value());
    EXPECT_EQ(mode_of(temp / "existing"), 0755u);

    struct Case {
        const char* name;
        ErrorCode expected;
    };
    for (const Case& c :
         {Case{"link", codes::permission_denied}, Case{"dangling", codes::permission_denied},
          Case{"file", codes::permission_denied},
          Case{"missing/child", codes::storage_unavailable}}) {
        // Both links are refused, whether or not their target exists, and so is a plain file. A
        // missing parent is a storage failure, as only the last folder of the path is created.
        auto result = create_protected_directory(temp / c.name, owner_only());
        ASSERT_TRUE(result.is_error()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
    // The dangling link was not followed to create its target, and the missing parent was not made
    // either.
    EXPECT_FALSE(std::filesystem::exists(temp / "nowhere"));
    EXPECT_FALSE(std::filesystem::exists(temp / "missing"));
    EXPECT_EQ(testing::read_file(temp / "file"), "x");
}

TEST(CreateProtectedDirectory, PassesTheDescriptorAndMapsFailures) {
    TempDir temp;
    SecurityDescriptor descriptor =
        parse_sddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-22-1-5)").value();
    {
        FaultyFileSystem files;
        ASSERT_TRUE(
            create_protected_directory(temp / "a", descriptor, {.files = &files}).has_value());
        // The file system gets the caller's descriptor unchanged, and gets it once.
        EXPECT_EQ(files.directory_descriptors(), std::vector<SecurityDescriptor>{descriptor});
    }
    {
        FaultyFileSystem files;
        // If the attributes cannot be read, the call fails; it does not assume a proper folder.
        files.fail(FaultyFileSystem::Step::PathAttributes);
        EXPECT_EQ(create_protected_directory(temp / "a", descriptor, {.files = &files}).error(),
                  codes::storage_unavailable);
    }
    {
        // A mount point counts like a link.
        FaultyFileSystem files;
        // The directory flag is set as well, so the refusal rests on the reparse flag alone.
        files.set_attributes(PathAttributes{.directory = true, .reparse_point = true});
        EXPECT_EQ(create_protected_directory(temp / "a", descriptor, {.files = &files}).error(),
                  codes::permission_denied);
    }
}

TEST(ResolveInstallDir, IsProgramFilesPlusTheProductFolder) {
    FakeKnownFolders folders;
    EXPECT_EQ(resolve_install_dir({.known_folders = &folders}).error(), codes::storage_unavailable);
    // An over-long encoding of "/", which is not valid UTF-8.
    folders.set(KnownFolder::ProgramFiles, "/opt\xC0\xAF");
    EXPECT_EQ(resolve_install_dir({.known_folders = &folders}).error(),
              codes::invalid_configuration);
    folders.set(KnownFolder::ProgramFiles, "/srv/programs");
    // This path need not exist, since the function only joins names.
    EXPECT_EQ(resolve_install_dir({.known_folders = &folders}).value(), "/srv/programs/TalvoVPN");
    // Neither tested nor created.
    EXPECT_EQ(resolve_install_dir().value(), "/opt/TalvoVPN");
}

// The built-in Users group, standing for everybody without administrator rights.
constexpr const char* users = "S-1-5-32-545";
// None of these rights can change the folder, so granting them to anyone leaves it trusted.
constexpr std::uint32_t read_execute = access::file_read_data | access::file_read_ea |
                                       access::file_execute | access::file_read_attributes |
                                       access::read_control | access::synchronize;

// With flags left at 0 the entry applies to the folder itself, not just to what is created in it.
Ace allow(std::string sid, std::uint32_t mask, std::uint8_t flags = 0) {
    return Ace{AceType::Allow, flags, mask, std::move(sid)};
}

// The trusted starting point that each case alters. Users may read and also delete children, which
// pins that file_delete_child is not counted among the refused write rights.
ObjectSecurity trusted_folder() {
    ObjectSecurity s;
    s.directory = true;
    s.owner_sid = "S-1-5-32-544";
    s.dacl = std::vector<Ace>{allow("S-1-5-18", access::file_all_access),
                              allow("S-1-5-32-544", access::generic_all),
                              allow(users, read_execute | access::file_delete_child)};
    return s;
}

TEST(VerifyProtectedDirectory, OwnerAndWriteGrantsDecideTrust) {
    struct Case {
        const char* name;
        std::function<void(ObjectSecurity&)> change;
        bool trusted;
    };
    // Captures the entry by value, since the argument is gone by the time the change is applied.
    auto add = [](Ace ace) { return [ace](ObjectSecurity& s) { s.dacl->push_back(ace); }; };
    // An empty access list grants nothing and passes, while a NULL one grants everyone everything
    // and fails. An inherit-only entry does not act on the folder itself, so even full control
    // passes there. A SID that is invalid matters only if its entry grants a write right. Entry
    // types other than plain allow and deny are refused whatever they say, even for SYSTEM or with
    // an empty mask. SIDs are compared exactly, so "s-1-5-18" is not the system.
    const Case cases[] = {
        {"administrators own, users read and delete children", [](ObjectSecurity&) {}, true},
        {"system owns", [](ObjectSecurity& s) { s.owner_sid = "S-1-5-18"; }, true},
        {"a plain file is not rejected for that", [](ObjectSecurity& s) { s.directory = false; },
         true},
        {"empty access list", [](ObjectSecurity& s) { s.dacl->clear(); }, true},
        {"users inherit-only full control",
         add(allow(users, access::generic_all, ace_flags::inherit_only)), true},
        {"deny everyone", add(Ace{AceType::Deny, 0, access::file_all_access, "S-1-1-0"}), true},
        {"grant without write rights to an invalid SID", add(allow("", read_execute)), true},
        {"installing user owns", [](ObjectSecurity& s) { s.owner_sid = user_sid; }, false},
        {"owner unreadable", [](ObjectSecurity& s) { s.owner_sid.reset(); }, false},
        {"owner over-long",
         [](ObjectSecurity& s) { s.owner_sid = "S-1-5-18" + std::string(190, '0'); }, false},
        {"owner differs in case", [](ObjectSecurity& s) { s.owner_sid = "s-1-5-18"; }, false},
        {"NULL access list", [](ObjectSecurity& s) { s.dacl.reset(); }, false},
        {"users write data", add(allow(users, access::file_write_data)), false},
        {"users append data", add(allow(users, access::file_append_data)), false},
        {"users generic write", add(allow(users, access::generic_write)), false},
        {"users generic all", add(allow(users, access::generic_all)), false},
        {"users change access", add(allow(users, access::write_dac)), false},
        {"users take ownership", add(allow(users, access::write_owner)), false},
        {"users delete", add(allow(users, access::delete_right)), false},
        {"users write attributes", add(allow(users, access::file_write_attributes)), false},
        {"users write extended attributes", add(allow(users, access::file_write_ea)), false},
        {"write grant to an invalid SID", add(allow("", access::file_write_data)), false},
        {"allow-object entry for system",
         add(Ace{AceType::AllowObject, 0, read_execute, "S-1-5-18"}), false},
        {"unknown entry type", add(Ace{AceType::Other, 0, 0, "S-1-5-18"}), false},
        {"reparse point", [](ObjectSecurity& s) { s.reparse_point = true; }, false},
    };
    const std::filesystem::path path = "/opt/TalvoVPN";
    for (const Case& c : cases) {
        // Built anew for each case, so one change cannot leak into the next.
        ObjectSecurity security = trusted_folder();
        c.change(security);
        FakeSecurityQuery query;
        query.set(path, security);
        auto result = verify_protected_directory(path, {.security = &query});
        EXPECT_EQ(result.has_value(), c.trusted) << c.name;
        if (result.is_error()) {
            EXPECT_EQ(result.error(), codes::permission_denied) << c.name;
        }
    }
    // Knows no path at all: a folder whose security cannot be read is not trusted.
    FakeSecurityQuery unopenable;
    EXPECT_EQ(verify_protected_directory(path, {.security = &unopenable}).error(),
              codes::permission_denied);
}

TEST(VerifyProtectedDirectory, RealFoldersWhenRoot) {
    // Both ids must be 0, because the folders made below take them as owner and group, and handing
    // a folder to another user needs root.
    if (::geteuid() != 0 || ::getegid() != 0) {
        GTEST_SKIP() << "needs root to own and hand over folders";
    }
    TempDir temp;
    auto folder = temp / "install";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    EXPECT_TRUE(verify_protected_directory(folder).has_value());

    // Administrators (gid 0) may write; a link to the same folder may not be trusted.
    ::chmod(folder.c_str(), 0775);
    EXPECT_TRUE(verify_protected_directory(folder).has_value());
    std::filesystem::create_directory_symlink(folder, temp / "link");
    EXPECT_TRUE(verify_protected_directory(temp / "link").is_error());

    ::chmod(folder.c_str(), 0757);
    // Mode 0757 lets others write, which is refused even though root owns the folder.
    EXPECT_TRUE(verify_protected_directory(folder).is_error());
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(::chown(folder.c_str(), 0, 65534), 0);
    // A foreign group is harmless while the mode is 0755, which gives it no write right.
    EXPECT_TRUE(verify_protected_directory(folder).has_value());
    ::chmod(folder.c_str(), 0775);
    // Mode 0775 passed above with group 0; with group 65534 the same bits let an outsider write.
    EXPECT_TRUE(verify_protected_directory(folder).is_error());
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 0), 0);
    // Mode 0755 and group 0 are fine here, so the foreign owner alone is the reason for refusal.
    EXPECT_TRUE(verify_protected_directory(folder).is_error());
}

}  // namespace
}  // namespace vpn
