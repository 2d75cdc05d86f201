/*
 * Exercises installing, inspecting and removing the skill folder inside a temporary profile. The
 * fixture builds a SkillContext with a replaceable environment, and its helpers send the actions
 * through apply_skill_action and the checks through inspect_skill_folder. Ownership rests on a
 * manifest of file digests: a folder it proves can be updated or removed, and one it can't prove
 * is refused and left as it was. Tests spoil an installed folder or make a file operation fail,
 * then look at the reported state and at what is left on disk.
 */
#include "agent/skill_installer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/sha256.h"
#include "support/temp_dir.h"

namespace vpn::agent {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The installer records this path, followed by a newline, in command.txt. The tests create nothing
// at the path itself.
constexpr std::string_view cli = "/opt/TalvoVPN/talvo.exe";

// Every entry below a folder, links not followed: what a test compares before and after a refused
// action to prove that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are paths relative to the root, and the map sorts them, so the order of directory
    // iteration can't affect a comparison.
    std::map<std::string, std::string> out;
    // symlink_status looks at the entry itself, so a missing root gives an empty map instead of an
    // exception from the iterator.
    if (!fs::exists(fs::symlink_status(root))) {
        return out;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        auto relative = fs::relative(it->path(), root).string();
        // Links must be tested first, because is_directory follows them and would record a link to
        // a folder as a plain "dir".
        if (it->is_symlink()) {
            out[relative] = "link:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[relative] = "dir";
        } else {
            // The contents are part of the value, so a rewrite that changes a single byte shows up
            // even if the set of names stays the same.
            out[relative] = "file:" + read_file(it->path());
        }
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so the profile, the variables and any replaced
// context functions never carry over to the next one.
class SkillInstaller : public ::testing::Test {
protected:
    SkillInstaller() {
        // The lookup reads the map when it is called, so a test can set a variable after
        // construction and the next action sees it. A name absent from the map counts as unset,
        // and the real process environment is not consulted.
        context.environment = [this](const char* name) -> std::optional<std::string> {
            auto found = environment.find(name);
            if (found == environment.end()) {
                return std::nullopt;
            }
            return found->second;
        };
    }

    // value() needs a known target; tests of unknown targets must call the installer functions
    // directly or through apply.
    fs::path folder(std::string_view target) const {
        return skill_folder(profile.path(), target).value();
    }
    Result<SkillStatus> apply(std::string_view target, std::string_view operation,
                              std::string_view at = cli) {
        return apply_skill_action(context, profile.path(), target, operation, at);
    }
    // An inspection error is recorded as a test failure, but the test goes on with a default
    // status, so the first reported failure is the one to read.
    SkillState state(std::string_view target, std::string_view at = cli) {
        auto status = inspect_skill_folder(context, profile.path(), target, at);
        EXPECT_TRUE(status.has_value());
        return status.value_or(SkillStatus{}).status;
    }
    // A failed ASSERT leaves only this helper, not the calling test, so later failures may just
    // follow from an install that didn't succeed.
    void install(std::string_view target) {
        auto status = apply(target, "install");
        ASSERT_TRUE(status.has_value()) << status.error();
        ASSERT_EQ(status.value().status, SkillState::Installed);
    }
    void write_manifest(std::string_view target, const std::string& text) {
        write_file(folder(target) / ".talvo-managed.json", text);
    }

    TempDir profile;
    std::map<std::string, std::string> environment;
    // This starts with the system functions, and the constructor replaces only the environment
    // lookup. File writes and removals therefore reach the disk unless a test replaces them too.
    SkillContext context = SkillContext::system();
};

TEST_F(SkillInstaller, InstallWritesTheFilesThenTheManifest) {
    auto status = apply("claude", "install");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(to_json(status.value()).dump(), R"({"path":")" + folder("claude").string() +
                                                  R"(","status":"installed","target":"claude"})");
    EXPECT_EQ(folder("claude"), profile.path() / ".claude" / "skills" / "talvovpn");

