// The tests run without a network: scripts/test puts them in a namespace of their own with
// loopback only. This check reads the interfaces and routing tables (it sends nothing) and fails
// when anything but loopback could be reached, so that no test can talk to an outside host
// unnoticed. Every other test needs it to pass first.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kHowToRun =
    "the tests must not reach the network: run them through scripts/test, or put ctest in a "
    "namespace with loopback only (bash scripts/offline ctest --preset ci ...)";

struct Interfaces {
    std::set<std::string> loopback;
    std::set<std::string> others_up;
};

Interfaces read_interfaces() {
    Interfaces found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        ADD_FAILURE() << "getifaddrs failed";
        return found;
    }
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (a->ifa_flags & IFF_LOOPBACK)
            found.loopback.insert(a->ifa_name);
        else if (a->ifa_flags & IFF_UP)
            found.others_up.insert(a->ifa_name);
    }
    freeifaddrs(list);
    return found;
}

// The routes of a /proc/net table whose device is not a loopback interface, as their lines.
std::vector<std::string> routes_elsewhere(const char* table, bool has_header, bool device_last,
                                          const std::set<std::string>& loopback) {
    std::ifstream in(table);
    if (!in) {
        ADD_FAILURE() << "cannot read " << table;
        return {};
    }
    std::vector<std::string> found;
    std::string line;
    if (has_header) std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.empty()) continue;
        const std::string& device = device_last ? words.back() : words.front();
        if (!loopback.contains(device)) found.push_back(line);
    }
    return found;
}

std::string joined(const auto& items) {
    std::string text;
    for (const auto& i : items) text += "\n  " + i;
    return text;
}

TEST(Offline, OnlyLoopbackIsReachable) {
    const Interfaces interfaces = read_interfaces();
    ASSERT_FALSE(interfaces.loopback.empty()) << "no loopback interface";
    EXPECT_TRUE(interfaces.others_up.empty())
        << "interfaces up besides loopback:" << joined(interfaces.others_up) << "\n"
        << kHowToRun;
    const auto v4 = routes_elsewhere("/proc/net/route", true, false, interfaces.loopback);
    EXPECT_TRUE(v4.empty()) << "IPv4 routes besides loopback:" << joined(v4) << "\n" << kHowToRun;
    const auto v6 = routes_elsewhere("/proc/net/ipv6_route", false, true, interfaces.loopback);
    EXPECT_TRUE(v6.empty()) << "IPv6 routes besides loopback:" << joined(v6) << "\n" << kHowToRun;
}

}  // namespace
