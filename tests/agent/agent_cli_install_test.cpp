/*
 * Tests putting the agent tool's folder on the user's Path and taking it off again, mostly against
 * fakes and a temporary directory. An edit touches the registry Path, a remembered entry and an
 * environment.d mirror file, then broadcasts; write_agent_cli_receipt records the choice in a JSON
 * receipt after that. ensure_agent_cli_on_path is the start-up route, which lets an existing
 * receipt decide. The tests pin the order of these steps, what is undone when a later one fails,
 * and that two edits do not interleave.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent_path.h"
#include "domain/atomic_file.h"
#include "support/fake_launcher.h"
#include "support/fake_platform.h"
#include "support/fake_system.h"
#include "support/temp_dir.h"

namespace vpn::agent {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Writes each unit low byte first and adds no terminator, so a case can hold inner NULs or a lone
// surrogate: 0xD800 becomes the bytes 00 D8.
std::vector<std::uint8_t> utf16_bytes(std::u16string_view units) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

// The context points at the fixture's own fakes. A test changes one condition by redirecting a
// single pointer or callback, and a local object it points to must live as long as the context is
// used.
class AgentCliInstall : public ::testing::Test {
protected:
    AgentCliInstall() {
        folders.set(KnownFolder::LocalAppData, (root / "local").string());
        folders.set(KnownFolder::RoamingAppData, (root / "roaming").string());
        // Only the local folder is made here. The roaming one, where the mirror belongs, is left
        // absent.
        fs::create_directories(root / "local");
        fs::create_directories(install);
        write_file(install / "vpn-desktop.exe", "");
        write_file(install / "talvo.exe", "");
        context.registry = &registry;
        context.broadcaster = &broadcaster;
        // The start-up route is given no tool path, so it has to find talvo.exe in the folder of
        // this executable.
        context.executable = [this]() -> Result<fs::path> { return install / "vpn-desktop.exe"; };
        context.storage.known_folders = &folders;
    }

    std::string cli() const { return (install / "talvo.exe").string(); }
    std::string folder() const { return install.string(); }
    void set_path(std::string_view text, RegistryType type = RegistryType::expand_sz) {
        registry.put(environment_key, path_value_name, type, registry_string_bytes(text));
    }
    // Reads under other letter case than set_path() may write, so each check also relies on names
    // being matched without regard to case.
    std::string path() { return read_user_path_value(registry, "environment", "PATH").value(); }
    // A missing value reads as "" here, so tests that must tell absent from empty ask
    // registry.value() instead.
    std::string path_entry() {
        return read_user_path_value(registry, agent_key, path_entry_value_name).value();
    }
    fs::path receipt() const { return root / "local" / "TalvoVPN" / "agent-cli.json"; }
    fs::path mirror() const {
        return root / "roaming" / "environment.d" / "60-talvovpn-agent.conf";
    }

    testing::TempDir root;
    fs::path install = root / "Talvo VPN";
    testing::FakeKnownFolders folders;
    testing::FakeRegistry registry;
    testing::RecordingBroadcaster broadcaster;
    AgentPathContext context;
};

TEST_F(AgentCliInstall, InstallThenRemoveEditsPathEntryMirrorAndReceipt) {
    // The empty entries at the end are dropped by the edit: the folder follows "/usr/bin" after a
    // single semicolon, and the later remove does not bring them back.
    set_path("%SystemRoot%\\system32;/usr/bin;;");
    ASSERT_TRUE(write_agent_cli_receipt(context, "install", cli()).has_value());

    // Compares the raw value, because path() would not show its type. The %SystemRoot% reference
    // must come through unexpanded and the value must stay expand_sz for it to keep working.
    auto stored = registry.value(environment_key, path_value_name).value();
    EXPECT_EQ(stored.type, RegistryType::expand_sz);
    EXPECT_EQ(stored.data, registry_string_bytes("%SystemRoot%\\system32;/usr/bin;" + folder()));
    EXPECT_EQ(registry.value(agent_key, path_entry_value_name).value().type,
              RegistryType::expand_sz);
    EXPECT_EQ(path_entry(), folder());
    // ${PATH:+$PATH:} yields the old PATH and a colon only if PATH is non-empty. "/usr/bin" gives
    // "/usr/bin:<folder>", while an empty PATH gives just the folder, with no empty element in
    // front.
    EXPECT_EQ(read_file(mirror()), "PATH=${PATH:+$PATH:}" + folder() + "\n");
    EXPECT_EQ(read_file(receipt()), R"({"enabled":true})");
    EXPECT_TRUE(is_agent_cli_installed(context, cli()));
    // One install sends one broadcast, although it changes two registry values and a file.
    EXPECT_EQ(broadcaster.areas(), std::vector<std::string>{"Environment"});

    ASSERT_TRUE(write_agent_cli_receipt(context, "remove", cli()).has_value());
    EXPECT_EQ(path(), "%SystemRoot%\\system32;/usr/bin");
    // The remembered entry is emptied, never deleted.
    ASSERT_TRUE(registry.value(agent_key, path_entry_value_name));
    EXPECT_EQ(path_entry(), "");
    EXPECT_FALSE(fs::exists(mirror()));
    EXPECT_EQ(read_file(receipt()), R"({"enabled":false})");
    EXPECT_FALSE(is_agent_cli_installed(context, cli()));
    EXPECT_EQ(broadcaster.areas().size(), 2u);
    // Key handles opened during both the install and the remove must have been closed again.
    EXPECT_EQ(registry.open_keys(), 0);
}

TEST_F(AgentCliInstall, RegistryReadRules) {
    struct Case {
        const char* name;
        RegistryType type;
        std::vector<std::uint8_t> data;
        std::optional<std::string> text;  // none: refused
    };
    // 65,536 units of U+6161.
    const std::string largest_text = [] {
        // A buffer filled with 0x61 reads as units of 0x6161, so a value at the limit of 131,072
        // bytes gives 65,536 characters. Each takes three bytes in UTF-8, which shows that the
        // limit counts stored bytes and not the resulting text.
        std::string text;
        for (int i = 0; i < 65'536; ++i) {
            text += "\u6161";
        }
        return text;
    }();
    // Explicit lengths keep the NULs that a plain literal would cut off: five units go in and
    // "a\0b" comes out. The odd-count row loses its half unit. The over-limit row adds two bytes,
    // a whole unit, so that it tests size alone.
    const Case cases[] = {
        {"plain string", RegistryType::sz, registry_string_bytes("/usr/bin"), "/usr/bin"},
        {"trailing NULs go, inner ones stay", RegistryType::expand_sz,
         utf16_bytes(std::u16string(u"a\0b\0\0", 5)), std::string("a\0b", 3)},
        {"unpaired surrogate", RegistryType::expand_sz, utf16_bytes(u"x\xD800y"), "x\uFFFDy"},
        {"odd byte count", RegistryType::sz, {'a', 0, 'b'}, "a"},
        {"exactly the limit", RegistryType::sz,
         std::vector<std::uint8_t>(max_path_value_bytes, 0x61), largest_text},
        {"over the limit", RegistryType::sz,
         std::vector<std::uint8_t>(max_path_value_bytes + 2, 0x61), std::nullopt},
        {"a number", RegistryType::dword, {1, 0, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry.put("Environment", "Path", c.type, c.data);
        auto text = read_user_path_value(registry, environment_key, path_value_name);
        if (!c.text) {
            ASSERT_TRUE(text.is_error());
            EXPECT_EQ(text.error(), install_codes::storage_unavailable);
            continue;
        }
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text.value(), *c.text);
    }
    // A key that does not exist counts as an empty Path, so a first install has something to start
    // from.
    EXPECT_EQ(read_user_path_value(registry, "Software\\Nobody", "Path").value(), "");
    // A failed read must not look like an empty Path, since an edit based on that would replace
    // the user's entries.
    registry.fail(testing::FakeRegistry::Call::get_value);
    EXPECT_TRUE(read_user_path_value(registry, environment_key, path_value_name).is_error());
}

TEST_F(AgentCliInstall, BroadcastsAfterEveryEditButNotForAnUnknownAction) {
    // Already on the Path, in other letters: nothing is written, the entry stays, still a
    // broadcast.
    set_path("/usr/bin;" + folder() + "/..;\"" + folder() + "\"");
    // The quoted entry is the tool's folder, while the one ending in "/.." is its parent. The
    // remembered "x" matches neither, and its sz type differs from the expand_sz that a real
    // install writes, so a rewrite would show in the text or the type.
    registry.put(agent_key, path_entry_value_name, RegistryType::sz, registry_string_bytes("x"));
    ASSERT_TRUE(update_user_path_entry(context, "install", cli()).has_value());
    EXPECT_EQ(path_entry(), "x");
    EXPECT_EQ(registry.value(agent_key, path_entry_value_name).value().type, RegistryType::sz);
    EXPECT_FALSE(fs::exists(mirror()));
    // A remove with another folder remembered changes nothing either.
    ASSERT_TRUE(update_user_path_entry(context, "remove", cli()).has_value());
    // Removal goes by the remembered entry, not by the tool's folder. "x" is not on the Path, so
    // the user's own quoted entry survives.
    EXPECT_EQ(path(), "/usr/bin;" + folder() + "/..;\"" + folder() + "\"");
    EXPECT_EQ(broadcaster.areas(), (std::vector<std::string>{"Environment", "Environment"}));

    auto unknown = update_user_path_entry(context, "enable", cli());
    ASSERT_TRUE(unknown.is_error());
    EXPECT_EQ(unknown.error(), install_codes::invalid_arguments);
    // The unknown action is refused before any broadcast, so the count stays at two.
    EXPECT_EQ(broadcaster.areas().size(), 2u);
}

TEST_F(AgentCliInstall, InstallNeedsThePlainToolFileRemoveDoesNot) {
    set_path("/usr/bin");
    // Checks the refusal together with its lack of effects: same Path, no receipt. It runs for a
    // missing file, a folder and a symbolic link in the tool's place.
    auto expect_unavailable = [&] {
        auto result = write_agent_cli_receipt(context, "install", cli());
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error(), install_codes::cli_unavailable);
        EXPECT_EQ(path(), "/usr/bin");
        EXPECT_FALSE(fs::exists(receipt()));
    };
    fs::remove(install / "talvo.exe");
    expect_unavailable();
    fs::create_directory(install / "talvo.exe");
    expect_unavailable();
    fs::remove(install / "talvo.exe");
    write_file(root / "elsewhere.exe", "");
    // The link leads to a regular file, so a check that followed links would wrongly accept it.
    fs::create_symlink(root / "elsewhere.exe", install / "talvo.exe");
    expect_unavailable();
    // None of the three refusals got as far as an edit, so nothing was announced.
    EXPECT_TRUE(broadcaster.areas().empty());

    // Sets up by hand what an earlier install would have left, because an install would be refused
    // while the tool is a link. The remove succeeds in that same state, so a user can still undo
    // an install after the tool has gone.
    registry.put(agent_key, path_entry_value_name, RegistryType::sz,
                 registry_string_bytes(folder()));
    set_path("/usr/bin;" + folder());
    ASSERT_TRUE(write_agent_cli_receipt(context, "remove", cli()).has_value());
    EXPECT_EQ(path(), "/usr/bin");

    // A bare file name has no folder to look for on the Path, so here even a remove is refused.
    EXPECT_EQ(agent_cli_folder("talvo.exe").error(), install_codes::cli_unavailable);
    EXPECT_EQ(update_user_path_entry(context, "remove", "talvo.exe").error(),
              install_codes::cli_unavailable);
}

TEST_F(AgentCliInstall, FailedEditsLeaveTheReceiptAlone) {
    // Starts from a completed install, so that there is a receipt for the failures below to leave
    // unchanged.
    ASSERT_TRUE(write_agent_cli_receipt(context, "install", cli()).has_value());

    // The Path write fails: the remembered entry and the receipt stay.
    registry.fail(testing::FakeRegistry::Call::set_value);
    auto removed = write_agent_cli_receipt(context, "remove", cli());
    ASSERT_TRUE(removed.is_error());
    EXPECT_EQ(removed.error(), install_codes::storage_unavailable);
    // The entry must outlast the failed remove, or a second attempt would not know which folder to
    // take off the Path.
    EXPECT_EQ(path_entry(), folder());
    EXPECT_EQ(read_file(receipt()), R"({"enabled":true})");

    // A folder the session file cannot carry fails the install after the registry edit, which
    // is taken back: the values did not exist before and do not now.
    testing::FakeRegistry fresh;
    // A new registry has neither the earlier values nor the failure set on the first one, so what
    // goes wrong next comes from the folder name.
    context.registry = &fresh;
    // In an environment.d file "$" starts a variable reference, so this name cannot stand there as
    // plain text.
    const fs::path odd = root / "costs $5";
    fs::create_directories(odd);
    write_file(odd / "talvo.exe", "");
    auto installed = write_agent_cli_receipt(context, "install", (odd / "talvo.exe").string());
    ASSERT_TRUE(installed.is_error());
    EXPECT_EQ(installed.error(), install_codes::storage_unavailable);
    // Undoing restores absence, not an empty string. A normal remove differs: it keeps the
    // remembered entry as an empty value.
    EXPECT_FALSE(fresh.value(environment_key, path_value_name));
    EXPECT_FALSE(fresh.value(agent_key, path_entry_value_name));
    EXPECT_EQ(read_file(receipt()), R"({"enabled":true})");
}

// The Path is never left edited without the receipt that records the choice.
TEST_F(AgentCliInstall, AReceiptThatCannotBeWrittenTakesThePathEditBack) {
    // The path and entry are the state before the action, and also the state expected after it has
    // failed.
    struct Case {
        const char* action;
        std::string path;
        std::string entry;
    };
    const std::string before = "%SystemRoot%\\system32;" + folder();
    // The install row starts without the folder on the Path and the remove row with it, so the
    // undo is tested in both directions.
    const Case cases[] = {
        {"install", "%SystemRoot%\\system32", ""},
        {"remove", before, folder()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Stored as sz so that the check below can show the original type coming back along with
        // the text.
        registry.put(environment_key, path_value_name, RegistryType::sz,
                     registry_string_bytes(c.path));
        registry.put(agent_key, path_entry_value_name, RegistryType::sz,
                     registry_string_bytes(c.entry));
        // False in the first pass and true in the second, because the install at the end of the
        // first pass leaves a mirror. The undo must therefore delete a new mirror in one case and
        // restore a removed one in the other.
        const bool mirrored = fs::exists(mirror());
        // The broadcaster keeps counting across passes and set-up installs, so only the difference
        // is meaningful.
        const std::size_t heard = broadcaster.areas().size();
        // The receipt's place is taken by a folder, so its write fails after the edit.
        fs::remove_all(receipt());
        fs::create_directories(receipt());
        auto result = write_agent_cli_receipt(context, c.action, cli());
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error(), install_codes::storage_unavailable);
        EXPECT_EQ(registry.value(environment_key, path_value_name)->type, RegistryType::sz);
        EXPECT_EQ(path(), c.path);
        EXPECT_EQ(path_entry(), c.entry);
        EXPECT_EQ(fs::exists(mirror()), mirrored);
        // Running programs hear of the edit and of its undoing.
        EXPECT_EQ(broadcaster.areas().size(), heard + 2);
        // Clears the blocking folder, or the set-up install below could not write its receipt
        // either.
        fs::remove_all(receipt());
        // Set up the next case's session file as a completed install would leave it.
        ASSERT_TRUE(write_agent_cli_receipt(context, "install", cli()).has_value());
    }

    // Without a LocalAppData to hold the receipt nothing is edited at all.
    testing::FakeKnownFolders no_local;
    no_local.set(KnownFolder::RoamingAppData, (root / "roaming").string());
    // This folder is known to the lookup but does not exist on disk.
    no_local.set(KnownFolder::LocalAppData, (root / "missing").string());
    context.storage.known_folders = &no_local;
    set_path("/usr/bin");
    registry.put(agent_key, path_entry_value_name, RegistryType::sz, registry_string_bytes(""));
    auto result = write_agent_cli_receipt(context, "install", cli());
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error(), install_codes::storage_unavailable);
    EXPECT_EQ(path(), "/usr/bin");
    EXPECT_EQ(path_entry(), "");
}

// A fresh account has no ~/.local/share yet: the real folder layer makes it, and the install
// succeeds with its receipt.
TEST_F(AgentCliInstall, AFreshAccountInstallsWithItsReceipt) {
    // These variables steer the real folder lookup into the temporary directory, which keeps the
    // test out of the home of whoever runs it. Nothing under "fresh" exists yet.
    testing::ScopedEnv data("XDG_DATA_HOME", (root / "fresh/data").string());
    testing::ScopedEnv config("XDG_CONFIG_HOME", (root / "fresh/config").string());
    context.storage.known_folders = &system_known_folders();
    set_path("/usr/bin");
    ASSERT_TRUE(write_agent_cli_receipt(context, "install", cli()).has_value());
    EXPECT_EQ(path(), "/usr/bin;" + folder());
    // The receipt follows XDG_DATA_HOME and the mirror XDG_CONFIG_HOME, the counterparts of the
    // local and roaming folders in the fixture.
    EXPECT_EQ(read_file(root / "fresh/data/TalvoVPN/agent-cli.json"), R"({"enabled":true})");
    EXPECT_TRUE(fs::exists(root / "fresh/config/environment.d/60-talvovpn-agent.conf"));
}

TEST_F(AgentCliInstall, TheFileRegistryKeepsValuesAcrossInstancesAndFailsWhole) {
    const fs::path registry_root = root / "registry-root";
    // Each call builds a separate registry over the same root, so a second one can know a value
    // only by reading it from disk.
    auto make = [&] {
        return make_file_registry(
            {.root = registry_root,
             .write_file = [](const fs::path& path, std::span<const std::uint8_t> bytes) {
                 return write_file_atomically(path, bytes);
             }});
    };
    auto files = make();
    context.registry = files.get();
    ASSERT_TRUE(write_agent_cli_receipt(context, "install", cli()).has_value());
    auto reopened = make();
    RegistryValue value;
    // Asks in other letter case, so the file registry has to match names as loosely as the fake
    // does.
    ASSERT_EQ(reopened->get_value(RegistryRoot::current_user, "ENVIRONMENT", "path", std::nullopt,
                                  &value),
              registry_status::ok);
    EXPECT_EQ(value.type, RegistryType::expand_sz);
    // There was no Path before, so the new value is the folder alone, with no separator in front.
    EXPECT_EQ(value.data, registry_string_bytes(folder()));

    // The hive's file replaced by a folder: the removal fails and the receipt keeps the choice.
    const fs::path hive = registry_root / "talvovpn" / "registry" / "HKCU.json";
    ASSERT_TRUE(fs::exists(hive));
    // A folder can be neither read as the hive nor replaced by a file, so the removal fails
    // whichever of the two comes first.
    fs::remove(hive);
    fs::create_directory(hive);
    auto removed = write_agent_cli_receipt(context, "remove", cli());
    ASSERT_TRUE(removed.is_error());
    EXPECT_EQ(removed.error(), install_codes::storage_unavailable);
    EXPECT_EQ(read_file(receipt()), R"({"enabled":true})");
}

TEST_F(AgentCliInstall, StartUpInstallsUnlessTheReceiptSaysOtherwise) {
    struct Case {
        const char* name;
        std::optional<std::string> receipt;  // none: no file
        bool installs;
    };
    // Start-up installs if there is no receipt, or if it is a well-formed object whose "enabled"
    // is the boolean true. A damaged receipt counts as a no, so start-up does not override a
    // choice it cannot read. The repeated key is refused outright, although its last value is
    // true.
    const Case cases[] = {
        {"no receipt", std::nullopt, true},
        {"enabled", R"({"enabled":true})", true},
        {"enabled, with white space", " {\"enabled\" : true}\n", true},
        {"disabled", R"({"enabled":false})", false},
        {"empty object", "{}", false},
        {"text true", R"({"enabled":"true"})", false},
        {"not an object", "[true]", false},
        {"not JSON", "enabled", false},
        {"trailing data", R"({"enabled":true}x)", false},
        {"repeated key", R"({"enabled":false,"enabled":true})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the whole folder, so the first row also covers a start with no place yet for the
        // receipt.
        fs::remove_all(root / "local" / "TalvoVPN");
        if (c.receipt) {
            fs::create_directories(receipt().parent_path());
            write_file(receipt(), *c.receipt);
        }
        // The Path and the remembered entry are reset because an earlier row may have installed
        // the folder.
        set_path("/usr/bin");
        registry.put(agent_key, path_entry_value_name, RegistryType::sz, registry_string_bytes(""));
        // Returns nothing to check, so the outcome is read from the Path and the receipt.
        ensure_agent_cli_on_path(context);
        EXPECT_EQ(path(), c.installs ? "/usr/bin;" + folder() : "/usr/bin");
        if (c.installs) {
            // An accepted receipt ends up in the compact form, so the row with white space does
            // not keep its spacing.
            EXPECT_EQ(read_file(receipt()), R"({"enabled":true})");
        } else {
            // A receipt that blocks the install stays as it was, byte for byte, even when it is
            // malformed.
            EXPECT_EQ(read_file(receipt()), *c.receipt);
        }
    }
}

TEST_F(AgentCliInstall, StartUpStopsWithoutItsFiles) {
    set_path("/usr/bin");
    // The broadcaster check covers the calls so far as a whole: an edit that was made and then
    // undone would leave the Path right but still be heard.
    auto expect_untouched = [&] {
        ensure_agent_cli_on_path(context);
        EXPECT_EQ(path(), "/usr/bin");
        EXPECT_FALSE(fs::exists(receipt()));
        EXPECT_TRUE(broadcaster.areas().empty());
    };
    // The receipt's place is a folder: a read error other than "not found".
    fs::create_directories(receipt());
    // Checked by hand, because expect_untouched() wants nothing at the receipt's place and a
    // folder stands there now.
    ensure_agent_cli_on_path(context);
    EXPECT_EQ(path(), "/usr/bin");
    fs::remove(receipt());

    fs::remove(install / "talvo.exe");
    // The link's target is a real file, so this shows that the plain-file rule holds at start-up
    // too.
    fs::create_symlink(install / "vpn-desktop.exe", install / "talvo.exe");
    expect_untouched();
    fs::remove(install / "talvo.exe");
    write_file(install / "talvo.exe", "");

    context.executable = []() -> Result<fs::path> { return vpn::codes::storage_unavailable; };
    expect_untouched();
    // Put back so that the missing local folder is the only obstacle in the last case.
    context.executable = [this]() -> Result<fs::path> { return install / "vpn-desktop.exe"; };

    // LocalAppData is not set at all here, so the lookup itself has no folder to offer.
    testing::FakeKnownFolders no_local;
    no_local.set(KnownFolder::RoamingAppData, (root / "roaming").string());
    context.storage.known_folders = &no_local;
    expect_untouched();
}

// Blocks the first broadcast until released, holding the edit that sent it part-way.
class HeldBroadcaster : public SettingChangeBroadcaster {
public:
    void broadcast(std::string_view) override {
        std::unique_lock lock(mutex_);
        // Only the first call blocks. Later ones pass straight through, so the second edit can
        // finish without another release.
        if (calls_++ == 0) {
            held_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, which lets wait_until_held() and release() get in while
            // the edit is stopped here.
            changed_.wait(lock, [&] { return released_; });
        }
    }
    void wait_until_held() {
        std::unique_lock lock(mutex_);
        // The flag is tested before sleeping, so it does not matter whether the broadcast or this
        // call comes first.
        changed_.wait(lock, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    // Shared by the two waits, for held_ and for released_, so each one tests its own flag on
    // waking.
    std::condition_variable changed_;
    int calls_ = 0;
    bool held_ = false;
    bool released_ = false;
};

TEST_F(AgentCliInstall, AUserRemoveDuringTheStartUpInstallStaysRemoved) {
    HeldBroadcaster held;
    context.broadcaster = &held;
    set_path("/usr/bin");

    std::thread start_up([&] { ensure_agent_cli_on_path(context); });
    held.wait_until_held();  // the install has edited the Path and not yet written its receipt
    // Written by the user thread and read only after its join, so it needs no lock.
    Result<void> removed = ok();
    std::thread user([&] { removed = write_agent_cli_receipt(context, "remove", cli()); });
    // Give the user's remove every chance to run ahead if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.release();
    // Both threads are joined before the assertions, because a failed ASSERT returns at once and
    // destroying a joinable thread ends the process.
    start_up.join();
    user.join();

    ASSERT_TRUE(removed.has_value());
    // The remove has to wait for the install to finish and then undo it. If it ran during the
    // pause, the install would write its receipt last and leave "enabled" true against the user's
    // choice.
    EXPECT_EQ(path(), "/usr/bin");
    EXPECT_EQ(path_entry(), "");
    EXPECT_EQ(read_file(receipt()), R"({"enabled":false})");
}

}  // namespace
}  // namespace vpn::agent
