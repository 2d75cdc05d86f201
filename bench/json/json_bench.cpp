// Reading and writing a 64 KiB document, the size limit of the files the host stores, next to the
// library's own parse() and dump() for scale.

#include <benchmark/benchmark.h>

#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace {

using nlohmann::json;

// About 64 KiB of records with the usual mix: names, UUID-like strings, integers, flags, nesting.
std::string make_document() {
    json entries = json::array();
    std::string text;
    // The size test sees only the last snapshot in text, which is refreshed at i = 0, 16, 32 and
    // so on, because dumping the growing array for each record would cost quadratic time. The
    // document can therefore pass 64 KiB by up to sixteen records.
    for (unsigned i = 0; text.size() < 64 * 1024; ++i) {
        // The values cover the costly cases: revision lies above the signed 64-bit range, note
        // needs both escaping and UTF-8 handling, and offset is cast before negation because
        // negating the unsigned i would wrap. Only the last digit of id varies, so ids repeat
        // every ten records.
        json entry = {{"id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f" + std::to_string(i % 10)},
                      {"pattern", "host-" + std::to_string(i) + ".example.com"},
                      {"enabled", i % 2 == 0},
                      {"revision", 18446744073709551615ULL - i},
                      {"offset", -static_cast<long long>(i)},
                      {"note", "caf\xC3\xA9 \"quoted\"\n"},
                      {"ports", json::array({443u, 8443u, i})}};
        entries.push_back(std::move(entry));
        if (i % 16 == 0) {
            text = json{{"entries", entries}}.dump();
        }
    }
    return json{{"entries", entries}}.dump();
}

const std::string& document() {
    // Built on the first call and kept until exit, so every benchmark works on the same bytes and
    // the returned reference stays valid.
    static const std::string text = make_document();
    return text;
}

void BM_ReadStrict(benchmark::State& state) {
    for (auto _ : state) {
        auto result = vpn::read_json_detailed(document());
        // Makes the result count as used, or the optimiser could drop the work being timed.
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void BM_ReadLibraryParse(benchmark::State& state) {
    for (auto _ : state) {
        json value = json::parse(document());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void BM_WriteCompact(benchmark::State& state) {
    // Parsed ahead of the loop, so only the writing is timed.
    const json value = json::parse(document());
    for (auto _ : state) {
        std::string text = vpn::write_json_compact(value);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void BM_WriteLibraryDump(benchmark::State& state) {
    const json value = json::parse(document());
    for (auto _ : state) {
        std::string text = value.dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

void BM_WriteRecordFields(benchmark::State& state) {
    const json value = json::parse(document());
    // The const operator[] does not insert a missing key, it is undefined behaviour, so the names
    // used here must match those in make_document().
    const auto& entries = value["entries"];
    for (auto _ : state) {
        vpn::JsonWriter writer;
        writer.begin_object();
        writer.begin_array_field("entries");
        for (const json& entry : entries) {
            writer.begin_object();
            // get_ref hands over the stored string without a copy, which would otherwise count
            // towards the writer's time.
            writer.string_field("id", entry["id"].get_ref<const std::string&>());
            writer.string_field("pattern", entry["pattern"].get_ref<const std::string&>());
            vpn::write_bool_field(writer, "enabled", entry["enabled"].get<bool>());
            // Must be read as unsigned: record 0 holds 18446744073709551615, which as a signed
            // value would be -1.
            writer.u64_field("revision", entry["revision"].get<std::uint64_t>());
            writer.i64_field("offset", entry["offset"].get<std::int64_t>());
            writer.string_field("note", entry["note"].get_ref<const std::string&>());
            writer.value_field("ports", entry["ports"]);
            writer.end_object();
        }
        writer.end_array();
        writer.end_object();
        std::string text = writer.take();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

BENCHMARK(BM_ReadStrict);
BENCHMARK(BM_ReadLibraryParse);
BENCHMARK(BM_WriteCompact);
BENCHMARK(BM_WriteLibraryDump);
BENCHMARK(BM_WriteRecordFields);

}  // namespace

// Defines main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
