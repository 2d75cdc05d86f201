/*
 * Pins down the text rules for putting the tool's folder on the user's Path and taking it off
 * again, without a registry. plan_user_path_edit gets the action, the current Path and the
 * remembered entry, and answers with what to write, where an unset field means leave it alone.
 * Further tests cover the comparison of single pieces, how the tool's folder is derived from an
 * executable path, and the PATH line built for the mirror.
 */
#include "agent/agent_path.h"

#include <gtest/gtest.h>

namespace vpn::agent {
namespace {

constexpr std::string_view folder = "/opt/TalvoVPN";

TEST(AgentPathEdit, Table) {
    struct Case {
        const char* name;
        const char* action;
        std::string path;
        std::string entry;
        // Unset: not written.
        std::optional<std::string> new_path;
        std::optional<std::string> new_entry;
        // Keep is the default, so the rows that write nothing can leave it out.
        PathEdit::Mirror mirror = PathEdit::Mirror::Keep;
    };
    using M = PathEdit::Mirror;
    const std::string f(folder);
    // Install drops trailing semicolons and adds one back, so /usr/bin;; becomes
    // /usr/bin;/opt/TalvoVPN. Remove writes nothing unless the remembered entry is the folder;
    // then it splits at semicolons and takes out the matching pieces. In the row where every copy
    // goes, six pieces become three: /a, an empty one and the quoted /b with its blanks.
    const Case cases[] = {
        {"empty Path", "install", "", "", f, f, M::Write},
        {"appended", "install", "/usr/bin;/opt/tools", "", "/usr/bin;/opt/tools;" + f, f, M::Write},
        {"trailing semicolons become one", "install", "/usr/bin;;", "", "/usr/bin;" + f, f,
         M::Write},
        {"only a semicolon", "install", ";", "", ";" + f, f, M::Write},
        {"references stay unexpanded", "install", "%USERPROFILE%\\bin;%PATH%", "",
         "%USERPROFILE%\\bin;%PATH%;" + f, f, M::Write},
        {"present in other case", "install", "/usr/bin;/OPT/talvovpn", "", {}, {}},
        {"present quoted and spaced",
         "install",
         "/usr/bin; \t\"\"/opt/TalvoVPN\" ;/b",
         "other",
         {},
         {}},
        {"present beside another entry", "install", f, "/elsewhere", {}, {}},
        {"remembered elsewhere", "install", "/usr/bin", "/elsewhere", {}, {}},
        {"remembered but removed by hand", "install", "/usr/bin", f, "/usr/bin;" + f, f, M::Write},
        {"remembered in other case", "install", "/usr/bin", "/OPT/TALVOVPN", "/usr/bin;" + f, f,
         M::Write},
        {"a longer folder is another folder", "install", "/opt/TalvoVPN/", "",
         "/opt/TalvoVPN/;" + f, f, M::Write},
        {"every copy goes, the rest stays byte for byte", "remove",
         "/a;/opt/TalvoVPN;\"/OPT/talvovpn\";;  /opt/TalvoVPN  ; \"/b\" ", f, "/a;; \"/b\" ", "",
         M::Remove},
        {"only the folder", "remove", f, f, "", "", M::Remove},
        {"remembered, already gone from Path", "remove", "/a;/b", f, "/a;/b", "", M::Remove},
        {"nothing remembered", "remove", "/a;/opt/TalvoVPN", "", {}, {}},
        {"another folder remembered", "remove", "/a;/opt/TalvoVPN", "/elsewhere", {}, {}},
        {"remembered entry is not trimmed", "remove", "/a;/opt/TalvoVPN", " /opt/TalvoVPN", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto edit = plan_user_path_edit(c.action, c.path, c.entry, folder);
        // The one row that fails is found by its name, so renaming it in the table means changing
        // this text as well.
        if (std::string_view(c.name) == "remembered elsewhere") {
            ASSERT_TRUE(edit.is_error());
            EXPECT_EQ(edit.error(), install_codes::cli_conflict);
            continue;
        }
        ASSERT_TRUE(edit.has_value()) << edit.error();
        EXPECT_EQ(edit.value().path, c.new_path);
        EXPECT_EQ(edit.value().path_entry, c.new_entry);
        EXPECT_EQ(edit.value().mirror, c.mirror);
    }
    auto other = plan_user_path_edit("status", "", "", folder);
    ASSERT_TRUE(other.is_error());
    EXPECT_EQ(other.error(), install_codes::invalid_arguments);
}

TEST(AgentPathEdit, PieceComparison) {
    // Quotes are stripped from both ends however many there are; the one inside stays.
    EXPECT_EQ(strip_path_quotes("\"\"a\"b\"\""), "a\"b");
    EXPECT_EQ(strip_path_quotes("\"\""), "");
    EXPECT_TRUE(has_path_entry("x;\u00a0/opt/talvovpn\u3000", folder));  // Unicode spaces trim
    EXPECT_FALSE(has_path_entry("\" /opt/TalvoVPN\"", folder));          // quotes, then no trim
    EXPECT_FALSE(has_path_entry("", folder));
    EXPECT_FALSE(has_path_entry("/opt/ТАЛВО", "/opt/Талво"));  // only ASCII letters fold
    // Empty pieces survive: the text splits into empty, folder, empty, and the folder is what
    // goes.
    EXPECT_EQ(filter_path_entries(";/opt/talvovpn;", folder),
              (std::vector<std::string_view>{"", ""}));
}

TEST(AgentCliPath, FolderOfTheExecutable) {
    EXPECT_EQ(agent_cli_path_for("/opt/TalvoVPN/vpn-desktop.exe").value(),
              "/opt/TalvoVPN/talvo.exe");
    EXPECT_EQ(agent_cli_folder("/opt/Талво VPN/talvo.exe").value(), "/opt/Талво VPN");
    // The first has no folder part, the second is not valid UTF-8.
    for (const char* bad : {"vpn-desktop.exe", "/opt/\xff/vpn-desktop.exe"}) {
        auto path = agent_cli_path_for(bad);
        ASSERT_TRUE(path.is_error()) << bad;
        EXPECT_EQ(path.error(), install_codes::cli_unavailable);
        EXPECT_TRUE(agent_cli_folder(bad).is_error());
    }
}

TEST(AgentPathMirror, AppendsTheOneFolderToPath) {
    // ${PATH:+$PATH:} expands to nothing when PATH is unset or empty, which avoids a leading colon
    // and so an empty entry.
    EXPECT_EQ(environment_mirror_text("/opt/Талво VPN").value(),
              "PATH=${PATH:+$PATH:}/opt/Талво VPN\n");
    // A $ would expand, a colon would split the entry in two and a newline would start another
    // assignment. The empty text and blanks at either end are refused as well.
    for (const char* bad : {"", "/opt/$HOME", "/opt/a:b", "/opt/a\nPATH=/evil", "/opt/\"q\"",
                            "/opt/back\\slash", " /opt/x", "/opt/x\t"}) {
        auto text = environment_mirror_text(bad);
        ASSERT_TRUE(text.is_error()) << bad;
        EXPECT_EQ(text.error(), install_codes::storage_unavailable);
    }
}

}  // namespace
}  // namespace vpn::agent
