/*
 * Exercises the desktop shell helpers: starting a program through a launcher, opening web pages,
 * switching launch at login on and off, and reading the light-theme setting. The fixture puts
 * fakes behind one DesktopActionContext; a test adjusts a fake, calls a helper and then reads back
 * what the fake recorded. Errors are compared by code, because the helpers tell a bad
 * configuration apart from storage that failed and from a program that did not start. One test
 * swaps the fake registry for the file-backed one, to show that the same launch-at-login calls
 * also work through an autostart entry.
 */
#include "host/desktop_actions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "domain/atomic_file.h"
#include "support/fake_launcher.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using testing::FakeKnownFolders;
using testing::FakeProgramLauncher;
using testing::FakeRegistry;
using testing::TempDir;

// The context holds the addresses of the fixture's own fakes, so changing a fake in the middle of
// a test changes what the next helper call sees.
class ShellHelpers : public ::testing::Test {
protected:
    ShellHelpers() {
        // The space in this folder name matters: without quotes around the program path, the
        // launch-at-login command would break apart at it.
        folders.set(KnownFolder::ProgramFiles, "/opt/Program Files");
        context.launcher = &launcher;
        context.registry = &registry;
        context.storage.known_folders = &folders;
        context.sign_in_base = "https://id.test";
        context.website_host = "web.test";
    }

    FakeProgramLauncher launcher;
    FakeRegistry registry;
    FakeKnownFolders folders;
    DesktopActionContext context;
};

TEST_F(ShellHelpers, AnAnswerOf32OrLessMeansNothingStarted) {
    // 32 and 33 sit on the two sides of the limit. The launcher answers as ShellExecute does,
    // where a value above 32 means success.
    const std::pair<std::intptr_t, bool> answers[] = {{0, false}, {32, false}, {33, true}};
    for (auto [answer, started] : answers) {
        launcher.answer(answer);
        auto result = shell_execute_elevated(launcher, "runas", "/opt/x/uninstall.exe", "/P");
        EXPECT_EQ(result.has_value(), started) << answer;
        if (!started) {
            // 0 and 32 both come back as the same code; the number itself is not passed on.
            EXPECT_EQ(result.error(), codes::approval_required);
        }
    }
    // The loop made calls 0 to 2, so this one is calls[3] below. It passes no parameters, and the
    // launcher must see that as nullopt, not as an empty string.
    ASSERT_TRUE(shell_execute_elevated(launcher, "open", "ms-settings:startupapps", std::nullopt)
                    .has_value());
    const auto calls = launcher.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].parameters, std::optional<std::string>("/P"));
    EXPECT_EQ(calls[3].verb, "open");
    EXPECT_EQ(calls[3].parameters, std::nullopt);
    EXPECT_EQ(calls[3].show, show_normal);
}

TEST_F(ShellHelpers, OpensOnlyHttpsPagesOfTheTwoAllowedHosts) {
    const char* refused[] = {
        "http://web.test/x",
        "https://other.test/",
        "https://sub.web.test/",
        "https://web.test.other/",
        "https://id.test.",
        "https:",
        "https://",
        "web.test/billing",
        "not a url at all",
        "https://x@web.test/",
        "https://:secret@web.test/",
        "https://web.test\\@other.test/",
        "https://web.test/a\\b",
        "javascript:alert(1)",
        "file:///etc/passwd",
    };
    for (const char* text : refused) {
        auto result = open_url(text, context);
        ASSERT_TRUE(result.is_error()) << text;
        EXPECT_EQ(result.error(), codes::invalid_configuration) << text;
    }
    // The address is checked before the launcher is touched, so a refused one leaves no call
    // behind.
    EXPECT_TRUE(launcher.calls().empty());

    // Scheme and host are compared without regard to case, and an explicit port does not count
    // against an allowed host.
    const char* opened[] = {
        "HTTPS://ID.TEST/a?b", "https://web.test/billing", "https://web.test:8443/x",
        "https://\xEF\xBD\x97\xEF\xBD\x85\xEF\xBD\x82.test/",  // full-width letters map to "web"
    };
    for (const char* text : opened) {
        EXPECT_TRUE(open_url(text, context).has_value()) << text;
        ASSERT_FALSE(launcher.calls().empty());
        EXPECT_EQ(launcher.calls().back().file, text) << "the text goes out unchanged";
        EXPECT_EQ(launcher.calls().back().verb, "open");
    }

    // The allowed host is set in its ASCII "xn--" form while the address carries the letters as
    // raw UTF-8. They match only when the host is converted before the comparison.
    context.website_host = "xn--e1afmkfd.test";
    EXPECT_TRUE(open_url("https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.test/", context)
                    .has_value());

    // An allowed page can still fail to open: 2 is not above 32, so the result is the launcher's
    // error and not the invalid_configuration of a refused address.
    launcher.answer(2);
    EXPECT_EQ(open_url("https://id.test/authorize", context).error(), codes::approval_required);
}

