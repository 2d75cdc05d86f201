// The archive of a full export, pinned byte for byte: every entry and the ZIP itself. Faster
// ways of building the timeline and the collection must leave every byte where it is.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "base/json_writer.h"
#include "base/sha256.h"
#include "diagnostics/diagnostics_export.h"
#include "support/export_journals.h"
#include "support/fake_clock.h"
#include "support/storage_fixture.h"
#include "zip_fields.h"

namespace vpn::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixed times keep the run's own clock out of the hashes. 1'700'000'000'123 plus 1'500 is the
// 1700000001623 pinned below as generatedAtMs, so the manifest carries the completion time and not
// the collection time.
constexpr std::uint64_t collected_ms = 1'700'000'000'123;
// The export completes its bundle once the collectors are done.
constexpr std::uint64_t completed_ms = collected_ms + 1'500;

using vpn::testing::u16;
using vpn::testing::u32;

// The size stands beside the hash so that a mismatch tells at once whether the length moved or
// only the content.
struct PinnedEntry {
    std::string name;
    std::size_t size = 0;
    std::string sha256;

    // Lets whole vectors be compared in one step, which pins the order of the entries as well.
    friend bool operator==(const PinnedEntry&, const PinnedEntry&) = default;
};

// Prints an entry in the form of the initialisers in the expected list, so the output of a failed
// comparison can be set against that list directly.
std::ostream& operator<<(std::ostream& out, const PinnedEntry& e) {
    return out << "{\"" << e.name << "\", " << e.size << ", \"" << e.sha256 << "\"}";
}

// The entries in archive order, from the central directory.
std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& zip) {
    std::vector<std::pair<std::string, std::string>> entries;
    // The end record is 22 bytes long when the archive has no comment, so it starts exactly that
    // far from the end. The directory's offset is at byte 16 of it and the entry count at byte 10.
    const std::size_t end = zip.size() - 22;
    std::size_t at = u32(zip, end + 16);
    for (unsigned i = 0; i < u16(zip, end + 10); ++i) {
        // This is the compressed size. It is also the length of the content because the entries
        // are stored without compression.
        const std::uint32_t size = u32(zip, at + 20);
        const std::uint16_t name_length = u16(zip, at + 28);
        const std::uint32_t local = u32(zip, at + 42);
        // The content starts after the 30 fixed bytes of the local header, its name and its extra
        // field. Both lengths come from the local header itself, since its extra field may differ
        // from the one in the directory.
        entries.emplace_back(
            zip.substr(at + 46, name_length),
            zip.substr(local + 30 + u16(zip, local + 26) + u16(zip, local + 28), size));
        // A directory record is 46 fixed bytes followed by the name, the extra field and the
        // comment.
        at += 46 + name_length + u16(zip, at + 30) + u16(zip, at + 32);
    }
    return entries;
}

// Pretty JSON as the collectors store it.
void add_collector(CollectedSources& s, const std::string& name, const json& data) {
    // The duration is a constant, since it ends up in the pinned manifest. The member's key is the
    // entry's name without ".json", the link by which a dropped entry is marked in the collection.
    s.collection[name] = {{"status", "collected"}, {"exitCode", 0}, {"durationMs", 730}};
    s.entries.push_back({name + ".json", write_json_pretty(data)});
}

