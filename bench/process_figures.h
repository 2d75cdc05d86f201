#pragma once

// Figures of a process and everything it started, read from /proc: memory and wake-ups. Shared by
// the benchmarks that set a bare framework app beside the client.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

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

// Context switches, voluntary and not, of every thread in the tree so far: each is a wake-up.
inline std::uint64_t tree_context_switches(pid_t root) {
    std::uint64_t total = 0;
    for (pid_t pid : process_tree(root)) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* folder = opendir(tasks.c_str());
        if (folder == nullptr) {
            continue;
        }
        while (dirent* entry = readdir(folder)) {
            if (std::atoi(entry->d_name) <= 0) {
                continue;
            }
            std::ifstream status(tasks + "/" + entry->d_name + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.starts_with("voluntary_ctxt_switches:") ||
                    line.starts_with("nonvoluntary_ctxt_switches:")) {
                    total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
                }
            }
        }
        closedir(folder);
    }
    return total;
}

}  // namespace vpn::bench
