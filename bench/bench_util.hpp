#pragma once
// What the benchmarks share: timing one call, samples summarised by min and
// median, and a line naming the machine a run came from.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace quillane::bench {

using clock_type = std::chrono::steady_clock;

inline double ms_between(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

template <class F>
double time_ms(F&& f) {
    const auto start = clock_type::now();
    f();
    return ms_between(start, clock_type::now());
}

struct Summary {
    double min = 0, median = 0, max = 0;
};

inline Summary summarise(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2], samples.back()};
}

// The processors this process may run on (what nproc prints), the CPU model
// and the load averages, so a figure can be read against where it came from.
inline std::string machine_line() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int usable = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            if (const auto colon = line.find(':'); colon != std::string::npos) model = line.substr(colon + 2);
            break;
        }
    }
    std::string load;
    std::ifstream loadavg("/proc/loadavg");
    std::getline(loadavg, load);
    load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
    return "nproc " + std::to_string(usable) + " of " + std::to_string(std::thread::hardware_concurrency()) + ", " +
           model + ", load average " + load;
}

inline void print_machine(const char* when) { std::printf("machine (%s): %s\n", when, machine_line().c_str()); }

}  // namespace quillane::bench
