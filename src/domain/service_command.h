#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/secure_bytes.h"
#include "base/uuid.h"
#include "domain/profile.h"
#include "domain/rules.h"
#include "domain/service_reply.h"

namespace vpn {

// The request sent to the VPN service: one of ten operations, tagged by "operation".
struct Command {
    struct Traced {
        Uuid trace_id;
        // Never null; a Traced never wraps another Traced.
        std::unique_ptr<Command> command;

        Traced(Uuid trace_id, Command inner);
        Traced(const Traced& other);
        Traced& operator=(const Traced& other);
        Traced(Traced&&) noexcept = default;
        Traced& operator=(Traced&&) noexcept = default;
        ~Traced();

        friend bool operator==(const Traced& a, const Traced& b);
    };
    struct Status {
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Diagnostics {
        friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
    };
    struct DiagnosticsPage {
        std::optional<Uuid> token;
        std::uint64_t offset = 0;
        friend bool operator==(const DiagnosticsPage&, const DiagnosticsPage&) = default;
    };
    struct Start {
        Profile profile;
        // The device's private key as Base64 text; a secret, so it lives in zeroing memory.
        SecureString private_key;
        bool filtering_enabled = true;
        PolicyInput policy;
        friend bool operator==(const Start&, const Start&) = default;
    };
    struct Policy {
        Uuid device_id;
        PolicyInput policy;
        friend bool operator==(const Policy&, const Policy&) = default;
    };
    struct Stop {
        friend bool operator==(const Stop&, const Stop&) = default;
    };
    struct PrepareUpdate {
        SignedUpdate update;
        friend bool operator==(const PrepareUpdate&, const PrepareUpdate&) = default;
    };
    struct InstallUpdate {
        friend bool operator==(const InstallUpdate&, const InstallUpdate&) = default;
    };
    struct ConfirmUpdate {
        std::string version;
        friend bool operator==(const ConfirmUpdate&, const ConfirmUpdate&) = default;
    };

    // Alternatives in index order.
    using Variant = std::variant<Traced, Status, Diagnostics, DiagnosticsPage, Start, Policy, Stop,
                                 PrepareUpdate, InstallUpdate, ConfirmUpdate>;

    template <typename T>
    requires std::is_constructible_v<Variant, T&&> Command(T&& value)
        : variant(std::forward<T>(value)) {}

    // The "operation" value of the variant.
    std::string_view operation() const;

    Variant variant;

    friend bool operator==(const Command&, const Command&) = default;
};

// Appends the command as compact JSON: "operation" first, then the fields in declared order.
// The buffer zeroes everything it releases, because a Start carries the private key.
void serialize_service_command(const Command& command, SecureString& buffer);

// The tag may stand anywhere but only once; any key that is not a field of the named variant is
// refused, as is a Traced inside a Traced. Nested records are read strictly. A refused rule list
// keeps its own code; every other refusal is "invalid_request".
Result<Command> read_service_command(const nlohmann::json& value);

}  // namespace vpn
