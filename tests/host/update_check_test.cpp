/*
 * Checks the update check from its parts up to the whole call. The first tests feed version
 * strings, signed manifests and origins straight to the parsing and verifying functions, with the
 * time passed in as a value. The fixture tests then run check_for_update on a loaded host: an
 * envelope comes from the fake cloud, its signature and manifest are verified, and the outcome
 * lands in the host's status map and kept envelope, both read under the state lock. Signers make
 * their keys at hand, so each manifest can be changed first and signed afterwards.
 */
#include "host/update_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json_writer.h"
#include "deployment_config.h"
#include "support/fake_operator_api.h"
#include "support/host_fakes.h"
#include "support/update_signer.h"

namespace vpn {
namespace {

using nlohmann::json;
using testing::FakeOperatorApi;
using testing::scripted;
using testing::ScriptedReply;
using testing::UpdateSigner;
using testing::valid_update_manifest;

// The same second the fake wall clock starts at, so a manifest built for this time is also current
// for the loaded host until a test advances that clock.
constexpr std::uint64_t now = testing::FakeWallClock::default_unix_seconds;
constexpr std::string_view host = "updates.test";

// A part has one to six digits, with no sign, space or leading zero, though a lone 0 is fine. That
// gives each version exactly one spelling.
TEST(Version, ParsesOnlyThreePlainNumbersAndComparesThemAsNumbers) {
    for (std::string_view bad :
         {"01.2.3", "1.02.3", "1.2", "1.2.3.4", "1.2.3-beta", "1234567.0.0", "", "1..3", ".1.2",
          "1.2.", "-1.2.3", "+1.2.3", "1.2. 3", "a.b.c", " 1.2.3"}) {
        EXPECT_FALSE(parse_version(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_version("999999.0.10"), (Version{999'999, 0, 10}));
    EXPECT_EQ(parse_version("0.0.0"), (Version{0, 0, 0}));
    // As text "0.10.0" would sort before "0.9.9", because '1' is less than '9'; as numbers 10 is
    // above 9.
    EXPECT_GT(*parse_version("0.10.0"), *parse_version("0.9.9"));
    EXPECT_LT(*parse_version("0.2.35"), *parse_version("0.2.36"));
    EXPECT_LT(*parse_version("0.2.35"), *parse_version("1.0.0"));
}

// One rule broken (or one boundary met) per row, each payload signed with the run's key.
TEST(VerifySignedUpdate, ManifestRulesAtTheirBoundaries) {
    // Signs each row's payload and supplies the key it is verified with, so a refused row fails
    // for its manifest and not for its signature.
    const UpdateSigner signer;
    const std::string url = "https://updates.test/releases/talvovpn/updates/";
    struct Row {
        const char* name;
        std::function<void(json&)> change;
        bool valid;
    };
    auto set = [](const char* key, json value) {
        // Captures key and value by copy, because the returned function runs in the loop below,
        // long after set has returned.
        return [key, value](json& manifest) { manifest[key] = value; };
    };
    const std::vector<Row> rows = {
        {"as served", [](json&) {}, true},
        {"numeric version order",
         [](json& m) {
             // A text comparison would put the minimum above the version here and refuse the
             // manifest.
             m["version"] = "0.10.0";
             m["minimumVersion"] = "0.9.9";
         },
         true},
        {"minimum equals version", set("minimumVersion", "0.2.36"), true},
        {"minimum above version",
         [](json& m) {
             // Both are well formed and only their order is wrong: the middle parts decide, 3
             // against 2, before 40 is looked at.
             m["version"] = "0.2.40";
             m["minimumVersion"] = "0.3.0";
         },
         false},
        {"leading zero", set("version", "01.2.3"), false},
        {"two parts", set("version", "1.2"), false},
        {"four parts", set("version", "1.2.3.4"), false},
        {"suffix", set("version", "1.2.3-beta"), false},
        {"seven digits", set("version", "1234567.0.0"), false},
        {"bad minimum", set("minimumVersion", "0.2"), false},
        {"platform", set("platform", "windows-x64"), false},
        {"url deeper folder", set("url", url + "stable/a/talvovpn-setup.exe"), true},
        {"url other host", set("url", "https://evil.test/releases/talvovpn/updates/x-setup.exe"),
         false},
        {"url upper-case host",
         set("url", "https://UPDATES.test/releases/talvovpn/updates/x-setup.exe"), false},
        {"url port", set("url", "https://updates.test:8443/releases/talvovpn/updates/x-setup.exe"),
         false},
        {"url default port",
         set("url", "https://updates.test:443/releases/talvovpn/updates/x-setup.exe"), false},
        {"url user", set("url", "https://u@updates.test/releases/talvovpn/updates/x-setup.exe"),
         false},
        {"url plain http", set("url", "http://updates.test/releases/talvovpn/updates/x-setup.exe"),
         false},
        {"url outside folder", set("url", "https://updates.test/releases/talvovpn/x-setup.exe"),
         false},
        {"url query", set("url", url + "x-setup.exe?a=1"), false},
        {"url empty query", set("url", url + "x-setup.exe?"), false},
        {"url fragment", set("url", url + "x-setup.exe#top"), false},
        {"url percent", set("url", url + "x%20y-setup.exe"), false},
        // The parser encodes the space, so the parsed path holds a "%".
        {"url space", set("url", url + "x y-setup.exe"), false},
        {"url suffix", set("url", url + "x-setup.msi"), false},
        {"url suffix case", set("url", url + "x-SETUP.exe"), false},
        {"size 999", set("size", 999), false},
        {"size 1000", set("size", 1'000), true},
        {"size top", set("size", 1'500'000'000), true},
        {"size above top", set("size", 1'500'000'001), false},
        {"size fraction", set("size", 1000.0), false},
        {"size negative", set("size", -1000), false},
        {"sha256 upper case", set("sha256", std::string(64, 'A')), false},
        {"sha256 short", set("sha256", std::string(63, 'a')), false},
        {"sha256 long", set("sha256", std::string(65, 'a')), false},
        {"sha256 not hex", set("sha256", std::string(63, 'a') + "g"), false},
        {"published 0", set("publishedAt", 0), false},
        {"published now + 300",
         [](json& m) {
             // A publication time up to 300 s ahead is accepted, which leaves room for a slow
             // local clock. The expiry moves along so that it stays after publication and this row
             // tests one rule only.
             m["publishedAt"] = now + 300;
             m["expiresAt"] = now + 400;
         },
         true},
        {"published now + 301",
         [](json& m) {
             // One second past the tolerance; the expiry is the same as in the row above, so only
             // the publication time can decide.
             m["publishedAt"] = now + 301;
             m["expiresAt"] = now + 400;
         },
         false},
        {"expires now", set("expiresAt", now), false},
        {"expires now + 1", set("expiresAt", now + 1), true},
        {"expires at publication",
         [](json& m) {
             // Both times lie within the accepted future, so equality alone causes the refusal:
             // the expiry has to be strictly later.
             m["publishedAt"] = now + 100;
             m["expiresAt"] = now + 100;
         },
         false},
        {"expires before publication",
         [](json& m) {
             // The expiry is still 50 s ahead of now, so the manifest has not run out; only its
             // order against the publication time is wrong.
             m["publishedAt"] = now + 100;
             m["expiresAt"] = now + 50;
         },
         false},
        {"366 days",
         [](json& m) {
             // The longest accepted lifetime: 366 days of 86,400 s are 31,622,400 s, counted from
             // publication and not from now.
             m["publishedAt"] = now - 10;
             m["expiresAt"] = now - 10 + 31'622'400;
         },
         true},
        {"366 days + 1 s",
         [](json& m) {
             // Starting the expiry from now - 9 while publication stays at now - 10 makes the
             // lifetime 31,622,401 s, one more than allowed.
             m["publishedAt"] = now - 10;
             m["expiresAt"] = now - 9 + 31'622'400;
         },
         false},
        {"expires at the end of time", set("expiresAt", std::numeric_limits<std::uint64_t>::max()),
         false},
        {"notes German", set("notes", json{{"de", "Schneller."}}), false},
        {"notes empty", set("notes", json::object()), true},
        {"notes 4000 bytes", set("notes", json{{"en", std::string(4'000, 'x')}}), true},
        {"notes 4001 bytes", set("notes", json{{"ru", std::string(4'001, 'x')}}), false},
        {"notes 4000 bytes of Cyrillic",
         set("notes", json{{"ru",
                            [] {
                                // Each of these letters takes two bytes in UTF-8, so 2,000 of them
                                // make exactly the 4,000 bytes a note may have.
                                std::string s;
                                for (int i = 0; i < 2'000; ++i)
                                    s += "ж";
                                return s;
                            }()}}),
         true},
        {"notes not text", set("notes", json{{"en", 1}}), false},
        {"notes not an object", set("notes", json::array()), false},
        {"extra key", set("channel", "stable"), false},
        {"missing key", [](json& m) { m.erase("sha256"); }, false},
        {"version not text", set("version", 36), false},
    };
    for (const Row& row : rows) {
        // Built anew for each row, so one row's change cannot leak into the next.
        json manifest = valid_update_manifest(now);
        row.change(manifest);
        // Written after the change and then used both for signing and for verifying, so the
        // signature matches these exact bytes.
        const std::string payload = write_json_compact(manifest);
        const SignedUpdate update{payload, signer.sign(payload)};
        const Result<Manifest> verified =
            verify_signed_update(update, now, signer.public_key(), host);
        EXPECT_EQ(verified.has_value(), row.valid) << row.name;
        // The error is read only when there is one; a row that passed by mistake has already been
        // reported by the check above.
        if (!row.valid && verified.is_error()) {
            EXPECT_EQ(verified.error(), codes::update_invalid) << row.name;
        }
    }
}

// Reads the returned fields back, so a manifest that passes the rules but is copied wrongly into
// the result is noticed.
TEST(VerifySignedUpdate, ReadsTheManifestItProved) {
    const UpdateSigner signer;
    const std::string payload = write_json_compact(valid_update_manifest(now));
    const auto manifest =
        verify_signed_update({payload, signer.sign(payload)}, now, signer.public_key(), host);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->version, "0.2.36");
    EXPECT_EQ(manifest->minimum_version, "0.2.0");
    EXPECT_EQ(manifest->size, 48'000'000u);
    EXPECT_EQ(manifest->published_at, now - 3'600);
    EXPECT_EQ(manifest->notes.at("ru"), "Быстрее подключается.");
}

TEST(VerifySignedUpdate, RefusesARepeatedManifestKeyEvenWhenSigned) {
    const UpdateSigner signer;
    std::string payload = write_json_compact(valid_update_manifest(now));
    // Position 1 is just behind the opening brace, so the object gets version 9.9.9 there and
    // still carries its own 0.2.36 further on. The signature covers both, which leaves the
    // repeated key as the only reason to refuse.
    payload.insert(1, "\"version\":\"9.9.9\",");
    EXPECT_TRUE(
        verify_signed_update({payload, signer.sign(payload)}, now, signer.public_key(), host)
            .is_error());
}

TEST(VerifySignedUpdate, SignatureKeyAndSizeChecks) {
    const UpdateSigner signer;
    // Makes well-formed signatures that do not belong to signer's public key.
    const UpdateSigner other;
    const std::string payload = write_json_compact(valid_update_manifest(now));
    // Standard Base64 turns the 64 signature bytes into 88 characters ending in "==". The rows
    // below rely on this: cutting two characters removes just the padding, and adding 44 gives
    // 132, above the limit of 128.
    const std::string signature = signer.sign(payload);
    // A payload of exactly the limit passes; JSON allows the padding.
    const std::string padded =
        payload + std::string(max_update_payload_bytes - payload.size(), ' ');
    const std::vector<std::uint8_t> not_a_point = [] {
        // The key has the right length, so the size check lets it through and only decoding the
        // point can fail. The encoding puts the lowest byte first, so a 2 in key[0] means y = 2.
        std::vector<std::uint8_t> key(32, 0);
        key[0] = 2;  // y = 2 has no x on the curve
        return key;
    }();
    struct Row {
        const char* name;
        SignedUpdate update;
        std::string key;
        bool valid;
    };
    // The 65-byte row is also 88 characters long, the same as a genuine signature, so only the
    // decoded size gives it away. The row over the payload limit is signed with its extra space,
    // so its size is the one thing wrong.
    const std::vector<Row> rows = {
        {"as signed", {payload, signature}, signer.public_key(), true},
        {"payload at the limit", {padded, signer.sign(padded)}, signer.public_key(), true},
        {"payload over the limit",
         {padded + " ", signer.sign(padded + " ")},
         signer.public_key(),
         false},
        {"another key signed it", {payload, other.sign(payload)}, signer.public_key(), false},
        {"payload changed", {payload + " ", signature}, signer.public_key(), false},
        {"63-byte signature",
         {payload, base64_encode(std::vector<std::uint8_t>(63, 1))},
         signer.public_key(),
         false},
        {"65-byte signature",
         {payload, base64_encode(std::vector<std::uint8_t>(65, 1))},
         signer.public_key(),
         false},
        {"signature over 128 characters",
         {payload, signature + std::string(44, 'A')},
         signer.public_key(),
         false},
        {"signature without padding",
         {payload, signature.substr(0, signature.size() - 2)},
         signer.public_key(),
         false},
        {"signature with a line break",
         {payload, signature.substr(0, 40) + "\n" + signature.substr(40)},
         signer.public_key(),
         false},
        {"key of 31 bytes",
         {payload, signature},
         base64_encode(std::vector<std::uint8_t>(31, 9)),
         false},
        {"key not on the curve", {payload, signature}, base64_encode(not_a_point), false},
        {"key not Base64", {payload, signature}, "not a key", false},
    };
    for (const Row& row : rows) {
        const auto verified = verify_signed_update(row.update, now, row.key, host);
        EXPECT_EQ(verified.has_value(), row.valid) << row.name;
    }
    // URL-safe symbols are not standard Base64, however the signature reads otherwise.
    std::string url_safe = signature;
    // Swaps the two symbols in which the URL-safe alphabet differs from the standard one and
    // leaves all other characters alone.
    for (char& c : url_safe) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    // A signature may happen to contain neither '+' nor '/'. The text is then unchanged and still
    // valid, so there is nothing to refuse.
    if (url_safe != signature) {
        EXPECT_TRUE(
            verify_signed_update({payload, url_safe}, now, signer.public_key(), host).is_error());
    }
}

// Only a scheme followed by a lower-case host name passes. Even the default port 443 or a lone
// trailing slash is refused, and so are an IP address and an empty host.
TEST(UpdateOrigin, OnlyAPlainHttpsOriginNamesTheHost) {
    EXPECT_EQ(update_host_of_origin("https://updates.test"), "updates.test");
    for (std::string_view bad :
         {"updates.test", "https://updates.test/", "https://updates.test:443",
          "https://updates.test:8443", "https://u@updates.test", "http://updates.test",
          "https://updates.test/path", "https://UPDATES.test", "https://updates.test?x",
          "https://127.0.0.1", "", "https://"}) {
        EXPECT_FALSE(update_host_of_origin(bad).has_value()) << bad;
    }
}

// Ties the values built into the program to the rules of the check, so a bad setting shows up here
// and not as an update check that fails at run time.
TEST(UpdateOrigin, TheBuiltInSettingsHaveTheFormTheCheckNeeds) {
    EXPECT_EQ(update_host_of_origin(deployment::update_host), "updates.talvovpn.example");
    const auto key = base64_decode(deployment::update_public_key);
    ASSERT_TRUE(key.has_value());
    // The decoded size of a public key; the signature test above refuses one of 31 bytes.
    EXPECT_EQ(key->size(), 32u);
    const HostDependencies production = production_host_dependencies();
    EXPECT_EQ(production.update_check.public_key, deployment::update_public_key);
    // Tests that a builder function is set; it is not called, so no connection is made.
    EXPECT_TRUE(production.update_check.build_transport);
}

// A loaded host whose update check talks to the fake cloud with this run's key.
class UpdateCheckTest : public ::testing::Test {
protected:
    UpdateCheckTest() { point_at(cloud.transport_config()); }

    // Replaces all update settings at once but keeps the cloud's signing key. The builder holds
    // its own copy of the configuration and makes a new transport each time it is called, so it
    // does not depend on the argument staying alive.
    void point_at(HttpTransportConfig config) {
        fakes.dependencies().update_check =
            UpdateCheckSettings{"https://updates.test", cloud.update_signer().public_key(),
                                [config = update_transport_config(std::move(config))] {
                                    return make_curl_transport(config);
                                }};
    }

    // Passes the dependencies afresh each time, so a setting changed between two calls applies to
    // the next check.
    Result<void> check() { return check_for_update(*host, fakes.dependencies()); }
    // Returns a copy made under the lock, so a test can hold on to it and compare it with a later
    // one.
    json map() {
        std::lock_guard lock(host->state_lock());
        return host->state().status_map;
    }
    // Empty while no verified update is held. Takes the state lock itself, so the caller must not
    // be holding it.
    std::optional<SignedUpdate> kept() {
        std::lock_guard lock(host->state_lock());
        return host->state().verified_update;
    }
    // Sets the reply for the manifest path. A test that never calls it gets the fake's own reply,
    // which the first test below uses as a valid release.
    void serve(std::string body, int status = 200) {
        cloud.script(std::string(update_manifest_path), scripted(status, std::move(body)));
    }
    // Signs with the key that point_at installed, so the host accepts the signature whatever the
    // manifest says.
    std::string envelope(const json& manifest) {
        return cloud.update_signer().envelope(write_json_compact(manifest));
    }

    FakeOperatorApi cloud;
    testing::FakeHostDependencies fakes;
    // Has to stay below fakes, which must exist before it can load the host.
    std::shared_ptr<Host> host = fakes.load_host();
};

TEST_F(UpdateCheckTest, OffersANewerReleaseAndKeepsItsEnvelopeAsReceived) {
    ASSERT_TRUE(check().has_value());
    const json state = map();
    // Compared as a whole object, so a further manifest field showing up in the status map, such
    // as the URL or the hash, would fail here.
    EXPECT_EQ(state["availableUpdate"],
              (json{{"notes", {{"en", "Faster connects."}, {"ru", "Быстрее подключается."}}},
                    {"version", "0.2.36"}}));
    EXPECT_EQ(state["remoteUpdateRequired"], false);
    EXPECT_EQ(state["updateCheckedAt"], now);
    {
        // The inner block releases the lock before kept() below takes it again.
        std::lock_guard lock(host->state_lock());
        EXPECT_EQ(host->state().last_update_check, now);
    }
    // Rebuilding the envelope gives the same text, because the same manifest is written the same
    // way and the signature scheme is deterministic. Equality then shows that the host kept what
    // it received.
    const std::string payload = write_json_compact(valid_update_manifest(now));
    EXPECT_EQ(kept(), (SignedUpdate{payload, cloud.update_signer().sign(payload)}));

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].host, "updates.test");
    EXPECT_EQ(requests[0].path, update_manifest_path);
    EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
    // The check is anonymous: no access token goes to the update host.
    EXPECT_FALSE(requests[0].header("authorization").has_value());
}

TEST_F(UpdateCheckTest, RecordsWhetherTheRunningVersionIsStillAllowed) {
    // The rows fit a running version of 0.2.35. A release is offered only when it is newer than
    // that, and an update is required only when the minimum is above it: 0.2.36 requires one,
    // while 0.2.35 itself does not.
    struct Row {
        const char* version;
        const char* minimum;
        bool offered;
        bool required;
    };
    for (const Row& row :
         {Row{"0.2.36", "0.2.36", true, true}, Row{"0.2.36", "0.2.0", true, false},
          Row{"0.2.36", "0.2.35", true, false}, Row{"0.2.35", "0.2.35", false, false},
          Row{"0.2.34", "0.1.0", false, false}}) {
        json manifest = valid_update_manifest(now, row.version);
        manifest["minimumVersion"] = row.minimum;
        serve(envelope(manifest));
        // Moves the clock before each check, so a stamp left over from the previous row cannot
        // pass as a new one.
        fakes.wall.advance(std::chrono::seconds(5));
        ASSERT_TRUE(check().has_value()) << row.version << "/" << row.minimum;
        const json state = map();
        EXPECT_EQ(state["availableUpdate"].is_object(), row.offered) << row.version;
        EXPECT_EQ(state["remoteUpdateRequired"], row.required) << row.version << "/" << row.minimum;
        // The last two rows follow rows that kept an envelope, so they also show that a check
        // without an offer drops the earlier one.
        EXPECT_EQ(kept().has_value(), row.offered) << row.version;
        // Stamped whether or not anything is offered.
        EXPECT_EQ(state["updateCheckedAt"], fakes.wall.unix_seconds()) << row.version;
    }
}

TEST_F(UpdateCheckTest, AFailedCheckChangesNothing) {
    ASSERT_TRUE(check().has_value());
    const json before = map();
    const auto envelope_before = kept();
    // Without this step a failed check that wrote its time would write the same second as before
    // and go unnoticed.
    fakes.wall.advance(std::chrono::hours(1));

    // Newer than the release already on offer, so taking it over by mistake would change both the
    // map and the kept envelope.
    json newer = valid_update_manifest(now, "0.2.40");
    serve(UpdateSigner().envelope(write_json_compact(newer)));  // another key
    EXPECT_EQ(check().error(), codes::update_invalid);
    serve("{}", 503);
    EXPECT_EQ(check().error(), codes::update_unavailable);
    EXPECT_EQ(map(), before);
    EXPECT_EQ(kept(), envelope_before);
    // Taken only now, after map() and kept() have each locked and released the same lock.
    std::lock_guard lock(host->state_lock());
    EXPECT_EQ(host->state().last_update_check, now);
}

TEST_F(UpdateCheckTest, StatusOtherThan200IsUnavailable) {
    for (int status : {404, 304, 302, 500, 201}) {
        // The body is a valid signed envelope for each status, so the status alone makes the check
        // fail; even 201 does not count as success.
        ScriptedReply reply = scripted(status, envelope(valid_update_manifest(now)));
        if (status == 302) {
            // Gives the redirect a target on the same host, so that the 302 is a complete one and
            // still has to end as unavailable.
            reply.headers.emplace_back("Location", "https://updates.test/elsewhere.json");
        }
        cloud.script(std::string(update_manifest_path), reply);
        EXPECT_EQ(check().error(), codes::update_unavailable) << status;
    }
    // No check has succeeded on this host yet, so the entry must be missing altogether and not
    // merely old.
    EXPECT_FALSE(map().contains("updateCheckedAt"));
}

TEST_F(UpdateCheckTest, BodyCapAndBrokenBodies) {
    const std::string body = envelope(valid_update_manifest(now));
    // Trailing white space is allowed around the envelope, so the cap itself can be reached.
    serve(body + std::string(max_update_body_bytes - body.size(), '\n'));
    EXPECT_TRUE(check().has_value());
    // One byte over the cap. The extra byte is white space like the rest, so the size alone is the
    // reason to refuse.
    serve(body + std::string(max_update_body_bytes + 1 - body.size(), '\n'));
    EXPECT_EQ(check().error(), codes::update_invalid);

    // The connection breaks halfway through the body. That counts as a failed transfer, so the
    // error is unavailable and not invalid, as it would be for a complete but wrong body.
    ScriptedReply cut = scripted(200, body);
    cut.break_after = body.size() / 2;
    cloud.script(std::string(update_manifest_path), cut);
    EXPECT_EQ(check().error(), codes::update_unavailable);
}

TEST_F(UpdateCheckTest, EnvelopeIsReadStrictly) {
    const std::string payload = write_json_compact(valid_update_manifest(now));
    const std::string signature = cloud.update_signer().sign(payload);
    // Wrapping the payload as a JSON string lets dump() add the quotes and escapes it needs inside
    // the envelope.
    const json payload_text = payload;
    const std::string good =
        R"({"payload":)" + payload_text.dump() + R"(,"signature":")" + signature + "\"}";
    // An empty error means that the check has to succeed.
    struct Row {
        const char* name;
        std::string body;
        std::optional<ErrorCode> error;
    };
    // Cutting the last character of the good body removes the closing brace, so another key can be
    // added before closing it again. The repeated signature is identical to the first one and
    // still refused, so repetition itself is the fault.
    const std::vector<Row> rows = {
        {"as served", good, std::nullopt},
        {"white space around", " \r\n\t" + good + "\n ", std::nullopt},
        {"extra key", good.substr(0, good.size() - 1) + R"(,"channel":"stable"})",
         codes::update_invalid},
        {"repeated key", good.substr(0, good.size() - 1) + R"(,"signature":")" + signature + "\"}",
         codes::update_invalid},
        {"trailing garbage", good + "x", codes::update_invalid},
        {"second value", good + "{}", codes::update_invalid},
        {"payload not text", R"({"payload":{},"signature":")" + signature + "\"}",
         codes::update_invalid},
        {"missing signature", R"({"payload":)" + payload_text.dump() + "}", codes::update_invalid},
        {"not JSON", "<html>", codes::update_invalid},
        {"byte-order mark", "\xEF\xBB\xBF" + good, codes::update_invalid},
    };
    for (const Row& row : rows) {
        serve(row.body);
        const Result<void> result = check();
        // The ASSERT stops the test before error() is read from a result that holds none.
        if (row.error) {
            ASSERT_TRUE(result.is_error()) << row.name;
            EXPECT_EQ(result.error(), *row.error) << row.name;
        } else {
            EXPECT_TRUE(result.has_value()) << row.name;
        }
    }
}

TEST_F(UpdateCheckTest, TheSignatureCoversTheDecodedPayload) {
    const std::string payload = write_json_compact(valid_update_manifest(now));
    // The same payload with one character written as an escape: "\u0030" stands for "0".
    std::string quoted = json(payload).dump();
    // Replaces the single "0" at the start of the version with the six characters of the escape,
    // so the text grows by five while its decoded value stays the same.
    quoted.replace(quoted.find("0.2.36"), 1, "\\u0030");
    // Drops the outer quotes and leaves the payload as it is spelled in the envelope, with the
    // escapes still in place.
    const std::string between_quotes = quoted.substr(1, quoted.size() - 2);
    ASSERT_NE(between_quotes, payload);
    auto body = [&](const std::string& signature) {
        return R"({"payload":)" + quoted + R"(,"signature":")" + signature + "\"}";
    };

    // Signed over the decoded text: the check has to undo the escapes before it verifies, and the
    // decoded text is also what it keeps.
    serve(body(cloud.update_signer().sign(payload)));
    EXPECT_TRUE(check().has_value());
    EXPECT_EQ(kept()->payload, payload);
    // The same envelope, now signed over its escaped spelling. This must fail, or the signature
    // would depend on how the JSON was written.
    serve(body(cloud.update_signer().sign(between_quotes)));
    EXPECT_EQ(check().error(), codes::update_invalid);
}

TEST_F(UpdateCheckTest, TransportFailuresAreUnavailable) {
    ScriptedReply slow = scripted(200, envelope(valid_update_manifest(now)));
    // Ten times the 300 ms total time-out set below, so the transport gives up long before the
    // valid reply arrives.
    slow.delay = std::chrono::seconds(3);
    cloud.script(std::string(update_manifest_path), slow);
    HttpTransportConfig quick = cloud.transport_config();
    // Marked mutable because the function changes its own copy of the configuration when it is
    // called.
    fakes.dependencies().update_check.build_transport = [quick]() mutable {
        quick.total_timeout = std::chrono::milliseconds(300);
        return make_curl_transport(quick);
    };
    EXPECT_EQ(check().error(), codes::update_unavailable);

    for (const auto behaviour : {testing::RawTlsBehaviour::AcceptThenClose,
                                 testing::RawTlsBehaviour::MalformedStatusLine}) {
        testing::RawTlsListener listener(cloud.ca(), behaviour);
        // Also replaces the short time-out from above, so the failures here come from the
        // listener's behaviour.
        point_at(listener.transport_config());
        EXPECT_EQ(check().error(), codes::update_unavailable);
        // Shows that the connection got through TLS, so the error stems from what the server did
        // afterwards and not from a refused certificate.
        EXPECT_GE(listener.handshakes(), 1u);
    }

    // Here no transport can be built at all. The builder's own error code must not come through;
    // the check reports the same code as for a failed request.
    fakes.dependencies().update_check.build_transport =
        []() -> Result<std::shared_ptr<HttpTransport>> { return codes::unavailable; };
    EXPECT_EQ(check().error(), codes::update_unavailable);
    EXPECT_FALSE(map().contains("updateCheckedAt"));
}

TEST_F(UpdateCheckTest, AnOriginThatIsNotPlainFailsWithoutARequest) {
    for (const char* origin : {"https://updates.test:443", "https://updates.test/", "updates.test",
                               "http://updates.test", "https://u@updates.test"}) {
        // Changes only the origin and leaves a working transport in place, so a request could have
        // been sent.
        fakes.dependencies().update_check.origin = origin;
        EXPECT_EQ(check().error(), codes::update_unavailable) << origin;
    }
    // Shows that each origin was turned down before anything went out, and not because of a reply.
    EXPECT_EQ(cloud.count(std::string(update_manifest_path)), 0u);
}

}  // namespace
}  // namespace vpn
