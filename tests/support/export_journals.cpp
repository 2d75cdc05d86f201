/*
 * Generates journal lines and files for tests of the log export, the same ones for the same
 * now_ms. One seeded Sequence is passed by reference through the builders, so the order of draws
 * decides the content: adding, dropping or moving a draw changes what follows it. The line
 * builders each give one JSON text, source_lines spreads them over time and mixes in odd ones, and
 * write_rotated cuts the result into files. write_export_journals fills a folder this way, while
 * service_journal_text returns its journal as a single string.
 */
#include "support/export_journals.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

namespace vpn::testing {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t second_ms = 1'000;
constexpr std::uint64_t hour_ms = 3'600'000;
// Below the reader's 1 MiB a file, as the writers rotate.
constexpr std::size_t rotation_bytes = 900'000;
// 2 MiB, counted with the newline of each line.
constexpr std::size_t service_bytes = 2'097'152;

// splitmix64: one sequence on every machine and compiler.
class Sequence {
public:
    // Any seed will do, zero included, as next() adds its constant before mixing.
    explicit Sequence(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        // The state only ever grows by a fixed odd constant and wraps at 64 bits; the mixing works
        // on the copy z and never flows back.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1, so n must not be zero. The remainder favours small values slightly, which
    // does not matter for ranges this small.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    template <std::size_t N>
    std::string_view pick(const std::array<std::string_view, N>& words) {
        // One draw for each word. A list's length and order are therefore part of the output: a
        // new word in it changes which words the same seed picks.
        return words[below(N)];
    }
    // Shaped as a version 4 UUID: the third group starts with a fixed 4, and 0x8000 with 14 random
    // bits makes the fourth start with 8, 9, a or b. The text has 36 characters, so 40 bytes leave
    // room for the terminator.
    std::string uuid() {
        // Two named draws keep their order fixed, which function arguments would not.
        const std::uint64_t a = next();
        const std::uint64_t b = next();
        char text[40];
        std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx",
                      static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xFFFF),
                      static_cast<unsigned>(a & 0xFFF),
                      static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                      static_cast<unsigned long long>(b & 0xFFFF'FFFF'FFFFull));
        return text;
    }

private:
    // The whole state. A copy of the object would repeat the same values, which is why the
    // builders take it by reference.
    std::uint64_t state_;
};

