/*
 * Seals byte strings with AES-256-GCM under a key file private to the user, and opens them again.
 * Both directions first get the user's SID, then the key through a checked folder descriptor; only
 * sealing may create a missing key. A blob is the magic, a description length, the description, a
 * nonce, the cipher text and the tag, in that order, and the header and SID are authenticated
 * along with the data. Results travel in a move-only style buffer that can show its bytes to an
 * observer just before they are freed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "base/byte_order.h"
#include "base/fd_io.h"
#include "base/hex.h"
#include "base/secure_bytes.h"
#include "base/unique_fd.h"
#include "platform/linux/posix.h"
#include "platform/protect.h"

namespace vpn {

// A size of zero allocates nothing, and the observer is then not called, since release() requires
// data. Other sizes start zeroed.
SystemBuffer::SystemBuffer(std::size_t size, ReleaseObserver on_release)
    : data_(size == 0 ? nullptr : new std::uint8_t[size]()),
      size_(size),
      on_release_(std::move(on_release)) {}

SystemBuffer::~SystemBuffer() {
    release();
}

SystemBuffer::SystemBuffer(SystemBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      on_release_(std::move(other.on_release_)) {
    // Moving from a callable need not leave it empty, so the source is cleared explicitly.
    other.on_release_ = nullptr;
}

SystemBuffer& SystemBuffer::operator=(SystemBuffer&& other) noexcept {
    // Without this test, self-assignment would free the very bytes it is meant to keep. For two
    // distinct buffers, the old content is released first, so its observer sees it before the new
    // content takes over.
    if (this != &other) {
        release();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        on_release_ = std::move(other.on_release_);
        other.on_release_ = nullptr;
    }
    return *this;
}

// The observer must run before the reset, while the bytes and their size are still there.
// Afterwards the data is null, so a second call, such as the one from the destructor, does not
// notify again.
void SystemBuffer::release() {
    if (data_ && on_release_) {
        on_release_(bytes());
    }
    data_.reset();
    size_ = 0;
}

namespace {

// A missing key, a malformed blob and a failed tag check all give this one code, so callers cannot
// tell them apart by it.
constexpr ErrorCode failed = codes::storage_unavailable;
// The blob offsets 8 and 10 used in protect and unprotect rest on this being eight bytes long.
constexpr std::array<std::uint8_t, 8> blob_magic = {'T', 'V', 'P', 'R', 'O', 'T', '0', '1'};
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

using Key = std::array<std::uint8_t, key_size>;

// Wipes the key however the function holding it ends.
struct KeyWiper {
    // A reference, so the wiper must be declared after the key it guards: locals are destroyed in
    // reverse order, and the wipe then happens while the key still exists.
    Key& key;
    ~KeyWiper() { wipe_memory(key.data(), key.size()); }
};

// Only the user may reach the key: anything looser, or owned by someone else, is not trusted.
bool owned_privately(const struct stat& info) {
    // The mask covers the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and
    // fails.
    return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Opens (and with `create`, makes) the key folder. A link, a foreign owner or loose permission bits
// fail rather than being repaired.
Result<UniqueFd> open_key_folder(KnownFolders& folders, bool create) {
    auto base = TRY(folders.path(KnownFolder::LocalAppData));
    // A relative path would depend on the current working directory and could lead to a different
    // key each time.
    if (base.empty() || base.front() != '/') {
        return failed;
    }
    auto folder = linux_layer::native_path(std::filesystem::path(base) /
                                           std::string(protection_keys_folder_name));
    if (!folder) {
        return failed;
    }
    // An existing folder is not an error here, as it goes through the same checks below as a new
    // one. Only the last path component is made, so the base folder must already exist.
    if (create && ::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
        return failed;
    }
    UniqueFd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) {
        return failed;
    }
    struct stat info {};
    // The checks look at the opened descriptor, not at the path again, so they describe the same
    // folder that the later openat and linkat calls work in.
    if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || !owned_privately(info)) {
        return failed;
    }
    return fd;
}

// Absence is kept apart from failure so that only a key that does not exist leads to a new one.
// Replacing a key that is merely unreadable would make the blobs sealed with it impossible to
// open.
enum class KeyRead { Found, Missing };

Result<KeyRead> read_key(int folder_fd, Key& key) {
    std::string name(protection_key_file_name);
    UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) {
        if (errno == ENOENT) {
            return KeyRead::Missing;
        }
        return failed;
    }
    struct stat info {};
    // The size must be exactly that of a key, so a short or overlong file is refused before
    // anything is read from it.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !owned_privately(info) ||
        info.st_size != static_cast<off_t>(key_size)) {
        return failed;
    }
    if (read_exact(fd.get(), key, no_deadline).is_error()) {
        return failed;
    }
    return KeyRead::Found;
}

// Writes a fresh key under a temporary name and links it into place, so a reader never sees a
// partial key and of two racing processes exactly one key wins; the loser reads the winner's.
Result<void> create_key(int folder_fd, RandomSource& random) {
    Key key{};
    KeyWiper wiper{key};
    std::array<std::uint8_t, 8> suffix{};
    TRY(random.fill(key));
    // The random suffix gives racing processes different temporary names, and O_EXCL below refuses
    // a name that is already in use.
    TRY(random.fill(suffix));
    // Appended piece by piece: GCC 12 warns falsely on a literal added to a temporary string.
    std::string temporary = ".";
    temporary += protection_key_file_name;
    temporary += ".";
    temporary += hex_encode(suffix);
    UniqueFd fd(::openat(folder_fd, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.is_open()) {
        return failed;
    }
    // The key is flushed before it gets its final name; otherwise a crash could leave that name
    // pointing at incomplete data.
    bool written = write_all(fd.get(), key).has_value() && ::fsync(fd.get()) == 0;
    std::string name(protection_key_file_name);
    // linkat fails with EEXIST when the name is taken, whereas a rename would replace the winner's
    // key.
    bool linked =
        written && ::linkat(folder_fd, temporary.c_str(), folder_fd, name.c_str(), 0) == 0;
    // errno has to be examined before the unlinkat below, which may overwrite it.
    bool lost_race = written && !linked && errno == EEXIST;
    ::unlinkat(folder_fd, temporary.c_str(), 0);
    if (!linked && !lost_race) {
        return failed;
    }
    // Flushing the folder makes the new name itself durable. The loser of a race does this too,
    // since the winner may not have reached this step yet.
    if (::fsync(folder_fd) != 0) {
        return failed;
    }
    return ok();
}

Result<void> load_key(KnownFolders& folders, RandomSource& random, bool create, Key& key) {
    auto folder = TRY(open_key_folder(folders, create));
    if (TRY(read_key(folder.get(), key)) == KeyRead::Found) {
        return ok();
    }
    if (!create) {
        return failed;
    }
    TRY(create_key(folder.get(), random));
    // The key is read back from the file because create_key does not hand out the one it
    // generated, which may have lost the race and never been stored.
    if (TRY(read_key(folder.get(), key)) != KeyRead::Found) {
        return failed;
    }
    return ok();
}

// The header (magic, description length, description) followed by the user's SID: a blob moved to
// another account fails its tag even when that account somehow holds the same key.
std::string associated_data(std::span<const std::uint8_t> header, std::string_view sid) {
    // No separator is needed before the SID: the header carries the description length, so the
    // same joined text split at another point still gives different data.
    std::string data(reinterpret_cast<const char*>(header.data()), header.size());
    data.append(sid);
    return data;
}

Result<std::string> user_sid(UserIdentity& identity) {
    auto sid = TRY(identity.current_user_sid());
    if (!sid || sid->empty()) {
        return failed;
    }
    return *sid;
}

// The OpenSSL update calls take their lengths as int.
bool fits_int(std::size_t size) {
    return size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

Result<SystemBuffer> LinuxDataProtection::protect(std::span<const std::uint8_t> plain,
                                                  std::string_view description) {
    // The description length is stored in two bytes, so 65535 is its maximum.
    if (description.size() > 0xFFFF || !fits_int(plain.size())) {
        return failed;
    }
    auto sid = TRY(user_sid(identity_));
    Key key{};
    KeyWiper wiper{key};
    TRY(load_key(folders_, random_, true, key));

    // With a 5-byte description the header is 8 + 2 + 5 = 15 bytes, and 100 plain bytes then make
    // a blob of 15 + 12 + 100 + 16 = 143.
    std::size_t header_size = blob_magic.size() + 2 + description.size();
    SystemBuffer blob(header_size + nonce_size + plain.size() + tag_size);
    auto out = blob.bytes();
    std::memcpy(out.data(), blob_magic.data(), blob_magic.size());
    auto description_length = store_u16_le(static_cast<std::uint16_t>(description.size()));
    std::memcpy(out.data() + 8, description_length.data(), description_length.size());
    std::memcpy(out.data() + 10, description.data(), description.size());
    auto nonce = out.subspan(header_size, nonce_size);
    // The same key seals many blobs, and GCM loses its protection if a nonce repeats under one
    // key, so each blob gets fresh random bytes.
    TRY(random_.fill(nonce));
    // This copies the header, so it must come after the magic, length and description have been
    // written.
    auto aad = associated_data(out.first(header_size), sid);
    auto cipher_text = out.subspan(header_size + nonce_size, plain.size());
    auto tag = out.last(tag_size);

    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // The order matters: the cipher is chosen first, then the nonce length, then key and nonce. An
    // update without an output pointer feeds the associated data, which must precede the plain
    // text, and the tag can be fetched only after the final call. The chain stops at the first
    // failure.
    bool sealed =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        (plain.empty() || EVP_EncryptUpdate(ctx.get(), cipher_text.data(), &length, plain.data(),
                                            static_cast<int>(plain.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx.get(), cipher_text.data() + plain.size(), &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, tag.data()) == 1;
    if (!sealed) {
        return failed;
    }
    return blob;
}

Result<SystemBuffer> LinuxDataProtection::unprotect(std::span<const std::uint8_t> blob) {
    // The size test comes first so that comparing the magic and reading the length stay inside the
    // blob.
    if (blob.size() < protected_blob_fixed_overhead || !fits_int(blob.size()) ||
        std::memcmp(blob.data(), blob_magic.data(), blob_magic.size()) != 0) {
        return failed;
    }
    std::size_t description_size = load_u16_le(blob.subspan(8).first<2>());
    // The description length is used before the tag has vouched for it, so it is checked against
    // the blob size before any slice depends on it.
    if (blob.size() < protected_blob_fixed_overhead + description_size) {
        return failed;
    }
    auto sid = TRY(user_sid(identity_));
    Key key{};
    KeyWiper wiper{key};
    // No key is created here, since a new one could not open a blob that already exists.
    TRY(load_key(folders_, random_, false, key));

    std::size_t header_size = blob_magic.size() + 2 + description_size;
    auto aad = associated_data(blob.first(header_size), sid);
    auto nonce = blob.subspan(header_size, nonce_size);
    // Reverses the layout made by protect: taking the fixed part as 8 + 2 + 12 + 16 = 38 bytes, a
    // 143-byte blob with a 5-byte description holds 143 - 38 - 5 = 100 plain bytes.
    std::size_t plain_size = blob.size() - protected_blob_fixed_overhead - description_size;
    auto cipher_text = blob.subspan(header_size + nonce_size, plain_size);
    // The OpenSSL control call takes a pointer to writable memory, so the tag is copied out of the
    // read-only blob.
    std::array<std::uint8_t, tag_size> tag{};
    std::memcpy(tag.data(), blob.last(tag_size).data(), tag_size);

    SystemBuffer plain(plain_size);
    auto out = plain.bytes();
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // GCM leaves no bytes for the final call to write; it needs an output location, but only its
    // return value matters. It succeeds only if the tag set just before matches.
    std::uint8_t final_block[16];
    bool opened =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        (plain_size == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &length, cipher_text.data(),
                                              static_cast<int>(plain_size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), final_block, &length) == 1;
    if (!opened) {
        // The cipher text was decrypted before the tag was checked; none of it may survive.
        wipe_memory(out.data(), out.size());
        return failed;
    }
    return plain;
}

// Built once, on the first call. The key is not kept in this object: protect and unprotect each
// load it from disk and wipe their copy on return.
DataProtection& system_data_protection() {
    static LinuxDataProtection protection(system_known_folders(), system_user_identity(),
                                          system_random());
    return protection;
}

}  // namespace vpn
