/*
 * Replays scripted answers to process requests and logs each request before choosing its answer.
 * Runs draw from a queue per program, launches from a single stored answer, and one mutex guards
 * both scripts and the log.
 */
#include "support/fake_process.h"

namespace vpn::testing {

void FakeProcessRunner::script(const std::string& program, Result<ProcessResult> answer) {
    std::lock_guard lock(mutex_);
    runs_[program].push_back(std::move(answer));
}

void FakeProcessRunner::script_exit(const std::string& program, int code, std::string output) {
    ProcessResult result;
    result.exit_code = code;
    result.standard_output.bytes = std::move(output);
    // Takes no lock here, since script() locks the same non-recursive mutex.
    script(program, result);
}

void FakeProcessRunner::script_launch(const std::string& program, Result<void> answer) {
    std::lock_guard lock(mutex_);
    // A later script replaces the earlier one; launch answers do not queue.
    launches_.insert_or_assign(program, answer);
}

Result<ProcessResult> FakeProcessRunner::run(const ProcessRequest& request) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{Kind::Run, request});
    // An empty argv has no program name to look up, so it is treated as unscripted.
    auto found = request.argv.empty() ? runs_.end() : runs_.find(request.argv[0]);
    if (found == runs_.end() || found->second.empty()) {
        ProcessResult exited;
        exited.exit_code = 0;
        return exited;
    }
    auto& queue = found->second;
    // Copied before the pop destroys the front. With answers A and B queued, the calls get A, B,
    // B, because the last entry is never removed.
    Result<ProcessResult> answer = queue.front();
    if (queue.size() > 1) {
        queue.pop_front();
    }
    return answer;
}

Result<void> FakeProcessRunner::launch(const ProcessRequest& request) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{Kind::Launch, request});
    auto found = request.argv.empty() ? launches_.end() : launches_.find(request.argv[0]);
    if (found == launches_.end()) {
        return ok();
    }
    return found->second;
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::vector<std::string>> FakeProcessRunner::argument_vectors() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> vectors;
    for (const auto& call : calls_) {
        vectors.push_back(call.request.argv);
    }
    return vectors;
}

}  // namespace vpn::testing
