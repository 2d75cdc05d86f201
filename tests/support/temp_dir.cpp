/*
 * Gives tests scratch folders that delete themselves, environment variables overridden for a
 * scope, and whole-file reads and writes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vpn::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vpn-test-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in the string's own buffer, so the pattern must
    // be mutable and path_ is taken from it only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // An entry that a process still ending removes under it stops a pass short; another pass
    // takes the rest.
    std::error_code error;
    for (int pass = 0; pass < 3 && std::filesystem::exists(path_, error); ++pass) {
        std::filesystem::remove_all(path_, error);
    }
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        // Copied at once, because setenv below may invalidate the pointer getenv returned. A
        // variable that was unset leaves previous_ empty, which the destructor tells apart from
        // one set to an empty string.
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

}  // namespace vpn::testing