TEST_F(ShellHelpers, LaunchAtLoginWritesTheQuotedProgramInTheInstallFolder) {
    ASSERT_TRUE(set_launch_at_login(true, context).has_value());
    auto value = registry.value(run_key_path, run_value_name);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, RegistryType::sz);
    EXPECT_EQ(value->data, registry_string_bytes(
                               "\"/opt/Program Files/TalvoVPN/vpn-desktop.exe\" --background"));
    // The data is UTF-16, two bytes for a unit, so its size is even and the last two zero bytes
    // are the terminator, which is stored as part of the value.
    EXPECT_EQ(value->data.size() % 2, 0u);
    EXPECT_EQ(value->data.end()[-1], 0);
    EXPECT_EQ(value->data.end()[-2], 0);
    EXPECT_EQ(registry.open_keys(), 0);

    EXPECT_TRUE(set_launch_at_login(false, context).has_value());
    EXPECT_FALSE(registry.value(run_key_path, run_value_name));
    // The value is already gone here. Switching off twice succeeds, so a missing value counts as
    // being off.
    EXPECT_TRUE(set_launch_at_login(false, context).has_value());
    EXPECT_EQ(registry.open_keys(), 0);
}

TEST_F(ShellHelpers, LaunchAtLoginFailures) {
    // The setup function breaks one thing in otherwise working fakes, so the expected code can be
    // traced to that one failure.
    struct Case {
        const char* what;
        bool enable;
        std::function<void(FakeRegistry&, FakeKnownFolders&)> setup;
        ErrorCode expected;
    };
    // A folder that is missing and one that is set but empty give different codes:
    // storage_unavailable and invalid_configuration. Switching off also opens the key through
    // create_key, so that failure appears for both directions.
    const Case cases[] = {
        {"the key cannot be opened", true,
         [](auto& r, auto&) { r.fail(FakeRegistry::Call::create_key); },
         codes::storage_unavailable},
        {"the key cannot be opened (off)", false,
         [](auto& r, auto&) { r.fail(FakeRegistry::Call::create_key); },
         codes::storage_unavailable},
        {"no install folder", true, [](auto&, auto& f) { f = FakeKnownFolders(); },
         codes::storage_unavailable},
        {"an install folder that is no path", true,
         [](auto&, auto& f) { f.set(KnownFolder::ProgramFiles, ""); },
         codes::invalid_configuration},
        {"the value cannot be written", true,
         [](auto& r, auto&) { r.fail(FakeRegistry::Call::set_value); }, codes::storage_unavailable},
        {"the value cannot be deleted", false,
         [](auto& r, auto&) {
             // Deleting a value that does not exist counts as success, so this case needs a status
             // that cannot be taken for "not found".
             r.fail(FakeRegistry::Call::delete_value, registry_status::access_denied);
         },
         codes::storage_unavailable},
    };
    for (const auto& c : cases) {
        // New fakes for each case keep an injected failure from reaching the next one. The context
        // is copied, and just its registry and folders are redirected.
        FakeRegistry fresh;
        FakeKnownFolders install;
        install.set(KnownFolder::ProgramFiles, "/opt");
        c.setup(fresh, install);
        DesktopActionContext local = context;
        local.registry = &fresh;
        local.storage.known_folders = &install;
        auto result = set_launch_at_login(c.enable, local);
        ASSERT_TRUE(result.is_error()) << c.what;
        EXPECT_EQ(result.error(), c.expected) << c.what;
        EXPECT_EQ(fresh.open_keys(), 0) << c.what << ": the key is closed";
        EXPECT_FALSE(fresh.value(run_key_path, run_value_name)) << c.what;
    }

    // Switching off needs no install folder.
    ASSERT_TRUE(set_launch_at_login(true, context).has_value());
    // The context still points at this object, so after the assignment the lookup of the install
    // folder finds nothing.
    folders = FakeKnownFolders();
    EXPECT_TRUE(set_launch_at_login(false, context).has_value());
    EXPECT_FALSE(registry.value(run_key_path, run_value_name));
}

