// A kitchen ticket through the real transport and a private spooler to a TCP printer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "render/kitchen_ticket.hpp"
#include "render_test_support.hpp"

namespace kp {
namespace {

// Accepts one connection on 127.0.0.1 and keeps what arrives until the peer closes.
class TcpPrinter {
  public:
    TcpPrinter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        received_ = std::async(std::launch::async, [this] { return receive(); });
    }
    ~TcpPrinter() {
        stop_ = true;
        if (received_.valid()) received_.wait();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string bytes() { return received_.get(); }

  private:
    // Gives up after 20 s so a broken spooler cannot hang the suite.
    std::string receive() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int conn = -1;
        while (conn < 0 && !stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) conn = ::accept(fd_, nullptr, nullptr);
        }
        std::string data;
        if (conn < 0) return data;
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        ::close(conn);
        return data;
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::future<std::string> received_;
};

TEST(SpoolerEndToEnd, KitchenTicketArrivesUnchanged) {
    if (std::getenv("CUPS_SERVER") == nullptr) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "CUPS_SERVER is not set";
        GTEST_SKIP() << "no private spooler (CUPS_SERVER)";
    }
    TcpPrinter printer;
    const std::string queue = "KpRenderKitchen";
    const std::string add = "lpadmin -p " + queue +
                            " -E -v socket://127.0.0.1:" + std::to_string(printer.port()) +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(add.c_str()), 0);
    test::StdoutCapture capture;
    const auto payload = nlohmann::json::parse(test::fixture("render/kot_full.json"));
    auto sent = print_kot_from_json(queue, payload, "thermal56mm");
    const std::string arrived = printer.bytes();
    std::system(("lpadmin -x " + queue + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(test::same_escpos(
        test::escpos_from_notation(test::fixture("render/kot_full_w30.escpos")), arrived));
}

}  // namespace
}  // namespace kp
