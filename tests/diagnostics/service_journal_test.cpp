/*
 * Tests reading the VPN service's journal through a command sender: the JSON gate that passes only
 * diagnostics requests, the paging loop, and the loop again over a socket to a fake service. A
 * read asks for the first page without a token, then follows each next offset under that page's
 * token. If the first page fails or says it is unavailable, the older one-shot request follows. A
 * read cut short after some pages returns them marked as truncated. The scripted service counts
 * its commands, so the tests also pin how many requests each outcome costs.
 */
#include "diagnostics/service_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/json_writer.h"
#include "support/fake_vpn_service.h"
#include "support/temp_dir.h"

namespace vpn::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The two tokens differ only in their first eight digits, so a comparison has to look at that
// group to tell them apart.
const Uuid first_token = Uuid::parse("6f1c2a9e-3b1d-4c5e-9f00-112233445566").value();
const Uuid other_token = Uuid::parse("00000000-3b1d-4c5e-9f00-112233445566").value();

// With the defaults this is a good page. An empty next offset, passed as {} by the callers, marks
// the last page.
Reply page_reply(std::string text, std::optional<std::uint64_t> next, Uuid token = first_token,
                 bool available = true, bool truncated = false) {
    Reply reply;
    reply.diagnostic_page = Page{Snapshot{available, truncated, std::move(text)}, token, next};
    return reply;
}

// A service scripted by a function of the request; records what it was sent.
struct ScriptedService {
    std::function<Result<Reply>(const Command&)> answer;
    // Each sender copies these pointers, so a call still running after the reader gave up writes
    // to live memory, and every copy adds to the same record. The mutex is needed because a read
    // can return at its deadline while the answer still sleeps, which means the answer runs on
    // another thread.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Command>> sent = std::make_shared<std::vector<Command>>();

    ServiceCommandSender sender() const {
        return [answer = answer, mutex = mutex, sent = sent](const Command& c) {
            {
                std::lock_guard lock(*mutex);
                sent->push_back(c);
            }
            // Called after the lock is released. An answer that blocks would otherwise hold the
            // mutex, and calls() in the midway test would hang, because that test unblocks the
            // answer only after counting.
            return answer(c);
        };
    }
    std::size_t calls() const {
        std::lock_guard lock(*mutex);
        return sent->size();
    }
};

// Gives null for any other command. Scripts that use the result unchecked count on getting page
// requests only.
const Command::DiagnosticsPage* as_page(const Command& c) {
    return std::get_if<Command::DiagnosticsPage>(&c.variant);
}

TEST(ServiceCommandJson, OnlyTheDiagnosticsRequestsAreSent) {
    Command::Start start;
    start.private_key = SecureString("c2VjcmV0");
    // The last entry wraps an allowed diagnostics command in a trace and is refused all the same.
    const std::vector<Command> refused = {
        Command::Status{},
        Command::Stop{},
        Command::InstallUpdate{},
        Command::ConfirmUpdate{"1.2.3"},
        Command::PrepareUpdate{SignedUpdate{"payload", "signature"}},
        Command::Policy{first_token, {}},
        start,
        Command::Traced(first_token, Command::Diagnostics{}),
    };
    // This service would accept anything, so a refusal below can only come from the gate in front
    // of it.
    ScriptedService service{[](const Command&) -> Result<Reply> { return Reply{}; }};
    for (const Command& command : refused) {
        SecureString text;
        serialize_service_command(command, text);
        json request = json::parse(std::string_view(text.data(), text.size()));
        request["version"] = std::uint64_t{1};
        EXPECT_EQ(send_service_command_json(request, service.sender()).error(),
                  codes::invalid_message)
            << command.operation();
    }
    // An unknown operation, JSON that is not an object, and an allowed operation with one field
    // too many.
    for (const char* text :
         {R"({"operation":"unknown"})", R"([1])", R"({"operation":"diagnostics","extra":1})"})
        EXPECT_EQ(send_service_command_json(json::parse(text), service.sender()).error(),
                  codes::invalid_message)
            << text;
    // Refusal happens before sending: eight commands and three texts later the service has seen
    // nothing.
    EXPECT_EQ(service.calls(), 0u);
    // A number the compiler wrote as a plain int counts by its value like an unsigned one.
    EXPECT_TRUE(send_service_command_json(
                    json{{"operation", "diagnosticsPage"}, {"offset", 0}, {"token", nullptr}},
                    service.sender())
                    .has_value());
    for (const json& request : {service_page_request(0, nullptr), service_legacy_request()})
        EXPECT_TRUE(send_service_command_json(request, service.sender()).has_value())
            << request.dump();
    // One request from the plain-int form, one page request and one older request.
    EXPECT_EQ(service.calls(), 3u);
}

