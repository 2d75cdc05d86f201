#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vpn::testing {

// Records every program it is asked to start and answers from a script, per program name
// (argv[0]). A program with nothing scripted exits 0 with no output; safe from any thread.
class FakeProcessRunner : public ProcessRunner {
public:
    enum class Kind { Run, Launch };
    struct Call {
        Kind kind;
        ProcessRequest request;
    };

    // Queued answers for run() of `program`, used once each in order; the last one repeats.
    void script(const std::string& program, Result<ProcessResult> answer);
    // Shorthand for a program that exits with `code` after printing `output`.
    void script_exit(const std::string& program, int code, std::string output = {});
    // What launch() of `program` answers.
    void script_launch(const std::string& program, Result<void> answer);

    Result<ProcessResult> run(const ProcessRequest& request) override;
    Result<void> launch(const ProcessRequest& request) override;

    std::vector<Call> calls() const;
    // The argument vectors of every run and launch, in call order.
    std::vector<std::vector<std::string>> argument_vectors() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Result<ProcessResult>>> runs_;
    std::map<std::string, Result<void>> launches_;
    std::vector<Call> calls_;
};

}  // namespace vpn::testing
