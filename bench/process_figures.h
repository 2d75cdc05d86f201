#pragma once

// Figures of a process and everything it started, read from /proc: memory and wake-ups. Shared by
// the benchmarks that set a bare framework app beside the client.

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// What a process of the tree is to the measurement.
enum class Role { Own, Web, Network, Other };

inline const char* role_name(Role role) {
    switch (role) {
        case Role::Own:
            return "own process";
        case Role::Web:
            return "web process";
        case Role::Network:
            return "network process";
        case Role::Other:
            break;
    }
    return "other processes";
}

inline std::string read_comm(const std::string& path) {
    std::ifstream in(path);
    std::string name;
    std::getline(in, name);
    return name;
}

// The root is the measured program's own process; WebKit names its helpers (cut to 15 bytes).
inline Role role_of(pid_t pid, pid_t root) {
    if (pid == root) {
        return Role::Own;
    }
    const std::string name = read_comm("/proc/" + std::to_string(pid) + "/comm");
    if (name.starts_with("WebKitWebProces")) {
        return Role::Web;
    }
    if (name.starts_with("WebKitNetworkPr")) {
        return Role::Network;
    }
    return Role::Other;
}

inline long pss_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (rollup >> key) {
        if (key == "Pss:") {
            rollup >> value;
            return value;
        }
    }
    return 0;
}

// PSS in KiB by role, with the tree's total and how many processes each role has.
struct PssByRole {
    std::map<Role, long> kib;
    std::map<Role, int> processes;
    long total_kib = 0;
    int total_processes = 0;
};

inline PssByRole pss_by_role(pid_t root) {
    PssByRole figures;
    for (pid_t pid : process_tree(root)) {
        const long kib = pss_kib(pid);
        const Role role = role_of(pid, root);
        figures.kib[role] += kib;
        ++figures.processes[role];
        figures.total_kib += kib;
        ++figures.total_processes;
    }
    return figures;
}

// A process's PSS by what backs it, in KiB: anonymous memory (heaps, the JavaScript engine's),
// file-backed pages (code and data of the libraries, fonts) and shared memory.
struct PssKinds {
    long anon = 0;
    long file = 0;
    long shmem = 0;
};

inline PssKinds pss_kinds_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    PssKinds kinds;
    std::string key;
    long value = 0;
    while (rollup >> key) {
        long* slot = key == "Pss_Anon:"    ? &kinds.anon
                     : key == "Pss_File:"  ? &kinds.file
                     : key == "Pss_Shmem:" ? &kinds.shmem
                                           : nullptr;
        if (slot != nullptr && rollup >> value) {
            *slot = value;
        }
    }
    return kinds;
}

inline std::map<Role, PssKinds> pss_kinds_by_role(pid_t root) {
    std::map<Role, PssKinds> figures;
    for (pid_t pid : process_tree(root)) {
        const PssKinds kinds = pss_kinds_kib(pid);
        PssKinds& sum = figures[role_of(pid, root)];
        sum.anon += kinds.anon;
        sum.file += kinds.file;
        sum.shmem += kinds.shmem;
    }
    return figures;
}

// Proportional set size of the tree, in KiB.
inline TreePss tree_pss_kib(pid_t root) {
    TreePss figures;
    for (pid_t pid : process_tree(root)) {
        figures.kib += pss_kib(pid);
        ++figures.processes;
    }
    return figures;
}

// Wake-ups of every thread in the tree between the counter's start and stop(): voluntary context
// switches, one each time a thread that woke goes back to waiting. Preemptions are left out: on a
// busy machine they count how often others took the processor, not how often the tree woke. A
// thread that ends takes its counts with it, so one difference of two totals can even come out
// negative: a thread of its own samples every thread's count often and adds each one's growth; a
// thread born and gone within one interval is missed.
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
            // Names as they stand at the end: WebKit names its threads after starting them.
            for (auto& [tid, thread] : threads_) {
                const std::string name = read_comm("/proc/" + std::to_string(thread.pid) +
                                                   "/task/" + std::to_string(tid) + "/comm");
                if (!name.empty()) {
                    thread.name = name;
                }
            }
        }
        return total_;
    }

    // One thread's wake-ups inside the window. Call after stop().
    struct Thread {
        pid_t pid = 0;
        Role role = Role::Other;
        std::string name;
        std::uint64_t count = 0;
    };
    const std::map<pid_t, Thread>& threads() const { return threads_; }

    std::map<Role, std::uint64_t> by_role() const {
        std::map<Role, std::uint64_t> totals;
        for (const auto& [tid, thread] : threads_) {
            totals[thread.role] += thread.count;
        }
        return totals;
    }

private:
    void sample(bool first) {
        // Processes come and go far less often than threads wake.
        if (first || ++samples_ % 25 == 0) {
            tree_ = process_tree(root_);
        }
        for (pid_t pid : tree_) {
            auto role = roles_.find(pid);
            if (role == roles_.end()) {
                role = roles_.emplace(pid, role_of(pid, root_)).first;
            }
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
                    if (line.starts_with("voluntary_ctxt_switches:")) {
                        count +=
                            std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
                    }
                }
                auto [seen, born] = last_.try_emplace(tid, 0);
                // A thread born after the start woke only inside the window.
                if (born && first) {
                    seen->second = count;
                }
                auto [thread, fresh] = threads_.try_emplace(tid);
                if (fresh) {
                    thread->second.pid = pid;
                    thread->second.role = role->second;
                    thread->second.name = read_comm(tasks + "/" + entry->d_name + "/comm");
                }
                if (count > seen->second) {
                    total_ += count - seen->second;
                    thread->second.count += count - seen->second;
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
    std::map<pid_t, Role> roles_;
    std::map<pid_t, Thread> threads_;
    std::uint64_t total_ = 0;
    unsigned samples_ = 0;
    pid_t self_ = -1;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread sampler_;
};

// The threads of one role by name (threads of one name summed), busiest first, down to
// `floor` wake-ups a second: "main 3.1/s, ReceiveQueue x3 1.2/s".
inline std::string busiest_threads(const WakeupCounter& counter, Role role, double seconds,
                                   double floor = 0.1) {
    std::map<std::string, std::pair<std::uint64_t, int>> by_name;
    std::map<pid_t, std::string> process_names;
    for (const auto& [tid, thread] : counter.threads()) {
        if (thread.role == role) {
            auto [process, fresh] = process_names.try_emplace(thread.pid);
            if (fresh) {
                process->second = read_comm("/proc/" + std::to_string(thread.pid) + "/comm");
            }
            // Threads keep their process's name until they are given one of their own.
            const char* label = tid == thread.pid                ? "main thread"
                                : thread.name == process->second ? "unnamed"
                                                                 : nullptr;
            auto& entry = by_name[label ? std::string(label) : thread.name];
            entry.first += thread.count;
            ++entry.second;
        }
    }
    std::vector<std::pair<std::string, std::pair<std::uint64_t, int>>> sorted(by_name.begin(),
                                                                              by_name.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    std::string out;
    for (const auto& [name, entry] : sorted) {
        const double rate = double(entry.first) / seconds;
        if (rate < floor) {
            break;
        }
        char figure[96];
        std::snprintf(figure, sizeof figure, "%s%s%s %.1f/s", out.empty() ? "" : ", ", name.c_str(),
                      entry.second > 1 ? (" x" + std::to_string(entry.second)).c_str() : "", rate);
        out += figure;
    }
    return out.empty() ? "none" : out;
}

}  // namespace vpn::bench
