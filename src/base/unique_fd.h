#pragma once

#include <utility>

namespace vpn {

// The one owner of a file descriptor: closes it on destruction, moves but never copies.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1);
    // Closes and reports the outcome; an interrupted close counts as closed, since Linux releases
    // the descriptor whatever close() says.
    bool close();

private:
    int fd_ = -1;
};

}  // namespace vpn
