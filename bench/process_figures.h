#pragma once

// Figures of a process and everything it started, read from /proc: memory and wake-ups. Shared by
// the benchmarks that set a bare framework app beside the client.

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace vpn::bench {

// `root` and all its descendants.
inline std::set<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) {
                continue;
            }
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos || close + 2 > line.size()) {
                continue;
            }
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parent[pid] = ppid;
        }
        closedir(proc);
    }
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : parent) {
            if (tree.count(ppid) != 0 && tree.insert(pid).second) {
                grew = true;
            }
        }
    }
    return tree;
}

struct TreePss {
    long kib = 0;
    int processes = 0;
};

// Proportional set size of the tree, in KiB.
inline TreePss tree_pss_kib(pid_t root) {
    TreePss figures;
    for (pid_t pid : process_tree(root)) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        long value = 0;
        while (rollup >> key) {
            if (key == "Pss:") {
                rollup >> value;
                figures.kib += value;
                break;
            }
        }
        ++figures.processes;
    }
    return figures;
}

// Wake-ups (context switches, voluntary and not) of every thread in the tree between the
// counter's start and stop(). A thread that ends takes its counts with it, so one difference of
// two totals can even come out negative: a thread of its own samples every thread's count often
// and adds each one's growth; a thread born and gone within one interval is missed.
class WakeupCounter {
public:
    explicit WakeupCounter(pid_t root,
                           std::chrono::milliseconds every = std::chrono::milliseconds(20))
        : root_(root), every_(every) {
        sample(true);
        sampler_ = std::thread([this] {
            self_ = static_cast<pid_t>(::syscall(SYS_gettid));
            std::unique_lock lock(mutex_);
            while (!stop_.wait_for(lock, every_, [this] { return stopping_; })) {
                sample(false);
            }
        });
    }
    ~WakeupCounter() { stop(); }
    WakeupCounter(const WakeupCounter&) = delete;
    WakeupCounter& operator=(const WakeupCounter&) = delete;

    std::uint64_t stop() {
        if (sampler_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            stop_.notify_all();
            sampler_.join();
            sample(false);
        }
        return total_;
    }

private:
    void sample(bool first) {
        // Processes come and go far less often than threads wake.
        if (first || ++samples_ % 25 == 0) {
            tree_ = process_tree(root_);
        }
        for (pid_t pid : tree_) {
            const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
            DIR* folder = opendir(tasks.c_str());
            if (folder == nullptr) {
                continue;
            }
            while (dirent* entry = readdir(folder)) {
                const pid_t tid = std::atoi(entry->d_name);
                // The sampler's own wake-ups are the measurement's, not the tree's.
                if (tid <= 0 || tid == self_) {
                    continue;
                }
                std::ifstream status(tasks + "/" + entry->d_name + "/status");
                std::uint64_t count = 0;
                std::string line;
                while (std::getline(status, line)) {
                    if (line.starts_with("voluntary_ctxt_switches:") ||
                        line.starts_with("nonvoluntary_ctxt_switches:")) {
                        count +=
                            std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
                    }
                }
                auto [seen, born] = last_.try_emplace(tid, 0);
                // A thread born after the start woke only inside the window.
                if (born && first) {
                    seen->second = count;
                }
                if (count > seen->second) {
                    total_ += count - seen->second;
                    seen->second = count;
                }
            }
            closedir(folder);
        }
    }

    const pid_t root_;
    const std::chrono::milliseconds every_;
    std::set<pid_t> tree_;
    std::map<pid_t, std::uint64_t> last_;
    std::uint64_t total_ = 0;
    unsigned samples_ = 0;
    pid_t self_ = -1;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread sampler_;
};

}  // namespace vpn::bench