// What collect_diagnostic_sources gathers, its reading clock standing still.
CollectedSources collected_bundle(const fs::path& logs) {
    CollectedSources s;
    json interfaces = json::array();
    for (int i = 0; i < 40; ++i)
        interfaces.push_back({{"ifname", "eth" + std::to_string(i)},
                              {"mtu", 1500},
                              {"addr_info", {{{"local", "10.0." + std::to_string(i) + ".2"}}}}});
    add_collector(s, "interfaces", interfaces);
    json routes = json::array();
    for (int i = 0; i < 9'000; ++i)
        routes.push_back(
            {{"dst", "172." + std::to_string(16 + i % 16) + "." + std::to_string(i / 256 % 256) +
                         "." + std::to_string(i % 256) + "/32"},
             {"gateway", "10.0.0.1"},
             {"dev", "eth0"},
             {"metric", i % 7}});
    add_collector(s, "routes", routes);
    add_collector(s, "dns-servers", json::array({"10.0.0.53", "fd00::53"}));
    // A source that was not found has a member here but no entry, so the manifest names it while
    // the archive holds no proxy.json.
    s.collection["proxy"] = {{"status", "notFound"}};
    add_collector(s, "os-incidents", {{"records", json::array()}, {"bounded", false}});
    json bindings = json::array();
    // Every third binding, starting with the first, is disabled, so both boolean values occur in
    // the output.
    for (int i = 0; i < 26'000; ++i)
        bindings.push_back(
            {{"ComponentID", "ms_component" + std::to_string(i % 37)}, {"Enabled", i % 3 != 0}});
    add_collector(s, "network-extensions", bindings);
    json modules = json::array();
    for (int i = 0; i < 12'000; ++i)
        modules.push_back({{"name", "lib" + std::to_string(i) + ".so"},
                           {"base", 140'000'000'000 + i * 4096},
                           {"locationCategory", "system"},
                           {"signatureStatus", "notCollected"},
                           {"signerThumbprint", nullptr}});
    // Too large for what the journals leave of the budget.
    add_collector(s, "modules", modules);
    // A collector that timed out also leaves only its status, and alone would be enough to make
    // the export partial.
    s.collection["service-events"] = {{"status", "timeout"}};
    // Added after the oversized modules entry and still present in the expected list: dropping one
    // entry does not end the search for others that fit.
    add_collector(s, "environment", {{"version", "6.1.0"}, {"architecture", "x86_64"}});

    s.now_ms = collected_ms;
    testing::FakeMonotonicClock still;
    DirectoryLister& lister = system_directory_lister();
    // Three nested folders give three separate journals. The manifest below shows 72 hours asked
    // for client and startup but 168 for incidents, whose first record is about 149 hours old.
    collect_log_source(s, "client", read_journal_directory(logs, collected_ms, lister, still));
    collect_log_source(s, "startup",
                       read_journal_directory(logs / "runtime", collected_ms, lister, still));
    collect_log_source(
        s, "incidents",
        read_journal_directory(logs / "runtime" / "incidents", collected_ms, lister, still));
    // A placeholder until complete_bundle brings the helper's answer; the manifest then shows 4760
    // helper records in its place.
    s.collection["helper"] = {{"reason", "helper_not_collected"}, {"status", "unavailable"}};
    return s;
}

TEST(ArchiveGolden, FullExportKeepsEveryByte) {
    testing::StorageFixture fixture;
    const fs::path logs = fixture.root / "logs";
    // The journals must be on disk before collected_bundle reads them.
    testing::write_export_journals(logs, collected_ms);
    CollectedSources bundle = collected_bundle(logs);
    // The client text is empty here, yet the manifest still counts 4538 client records, so the
    // journal read from disk stands. desiredConnected comes as text; the 107 bytes pinned for
    // configuration-summary.json leave four characters for its value, so the quoted text is not
    // what gets written.
    json host = {{"client", {{"available", true}, {"truncated", false}, {"jsonl", ""}}},
                 {"state",
                  {{"phase", "connected"},
                   {"setupComplete", true},
                   {"desiredConnected", "true"},
                   {"autoConnect", false},
                   {"error", "Timeout"},
                   {"username", "alice@example.com"},
                   {"refreshToken", "never-archived"}}}};
    json helper = {{"available", true},
                   {"truncated", false},
                   {"jsonl", testing::service_journal_text(completed_ms)}};
    json status = {{"available", true}, {"connected", true}, {"phase", "connected"},
                   {"ready", true},     {"dnsReady", false}, {"error", nullptr}};
    // Changes the bundle in place and has to run before the archive is written, which takes the
    // bundle over by move.
    complete_bundle(bundle, std::move(host), std::move(helper), std::move(status), completed_ms);

    const fs::path target = fixture.root / "diagnostics.zip";
    auto answer = write_diagnostics_archive(std::move(bundle), target, fixture.context);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Truncated journals, the dropped modules entry and the timeout of service-events each rule
    // out "saved".
    EXPECT_EQ(write_json_compact(answer.value()), R"({"status":"partial"})");

    const std::string zip = testing::read_file(target);
    std::vector<PinnedEntry> pinned;
    std::map<std::string, std::string> content;
    for (auto& [name, bytes] : zip_entries(zip)) {
        // Size and hash are taken before the next line moves the bytes away.
        pinned.push_back({name, bytes.size(), sha256_hex(bytes)});
        content[name] = std::move(bytes);
    }
    // Journals and summaries with a rank of their own come first, the other collectors follow in
    // the order they were added, and the four generated entries close the archive. There is no
    // modules.json, as it did not fit.
    const std::vector<PinnedEntry> expected = {
        {"incidents.jsonl", 615530,
         "2f2b191e14ac1f1f2232c92bd59576de5a9c9f6390df359131ba1ebd0c0c24a4"},
        {"startup.jsonl", 1870293,
         "f926c1d91c5540b0e864207c56a4026a8da097a70af14a876d07707f6ea9c79a"},
        {"status.json", 444, "6f6a4469ed59c632bce5a68d2eeeafcb9efada2475c4250fa34ad17276fb3ca6"},
        {"configuration-summary.json", 107,
         "1aae45b7e3fb4e2b1234ed1a76d9459b24b6e203d4b0948ebd310e1306c6760d"},
        {"os-incidents.json", 39,
         "1270ccfa9ed3909f0ca2cdee12d857def5d6d219f6fd32694c488c9f8d737e1c"},
        {"helper.jsonl", 1910005,
         "6177f7535b238863c551f0e6a184a6573f701029505a6afcf728a764d37d2f35"},
        {"client.jsonl", 1733891,
         "c1ee5793072158a73cd48b750a408e0d03c0b53e2f1d7e2882238ddf57558076"},
        {"interfaces.json", 4742,
         "12040988f717f82c4cd46e704926b6e04f403188ec52f4d547143d32638ffe14"},
        {"routes.json", 911542, "3195ac423ac84da611b056e3a22bba6eea9281281087c755f08e962d5ccce720"},
        {"dns-servers.json", 31,
         "0451682daba79670706100f8570c712f7f8f546277c0107faac097ecd3076a7d"},
        {"network-extensions.json", 1717639,
         "6be65cc91bb013c7d850ac2cacce957ec9af59c2545be334e084e49aedfa5618"},
        {"environment.json", 52,
         "6d8422d4b57131afd7d7775859b50e0c06aa6f635c3ed06a39d6a8e48b9fa969"},
        {"timeline.jsonl", 1590265,
         "ea4c10f2e833605fc82714dacda7a365e1cd23cfc2e8137353b8a27dc64b386f"},
        {"manifest.json", 2088, "3ae7eedfb503153641e0be3d229f7c0b22659a0d828d3a4e36f1fd5bec4ca83a"},
        {"report.json", 2429, "697f5dd052d26e17f02975d0fbe6f65f021b7e5394601de5767ffdb9e8ae675a"},
        {"summary.txt", 786, "2f6d7a8d90899725b32f467c52146c7ed952fa1360d7440fdd986cfaf4eeb0bd"},
    };
    EXPECT_EQ(pinned, expected);
    // The contents add up to 10,359,883 bytes. Sixteen entries add 76 header bytes each, their 236
    // name characters are written twice, and the end record takes 22, which makes 1,710 more.
    EXPECT_EQ(zip.size(), 10361593u);
    // Covers what the entry hashes cannot see: header fields, dates, attributes and offsets.
    EXPECT_EQ(sha256_hex(zip), "bde060bb0f27b2e004da52a78712605dfecfff6e1ad98e993c8fc477de424f4c");
    // The counts and times of each journal, readable when the pins move.
    EXPECT_EQ(content["manifest.json"], R"({
  "appVersion": "0.2.35",
  "architecture": "aarch64",
  "collection": {
    "client": {
      "bytes": 1733891,
      "firstTimestampMs": 1699740840000,
      "lastTimestampMs": 1699999980000,
      "legacy": false,
      "records": 4538,
      "requestedWindowHours": 72,
      "status": "truncated"
    },
    "dns-servers": {
      "durationMs": 730,
      "exitCode": 0,
      "status": "collected"
    },
    "environment": {
      "durationMs": 730,
      "exitCode": 0,
      "status": "collected"
    },
    "helper": {
      "bytes": 1910005,
      "firstTimestampMs": 1699795170000,
      "lastTimestampMs": 1699999965000,
      "legacy": false,
      "records": 4760,
      "requestedWindowHours": 72,
      "status": "truncated"
    },
    "incidents": {
      "bytes": 615530,
      "firstTimestampMs": 1699463558123,
      "lastTimestampMs": 1699983495123,
      "legacy": false,
      "records": 2100,
      "requestedWindowHours": 168,
      "status": "collected"
    },
    "interfaces": {
      "durationMs": 730,
      "exitCode": 0,
      "status": "collected"
    },
    "liveState": {
      "status": "collected"
    },
    "modules": {
      "bytes": 0,
      "reason": "total_budget",
      "status": "truncated"
    },
    "network-extensions": {
      "durationMs": 730,
      "exitCode": 0,
      "status": "collected"
    },
    "os-incidents": {
      "durationMs": 730,
      "exitCode": 0,
      "status": "collected"
    },
    "proxy": {
      "status": "notFound"
    },
    "routes": {
      "durationMs": 730,
      "exitCode": 0,
      "status": "collected"
    },
    "service-events": {
      "status": "timeout"
    },
    "startup": {
      "bytes": 1870293,
      "firstTimestampMs": 1699875820000,
      "lastTimestampMs": 1700000000000,
      "legacy": false,
      "records": 6532,
      "requestedWindowHours": 72,
      "status": "truncated"
    }
  },
  "generatedAtMs": 1700000001623,
  "maxBytesPerComponent": 2097152,
  "maxBytesTotal": 10485760,
  "partial": true,
  "platform": "windows",
  "schemaVersion": 2,
  "windowHours": 72
})");
}

}  // namespace
}  // namespace vpn::diagnostics
