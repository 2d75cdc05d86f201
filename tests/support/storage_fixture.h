#pragma once

#include <filesystem>
#include <string>

#include "domain/storage_context.h"
#include "platform/ui_language.h"
#include "support/fake_platform.h"
#include "support/fake_protect.h"
#include "support/fake_random.h"
#include "support/temp_dir.h"

namespace vpn::testing {

// A per-user folder under a temporary LocalAppData, with injectable file failures and a fake data
// protection, for the code that stores the user's files.
struct StorageFixture {
    StorageFixture() { folders.set(KnownFolder::LocalAppData, root.path().string()); }

    std::filesystem::path app_dir() const { return root.path() / "TalvoVPN"; }
    std::filesystem::path file(const std::string& name) const { return app_dir() / name; }
    void put(const std::string& name, const std::string& contents) const {
        std::filesystem::create_directories(app_dir());
        write_file(file(name), contents);
    }

    TempDir root;
    FakeKnownFolders folders;
    FakeUserIdentity identity{std::optional<std::string>("S-1-22-1-1000")};
    FaultyFileSystem files;
    FakeRandom random;
    FakeDataProtection protection;
    StorageContext context{
        .known_folders = &folders, .identity = &identity, .files = &files, .random = &random};
};

}  // namespace vpn::testing

namespace vpn::testing {

// Preferred UI languages and the default LANGID as the test sets them.
class FakeUiLanguages : public UiLanguages {
  public:
    // Builds the system's list shape: each name ended by a NUL, then one more NUL.
    static std::u16string list(std::initializer_list<std::u16string_view> names) {
        std::u16string out;
        for (auto name : names) {
            out.append(name);
            out.push_back(u'\0');
        }
        out.push_back(u'\0');
        return out;
    }

    Result<std::u16string> preferred_ui_languages() override { return preferred; }
    std::uint16_t default_ui_language() override { return langid; }

    Result<std::u16string> preferred = list({u"en-US"});
    std::uint16_t langid = 0x0409;
};

}  // namespace vpn::testing
