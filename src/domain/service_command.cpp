/*
 * Converts service commands to JSON text and back, with the "operation" string selecting the shape
 * in both directions. Writing visits the variant and emits the active alternative's fields;
 * reading looks the name up, lets one small reader collect that alternative's fields, then refuses
 * leftover keys. The name table, the variant's alternatives and the switch in read_command share
 * one numbering and must change together. A traced command holds a complete second command, so
 * reading and writing both recurse, and the reader stops that at one level.
 */
#include "domain/service_command.h"

#include <array>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace vpn {

namespace {

constexpr ErrorCode command_error = codes::invalid_request;

// Indexed like Command::Variant.
constexpr std::array<std::string_view, std::variant_size_v<Command::Variant>> operation_names = {
    "traced", "status", "diagnostics",   "diagnosticsPage", "start",
    "policy", "stop",   "prepareUpdate", "installUpdate",   "confirmUpdate",
};

// Merges several lambdas into one callable for std::visit. Overload resolution prefers a lambda
// naming the exact type to the generic one.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void write_command(const Command& command, SecureJsonWriter& writer) {
    writer.begin_object();
    writer.string_field("operation", command.operation());
    // The last, generic lambda serves the alternatives that have no fields. It also accepts a new
    // alternative that has fields, which would then compile and be written without them, so add a
    // lambda here with each such type.
    std::visit(Overloaded{
                   [&](const Command::Traced& traced) {
                       write_uuid_field(writer, "traceID", traced.trace_id);
                       writer.key("command");
                       write_command(*traced.command, writer);
                   },
                   [&](const Command::DiagnosticsPage& page) {
                       // A missing token is written as an explicit null, so the key is present in
                       // either case.
                       if (page.token)
                           write_uuid_field(writer, "token", *page.token);
                       else
                           writer.null_field("token");
                       writer.u64_field("offset", page.offset);
                   },
                   [&](const Command::Start& start) {
                       writer.key("profile");
                       serialize_profile(start.profile, writer);
                       // Passes a view over the secret instead of building a std::string, whose
                       // memory would not be zeroed on release.
                       writer.string_field(
                           "privateKey",
                           std::string_view(start.private_key.data(), start.private_key.size()));
                       write_bool_field(writer, "filteringEnabled", start.filtering_enabled);
                       write_policy_field(writer, start.policy);
                   },
                   [&](const Command::Policy& policy) {
                       write_uuid_field(writer, "deviceID", policy.device_id);
                       write_policy_field(writer, policy.policy);
                   },
                   [&](const Command::PrepareUpdate& prepare) {
                       writer.begin_object_field("update");
                       writer.string_field("payload", prepare.update.payload);
                       writer.string_field("signature", prepare.update.signature);
                       writer.end_object();
                   },
                   [&](const Command::ConfirmUpdate& confirm) {
                       writer.string_field("version", confirm.version);
                   },
                   [](const auto&) {},
               },
               command.variant);
    writer.end_object();
}

Result<Uuid> required_uuid(ObjectReader& reader, std::string_view key) {
    auto id = Uuid::parse(TRY(reader.required_string(key)));
    if (!id)
        return command_error;
    return *id;
}

// Nested records keep their own strictness; their failure refuses the command as a whole.
template <typename T>
Result<T> nested(ObjectReader& reader, std::string_view key,
                 Result<T> (*read)(const nlohmann::json&)) {
    const nlohmann::json* value = TRY(reader.required_value(key));
    auto record = read(*value);
    // Replaces the record's own code: "invalid_response" from read_profile or the update code from
    // read_signed_update both reach the caller as "invalid_request".
    if (record.is_error())
        return command_error;
    return record.release_value();
}

// The rule list keeps its own code ("too_many_domains", "invalid_domain", "duplicate_domain"), so a
// caller can tell a refused rule from a malformed command.
Result<PolicyInput> required_policy(ObjectReader& reader) {
    const nlohmann::json* value = TRY(reader.required_value("policy"));
    return read_policy_input(*value);
}

// Tells read_command whether it is at the top or already inside a traced command.
enum class Nesting { Outer, Inner };

// Declared ahead because read_traced_command and read_command call each other.
Result<Command> read_command(const nlohmann::json& value, Nesting nesting);

Result<Command> read_traced_command(ObjectReader& reader, Nesting nesting) {
    // One level only: an unbounded chain of wrappers would let a peer choose the recursion depth.
    if (nesting == Nesting::Inner)
        return command_error;
    Uuid trace_id = TRY(required_uuid(reader, "traceID"));
    const nlohmann::json* inner = TRY(reader.required_value("command"));
    // The inner object gets its own reader and its own check for leftover keys, so "traceID"
    // placed inside it is refused unless the inner operation asks for it.
    Command command = TRY(read_command(*inner, Nesting::Inner));
    return Command(Command::Traced(trace_id, std::move(command)));
}

