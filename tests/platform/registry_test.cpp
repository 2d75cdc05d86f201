/*
 * These tests run the file-backed registry against a temporary root, with a writer that can be
 * told to fail for chosen paths. Values go through an open key into a JSON hive, and a fresh
 * registry over the same root reads them back, so the files are the only state that instances
 * share. One value of the Run key is also mirrored to a desktop autostart entry, and the tests
 * check that the two change together or not at all. Errors come back as status codes, and a
 * refused change must leave the disk as it was.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/unicode.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
namespace status = registry_status;
using testing::FakeKnownFolders;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Writes through a temporary file and a rename; fails for the paths the test names.
struct TestWriter {
    // Tests replace this between steps; by default no path fails.
    std::function<bool(const fs::path&)> fails = [](const fs::path&) { return false; };

    // The returned function keeps a pointer to this object and reads fails on each call. The
    // TestWriter must therefore outlive the registry, and a later change to fails also affects
    // registries that are already open.
    AtomicFileWriter writer() {
        return [this](const fs::path& path, std::span<const std::uint8_t> bytes) -> Result<void> {
            // The check comes before any file is touched, so a refused write leaves neither a
            // changed target nor a temporary file.
            if (fails(path)) {
                return codes::storage_unavailable;
            }
            const fs::path temporary = path.string() + ".tmp";
            std::ofstream(temporary, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
            // The rename swaps the whole file in one step, so a reader sees the old document or
            // the new one, never half of it.
            fs::rename(temporary, path);
            return ok();
        };
    }
};

class FileRegistryTest : public ::testing::Test {
protected:
    std::unique_ptr<Registry> open_registry() {
        return make_file_registry({.root = root.path(), .write_file = writes.writer()});
    }

    RegistryKey open_key(Registry& registry, std::string_view path,
                         RegistryAccess access = RegistryAccess::set_value) {
        RegistryKey key;
        EXPECT_EQ(registry.create_key(RegistryRoot::current_user, path, access, &key), status::ok);
        return key;
    }

    // The value is copied to out whatever the status, so callers should look at it only after ok.
    std::uint32_t get(Registry& registry, std::string_view path, std::string_view name,
                      std::optional<RegistryType> only = std::nullopt,
                      RegistryValue* out = nullptr) {
        RegistryValue value;
        auto result = registry.get_value(RegistryRoot::current_user, path, name, only, &value);
        if (out != nullptr) {
            *out = value;
        }
        return result;
    }

    fs::path hive() const { return root.path() / "talvovpn" / "registry" / "HKCU.json"; }
    fs::path autostart() const { return root.path() / "autostart" / "talvovpn.desktop"; }

    TempDir root;
    TestWriter writes;
};

TEST_F(FileRegistryTest, KeepsTypedValuesUnderCaseInsensitiveNames) {
    auto registry = open_registry();
    RegistryKey key = open_key(*registry, "Software\\Talvo\\Test");
    const auto text = registry_string_bytes("x");
    const std::vector<std::uint8_t> dword = {1, 0, 0, 0};
    EXPECT_EQ(registry->set_value(key, "Name", RegistryType::sz, text), status::ok);
    EXPECT_EQ(registry->set_value(key, "Light", RegistryType::dword, dword), status::ok);
    // A dword of one byte is accepted when written. The size is checked only by the typed read
    // further down, which answers invalid_data.
    EXPECT_EQ(registry->set_value(key, "Short", RegistryType::dword, std::vector<std::uint8_t>{1}),
              status::ok);
    // This hits the value already stored as "Name": type and data are replaced, and no second
    // value appears.
    EXPECT_EQ(registry->set_value(key, "NAME", RegistryType::expand_sz, text), status::ok);
    registry->close_key(key);

    // A second instance reads what the first wrote.
    auto again = open_registry();
    RegistryValue value;
    EXPECT_EQ(get(*again, "SOFTWARE\\talvo\\TEST", "name", std::nullopt, &value), status::ok);
    EXPECT_EQ(value.type, RegistryType::expand_sz);
    EXPECT_EQ(value.data, text);
    EXPECT_EQ(get(*again, "software\\talvo\\test", "LIGHT", RegistryType::dword, &value),
              status::ok);
    EXPECT_EQ(value.data, dword);
    // The value exists but is now expand_sz, so asking for a dword gives unsupported_type and not
    // file_not_found.
    EXPECT_EQ(get(*again, "Software\\Talvo\\Test", "Name", RegistryType::dword),
              status::unsupported_type);
    EXPECT_EQ(get(*again, "Software\\Talvo\\Test", "Short", RegistryType::dword),
              status::invalid_data);
    EXPECT_EQ(get(*again, "Software\\Talvo\\Test", "Absent"), status::file_not_found);
    EXPECT_EQ(get(*again, "Software\\Other", "Name"), status::file_not_found);

    // The first spelling of a name is kept; the bytes are stored as base64.
    const std::string document = read_file(hive());
    // "x" is stored as UTF-16 with its terminator, the four bytes 78 00 00 00, which is eAAAAA==
    // in base64.
    EXPECT_NE(document.find("\"Name\""), std::string::npos);
    EXPECT_EQ(document.find("\"NAME\""), std::string::npos);
    EXPECT_NE(document.find("\"eAAAAA==\""), std::string::npos);

    RegistryKey writable = open_key(*again, "software\\TALVO\\test");
    EXPECT_EQ(again->delete_value(writable, "light"), status::ok);
    EXPECT_EQ(again->delete_value(writable, "Light"), status::file_not_found);
    // The access given at opening belongs to the key object, so this one is refused although
    // another key for the same path may write.
    RegistryKey read_only = open_key(*again, "Software\\Talvo\\Test", RegistryAccess::query_value);
    EXPECT_EQ(again->set_value(read_only, "Name", RegistryType::sz, text), status::access_denied);
    EXPECT_EQ(again->delete_value(read_only, "Name"), status::access_denied);
    again->close_key(writable);
    // After close_key the same object no longer counts as a key, even though it was opened for
    // writing.
    EXPECT_EQ(again->set_value(writable, "Name", RegistryType::sz, text), status::invalid_handle);
}

TEST_F(FileRegistryTest, RefusesAndKeepsAHiveItDidNotWrite) {
    // Each document breaks one rule: valid JSON, an object at the top, key names that differ by
    // more than case, well-formed base64, a supported type, no extra fields, and an object for
    // each value.
    const char* documents[] = {
        "not json",
        "[]",
        R"({"Software\\A": {}, "software\\a": {}})",
        R"({"K": {"V": {"data": "AAA", "type": "REG_SZ"}}})",
        R"({"K": {"V": {"data": "AAAA", "type": "REG_BINARY"}}})",
        R"({"K": {"V": {"data": "AAAA", "type": "REG_SZ", "extra": 1}}})",
        R"({"K": {"V": "AAAA"}})",
    };
    for (const char* document : documents) {
        fs::create_directories(hive().parent_path());
        write_file(hive(), document);
        auto registry = open_registry();
        // Opening the registry reports nothing itself; the damage shows up as corrupt from each
        // call that needs the hive.
        EXPECT_EQ(get(*registry, "K", "V"), status::corrupt) << document;
        RegistryKey key;
        EXPECT_EQ(
            registry->create_key(RegistryRoot::current_user, "K", RegistryAccess::set_value, &key),
            status::corrupt)
            << document;
        // The file must stay byte for byte the same. Treating a damaged hive as empty and saving
        // over it would destroy whatever could still be recovered.
        EXPECT_EQ(read_file(hive()), document);
    }
}

TEST_F(FileRegistryTest, AFailedWriteOrFolderChangesNothing) {
    writes.fails = [](const fs::path&) { return true; };
    auto registry = open_registry();
    RegistryKey key;
    // Creating a key already saves the hive, so a failing writer shows up here and not only at the
    // first set_value.
    EXPECT_EQ(
        registry->create_key(RegistryRoot::current_user, "K", RegistryAccess::set_value, &key),
        status::io_failed);
    EXPECT_FALSE(fs::exists(hive()));

    TempDir other;
    write_file(other / "talvovpn", "a file where the folder belongs");
    // This writer never fails, so the error can come only from the file that blocks the folder.
    TestWriter working;
    auto blocked = make_file_registry({.root = other.path(), .write_file = working.writer()});
    EXPECT_EQ(blocked->create_key(RegistryRoot::current_user, "K", RegistryAccess::set_value, &key),
              status::io_failed);
}

TEST_F(FileRegistryTest, TheRootComesFromTheRoamingFolder) {
    FakeKnownFolders folders;
    auto registry = make_file_registry(
        {.root = std::nullopt, .known_folders = &folders, .write_file = writes.writer()});
    RegistryKey key;
    EXPECT_EQ(
        registry->create_key(RegistryRoot::current_user, "K", RegistryAccess::set_value, &key),
        status::io_failed);
    // The same registry object succeeds once the folder is known, so the root is resolved when a
    // call needs it and an earlier failure is not remembered.
    folders.set(KnownFolder::RoamingAppData, root.path().string());
    EXPECT_EQ(
        registry->create_key(RegistryRoot::current_user, "K", RegistryAccess::set_value, &key),
        status::ok);
    EXPECT_TRUE(fs::exists(hive()));
}

// Each write changes a document that both processes share. Without a lock held from read to
// rename, one process would save over values the other had just added.
TEST_F(FileRegistryTest, WritersInTwoProcessesLoseNothing) {
    constexpr int count = 40;
    auto write_values = [&](const std::string& prefix) {
        auto registry = open_registry();
        RegistryKey key = open_key(*registry, "Software\\Shared");
        bool all = true;
        for (int i = 0; i < count; ++i) {
            // Using &= keeps writing after a failure and still remembers it; the child can report
            // only this one result.
            all &= registry->set_value(key, prefix + std::to_string(i), RegistryType::dword,
                                       std::vector<std::uint8_t>{1, 0, 0, 0}) == status::ok;
        }
        return all;
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs no fixture destructors and cannot delete the
    // temporary root that the parent is still using. Its exit code carries the result.
    if (child == 0) {
        ::_exit(write_values("child") ? 0 : 1);
    }
    EXPECT_TRUE(write_values("parent"));
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);

    auto registry = open_registry();
    // The prefixes keep the names apart, so all 80 values must be there.
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(get(*registry, "Software\\Shared", "child" + std::to_string(i)), status::ok);
        EXPECT_EQ(get(*registry, "Software\\Shared", "parent" + std::to_string(i)), status::ok);
    }
}

TEST_F(FileRegistryTest, TheRunValueIsMirroredToAnAutostartEntry) {
    struct Case {
        std::string command;
        std::string exec;  // empty: refused
    };
    // A plain path loses its quotes, while one with a space keeps them. In the third case c\d
    // becomes c\\d by quoting and c\\\\d by the key file rule, $ becomes \\$, and 100% becomes
    // 100%% because a single percent would start a field code. A stray quote, a line break, a
    // missing closing quote and an empty command are refused.
    const Case cases[] = {
        {R"("/opt/TalvoVPN/vpn-desktop.exe" --background)",
         "/opt/TalvoVPN/vpn-desktop.exe --background"},
        {R"("/opt/Talvo VPN/vpn-desktop.exe" --background)",
         R"("/opt/Talvo VPN/vpn-desktop.exe" --background)"},
        // Inside quotes ", `, $ and \ are escaped, then the key file doubles every backslash.
        {R"("/opt/a$b`c\d 100%/vpn-desktop.exe" --background)",
         R"("/opt/a\\$b\\`c\\\\d 100%%/vpn-desktop.exe" --background)"},
        {R"("/opt/a"b/vpn-desktop.exe" --background)", ""},
        {"\"/opt/a\nb/vpn-desktop.exe\" --background", ""},
        {R"("/opt/unterminated --background)", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto registry = open_registry();
        // The key path and the value name are spelled in another case than elsewhere, so the
        // mirror has to recognise them without regard to case.
        RegistryKey key = open_key(*registry, "software\\microsoft\\windows\\currentversion\\RUN");
        const auto result = registry->set_value(key, "talvovpn", RegistryType::sz,
                                                registry_string_bytes(c.command));
        if (c.exec.empty()) {
            // A command that cannot be turned into an entry is not stored either, so the hive
            // never holds a Run value without its mirror.
            EXPECT_EQ(result, status::invalid_data) << c.command;
            EXPECT_FALSE(fs::exists(autostart())) << c.command;
            EXPECT_EQ(get(*registry, run_key_path, "TalvoVPN"), status::file_not_found)
                << c.command;
            continue;
        }
        ASSERT_EQ(result, status::ok) << c.command;
        EXPECT_EQ(read_file(autostart()),
                  "[Desktop Entry]\nType=Application\nName=Талво VPN\nExec=" + c.exec +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
        // Deleting the value removes the entry too, which also leaves a clean state for the next
        // case.
        EXPECT_EQ(registry->delete_value(key, "TalvoVPN"), status::ok);
        EXPECT_FALSE(fs::exists(autostart()));
    }

    auto registry = open_registry();
    RegistryKey key = open_key(*registry, run_key_path);
    // A mirrored value must be text, so a dword is refused here though other keys accept it.
    EXPECT_EQ(registry->set_value(key, "TalvoVPN", RegistryType::dword,
                                  std::vector<std::uint8_t>{1, 0, 0, 0}),
              status::invalid_data);
    // Deleting a value that is already gone still clears a stale entry.
    write_file(autostart(), "stale");
    EXPECT_EQ(registry->delete_value(key, "TalvoVPN"), status::file_not_found);
    EXPECT_FALSE(fs::exists(autostart()));
    // Other values of the Run key are not mirrored.
    EXPECT_EQ(registry->set_value(key, "Other", RegistryType::sz, registry_string_bytes("x")),
              status::ok);
    EXPECT_FALSE(fs::exists(autostart()));
}

TEST_F(FileRegistryTest, AMirrorThatCannotFollowUndoesTheChange) {
    const auto command = registry_string_bytes(R"("/opt/TalvoVPN/vpn-desktop.exe" --background)");
    auto registry = open_registry();
    RegistryKey key = open_key(*registry, run_key_path);

    // Only the autostart path fails, so the hive itself can still be saved. The value must be gone
    // afterwards even so, because its mirror could not be written.
    writes.fails = [&](const fs::path& path) { return path == autostart(); };
    EXPECT_EQ(registry->set_value(key, "TalvoVPN", RegistryType::sz, command), status::io_failed);
    EXPECT_EQ(get(*registry, run_key_path, "TalvoVPN"), status::file_not_found);

    writes.fails = [](const fs::path&) { return false; };
    ASSERT_EQ(registry->set_value(key, "TalvoVPN", RegistryType::sz, command), status::ok);
    // An entry that cannot be removed: a non-empty folder in its place.
    fs::remove(autostart());
    // A plain remove cannot delete a folder with something in it, which makes the mirror step of
    // the deletion fail.
    fs::create_directories(autostart() / "inside");
    EXPECT_EQ(registry->delete_value(key, "TalvoVPN"), status::io_failed);
    RegistryValue value;
    // The failed deletion leaves the value with its type and data intact, so the caller can try
    // again.
    EXPECT_EQ(get(*registry, run_key_path, "TalvoVPN", RegistryType::sz, &value), status::ok);
    EXPECT_EQ(value.data, command);
}

}  // namespace
}  // namespace vpn
