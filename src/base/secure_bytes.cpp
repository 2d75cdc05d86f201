#include "base/secure_bytes.h"

#include <openssl/crypto.h>

namespace vpn {

void wipe_memory(void* data, std::size_t size) {
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

namespace {

// Growing to the capacity never reallocates, and makes the whole buffer legally writable.
template <typename Buffer>
void wipe_buffer(Buffer& buffer) {
    wipe_memory(buffer.data(), buffer.size());
    buffer.resize(buffer.capacity());
    wipe_memory(buffer.data(), buffer.size());
    buffer.clear();
}

}  // namespace

void wipe(std::string& text) {
    wipe_buffer(text);
}

void wipe(std::vector<std::uint8_t>& bytes) {
    wipe_buffer(bytes);
}

}  // namespace vpn