Result<Command> read_diagnostics_page_command(ObjectReader& reader) {
    Command::DiagnosticsPage page;
    if (auto token = TRY(reader.optional_string("token"))) {
        auto id = Uuid::parse(*token);
        // A token that is present but is not a UUID refuses the command; it is not treated as
        // missing.
        if (!id)
            return command_error;
        page.token = *id;
    }
    page.offset = TRY(reader.required_u64("offset"));
    return Command(page);
}

Result<Command> read_start_command(ObjectReader& reader) {
    Command::Start start;
    start.profile = TRY(nested(reader, "profile", &read_profile));
    // Reads the raw value rather than using required_string, so the key goes from the JSON text
    // straight into zeroing memory with no ordinary string in between. The type test must come
    // first, because get_ref throws on a value that is not a string. The Base64 itself is not
    // decoded here.
    const nlohmann::json* key = TRY(reader.required_value("privateKey"));
    if (!key->is_string())
        return command_error;
    const auto& text = key->get_ref<const std::string&>();
    start.private_key.assign(text.begin(), text.end());
    // Leaving the key out means filtering is on, matching the default in Command::Start.
    start.filtering_enabled = TRY(reader.optional_bool("filteringEnabled")).value_or(true);
    start.policy = TRY(required_policy(reader));
    return Command(std::move(start));
}

Result<Command> read_policy_command(ObjectReader& reader) {
    Command::Policy policy;
    policy.device_id = TRY(required_uuid(reader, "deviceID"));
    policy.policy = TRY(required_policy(reader));
    return Command(std::move(policy));
}

Result<Command> read_prepare_update_command(ObjectReader& reader) {
    return Command(Command::PrepareUpdate{TRY(nested(reader, "update", &read_signed_update))});
}

Result<Command> read_confirm_update_command(ObjectReader& reader) {
    return Command(Command::ConfirmUpdate{TRY(reader.required_string("version"))});
}

Result<Command> read_command(const nlohmann::json& value, Nesting nesting) {
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Refuse, command_error));
    // The strict reader has already refused a repeated "operation".
    std::string operation = TRY(reader.required_string("operation"));
    // An unknown name runs the index to 10, the table size, which lands in the default case.
    // "stop" stops at 6, picks case 6 and builds the alternative for which operation() reads entry
    // 6 again.
    std::size_t index = 0;
    while (index < operation_names.size() && operation_names[index] != operation)
        ++index;

    // Result needs an initial value; every case that leaves the switch overwrites it.
    Result<Command> command = command_error;
    switch (index) {
        case 0:
            command = read_traced_command(reader, nesting);
            break;
        case 1:
            command = Command(Command::Status{});
            break;
        case 2:
            command = Command(Command::Diagnostics{});
            break;
        case 3:
            command = read_diagnostics_page_command(reader);
            break;
        case 4:
            command = read_start_command(reader);
            break;
        case 5:
            command = read_policy_command(reader);
            break;
        case 6:
            command = Command(Command::Stop{});
            break;
        case 7:
            command = read_prepare_update_command(reader);
            break;
        case 8:
            command = Command(Command::InstallUpdate{});
            break;
        case 9:
            command = read_confirm_update_command(reader);
            break;
        default:
            return command_error;
    }
    // Returns before finish() so that a specific code survives: a start with too many rules and a
    // stray key reports "too_many_domains", not "invalid_request".
    if (command.is_error())
        return command;
    // Refuses every key the variant did not ask for, so field-less variants take "operation" only.
    TRY(reader.finish());
    return command;
}

}  // namespace

// The inner command moves to the heap because a Command cannot contain itself by value.
Command::Traced::Traced(Uuid id, Command inner)
    : trace_id(id), command(std::make_unique<Command>(std::move(inner))) {}

// Copies the inner command in depth, so the two objects share nothing. The source must not have
// been moved from, since its pointer is then null and is dereferenced here; the same holds for
// assignment and comparison.
Command::Traced::Traced(const Traced& other)
    : trace_id(other.trace_id), command(std::make_unique<Command>(*other.command)) {}

Command::Traced& Command::Traced::operator=(const Traced& other) {
    // Skips a pointless deep copy on self-assignment.
    if (this != &other) {
        trace_id = other.trace_id;
        command = std::make_unique<Command>(*other.command);
    }
    return *this;
}

// Defined here, where Command is complete, as unique_ptr requires in order to delete it.
Command::Traced::~Traced() = default;

bool operator==(const Command::Traced& a, const Command::Traced& b) {
    // Compares the commands behind the pointers, so separately allocated copies are equal.
    return a.trace_id == b.trace_id && *a.command == *b.command;
}

std::string_view Command::operation() const {
    return operation_names[variant.index()];
}

// Builds the text in a writer of its own, then hands it over whole if the buffer is empty and
// otherwise appends it. Nothing is put between the old content and the new, so a separator is up
// to the caller.
void serialize_service_command(const Command& command, SecureString& buffer) {
    SecureJsonWriter writer;
    write_command(command, writer);
    if (buffer.empty())
        buffer = writer.take();
    else
        buffer.append(writer.text());
}

Result<Command> read_service_command(const nlohmann::json& value) {
    return read_command(value, Nesting::Outer);
}

}  // namespace vpn