TEST(ServiceCommandJson, ReplyComesBackInItsJsonForm) {
    ScriptedService service{[](const Command&) -> Result<Reply> { return page_reply("x", {}); }};
    auto reply = send_service_command_json(service_page_request(0, nullptr), service.sender());
    ASSERT_TRUE(reply.has_value());
    // An absent next offset is written as null, not left out.
    EXPECT_EQ(write_json_compact(reply.value()["diagnosticPage"]),
              R"({"nextOffset":null,"snapshot":{"available":true,"jsonl":"x","truncated":false},)"
              R"("token":"6f1c2a9e-3b1d-4c5e-9f00-112233445566"})");
    // The two absent parts differ: an unset diagnostics has no key at all, while an unset error is
    // present as null.
    EXPECT_FALSE(reply.value().contains("diagnostics"));
    EXPECT_TRUE(reply.value()["error"].is_null());

    ScriptedService down{
        [](const Command&) -> Result<Reply> { return codes::service_unavailable; }};
    EXPECT_EQ(send_service_command_json(service_legacy_request(), down.sender()).error(),
              codes::service_unavailable);
}

// Pages of `texts`, each pointing at the next by byte offset, all under one token.
std::function<Result<Reply>(const Command&)> paged(std::vector<std::string> texts) {
    return [texts](const Command& c) -> Result<Reply> {
        const auto* page = as_page(c);
        if (!page)
            return codes::invalid_message;
        // A page starts at the summed sizes of those before it: "a\n", "bb\n" and "c\n" start at
        // 0, 2 and 5. An offset inside a page, such as 3, matches none and is an error.
        std::uint64_t start = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (start == page->offset) {
                std::optional<std::uint64_t> next;
                if (i + 1 < texts.size())
                    next = start + texts[i].size();
                return page_reply(texts[i], next);
            }
            start += texts[i].size();
        }
        return codes::invalid_message;
    };
}