    auto skill = read_file(folder("claude") / "SKILL.md");
    EXPECT_EQ(skill, skill_document());
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // check that leaves the body of the document free to change.
    EXPECT_EQ(skill.rfind(
                  "---\nname: talvovpn\ndescription: Inspect and control the local Талво VPN app "
                  "on macOS or Windows, including connecting, disconnecting, domain bypass rules, "
                  "and bounded connection diagnostics. Use for Талво VPN requests in Codex or "
                  "Claude Code, including local Code sessions in Claude Desktop.\n---\n",
                  0),
              0u);
    auto yaml = read_file(folder("claude") / "agents" / "openai.yaml");
    EXPECT_EQ(yaml,
              "interface:\n"
              "  display_name: \"Талво VPN\"\n"
              "  short_description: \"Control the local Талво VPN app from Codex or Claude\"\n"
              "  default_prompt: \"Use $talvovpn to inspect and manage my local VPN "
              "connection.\"\n");
    EXPECT_EQ(read_file(folder("claude") / "command.txt"), std::string(cli) + "\n");
    // The manifest is compared byte for byte: fixed key order, lower-case digests and no final
    // newline. The command.txt digest covers the path together with its newline, exactly as the
    // file is stored.
    EXPECT_EQ(read_file(folder("claude") / ".talvo-managed.json"),
              "{\n"
              "  \"owner\": \"com.talvovpn.desktop.skill.v1\",\n"
              "  \"files\": {\n"
              "    \"SKILL.md\": \"" +
                  sha256_hex(skill) +
                  "\",\n"
                  "    \"agents/openai.yaml\": \"" +
                  sha256_hex(yaml) +
                  "\",\n"
                  "    \"command.txt\": \"" +
                  sha256_hex(std::string(cli) + "\n") +
                  "\"\n"
                  "  }\n"
                  "}");

    // The other target is untouched.
    EXPECT_EQ(state("codex"), SkillState::NotInstalled);
    // Codex gets its folder under .agents, not .codex; the latter is only looked at as an older
    // place.
    install("codex");
    EXPECT_EQ(folder("codex"), profile.path() / ".agents" / "skills" / "talvovpn");
}

