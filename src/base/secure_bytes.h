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
// grows, so secrets never linger in freed memory. `Base` does the actual allocation; tests put an
// inspecting allocator there to see each buffer just before it is freed.
template <typename T, typename Base = std::allocator<T>>
struct ZeroingAllocator {
    using value_type = T;
    using BaseTraits = std::allocator_traits<Base>;

    template <typename U>
    struct rebind {
        using other = ZeroingAllocator<U, typename BaseTraits::template rebind_alloc<U>>;
    };

    ZeroingAllocator() noexcept = default;
    explicit ZeroingAllocator(const Base& base) noexcept : base_(base) {}
    template <typename U, typename B>
    ZeroingAllocator(const ZeroingAllocator<U, B>& other) noexcept : base_(other.base()) {}

    T* allocate(std::size_t n) { return BaseTraits::allocate(base_, n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe_memory(p, n * sizeof(T));
        BaseTraits::deallocate(base_, p, n);
    }

    const Base& base() const noexcept { return base_; }

    template <typename U, typename B>
    bool operator==(const ZeroingAllocator<U, B>& other) const noexcept {
        return base_ == other.base();
    }

private:
    [[no_unique_address]] Base base_;
};

using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;
using SecureString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Wipes the used length, then the whole capacity, of an ordinary buffer, and leaves it empty with
// its capacity kept. Call it before the buffer is released or reused.
void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);

}  // namespace vpn
