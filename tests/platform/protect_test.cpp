/*
 * These tests drive the Linux data protection layer end to end against a real temporary folder,
 * with faked folder lookup and user identity. Text is sealed into a blob and opened again, and the
 * key file behind both steps is inspected, damaged, removed or raced for in between. The first
 * seal creates the key, so tests that tamper with it must seal first. Opening must give back the
 * exact bytes or an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/protect.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using testing::FakeKnownFolders;
using testing::FakeUserIdentity;
using testing::TempDir;

constexpr std::string_view description = "TalvoVPN credentials";

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> copy(const SystemBuffer& buffer) {
    return {buffer.bytes().begin(), buffer.bytes().end()};
}

class ProtectTest : public ::testing::Test {
  protected:
    ProtectTest() { folders.set(KnownFolder::LocalAppData, temp.path().string()); }

    std::filesystem::path key_folder() const {
        return temp.path() / std::string(protection_keys_folder_name);
    }
    std::filesystem::path key_file() const {
        return key_folder() / std::string(protection_key_file_name);
    }
    // Records a failed seal without stopping the test and returns an empty vector, which a caller
    // can check with ASSERT_FALSE(first.empty()) before relying on the blob.
    std::vector<std::uint8_t> seal(std::string_view text) {
        auto blob = protection.protect(bytes_of(text), description);
        EXPECT_TRUE(blob.has_value());
        return blob.has_value() ? copy(blob.value()) : std::vector<std::uint8_t>{};
    }

    // The declaration order matters: protection is built from folders and identity, so they must
    // come before it and are destroyed after it. The constructor body sets the folder only once
    // protection exists, so the layer has to look the folder up when it is used, not when it is
    // built.
    TempDir temp;
    FakeKnownFolders folders;
    FakeUserIdentity identity{std::optional<std::string>("S-1-22-1-1000")};
    LinuxDataProtection protection{folders, identity, system_random()};
};

TEST_F(ProtectTest, RoundTripWithFreshNonceAndAPrivateKeyFile) {
    std::string secret = R"({"session":null,"identities":{}})";
    auto first = seal(secret);
    auto second = seal(secret);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);  // a fresh nonce every time

    // The overhead is the fixed part plus the description, which is readable in the blob.
    EXPECT_EQ(first.size(), secret.size() + protected_blob_fixed_overhead + description.size());
    std::string blob_text(first.begin(), first.end());
    EXPECT_EQ(blob_text.substr(0, 8), "TVPROT01");
    EXPECT_NE(blob_text.find(description), std::string::npos);
    // The description may be read by anyone holding the blob, but no word of the secret may show
    // through.
    EXPECT_EQ(blob_text.find("identities"), std::string::npos);

    for (const auto& blob : {first, second}) {
        auto plain = protection.unprotect(blob);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(copy(plain.value()), bytes_of(secret));
    }

    struct stat folder_info {}, key_info {};
    ASSERT_EQ(::lstat(key_folder().c_str(), &folder_info), 0);
    ASSERT_EQ(::lstat(key_file().c_str(), &key_info), 0);
    EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
    EXPECT_EQ(key_info.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(key_info.st_mode));
    EXPECT_EQ(key_info.st_size, 32);

    // Empty input is valid: it seals to a real blob and opens to zero bytes, which is a success
    // and not an error.
    auto empty = protection.protect({}, description);
    ASSERT_TRUE(empty.has_value());
    auto opened = protection.unprotect(empty.value().bytes());
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened.value().bytes().empty());
}

TEST_F(ProtectTest, AnyChangedByteOrTruncationFailsToOpen) {
    auto blob = seal("a secret of some length");
    // Magic, description length, description, nonce, cipher text and tag.
    for (std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{12}, std::size_t{31},
                           std::size_t{45}, blob.size() - 1}) {
        // Each round flips one bit in a new copy, so a failure can come only from that byte. Index
        // 45 is in range: the magic (8), description (20) and secret (23) alone make 51 bytes.
        auto changed = blob;
        changed[at] ^= 0x01;
        EXPECT_TRUE(protection.unprotect(changed).is_error()) << "byte " << at;
    }
    // The cuts cover no data at all, a blob that ends before its description does, and one that
    // lacks just its last byte.
    for (std::size_t length : {std::size_t{0}, std::size_t{10}, blob.size() - 1}) {
        std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<long>(length));
        EXPECT_TRUE(protection.unprotect(cut).is_error()) << "length " << length;
    }
}

TEST_F(ProtectTest, AnotherUserOrALostOrReplacedKeyFailsToOpen) {
    auto blob = seal("secret");

    // Both layers share the same folders and so the same key file. Only the SID text differs,
    // which shows that a blob is tied to the user as well as to the key.
    FakeUserIdentity other_user{std::optional<std::string>("S-1-22-1-1001")};
    LinuxDataProtection as_other(folders, other_user, system_random());
    EXPECT_EQ(as_other.unprotect(blob).error(), codes::storage_unavailable);

    // A new key does not open old blobs.
    std::filesystem::remove(key_file());
    // This same object sealed the blob, so failing here also shows that it reads the key from disk
    // again and keeps no usable copy in memory.
    EXPECT_EQ(protection.unprotect(blob).error(), codes::storage_unavailable);
    EXPECT_FALSE(std::filesystem::exists(key_file()));  // opening never creates a key
    seal("another");
    EXPECT_EQ(protection.unprotect(blob).error(), codes::storage_unavailable);
}

TEST_F(ProtectTest, UntrustedKeyStorageIsRefusedNotRepaired) {
    struct Case {
        const char* name;
        void (*arrange)(const std::filesystem::path& folder, const std::filesystem::path& key);
    };
    const Case cases[] = {
        {"key readable by others",
         [](const auto&, const auto& key) { ::chmod(key.c_str(), 0644); }},
        {"folder open to the group",
         [](const auto& folder, const auto&) { ::chmod(folder.c_str(), 0750); }},
        {"key of the wrong size",
         [](const auto&, const auto& key) { std::filesystem::resize_file(key, 31); }},
        {"key is a link",
         [](const auto& folder, const auto& key) {
             // The link leads to the genuine key with its mode and size intact, so being a link is
             // the only ground for refusing it.
             std::filesystem::rename(key, folder / "elsewhere");
             std::filesystem::create_symlink(folder / "elsewhere", key);
         }},
    };
    for (const auto& c : cases) {
        // Every case gets its own root, so damage from one cannot cause the refusal in the next.
        // Sealing comes first because it creates the key that arrange then spoils.
        TempDir root;
        FakeKnownFolders own_folders;
        own_folders.set(KnownFolder::LocalAppData, root.path().string());
        LinuxDataProtection layer(own_folders, identity, system_random());
        auto blob = layer.protect(bytes_of("secret"), description);
        ASSERT_TRUE(blob.has_value());
        auto folder = root.path() / std::string(protection_keys_folder_name);
        c.arrange(folder, folder / std::string(protection_key_file_name));
        EXPECT_TRUE(layer.unprotect(blob.value().bytes()).is_error()) << c.name;
        // Sealing must fail too. If it replaced a spoiled key with a new one, blobs sealed earlier
        // could no longer be opened.
        EXPECT_TRUE(layer.protect(bytes_of("x"), description).is_error()) << c.name;
    }

    // A file where the key folder belongs, and a folder that is a link.
    TempDir root;
    FakeKnownFolders own_folders;
    own_folders.set(KnownFolder::LocalAppData, root.path().string());
    LinuxDataProtection layer(own_folders, identity, system_random());
    testing::write_file(root.path() / std::string(protection_keys_folder_name), "x");
    EXPECT_TRUE(layer.protect(bytes_of("x"), description).is_error());
    std::filesystem::remove(root.path() / std::string(protection_keys_folder_name));
    std::filesystem::create_directory(root.path() / "real");
    std::filesystem::create_directory_symlink(root.path() / "real",
                                              root.path() / std::string(protection_keys_folder_name));
    EXPECT_TRUE(layer.protect(bytes_of("x"), description).is_error());
}

TEST_F(ProtectTest, ConcurrentFirstUseAgreesOnOneKey) {
    constexpr int threads = 8;
    // One slot per thread is allocated up front, so the workers write to separate elements and
    // need no lock.
    std::vector<std::vector<std::uint8_t>> blobs(threads);
    {
        // The inner scope ends by joining every jthread, so all slots are written before the
        // checks read them.
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                LinuxDataProtection layer(folders, identity, system_random());
                auto blob = layer.protect(bytes_of("secret"), description);
                // A failed seal leaves its slot empty, and the main thread reports it after the
                // join.
                if (blob.has_value()) {
                    blobs[static_cast<std::size_t>(i)] = copy(blob.value());
                }
            });
        }
    }
    // A single layer opens all eight blobs, which works only if every thread ended up sealing with
    // the key that stayed on disk.
    for (const auto& blob : blobs) {
        ASSERT_FALSE(blob.empty());
        EXPECT_TRUE(protection.unprotect(blob).has_value());
    }
    // Only the key itself is left: every temporary name was removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_folder()),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace vpn
