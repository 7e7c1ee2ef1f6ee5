// A kitchen ticket through the real transport and a private spooler to a TCP printer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "printer/print_transport.hpp"
#include "render/kitchen_ticket.hpp"
#include "render_test_support.hpp"
#include "spooler_fixture.hpp"

namespace kp {
namespace {

TEST(SpoolerEndToEnd, KitchenTicketArrivesUnchanged) {
    KP_REQUIRE_SPOOLER();
    test::TcpPrinter printer;
    const std::string queue = test::unique_queue_name("kp_render_kitchen");
    ASSERT_EQ(test::run_tool({"lpadmin", "-p", queue, "-E", "-v",
                              "socket://127.0.0.1:" + std::to_string(printer.port())}),
              0);
    test::StdoutCapture capture;
    const auto payload = nlohmann::json::parse(test::fixture("render/kot_full.json"));
    // The print counts once the device has the bytes, so the printer reads while it waits.
    auto printing = std::async(std::launch::async, [&] {
        return print_kot_from_json(queue, payload, "thermal56mm", print_raw);
    });
    // The backend may retry its first connection after a pause of its own.
    const std::string arrived = printer.receive(std::chrono::seconds(30));
    auto sent = printing.get();
    test::run_tool({"lpadmin", "-x", queue});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(test::same_escpos(
        test::escpos_from_notation(test::fixture("render/kot_full_w30.escpos")), arrived));
}

}  // namespace
}  // namespace kp
