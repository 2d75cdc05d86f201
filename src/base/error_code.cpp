/*
 * Streams an error code as its bare text, without decoration.
 */
#include "base/error_code.h"

#include <ostream>

namespace vpn {

std::ostream& operator<<(std::ostream& out, ErrorCode code) {
    return out << code.text();
}

}  // namespace vpn