TEST(ServiceJournal, PagesAndTheirChecks) {
    // Exactly one page's limit: accepted as it is, refused with one byte added.
    const std::string big(max_service_page_bytes, 'b');
    struct Case {
        const char* name;
        std::function<Result<Reply>(const Command&)> answer;
        // Null when only the number of requests is checked.
        const char* expected;
        std::size_t requests;
    };
    // A bad next offset ends the read but keeps its page: "abc" ends at 3, so a next offset of 4
    // leaves "abc" marked truncated after one request. In the rows compared as text, available is
    // true only if some text was kept, so an empty page pointing back at 0 gives false.
    const Case cases[] = {
        {"three pages concatenated", paged({"a\n", "bb\n", "c\n"}),
         R"({"available":true,"jsonl":"a\nbb\nc\n","truncated":false})", 3},
        {"a truncated page marks the whole extract",
         [](const Command& c) -> Result<Reply> {
             // Only the first page is marked truncated; the clean second page must not clear the
             // mark.
             return as_page(c)->offset == 0 ? page_reply("a", 1, first_token, true, true)
                                            : page_reply("b", {});
         },
         R"({"available":true,"jsonl":"ab","truncated":true})", 2},
        {"a next offset that is not the page's end",
         [](const Command&) -> Result<Reply> { return page_reply("abc", 4); },
         R"({"available":true,"jsonl":"abc","truncated":true})", 1},
        {"a next offset that does not move on",
         [](const Command&) -> Result<Reply> { return page_reply("", 0); },
         R"({"available":false,"jsonl":"","truncated":true})", 1},
        {"the token changes between pages",
         [](const Command& c) -> Result<Reply> {
             // The second page is fetched, hence two requests, but its "b" is dropped because it
             // belongs to another token.
             return as_page(c)->offset == 0 ? page_reply("a", 1) : page_reply("b", {}, other_token);
         },
         R"({"available":true,"jsonl":"a","truncated":true})", 2},
        {"a page one byte over its limit",
         [&](const Command&) -> Result<Reply> { return page_reply(big + "x", {}); },
         R"({"available":false,"jsonl":"","truncated":true})", 1},
        {"a page exactly at its limit",
         [&](const Command&) -> Result<Reply> { return page_reply(big, {}); }, nullptr, 1},
        {"a later page fails",
         [](const Command& c) -> Result<Reply> {
             // A failure after a good page does not bring in the older request; the count stays at
             // two and "a" is kept.
             if (as_page(c)->offset == 0)
                 return page_reply("a", 1);
             return codes::service_unavailable;
         },
         R"({"available":true,"jsonl":"a","truncated":true})", 2},
        {"the request cap",
         [](const Command& c) -> Result<Reply> { return page_reply("x", as_page(c)->offset + 1); },
         nullptr, max_service_journal_requests},
    };
    for (const Case& c : cases) {
        ScriptedService service{c.answer};
        json extract = read_service_journal(service.sender(), 5s);
        if (c.expected) {
            EXPECT_EQ(write_json_compact(extract), c.expected) << c.name;
        }
        EXPECT_EQ(service.calls(), c.requests) << c.name;
    }

    ScriptedService capped{
        [](const Command& c) -> Result<Reply> { return page_reply("x", as_page(c)->offset + 1); }};
    json extract = read_service_journal(capped.sender(), 5s);
    // Each page holds one byte, so the text is as long as the number of requests allowed.
    EXPECT_EQ(extract["jsonl"].get<std::string>().size(), max_service_journal_requests);
    EXPECT_EQ(extract["truncated"], true);
    // Every later page carries the first page's token and the running offset.
    const auto sent = *capped.sent;
    EXPECT_FALSE(as_page(sent[0])->token.has_value());
    EXPECT_EQ(as_page(sent[1])->token, first_token);
    EXPECT_EQ(as_page(sent[2])->offset, 2u);
}

TEST(ServiceJournal, StopsBeforeTheTotalLimit) {
    const std::string page(max_service_page_bytes, 'p');
    ScriptedService service{[&](const Command& c) -> Result<Reply> {
        return page_reply(page, as_page(c)->offset + page.size());
    }};
    json extract = read_service_journal(service.sender(), 10s);
    // Rounded down to full pages. One more page is fetched, found not to fit and dropped whole:
    // with a limit of 10 and pages of 4, the text would be 8 bytes after 3 calls. This holds only
    // while whole_pages + 1 stays within max_service_journal_requests; beyond that the request cap
    // would end the read first.
    const std::size_t whole_pages = max_service_journal_bytes / page.size();
    EXPECT_EQ(extract["jsonl"].get<std::string>().size(), whole_pages * page.size());
    EXPECT_EQ(extract["truncated"], true);
    EXPECT_EQ(service.calls(), whole_pages + 1);
}

TEST(ServiceJournal, OlderRequestOnlyBeforeAnyPage) {
    struct Case {
        const char* name;
        std::function<Result<Reply>(const Command&)> answer;
        const char* expected;
    };
    // Answers page requests with an unavailable page, which sends the reader to the older request,
    // and answers that one with the given snapshot or none.
    auto legacy_with = [](std::optional<Snapshot> snapshot) {
        return [snapshot](const Command& c) -> Result<Reply> {
            if (as_page(c))
                return page_reply("", {}, first_token, false);
            Reply reply;
            reply.diagnostics = snapshot;
            return reply;
        };
    };
    const Case cases[] = {
        {"the older answer's excerpt", legacy_with(Snapshot{true, false, "old\n"}),
         R"({"available":true,"jsonl":"old\n","legacy":true,"truncated":false})"},
        {"no excerpt in the older answer", legacy_with(std::nullopt), "null"},
        {"the service cannot be reached",
         [](const Command&) -> Result<Reply> { return codes::service_unavailable; },
         R"({"available":false,"legacy":true})"},
    };
    for (const Case& c : cases) {
        ScriptedService service{c.answer};
        EXPECT_EQ(write_json_compact(read_service_journal(service.sender(), 5s)), c.expected)
            << c.name;
        // Every row costs one page request and one older request, even when both fail.
        EXPECT_EQ(service.calls(), 2u) << c.name;
    }
}