TEST_F(ShellHelpers, LaunchAtLoginRoundTripsThroughTheFileRegistry) {
    TempDir config;
    // The file registry gets the address of the fixture's folders, so the later change of
    // ProgramFiles reaches it too.
    auto files = make_file_registry(
        {.root = config.path(),
         .known_folders = &folders,
         .write_file = [](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
             return write_file_atomically(path, bytes);
         }});
    context.registry = files.get();
    const auto entry = config.path() / "autostart" / "talvovpn.desktop";

    ASSERT_TRUE(set_launch_at_login(true, context).has_value());
    // The newlines on both sides pin this as a complete line of the entry, not as part of a longer
    // one.
    EXPECT_NE(testing::read_file(entry).find(
                  "\nExec=\"/opt/Program Files/TalvoVPN/vpn-desktop.exe\" --background\n"),
              std::string::npos);
    // Reading back through the registry interface must give the text that was set, without a trace
    // of the file format beneath.
    RegistryValue value;
    ASSERT_EQ(files->get_value(RegistryRoot::current_user, run_key_path, run_value_name,
                               RegistryType::sz, &value),
              registry_status::ok);
    EXPECT_EQ(registry_string_text(value.data),
              "\"/opt/Program Files/TalvoVPN/vpn-desktop.exe\" --background");

    ASSERT_TRUE(set_launch_at_login(false, context).has_value());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(set_launch_at_login(false, context).has_value());

    // A path the autostart entry cannot hold is refused, and nothing is left half done.
    folders.set(KnownFolder::ProgramFiles, "/opt/a\"b");
    EXPECT_EQ(set_launch_at_login(true, context).error(), codes::storage_unavailable);
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(ShellHelpers, OnlyANonZeroDwordMeansTheLightTheme) {
    struct Case {
        const char* what;
        std::optional<RegistryValue> stored;
        bool light;
    };
    // A DWORD is four little-endian bytes: {2, 0, 0, 0} is 2 and {0, 0, 0, 1} is 0x01000000. The
    // second is light although its first byte is zero, so the whole number has to be tested. A
    // wrong type or a short value reads as not light.
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"a string \"1\"", RegistryValue{RegistryType::sz, registry_string_bytes("1")}, false},
        {"DWORD 0", RegistryValue{RegistryType::dword, {0, 0, 0, 0}}, false},
        {"DWORD 2", RegistryValue{RegistryType::dword, {2, 0, 0, 0}}, true},
        {"DWORD 0x01000000", RegistryValue{RegistryType::dword, {0, 0, 0, 1}}, true},
        {"three bytes", RegistryValue{RegistryType::dword, {1, 0, 0}}, false},
    };
    for (const auto& c : cases) {
        FakeRegistry fresh;
        if (c.stored) {
            fresh.put(personalize_key_path, light_theme_value_name, c.stored->type, c.stored->data);
        }
        EXPECT_EQ(read_system_uses_light_theme(fresh), c.light) << c.what;
    }
    // The stored 1 would mean light, so the false below can only come from the failed read.
    FakeRegistry broken;
    broken.put(personalize_key_path, light_theme_value_name, RegistryType::dword, {1, 0, 0, 0});
    broken.fail(FakeRegistry::Call::get_value);
    EXPECT_FALSE(read_system_uses_light_theme(broken));
}

}  // namespace
}  // namespace vpn
