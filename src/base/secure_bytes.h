#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vpn {

// Overwrites `size` bytes with zeros in a way the optimiser cannot remove.
void wipe_memory(void* data, std::size_t size);

// An allocator that zeroes every buffer it releases, including those dropped while a container
// grows, so secrets never linger in freed memory.
template <typename T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <typename U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe_memory(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;
using SecureString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Wipes the used length, then the whole capacity, of an ordinary buffer before it is released.
void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);

}  // namespace vpn
