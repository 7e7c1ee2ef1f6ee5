// The printer paths against a spooler that answers every request with a refusal.
#include <gtest/gtest.h>

#include <thread>

#include "local_server.hpp"
#include "printer/print_transport.hpp"
#include "printer/printer_queries.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

// An IPP answer "client-error-forbidden" to the given request (same request id).
std::string ipp_forbidden(const std::string& request) {
    std::string r("\x02\x00\x04\x01", 4);
    r += request.size() >= 8 ? request.substr(4, 4) : std::string(4, '\0');
    auto attribute = [&r](char tag, const std::string& name, const std::string& value) {
        r.push_back(tag);
        r.push_back(static_cast<char>(name.size() >> 8));
        r.push_back(static_cast<char>(name.size() & 0xFF));
        r += name;
        r.push_back(static_cast<char>(value.size() >> 8));
        r.push_back(static_cast<char>(value.size() & 0xFF));
        r += value;
    };
    r.push_back('\x01');  // operation attributes
    attribute('\x47', "attributes-charset", "utf-8");
    attribute('\x48', "attributes-natural-language", "en");
    r.push_back('\x03');  // end of attributes
    return r;
}

TEST(RefusingSpooler, ARefusalIsAFailedQueryNotAnError) {
    test::LocalServer server([](httplib::Server& s) {
        s.Post("/", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(ipp_forbidden(req.body), "application/ipp");
        });
    });
    test::TempDir temp;
    test::ScopedEnv tmpdir("TMPDIR", temp.str());
    test::ScopedEnv cups("CUPS_SERVER", "127.0.0.1:" + std::to_string(server.port()));

    Result<std::vector<std::string>> names = fail("not run");
    Result<bool> available = fail("not run");
    Result<nlohmann::json> sharing = fail("not run");
    Status text;
    // libcups keeps its server per thread, so ask from a fresh one.
    std::thread([&] {
        names = list_printers();
        available = check_printer_availability("Kitchen");
        sharing = check_printer_sharing("Kitchen");
        text = print_to_windows_printer("Kitchen", "x");
    }).join();

    ASSERT_TRUE(names) << names.error();
    EXPECT_TRUE(names->empty());
    EXPECT_EQ(available, Result<bool>(false));
    ASSERT_TRUE(sharing) << sharing.error();
    EXPECT_EQ(*sharing, sharing_status_json("Kitchen", SharingFacts::QueryFailed));
    EXPECT_EQ(text, Status(fail("ACCESS_ERROR:" + access_advice("Kitchen"))));
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace kp
