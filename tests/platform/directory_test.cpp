/*
 * Exercises file operations made relative to an opened folder handle, along with the free path
 * helpers, against real entries in a temporary directory. The first test plants links that lead
 * out of the folder and expects writes, reads and removals through them to fail while the outside
 * file keeps its text. The second takes one file through write, overwrite, read and removal, where
 * each step depends on what the previous one left on disk.
 */
#include "platform/directory.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(DirectoryHandle, NeverFollowsALinkInsideTheFolder) {
    TempDir temp;
    fs::create_directories(temp / "folder/sub");
    fs::create_directories(temp / "outside");
    write_file(temp / "outside/target", "outside");
    // One link stands in the middle of a path and the other at its end, so both positions from
    // which a path could leave the folder are tried.
    fs::create_directory_symlink(temp / "outside", temp / "folder/linked");
    fs::create_symlink(temp / "outside/target", temp / "folder/file-link");

    auto dir = DirectoryHandle::open(temp / "folder");
    ASSERT_TRUE(dir.has_value());
    const auto& folder = dir.value();

    EXPECT_EQ(folder.entry_type("sub").value(), EntryType::Directory);
    EXPECT_EQ(folder.entry_type("linked").value(), EntryType::Link);
    // The target does exist on disk, yet a path through a link reports Missing, just like a path
    // below an absent parent, and not an error.
    EXPECT_EQ(folder.entry_type("linked/target").value(), EntryType::Missing);
    EXPECT_EQ(folder.entry_type("absent/x").value(), EntryType::Missing);

    EXPECT_TRUE(folder.write_file("linked/target", "changed").is_error());
    EXPECT_TRUE(folder.write_file("file-link", "changed").is_error());
    EXPECT_TRUE(folder.read_file("file-link", 100).is_error());
    EXPECT_TRUE(folder.remove_file("linked/target").is_error());
    EXPECT_TRUE(folder.write_file("../escaped", "x").is_error());
    EXPECT_TRUE(folder.write_file("sub//x", "x").is_error());
    EXPECT_EQ(read_file(temp / "outside/target"), "outside");
    EXPECT_FALSE(fs::exists(temp / "escaped"));

    // The link itself can go; what it points at stays.
    EXPECT_TRUE(folder.remove_file("file-link").has_value());
    EXPECT_TRUE(fs::exists(temp / "outside/target"));

    // A folder opened through a link is refused outright.
    EXPECT_TRUE(DirectoryHandle::open(temp / "folder/linked").is_error());
    EXPECT_TRUE(DirectoryHandle::open(temp / "outside/target").is_error());
}

TEST(DirectoryHandle, WritesReadsAndRemoves) {
    TempDir temp;
    fs::create_directories(temp / "folder/sub");
    auto dir = DirectoryHandle::open(temp / "folder");
    ASSERT_TRUE(dir.has_value());
    const auto& folder = dir.value();

    ASSERT_TRUE(folder.write_file("sub/a.txt", "a longer first text").has_value());
    // Shorter than the first text on purpose: an overwrite that failed to truncate would leave old
    // bytes behind and break the read below.
    ASSERT_TRUE(folder.write_file("sub/a.txt", "short").has_value());
    // The limit is inclusive. "short" has 5 bytes, so 5 succeeds, while 4 gives an error instead
    // of a cut-off text.
    EXPECT_EQ(folder.read_file("sub/a.txt", 5).value(), "short");
    EXPECT_TRUE(folder.read_file("sub/a.txt", 4).is_error());
    EXPECT_TRUE(folder.read_file("sub", 100).is_error());

    EXPECT_TRUE(folder.remove_directory("sub").is_error());
    ASSERT_TRUE(folder.remove_file("sub/a.txt").has_value());
    EXPECT_TRUE(folder.remove_file("sub/a.txt").is_error());
    EXPECT_TRUE(folder.remove_directory("sub").has_value());
    EXPECT_TRUE(remove_empty_directory(temp / "folder").has_value());

    EXPECT_EQ(entry_type(temp / "folder").value(), EntryType::Missing);
    EXPECT_EQ(entry_type(temp / "nowhere/below").value(), EntryType::Missing);
    ASSERT_TRUE(create_directory_chain(temp / "a/b/c").has_value());
    EXPECT_EQ(entry_type(temp / "a/b/c").value(), EntryType::Directory);
    write_file(temp / "plain", "");
    EXPECT_TRUE(create_directory_chain(temp / "plain/x").is_error());
    fs::create_symlink(temp / "nowhere", temp / "dangling");
    // entry_type looks at the link itself, whereas is_reachable follows it, so a dangling link
    // exists but is not reachable.
    EXPECT_EQ(entry_type(temp / "dangling").value(), EntryType::Link);
    EXPECT_FALSE(is_reachable(temp / "dangling"));
    EXPECT_TRUE(is_reachable(temp / "plain"));
}

}  // namespace
}  // namespace vpn