TEST_F(SkillInstaller, ForeignOrEditedFoldersAreNeverTouched) {
    struct Case {
        const char* name;
        // Receives the freshly installed folder and makes the one change that must cost it its
        // proof of ownership.
        std::function<void(const fs::path&)> spoil;
    };
    // Builds a step that replaces the first occurrence of a text in the manifest. Both strings are
    // captured by value, because the parameters are gone by the time the step runs.
    auto replace_manifest = [](std::string from, std::string to) {
        return [from, to](const fs::path& dir) {
            auto text = read_file(dir / ".talvo-managed.json");
            auto at = text.find(from);
            // Without this check, a change in the manifest's format could leave the folder
            // unspoiled, and the case would no longer test what its name says.
            ASSERT_NE(at, std::string::npos);
            write_file(dir / ".talvo-managed.json", text.replace(at, from.size(), to));
        };
    };
    const Case cases[] = {
        {"one edited byte",
         [](const fs::path& dir) {
             auto text = read_file(dir / "SKILL.md");
             // Flipping the lowest bit always changes the byte but keeps the file length, so a
             // comparison of sizes would miss it.
             text[100] ^= 1;
             write_file(dir / "SKILL.md", text);
         }},
        {"no manifest", [](const fs::path& dir) { fs::remove(dir / ".talvo-managed.json"); }},
        {"manifest not json",
         [](const fs::path& dir) { write_file(dir / ".talvo-managed.json", "{\"owner\":"); }},
        {"owner one letter off", replace_manifest("skill.v1", "skill.v2")},
        {"extra name",
         replace_manifest("\"command.txt\"", "\"notes.txt\": \"00\",\n    \"command.txt\"")},
        {"digest not text",
         replace_manifest("\"" + sha256_hex(std::string(cli) + "\n") + "\"", "1")},
        {"repeated key", replace_manifest("\"files\"", "\"owner\": \"x\",\n  \"files\"")},
        {"digest in upper case",
         [](const fs::path& dir) {
             // The upper-case digest stands for the same number, but digests must match as text in
             // the lower-case form the installer writes.
             auto text = read_file(dir / ".talvo-managed.json");
             auto digest = sha256_hex(read_file(dir / "SKILL.md"));
             auto at = text.find(digest);
             for (std::size_t i = 0; i < digest.size(); ++i) {
                 text[at + i] = static_cast<char>(std::toupper(text[at + i]));
             }
             write_file(dir / ".talvo-managed.json", text);
         }},
        {"agents deleted", [](const fs::path& dir) { fs::remove_all(dir / "agents"); }},
        {"agents replaced by a link",
         [](const fs::path& dir) {
             // Through the link the file still has the right contents and digest, so the refusal
             // has to come from noticing the link. The moved folder stays under .claude, where the
             // next case's cleanup removes it.
             fs::rename(dir / "agents", dir.parent_path() / "elsewhere");
             fs::create_directory_symlink(dir.parent_path() / "elsewhere", dir / "agents");
         }},
        {"listed file is a link",
         [](const fs::path& dir) {
             // The target holds the expected bytes here as well; a listed name must be a real
             // file, not a link to one.
             fs::rename(dir / "command.txt", dir.parent_path() / "command.txt");
             fs::create_symlink(dir.parent_path() / "command.txt", dir / "command.txt");
         }},
        {"folder is a link to an installed folder",
         [](const fs::path& dir) {
             // The whole installation is intact behind the link, yet the skill folder itself may
             // not be a link.
             fs::rename(dir, dir.parent_path() / "real");
             fs::create_directory_symlink(dir.parent_path() / "real", dir);
         }},
        // A manifest that lists fewer files proves nothing about the others.
        {"subset manifest beside a user's file",
         [](const fs::path& dir) {
             // The owner is right and the list is well formed but empty, so no digest fails. What
             // remains is command.txt, a name the installer would write, holding the user's text,
             // and accepting the folder would let an install overwrite it.
             write_file(dir / ".talvo-managed.json",
                        R"({"owner":"com.talvovpn.desktop.skill.v1","files":{}})");
             fs::remove(dir / "SKILL.md");
             fs::remove(dir / "agents" / "openai.yaml");
             write_file(dir / "command.txt", "my own notes\n");
         }},
        {"folder without a manifest, nothing installed",
         [](const fs::path& dir) {
             fs::remove_all(dir);
             fs::create_directories(dir);
             write_file(dir / "SKILL.md", "someone else's skill");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a clean installation, because the previous one left a folder that
        // install would refuse.
        fs::remove_all(profile.path() / ".claude");
        install("claude");
        c.spoil(folder("claude"));
        // Taken after the spoiling and over the whole profile, so it also covers files that a case
        // moved beside the skill folder and now reaches through links.
        auto before = snapshot(profile.path());

        EXPECT_EQ(state("claude"), SkillState::ExternalOrModified);
        for (auto operation : {"install", "remove"}) {
            auto result = apply("claude", operation);
            ASSERT_TRUE(result.is_error()) << operation;
            EXPECT_EQ(result.error(), install_codes::skill_conflict) << operation;
        }
        EXPECT_EQ(snapshot(profile.path()), before);
    }
}

TEST_F(SkillInstaller, ManifestReaderIgnoresUnknownKeys) {
    install("claude");
    auto text = read_file(folder("claude") / ".talvo-managed.json");
    // substr(1) drops the original opening brace so the new key can go in front. An unknown key at
    // the top level is harmless, unlike an unknown name inside files, which makes the folder
    // foreign.
    write_manifest("claude", "{\"version\":7," + text.substr(1));
    EXPECT_EQ(state("claude"), SkillState::Installed);
}

TEST_F(SkillInstaller, MovedToolMeansUpdateAndInstallRewrites) {
    install("codex");
    const std::string moved = "/srv/apps/Талво VPN/talvo.exe";
    // The files are unchanged; only the tool path passed in differs from the recorded one. The
    // state is thus relative to the caller's path, not a property of the folder alone.
    EXPECT_EQ(state("codex", moved), SkillState::UpdateAvailable);

    auto status = apply("codex", "install", moved);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status.value().status, SkillState::Installed);
    EXPECT_EQ(read_file(folder("codex") / "command.txt"), moved + "\n");
    // Seen from the first path, the rewritten folder is now the outdated one.
    EXPECT_EQ(state("codex"), SkillState::UpdateAvailable);
}

TEST_F(SkillInstaller, ProvenSubsetManifestIsUpdatedAndRemovedWithoutStrayDeletes) {
    // A manifest listing only some files, with nothing at the unlisted names, is still ours.
    install("claude");
    // Both unlisted files have to go before the shorter manifest is written. Had one stayed, its
    // name would be occupied by something the manifest doesn't vouch for, and the folder would
    // count as foreign.
    fs::remove(folder("claude") / "command.txt");
    auto skill = sha256_hex(read_file(folder("claude") / "SKILL.md"));
    fs::remove(folder("claude") / "agents" / "openai.yaml");
    write_manifest("claude", R"({"owner":"com.talvovpn.desktop.skill.v1","files":{"SKILL.md":")" +
                                 skill + "\"}}");
    // The listed digest matches, so the folder is ours, but two files are missing, so it is not
    // fully installed.
    EXPECT_EQ(state("claude"), SkillState::UpdateAvailable);

    auto removed = apply("claude", "remove");
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(removed.value().status, SkillState::NotInstalled);
    // The agents folder was left empty above, so removal must delete it too, even though no listed
    // file lies in it, or the skill folder could not disappear.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder("claude"))));
}