TEST(ServiceJournal, SilentServiceEndsAtTheDeadline) {
    ScriptedService silent{[](const Command&) -> Result<Reply> {
        std::this_thread::sleep_for(2s);
        return codes::service_unavailable;
    }};
    // The answer sleeps for 2 s against a deadline of 200 ms, so a finish under 1500 ms shows that
    // the read did not wait for it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(write_json_compact(read_service_journal(silent.sender(), 200ms)),
              R"({"available":false,"legacy":true})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(ServiceJournal, AServiceThatStopsMidwayGivesThePagesTakenByTheDeadline) {
    // The third page is answered only once the test is over.
    auto release = std::make_shared<std::promise<void>>();
    // Shared because std::function needs a copyable callable, and a plain future can only be
    // moved.
    std::shared_future<void> released = release->get_future().share();
    ScriptedService stalling{[released](const Command& c) -> Result<Reply> {
        const std::uint64_t offset = as_page(c)->offset;
        // Offsets 0 and 1 give "a" and "b" at once; offset 2 blocks past the 2 s deadline.
        if (offset == 2)
            released.wait();
        return page_reply(offset == 0 ? "a" : "b", offset + 1);
    }};
    EXPECT_EQ(write_json_compact(read_service_journal(stalling.sender(), 2s)),
              R"({"available":true,"jsonl":"ab","truncated":true})");
    // The third request counts although it has no answer yet, since it is recorded before the
    // answer runs.
    EXPECT_EQ(stalling.calls(), 3u);
    // Frees the call still waiting. Doing this before the read returned would let the third page
    // arrive in time.
    release->set_value();
}

// The same reads through the pipe client and a socket in a temporary folder, so the request bytes
// can be checked too.
class ServiceJournalOverPipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }

    ServicePipeClient client() const {
        ServicePipeConfig config;
        config.socket_path = service.socket_path();
        // The fake service is started by this test, so the user the client must expect is the
        // test's own.
        config.trusted_uid = ::geteuid();
        config.exchange_limit = 2s;
        return ServicePipeClient(config);
    }

    // Declared before the service, which builds its socket path from it; destruction runs the
    // other way, so the service goes before the folder.
    testing::TempDir dir;
    testing::FakeVpnService service{dir / "service.sock"};
};

TEST_F(ServiceJournalOverPipe, PagesAsTheServiceReadsThem) {
    service.update([](testing::FakeServiceSettings& s) {
        // Each text is 8 bytes with its newline, which makes 8 the offset of the second request.
        s.diagnostic_pages = {Snapshot{true, false, "{\"a\":1}\n"},
                              Snapshot{true, false, "{\"b\":2}\n"}};
    });
    ServicePipeClient pipe = client();
    json extract = read_service_journal(service_command_sender(pipe), 5s);
    EXPECT_EQ(write_json_compact(extract),
              R"({"available":true,"jsonl":"{\"a\":1}\n{\"b\":2}\n","truncated":false})");
    auto exchanges = service.exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].request_body,
              R"({"operation":"diagnosticsPage","token":null,"offset":0})");
    ASSERT_TRUE(exchanges[1].command && as_page(*exchanges[1].command));
    EXPECT_EQ(as_page(*exchanges[1].command)->offset, 8u);
    EXPECT_TRUE(as_page(*exchanges[1].command)->token.has_value());
}

TEST_F(ServiceJournalOverPipe, FallsBackToTheOlderRequest) {
    // No pages: the first page says unavailable, so the older request follows.
    ServicePipeClient pipe = client();
    json extract = read_service_journal(service_command_sender(pipe), 5s);
    EXPECT_EQ(extract["legacy"], true);
    EXPECT_EQ(extract["available"], true);
    auto exchanges = service.exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    // The older request carries neither token nor offset.
    EXPECT_EQ(exchanges[1].request_body, R"({"operation":"diagnostics"})");
}

}  // namespace
}  // namespace vpn::diagnostics