// Adds quotes and escapes nothing, so the text must hold no quote, backslash or control character.
std::string text_value(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Raises only a to f, enough for the hex digits of a UUID; other letters stay as they are.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    return text;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// An object of raw member texts, in byte order of the names as the writers put them.
std::string object(Fields fields) {
    // Callers may append members in any order, as sorting happens here. Capitals come before small
    // letters, so operationID would precede operationId. A name given twice stays in twice.
    std::sort(fields.begin(), fields.end());
    std::string out = "{";
    for (const auto& [name, value] : fields) {
        // The opening brace alone has size 1, so the first member gets no comma and an empty list
        // gives "{}".
        if (out.size() > 1)
            out += ',';
        out += text_value(name) + ":" + value;
    }
    return out + "}";
}

// The lists mix spellings on purpose of variety: both connect and Connect can be drawn.
constexpr std::array<std::string_view, 8> host_actions = {
    "connect",      "disconnect",      "getClientAccount", "status",
    "checkUpdates", "postClientRenew", "Connect",          "refreshTokens"};
constexpr std::array<std::string_view, 6> host_events = {"operationStarted", "operationFinished",
                                                         "apiResponse",      "ipcFinished",
                                                         "heartbeat",        "networkCheck"};
constexpr std::array<std::string_view, 5> phases = {"connected", "connecting", "disconnected",
                                                    "idle", "Reconnecting"};
constexpr std::array<std::string_view, 5> codes = {"timeout", "busy", "unreachable", "E_FAIL",
                                                   "invalid_response"};
constexpr std::array<std::string_view, 6> service_events = {"routingStarted", "routingDiagnostic",
                                                            "readinessProbe", "healthFailed",
                                                            "nativeStage",    "routingStopped"};
constexpr std::array<std::string_view, 6> service_stages = {
    "coreStart", "coreReady", "coreWaitAdapter", "readyParse", "coreWaitDnsConfig", "warmUp"};

// A host journal line: the envelope around its record, as the host writer lays it out.
std::string host_line(Sequence& random, std::string_view component, std::string_view session,
                      std::uint64_t t, std::uint64_t sequence, bool service) {
    // A braced list is evaluated from left to right, so the draws inside it have a fixed order.
    // The conditional draws just one event, from the service's list or the host's.
    Fields record = {
        {"action", text_value(random.pick(host_actions))},
        {"durationMs", std::to_string(random.below(30'000))},
        {"event", text_value(service ? random.pick(service_events) : random.pick(host_events))},
        {"operationId", text_value(random.uuid())},
        {"phase", text_value(random.pick(phases))},
        {"schemaVersion", "2"},
        {"timestampMs", std::to_string(t)},
        {"traceId", text_value(random.uuid())},
    };
    // About one line in three carries a code.
    if (random.below(3) == 0)
        record.emplace_back("code", text_value(random.pick(codes)));
    // A service line always has a stage and skips the second draw, since || stops at the first
    // true operand; a host line has one about every fourth time.
    if (service || random.below(4) == 0)
        record.emplace_back("stage", text_value(random.pick(service_stages)));
    // Values run from -1000 to 999. The cast comes before the subtraction, which would wrap around
    // in unsigned arithmetic.
    if (random.below(2) == 0)
        record.emplace_back("value",
                            std::to_string(static_cast<std::int64_t>(random.below(2'000)) - 1'000));
    // The record goes in as raw object text, not as a quoted string. The elapsed time adds at most
    // 998 ms to a multiple of 45 s, so it rises with each sequence number.
    return object({
        {"component", text_value(component)},
        {"elapsedMs", std::to_string(sequence * 45'000 + random.below(999))},
        {"processID", "4242"},
        {"record", object(std::move(record))},
        {"sequence", std::to_string(sequence)},
        {"session", text_value(session)},
        {"version", text_value("0.2.35")},
    });
}

constexpr std::array<std::string_view, 6> runtime_events = {
    "heartbeat", "stateChanged", "uiEvent", "startupCheckpoint", "resourceSample", "ipcFinished"};
constexpr std::array<std::string_view, 4> runtime_actions = {"connect", "status", "signIn",
                                                             "disconnect"};
constexpr std::array<std::string_view, 6> runtime_stages = {
    "heartbeat", "pageLoad", "uiReady", "connected", "startupComplete", "resourceError"};

// A runtime journal line as its writer leaves it: already in the archive's form.
std::string runtime_line(Sequence& random, std::string_view run, std::uint64_t t,
                         std::uint64_t sequence) {
    // Drawn first because it decides which extra members the line gets. Events without a branch
    // below have only the common ones, and the stage is picked without regard to the event.
    const std::string_view event = random.pick(runtime_events);
    Fields fields = {
        {"component", text_value("shell")},
        {"droppedRecords", std::to_string(random.below(8) == 0 ? random.below(40) : 0)},
        {"elapsedMs", std::to_string(sequence * 20'000 + random.below(999))},
        {"event", text_value(event)},
        {"processID", "4243"},
        {"runID", text_value(run)},
        {"schemaVersion", "2"},
        {"sequence", std::to_string(sequence)},
        {"stage", text_value(random.pick(runtime_stages))},
        {"timestampMs", std::to_string(t)},
        {"version", text_value("0.2.35")},
    };
    // The resident size stays between 150,000,000 and 158,999,999 bytes, below the fixed peak on
    // the next line.
    if (event == "heartbeat") {
        fields.emplace_back("rssBytes", std::to_string(150'000'000 + random.below(9'000'000)));
        fields.emplace_back("peakRssBytes", "171966464");
        fields.emplace_back("handleCount", std::to_string(40 + random.below(20)));
        fields.emplace_back("mainResponseAgeMs", std::to_string(random.below(2'500)));
    } else if (event == "ipcFinished") {
        fields.emplace_back("action", text_value(random.pick(runtime_actions)));
        fields.emplace_back("durationMs", std::to_string(random.below(9'000)));
        fields.emplace_back("operationID", text_value(random.uuid()));
        fields.emplace_back("traceID", text_value(random.uuid()));
    } else if (event == "stateChanged") {
        // The bare words are JSON booleans, so they are not passed through text_value.
        fields.emplace_back("desiredConnected", random.below(2) ? "true" : "false");
        // The sign is put in front of 1 to 500, so the value is always negative and never "-0".
        fields.emplace_back("value", "-" + std::to_string(1 + random.below(500)));
    }
    return object(std::move(fields));
}

// A line the reader cannot take as it stands: rewritten, refused or outside the window.
std::string odd_line(Sequence& random, std::uint64_t variant, std::uint64_t t,
                     std::uint64_t now_ms) {
    const std::string time = std::to_string(t);
    // Drawn before the switch: the operands of one + chain have no fixed order.
    const std::array<std::string, 4> ids = {random.uuid(), random.uuid(), random.uuid(),
                                            random.uuid()};
    // Any 16 consecutive variants cover each form once. The four UUIDs above are drawn for all of
    // them, used or not, so each odd line takes the same number of draws.
    switch (variant % 16) {
        case 0:  // members out of order
            // Sorted by name, timestampMs would come last instead of first.
            return "{\"timestampMs\":" + time +
                   ",\"schemaVersion\":2,\"event\":\"heartbeat\",\"stage\":\"heartbeat\"}";
        case 1:  // the host's spellings, in braces and upper case, and a word out of the list
            return "{\"action\":\"Connect\",\"event\":\"ipcFinished\",\"operationId\":\"urn:uuid:" +
                   ids[0] + "\",\"schemaVersion\":2,\"timestampMs\":" + time + ",\"traceId\":\"{" +
                   upper(ids[1]) + "}\"}";
        case 2:  // escapes, one of them in a word of the list
            return "{\"event\":\"startupCheckpoint\",\"note\":\"a\\/b\\\"c\\\\d\\n\","
                   "\"schemaVersion\":2,\"stage\":\"page\\u004Coad\",\"timestampMs\":" +
                   time + "}";
        case 3:  // white space and the older schema
            return "{ \"event\" : \"heartbeat\" , \"schemaVersion\" : 1 , \"timestampMs\" : " +
                   time + " }";
        case 4:  // nested members to drop, a fraction, a negative, limits of line and column
            // The column is the smaller and the line the greater of two neighbouring numbers, so
            // one value falls on each side of the limit.
            return "{\"column\":10000000,\"details\":{\"a\":[1,2,{\"b\":null}]},"
                   "\"durationMs\":-5,\"event\":\"operationFinished\",\"line\":10000001,"
                   "\"schemaVersion\":2,\"timestampMs\":" +
                   time + ",\"value\":2.5}";
        case 5:  // text outside ASCII, an asset name
            return "{\"asset\":\"index-Ab_9.js\",\"event\":\"uiEvent\",\"schemaVersion\":2,"
                   "\"stage\":\"\xD0\xBF\xD0\xBE\xD0\xB4\xD0\xBA\xD0\xBB\",\"timestampMs\":" +
                   time + "}";
        case 6:  // a line cut short
            return "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":";
        case 7:
            // write_rotated still adds a line end, so the file gets a blank line.
            return "";
        case 8:  // from the future
            // One minute after now_ms. The line keeps its place among the others, so its own time
            // does not match its neighbours'.
            return "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":" +
                   std::to_string(now_ms + 60'000) + "}";
        case 9:  // an event outside the list
            return "{\"event\":\"serviceStarted\",\"schemaVersion\":2,\"timestampMs\":" + time +
                   "}";
        case 10:  // a repeated key
            return "{\"event\":\"heartbeat\",\"event\":\"heartbeat\",\"schemaVersion\":2,"
                   "\"timestampMs\":" +
                   time + "}";
        case 11:  // longer than a line may be
            // The padding alone is 4200 characters long.
            return "{\"event\":\"heartbeat\",\"pad\":\"" + std::string(4'200, 'x') +
                   "\",\"schemaVersion\":2,\"timestampMs\":" + time + "}";
        case 12:  // bytes that are not UTF-8
            // The bytes FF and FE occur nowhere in valid UTF-8.
            return "{\"event\":\"heartbeat\",\"note\":\"\xFF\xFE\",\"schemaVersion\":2,"
                   "\"timestampMs\":" +
                   time + "}";
        case 13:  // a time written as text
            return "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":\"" + time + "\"}";
        case 14:  // integers at and past their limits, a version and a component to check
            // 2^63 - 1 is the greatest signed 64-bit value, 2^64 - 1 the greatest unsigned one,
            // and 2^63 the first that no longer fits the signed type.
            return "{\"component\":\"Shell\",\"event\":\"resourceSample\","
                   "\"peakRssBytes\":9223372036854775807,\"processID\":18446744073709551615,"
                   "\"rssBytes\":9223372036854775808,\"schemaVersion\":2,\"timestampMs\":" +
                   time + ",\"version\":\"1.2.3-beta+7\"}";
        default:  // both spellings of both identifiers
            // The two spellings carry different UUIDs, so the output shows which one a reader
            // kept.
            return "{\"desiredConnected\":true,\"event\":\"ipcFinished\",\"operationID\":\"" +
                   ids[0] + "\",\"operationId\":\"" + ids[1] +
                   "\",\"schemaVersion\":2,\"timestampMs\":" + time + ",\"traceID\":\"" + ids[2] +
                   "\",\"traceId\":\"" + upper(ids[3]) + "\"}";
    }
}

// t is the slot the line was made for and names the file it opens. The text may carry another
// time, or none at all, when the line is odd.
struct TimedLine {
    std::uint64_t t = 0;
    std::string text;
};

// Lines of one source, oldest first, every `step` up to `now`; every eleventh is odd.
template <typename Line>
std::vector<TimedLine> source_lines(Sequence& random, std::uint64_t from, std::uint64_t now,
                                    std::uint64_t step, Line line) {
    std::vector<TimedLine> lines;
    std::uint64_t index = 0;
    // The start is rounded down to a multiple of step: from 125,000 with a step of 60,000 the
    // first line is at 120,000. The end is exclusive, so nothing lies at now itself.
    for (std::uint64_t t = from - from % step; t < now; t += step, ++index) {
        // Sequence numbers start at 1. An odd line shares the time of the regular one before it
        // and uses up no number.
        lines.push_back({t, line(t, index + 1)});
        // Index 5 gives variant 0, index 16 variant 1 and index 170 variant 15; index 181 starts
        // over. A source needs 171 regular lines to show all the forms.
        if (index % 11 == 5)
            lines.push_back({t, odd_line(random, index / 11, t, now)});
    }
    return lines;
}

// Rotated files of at most `rotation_bytes`, each named by its first line's time.
void write_rotated(const fs::path& folder, std::string_view prefix, Sequence& random,
                   const std::vector<TimedLine>& lines, std::string_view line_end = "\n",
                   bool two_ids = false) {
    fs::create_directories(folder);
    std::string text;
    std::uint64_t opened = 0;
    // Writes what has gathered, if anything, and empties the buffer. Each name draws a UUID, so
    // the number of files affects the values drawn afterwards.
    auto flush = [&] {
        if (text.empty())
            return;
        std::string name = std::string(prefix) + std::to_string(opened) + "-" + random.uuid();
        if (two_ids)
            name += "-" + random.uuid();
        // Binary mode keeps the line ends exactly as given on every platform.
        std::ofstream(folder / (name + ".jsonl"), std::ios::binary) << text;
        text.clear();
    };
    for (const TimedLine& line : lines) {
        // Checked before the line is added, with its line end counted, so a line is never split
        // between files.
        if (text.size() + line.text.size() + line_end.size() > rotation_bytes)
            flush();
        if (text.empty())
            opened = line.t;
        text += line.text;
        text += line_end;
    }
    // Writes the last file, which is usually not full.
    flush();
}

}  // namespace

// now_ms must lie at least 173 hours and 49 seconds after zero, the start of the oldest incident;
// the unsigned subtractions below would wrap around otherwise.
void write_export_journals(const fs::path& logs, std::uint64_t now_ms) {
    Sequence random(now_ms ^ 0x5EED);

    // The host journal: 76 hours every minute, so its oldest hours fall outside the export's
    // window.
    const std::string session = random.uuid();
    const std::uint64_t host_from = now_ms - 76 * hour_ms;
    // About 4560 regular lines. All lines are built before write_rotated draws the file names, so
    // the two steps cannot be merged without changing the content.
    auto host = source_lines(random, host_from, now_ms, 60 * second_ms,
                             [&](std::uint64_t t, std::uint64_t sequence) {
                                 return host_line(random, "client", session, t, sequence, false);
                             });
    write_rotated(logs, "vpnlog-", random, host);
    // Neither the prefix nor the extension is a journal's.
    std::ofstream(logs / "notes.txt") << "not a journal\n";

    // The runtime journal: 80 hours every 20 s, more than the reader takes; one run's files
    // end their lines with CRLF.
    const fs::path runtime = logs / "runtime";
    const std::uint64_t runtime_from = now_ms - 80 * hour_ms;
    // The older run covers 50 hours, about 9000 regular lines, and the newer one 30 hours, about
    // 5400. source_lines rounds down, so when split is no multiple of 20 s both runs have a line
    // in the slot just before it.
    const std::uint64_t split = now_ms - 30 * hour_ms;
    const std::string run = random.uuid();
    auto older = source_lines(random, runtime_from, split, 20 * second_ms,
                              [&](std::uint64_t t, std::uint64_t sequence) {
                                  return runtime_line(random, run, t, sequence);
                              });
    // Only this run's file names carry two UUIDs, so both forms of name occur in the folder.
    write_rotated(runtime, "run-", random, older, "\n", true);
    const std::string later_run = random.uuid();
    auto newer = source_lines(random, split, now_ms, 20 * second_ms,
                              [&](std::uint64_t t, std::uint64_t sequence) {
                                  return runtime_line(random, later_run, t, sequence);
                              });
    write_rotated(runtime, "run-", random, newer, "\r\n");
    // A file past the reader's size limit is skipped.
    std::ofstream(runtime / ("run-" + std::to_string(now_ms - 1) + "-" + random.uuid() + ".jsonl"),
                  std::ios::binary)
        << std::string(1'048'577, '\n');

    // Incidents: a few short runs over the week, the oldest past it.
    const fs::path incidents = runtime / "incidents";
    for (std::uint64_t day = 0; day < 8; ++day) {
        // Each run starts a day and 7 s before the previous one. Day 6 is 149 hours back, inside
        // the 168 of a week, and day 7 is 173 hours back, outside it.
        const std::uint64_t from = now_ms - (day * 24 + 5) * hour_ms - 7 * day * second_ms;
        const std::string incident_run = random.uuid();
        std::vector<TimedLine> lines;
        for (std::uint64_t i = 0; i < 300; ++i) {
            const std::uint64_t t = from + i * 5 * second_ms;
            lines.push_back({t, i == 0 ? object({{"event", text_value("previousRunIncomplete")},
                                                 {"schemaVersion", "2"},
                                                 {"session", text_value(random.uuid())},
                                                 {"stage", text_value("uncleanExitUnknown")},
                                                 {"timestampMs", std::to_string(t)}})
                                       : runtime_line(random, incident_run, t, i)});
        }
        // Called once for each run, so no file holds lines of two runs.
        write_rotated(incidents, "incident-", random, lines);
    }
}

std::string service_journal_text(std::uint64_t now_ms) {
    // A different constant from the one in write_export_journals keeps the two from drawing the
    // same values for one now_ms.
    Sequence random(now_ms ^ 0x5E21);
    const std::string session = random.uuid();
    // 72 hours at 45 s give about 5760 regular lines, with odd ones among them as in the other
    // journals.
    auto lines = source_lines(random, now_ms - 72 * hour_ms, now_ms, 45 * second_ms,
                              [&](std::uint64_t t, std::uint64_t sequence) {
                                  return host_line(random, "service", session, t, sequence, true);
                              });
    // The newest lines that fit what the export gathers.
    std::size_t first = lines.size();
    std::size_t kept = 0;
    // Walks back from the newest line and stops at the first that does not fit, so the kept lines
    // are whole and without gaps. The 1 is for the newline added below.
    while (first > 0 && kept + lines[first - 1].text.size() + 1 <= service_bytes) {
        --first;
        kept += lines[first].text.size() + 1;
    }
    std::string text;
    // kept is the exact final length, so the string is allocated once.
    text.reserve(kept);
    // Forward again from the oldest kept line, so the text runs from old to new like the files.
    for (std::size_t i = first; i < lines.size(); ++i) {
        text += lines[i].text;
        text += '\n';
    }
    return text;
}

}  // namespace vpn::testing