TEST_F(SkillInstaller, RemoveDeletesOnlyItsOwnFiles) {
    install("claude");
    write_file(folder("claude") / "notes.md", "mine");
    write_file(folder("claude") / "agents" / "extra.yaml", "mine too");

    auto status = apply("claude", "remove");
    ASSERT_TRUE(status.has_value()) << status.error();
    // The call succeeds, but the status describes what is left: a folder that still exists and no
    // longer has a manifest.
    EXPECT_EQ(status.value().status, SkillState::ExternalOrModified);
    // The installer's four files are gone. The agents folder stays only because it still holds the
    // user's extra.yaml.
    EXPECT_EQ(
        snapshot(folder("claude")),
        (std::map<std::string, std::string>{
            {"agents", "dir"}, {"agents/extra.yaml", "file:mine too"}, {"notes.md", "file:mine"}}));

    install("codex");
    status = apply("codex", "remove");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status.value().status, SkillState::NotInstalled);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder("codex"))));
    // Only the skill folder is removed; the skills folder above it may serve other skills and
    // stays.
    EXPECT_TRUE(fs::is_directory(folder("codex").parent_path()));

    // Nothing installed: the status, and success.
    status = apply("codex", "remove");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status.value().status, SkillState::NotInstalled);
}

TEST_F(SkillInstaller, OlderCodexPlacesMarkAForeignSkill) {
    const fs::path under_profile = profile.path() / ".codex" / "skills" / "talvovpn";
    TempDir codex_home;
    const fs::path under_variable = codex_home.path() / "skills" / "talvovpn";

    // An entry at an older place blocks install and remove alike, and the reported path names that
    // entry instead of the folder under .agents. The refused install must not create the new
    // folder, and the claude target is unaffected.
    auto expect_external = [&](const fs::path& place) {
        auto status = inspect_skill_folder(context, profile.path(), "codex", cli);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status.value().status, SkillState::External);
        EXPECT_EQ(status.value().path, place.string());
        for (auto operation : {"install", "remove"}) {
            auto result = apply("codex", operation);
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error(), install_codes::skill_conflict);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder("codex"))));
        EXPECT_EQ(state("claude"), SkillState::NotInstalled);
    };

    // The variable's place alone, a dangling link counting as an entry.
    fs::create_directories(under_variable.parent_path());
    fs::create_symlink("/nowhere", under_variable);
    environment["CODEX_HOME"] = codex_home.path().string();
    expect_external(under_variable);

    // The place under the profile is looked at first.
    fs::create_directories(under_profile.parent_path());
    // A plain file is enough to block: the entry's existence counts, not whether it looks like a
    // skill. The variable's place is still occupied here, so the reported path shows which of the
    // two is preferred.
    write_file(under_profile, "");
    expect_external(under_profile);

    // Unset (or empty) variable: only the profile's place counts.
    fs::remove(under_profile);
    environment["CODEX_HOME"] = "";
    EXPECT_EQ(state("codex"), SkillState::NotInstalled);

    // A Codex folder of our own wins over the older place; a link to nowhere does not.
    write_file(under_profile, "");
    fs::create_directories(folder("codex").parent_path());
    fs::create_symlink("/nowhere", folder("codex"));
    EXPECT_EQ(state("codex"), SkillState::External);
    fs::remove(folder("codex"));
    fs::remove(under_profile);
    // The older entry had to be removed first, since install would be refused while it exists.
    // Once our own folder is in place, putting the entry back no longer changes the state.
    install("codex");
    write_file(under_profile, "");
    EXPECT_EQ(state("codex"), SkillState::Installed);
}

