/*
 * Checks two readers on real files in a temporary folder: one returns a whole file as bytes but
 * refuses a file over the given limit, the other returns a piece from the start or the end
 * together with the file's full size. For the first, a missing file is a success with nothing in
 * it. Symbolic links and folders are errors for both.
 */
#include "platform/stored_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The buffer follows the file's size, so the limit is checked at its edges and beyond.
TEST(StoredFile, ReadsWholeFilesUpToTheLimitOnly) {
    constexpr std::size_t limit = 4096;
    struct Case {
        std::size_t size;
        bool read;
    };
    for (Case c : {Case{0, true}, Case{1, true}, Case{limit - 1, true}, Case{limit, true},
                   Case{limit + 1, false}, Case{3 * limit, false}}) {
        TempDir temp;
        std::string text(c.size, 'a');
        // The letters repeat every 26 bytes, and 4096 is not a multiple of 26, so a block of that
        // size read twice or out of place would change the text.
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char>('a' + i % 26);
        }
        write_file(temp / "file", text);
        auto read = read_stored_file(temp / "file", limit);
        ASSERT_EQ(read.has_value(), c.read) << c.size;
        if (c.read) {
            ASSERT_TRUE(read.value().has_value());
            const SecureBytes& bytes = *read.value();
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
        } else {
            EXPECT_EQ(read.error(), codes::storage_unavailable);
        }
    }
    TempDir temp;
    auto missing = read_stored_file(temp / "missing", limit);
    // The outer result tells whether the read worked and the inner optional whether there was a
    // file.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing.value().has_value());
    write_file(temp / "target", "x");
    // The target is a readable one-byte file, so the error below can come only from the link.
    fs::create_symlink(temp / "target", temp / "link");
    EXPECT_TRUE(read_stored_file(temp / "link", limit).is_error());
    EXPECT_TRUE(read_stored_file(temp.path(), limit).is_error());
}

// Pieces from either end, the whole file when it is smaller than asked for.
TEST(FilePiece, ReadsFromEitherEnd) {
    TempDir temp;
    write_file(temp / "file", "0123456789");
    auto start = read_file_piece(temp / "file", 4, FileEnd::Start);
    auto end = read_file_piece(temp / "file", 4, FileEnd::End);
    auto whole = read_file_piece(temp / "file", 64, FileEnd::End);
    ASSERT_TRUE(start.has_value() && end.has_value() && whole.has_value());
    EXPECT_EQ(start.value().bytes, "0123");
    EXPECT_EQ(end.value().bytes, "6789");
    EXPECT_EQ(whole.value().bytes, "0123456789");
    EXPECT_EQ(end.value().file_size, 10u);
    fs::create_symlink(temp / "file", temp / "link");
    EXPECT_TRUE(read_file_piece(temp / "link", 4, FileEnd::Start).is_error());
    EXPECT_TRUE(read_file_piece(temp.path(), 4, FileEnd::Start).is_error());
}

}  // namespace
}  // namespace vpn
