#pragma once

// The process list and the UDP table read from a /proc tree. The root is "/proc" in production;
// tests hand in a fixture tree of the same shape.

#include <filesystem>
#include <memory>

#include "platform/processes.h"

namespace vpn::linux_layer {

std::unique_ptr<ProcessSnapshot> make_proc_process_snapshot(std::filesystem::path proc_root);
std::unique_ptr<UdpTable> make_proc_udp_table(std::filesystem::path proc_root);

}  // namespace vpn::linux_layer