TEST_F(SkillInstaller, FailuresPartWayLeaveWhatWasDone) {
    std::string failing;
    // The wrapper captures failing by reference, so one installed wrapper can fail a different
    // file at each stage. Other names go on to the real handle, which leaves genuine partial
    // results on disk.
    context.write_file = [&](const DirectoryHandle& dir, std::string_view name,
                             std::string_view bytes) -> Result<void> {
        if (name == failing) {
            return vpn::codes::storage_unavailable;
        }
        return dir.write_file(name, bytes);
    };
    context.remove_file = [&](const DirectoryHandle& dir, std::string_view name) -> Result<void> {
        if (name == failing) {
            return vpn::codes::storage_unavailable;
        }
        return dir.remove_file(name);
    };
    auto expect_storage_failure = [&](std::string_view operation, std::string_view at = cli) {
        auto result = apply("claude", operation, at);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error(), install_codes::storage_unavailable);
    };

    // A first install that stops before the manifest leaves files nothing claims; from then on the
    // folder is foreign and the app refuses to repair it.
    failing = "command.txt";
    // SKILL.md is written before command.txt and the manifest comes last, so this stop leaves one
    // finished file and no proof of ownership.
    expect_storage_failure("install");
    EXPECT_TRUE(fs::exists(folder("claude") / "SKILL.md"));
    EXPECT_FALSE(fs::exists(folder("claude") / "command.txt"));
    failing.clear();
    EXPECT_EQ(state("claude"), SkillState::ExternalOrModified);
    EXPECT_EQ(apply("claude", "install").error(), install_codes::skill_conflict);

    // An update whose manifest write fails leaves new files under the old manifest: stuck too.
    fs::remove_all(folder("claude"));
    install("claude");
    failing = ".talvo-managed.json";
    // Installing with another tool path over an intact folder takes the update route. command.txt
    // gets the new path, but the old manifest still holds the digest of the old one, so the two no
    // longer agree.
    expect_storage_failure("install", "/elsewhere/talvo.exe");
    failing.clear();
    EXPECT_EQ(read_file(folder("claude") / "command.txt"), "/elsewhere/talvo.exe\n");
    EXPECT_EQ(state("claude"), SkillState::ExternalOrModified);

    // A removal that stops after the first deletion leaves the manifest naming a missing file.
    fs::remove_all(folder("claude"));
    install("claude");
    // The nested file is removed by its relative path in a single call, so the failing name must
    // include the folder. SKILL.md is already gone by then, while the manifest, deleted later, is
    // still there.
    failing = "agents/openai.yaml";
    expect_storage_failure("remove");
    failing.clear();
    EXPECT_FALSE(fs::exists(folder("claude") / "SKILL.md"));
    EXPECT_TRUE(fs::exists(folder("claude") / ".talvo-managed.json"));
    EXPECT_EQ(apply("claude", "remove").error(), install_codes::skill_conflict);
}

TEST_F(SkillInstaller, UnknownTargetsAndOperations) {
    auto status = inspect_skill_folder(context, profile.path(), "cli", cli);
    ASSERT_TRUE(status.is_error());
    EXPECT_EQ(status.error(), install_codes::invalid_arguments);
    EXPECT_EQ(apply("cli", "install").error(), install_codes::invalid_arguments);
    // There is no separate update operation; install does that work. The word "status" is accepted
    // as an operation and only reports.
    EXPECT_EQ(apply("claude", "update").error(), install_codes::invalid_arguments);
    EXPECT_EQ(apply("claude", "status").value().status, SkillState::NotInstalled);
    // Neither the refused calls nor the status queries may create anything, not even the parent
    // folders of a target.
    EXPECT_TRUE(snapshot(profile.path()).empty());
}

}  // namespace
}  // namespace vpn::agent
