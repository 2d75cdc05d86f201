/*
 * Writes files into real temporary folders and checks that the target ends up with either its old
 * or its new contents, whichever step fails. Where a test must break a step or see which files
 * were made, it passes in a FaultyFileSystem; a FakeRandom fixes or fails the bytes behind the
 * temporary name. Calls that leave these options out run on the defaults. Reading the target back
 * is half of each check, and listing its folder is the other half, because a leftover temporary
 * file shows up nowhere else.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "domain/atomic_file.h"
#include "support/fake_platform.h"
#include "support/fake_random.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using testing::FakeRandom;
using testing::FaultyFileSystem;
using testing::TempDir;

// Lists one level, names starting with a dot included, so a forgotten temporary file is seen. The
// directory iterator promises no order, hence the sort before the names are compared.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteFileAtomically, ReplacesThroughAnUnguessableTemporaryName) {
    TempDir temp;
    auto target = temp / "preferences.json";
    testing::write_file(target, "old contents");
    FaultyFileSystem files;

    ASSERT_TRUE(write_file_atomically(target, "new", {.files = &files}).has_value());
    EXPECT_EQ(testing::read_file(target), "new");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"preferences.json"});

    // The record keeps the path as it was at creation, so the temporary name can still be examined
    // after the rename has removed it from the folder.
    ASSERT_EQ(files.created_files().size(), 1u);
    auto temporary = files.created_files()[0];
    // The temporary file has to sit beside the target: a rename within one folder stays on one
    // volume, where it can replace the target in a single step.
    EXPECT_EQ(temporary.parent_path(), temp.path());
    // 32 random bytes are 256 bits, and at 6 bits a character they need 43 characters of the
    // URL-safe alphabet without padding.
    EXPECT_TRUE(std::regex_match(temporary.filename().string(),
                                 std::regex(R"(^\.[A-Za-z0-9_-]{43}\.tmp$)")))
        << temporary;
    // Windows can refuse to rename or delete a file that still has an open handle, so closing must
    // come first.
    EXPECT_FALSE(files.moved_or_removed_while_open());

    // Empty contents give an empty file; a missing target is simply created.
    ASSERT_TRUE(write_file_atomically(target, "").has_value());
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    ASSERT_TRUE(write_file_atomically(temp / "fresh.bin", "\x01\x02").has_value());
    EXPECT_EQ(testing::read_file(temp / "fresh.bin"), "\x01\x02");
}

TEST(WriteFileAtomically, AnyFailedStepLeavesTheTargetAndNoTemporaryFile) {
    using Step = FaultyFileSystem::Step;
    // SyncDirectory is left out because it runs after the rename, when the target has already
    // changed; it has its own test below.
    for (Step step : {Step::CreateFile, Step::Write, Step::Flush, Step::Close, Step::Move}) {
        // Each step gets its own folder and file system, so neither an armed fault nor a stray
        // file carries over to the next one.
        TempDir temp;
        auto target = temp / "credentials.bin";
        testing::write_file(target, "previous");
        FaultyFileSystem files;
        files.fail(step);

        // Far longer than "previous", so even a partial write into the target itself would be
        // noticed.
        auto result = write_file_atomically(target, std::string(100'000, 'n'), {.files = &files});
        ASSERT_TRUE(result.is_error()) << static_cast<int>(step);
        EXPECT_EQ(result.error(), codes::storage_unavailable);
        EXPECT_EQ(testing::read_file(target), "previous") << static_cast<int>(step);
        // When creation fails there is nothing to clean up; after the later failures the temporary
        // file exists and must be gone by now.
        EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"credentials.bin"})
            << static_cast<int>(step);
        EXPECT_FALSE(files.moved_or_removed_while_open()) << static_cast<int>(step);
    }
}

// A folder sync that fails after the rename cannot undo it: the new contents are in place, so the
// write counts and the caller keeps the record the file now holds.
TEST(WriteFileAtomically, AFailedFolderSyncAfterTheRenameStillCounts) {
    TempDir temp;
    auto target = temp / "preferences.json";
    testing::write_file(target, "old contents");
    FaultyFileSystem files;
    files.fail(FaultyFileSystem::Step::SyncDirectory);
    ASSERT_TRUE(write_file_atomically(target, "new", {.files = &files}).has_value());
    EXPECT_EQ(testing::read_file(target), "new");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"preferences.json"});
}

TEST(WriteFileAtomically, RandomFailureAndMissingFolderCreateNothing) {
    TempDir temp;
    FakeRandom random;
    // The name is drawn before any file is created, so a failed draw must leave created_files()
    // empty as well as the folder.
    random.fail_next();
    FaultyFileSystem files;
    auto result = write_file_atomically(temp / "a", "x", {.files = &files, .random = &random});
    EXPECT_EQ(result.error(), codes::storage_unavailable);
    EXPECT_TRUE(files.created_files().empty());
    EXPECT_TRUE(names_in(temp.path()).empty());

    // The parent folder is not created on demand; the listing below would show "missing" if it
    // were.
    EXPECT_EQ(write_file_atomically(temp / "missing" / "a", "x").error(),
              codes::storage_unavailable);
    EXPECT_TRUE(names_in(temp.path()).empty());

    // A folder where the file should be: the move fails and the temporary file goes.
    std::filesystem::create_directory(temp / "dir");
    // names_in does not look inside folders, so this file is read back separately to show that the
    // folder was not emptied or replaced.
    testing::write_file(temp / "dir" / "inside", "kept");
    EXPECT_EQ(write_file_atomically(temp / "dir", "x").error(), codes::storage_unavailable);
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"dir"});
    EXPECT_EQ(testing::read_file(temp / "dir" / "inside"), "kept");
}

TEST(WriteFileAtomically, NeverDeletesATemporaryNameItDidNotCreate) {
    TempDir temp;
    // The same bytes give the same name. The first write reveals that name, which saves the test
    // from repeating the encoding.
    std::vector<std::uint8_t> entropy(32, 0xAB);
    FakeRandom random;
    random.push(entropy);
    FaultyFileSystem files;
    auto result = write_file_atomically(temp / "target", "x", {.files = &files, .random = &random});
    ASSERT_TRUE(result.has_value());
    std::string name = files.created_files()[0].filename().string();

    // Another writer holds that name right now: this write fails and leaves the file alone.
    testing::write_file(temp / name, "theirs");
    // Queued again so that the second write arrives at the name that is now taken.
    random.push(entropy);
    result = write_file_atomically(temp / "target", "y", {.files = &files, .random = &random});
    EXPECT_EQ(result.error(), codes::storage_unavailable);
    // Creation has to fail on an existing file, and the cleanup must skip a file this call did not
    // create. Deleting by name alone would destroy the other writer's data.
    EXPECT_EQ(testing::read_file(temp / name), "theirs");
    EXPECT_EQ(testing::read_file(temp / "target"), "x");
}

TEST(WriteFileAtomically, ConcurrentWritersLeaveOneWholeInput) {
    TempDir temp;
    auto target = temp / "shared.json";
    constexpr int writers = 8;
    constexpr int rounds = 20;
    std::vector<std::string> inputs;
    for (int w = 0; w < writers; ++w) {
        // The inputs differ in both letter and length, from 65,536 times 'a' to 65,543 times 'h',
        // so a blend or a cut-off copy of them equals none of the eight.
        inputs.push_back(std::string(64 * 1024 + w, static_cast<char>('a' + w)));
    }
    // The target exists before the reader starts, so its first pass already has a whole input to
    // find.
    testing::write_file(target, inputs[0]);
    std::atomic<int> failures{0};
    std::atomic<int> mixtures{0};
    std::atomic<bool> done{false};
    // A reader never sees a mixture or a partly written file.
    std::thread reader([&] {
        while (!done.load()) {
            // The reader keeps opening the target while it is being replaced, and the writers must
            // still finish all 160 writes without an error.
            std::string seen = testing::read_file(target);
            if (std::find(inputs.begin(), inputs.end(), seen) == inputs.end()) {
                ++mixtures;
            }
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // w is captured by value because the loop changes it while the threads run; inputs is
        // shared by reference and no longer modified.
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) {
                if (write_file_atomically(target, inputs[w]).is_error()) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Set after the writers are joined, so the reader overlaps all the writes. It is joined in
    // turn before the counters are checked.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mixtures.load(), 0);
    // Which writer comes last is left open; the result just has to be one complete input.
    std::string final_contents = testing::read_file(target);
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), final_contents), inputs.end());
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"shared.json"});
}

}  // namespace
}  // namespace vpn
