/*
 * Checks that secret-holding buffers are cleared before their memory is given back, and that
 * wiping in place clears a container without releasing its buffer. For the first, an inspecting
 * allocator sits beneath ZeroingAllocator and records in a shared log what each buffer contains on
 * release. Each log is declared outside the scope of its containers, so it outlives them and is
 * read once their last buffers have gone.
 */
#include "base/secure_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace vpn {
namespace {

// Records, for every buffer released through it, whether the buffer was all zeros at that moment.
// It inspects memory that is still allocated, so it is sound under AddressSanitizer.
struct ReleaseLog {
    std::size_t releases = 0;
    std::size_t dirty_releases = 0;
    std::size_t bytes_released = 0;
};

template <typename T>
struct InspectingAllocator {
    using value_type = T;
    // Not owned. Copies and rebound allocators share this pointer, so all the buffers of one
    // container report to the same log.
    ReleaseLog* log;

    explicit InspectingAllocator(ReleaseLog* l) noexcept : log(l) {}
    template <typename U>
    InspectingAllocator(const InspectingAllocator<U>& other) noexcept : log(other.log) {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    // n is the allocated count, so the scan covers the whole capacity and not just the elements in
    // use. It has to run before the memory is freed below.
    void deallocate(T* p, std::size_t n) noexcept {
        auto* bytes = reinterpret_cast<const unsigned char*>(p);
        std::size_t size = n * sizeof(T);
        ++log->releases;
        log->bytes_released += size;
        if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; })) {
            ++log->dirty_releases;
        }
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const InspectingAllocator<U>& other) const noexcept {
        // Equal allocators may free each other's memory; here that also keeps each release in the
        // log its buffer belongs to.
        return log == other.log;
    }
};

using InspectedBytes =
    std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t, InspectingAllocator<std::uint8_t>>>;
using InspectedString = std::basic_string<char, std::char_traits<char>,
                                          ZeroingAllocator<char, InspectingAllocator<char>>>;

TEST(ZeroingAllocator, EveryReleasedBufferIsZeroIncludingThoseDroppedWhileGrowing) {
    ReleaseLog log;
    {
        ZeroingAllocator<std::uint8_t, InspectingAllocator<std::uint8_t>> alloc{
            InspectingAllocator<std::uint8_t>{&log}};
        InspectedBytes bytes(alloc);
        for (int i = 0; i < 5000; ++i) {
            // Setting the low bit keeps every byte nonzero even after the cast: i = 256 would
            // become 0, but 257 becomes 1. A buffer released without zeroing is therefore sure to
            // be noticed.
            bytes.push_back(static_cast<std::uint8_t>(i | 1));
        }
        EXPECT_GT(log.releases, 3u);  // growth has dropped several buffers already
        bytes.shrink_to_fit();
    }
    EXPECT_GT(log.bytes_released, 5000u);
    EXPECT_EQ(log.dirty_releases, 0u);

    // The same through a string, whose buffers are rebound from the allocator it was given.
    ReleaseLog string_log;
    {
        ZeroingAllocator<char, InspectingAllocator<char>> alloc{
            InspectingAllocator<char>{&string_log}};
        InspectedString text(alloc);
        for (int i = 0; i < 200; ++i) {
            text += "secret-";
        }
        InspectedString copy = text;
        // Appending a string to itself while it grows means the old buffer is still the source, so
        // it may be zeroed only after its characters have been copied.
        copy.append(copy);
    }
    EXPECT_GT(string_log.releases, 2u);
    EXPECT_EQ(string_log.dirty_releases, 0u);
}

TEST(ZeroingAllocator, AnInspectingAllocatorWithoutZeroingSeesTheSecret) {
    // Guards the test above: the log must be able to see a dirty buffer at all.
    ReleaseLog log;
    {
        std::vector<std::uint8_t, InspectingAllocator<std::uint8_t>> bytes{
            InspectingAllocator<std::uint8_t>{&log}};
        // One allocation and one release at the end of the scope, hence exactly one dirty release.
        bytes.assign(100, 0x5a);
    }
    EXPECT_EQ(log.dirty_releases, 1u);
}

TEST(ZeroingAllocator, ProductionTypesWork) {
    SecureBytes bytes(64, 0x11);
    bytes.insert(bytes.end(), 1000, 0x22);
    SecureString text(100, 'k');
    text += text;
    EXPECT_EQ(bytes.size(), 1064u);
    EXPECT_EQ(text.size(), 200u);
    // Allocators for different element types must compare equal, as the allocator rules require of
    // rebound copies.
    EXPECT_TRUE(SecureBytes::allocator_type{} == ZeroingAllocator<char>{});
}

TEST(Wipe, ZeroesUsedLengthAndWholeCapacityAndKeepsTheBuffer) {
    std::vector<std::uint8_t> bytes(1000, 0xab);
    bytes.resize(10);  // the tail keeps its old bytes inside the capacity
    const std::uint8_t* buffer = bytes.data();
    std::size_t capacity = bytes.capacity();
    wipe(bytes);
    EXPECT_TRUE(bytes.empty());
    // These must stop the test on failure: had wipe reallocated, buffer would dangle and the scan
    // below would read freed memory.
    ASSERT_EQ(bytes.data(), buffer);
    ASSERT_EQ(bytes.capacity(), capacity);
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](std::uint8_t b) { return b == 0; }));

    for (std::size_t length : {std::size_t{5}, std::size_t{500}}) {  // in-object and heap
        std::string text(length, 'p');
        // Shrinking writes a terminator at index 1 but leaves later letters in place, so wiping
        // only the current length would miss them.
        text.resize(1);
        const char* data = text.data();
        std::size_t text_capacity = text.capacity();
        wipe(text);
        EXPECT_TRUE(text.empty());
        ASSERT_EQ(text.data(), data);
        EXPECT_TRUE(std::all_of(data, data + text_capacity, [](char c) { return c == 0; }));
    }

    std::string empty;
    wipe(empty);
    std::vector<std::uint8_t> none;
    wipe(none);
    EXPECT_TRUE(empty.empty() && none.empty());
}

TEST(Wipe, WipeMemoryZeroesExactlyTheRange) {
    std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Clears indexes 2 to 5; the neighbours 2 and 7 show that neither end is overrun.
    wipe_memory(buffer + 2, 4);
    EXPECT_EQ((std::vector<std::uint8_t>(buffer, buffer + 8)),
              (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0, 7, 8}));
    // A null pointer with zero length must be accepted, as an empty container can supply both.
    wipe_memory(nullptr, 0);
}

}  // namespace
}  // namespace vpn
