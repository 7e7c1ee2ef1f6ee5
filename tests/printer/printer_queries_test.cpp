// The availability rule, the sharing status and the troubleshooting report.
#include <gtest/gtest.h>

#include "base/utf8_text.hpp"
#include "printer/printer_queries.hpp"

namespace kp {
namespace {

using json = nlohmann::json;

TEST(Availability, LowerCasedNameAnywhereInTheOutput) {
    struct Case {
        bool ok;
        const char* output;
        const char* name;
        bool expected;
    };
    const Case cases[] = {
        {true, "Name  POS80  Normal", "pos80", true},
        {true, "Name  POS80  Normal", "POS", true},  // any occurrence counts
        {false, "POS80", "POS80", false},            // a failed query never counts
        {true, "Kitchen", "Bar", false},
        {true, "KÜCHE", "küche", true},  // beyond ASCII
        {true, "ΣΟΦΙΑ", "σοφια", true},
        {true, "İstanbul", "i̇stanbul", true},  // full mapping: İ becomes i + combining dot
        {true, "", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(availability_from_query(c.ok, c.output, c.name), c.expected)
            << c.output << " / " << c.name;
}

TEST(Availability, FullUnicodeLowerCasing) {
    EXPECT_EQ(utf8::to_lower("İ"), "i\xCC\x87");
    EXPECT_EQ(utf8::to_lower("ÀÉÎ Straße"), "àéî straße");
    EXPECT_EQ(utf8::to_lower("ΟΔΟΣ"), "οδος");
}

// The queue list decides where the spooler's ASCII-only lookup missed: whole names only,
// compared after full lower-casing on both sides.
TEST(Availability, QueueListMatchesWholeNamesWithoutCase) {
    const std::vector<std::string> queues = {"Kitchen", "KÜCHE", "ΣΟΦΙΑ", "İzmir", "Großküche"};
    struct Case {
        const char* printer;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"küche", "KÜCHE"}, {"KÜCHE", "KÜCHE"},
        {"kÜchE", "KÜCHE"}, {"σοφια", "ΣΟΦΙΑ"},
        {"i̇zmir", "İzmir"}, {"KITCHEN", "Kitchen"},
        {"küch", {}},       {"großküche", "Großküche"},
        {"kitchen ", {}},   {"", {}},
        {"Bar", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(queue_named_without_case(queues, c.printer), c.found) << c.printer;
    EXPECT_EQ(queue_named_without_case({}, "Kitchen"), std::nullopt);
}

TEST(Sharing, StatusPerFinding) {
    struct Case {
        SharingFacts facts;
        const char* dump;
    };
    const Case cases[] = {
        {SharingFacts::QueryFailed,
         R"({"is_shared":false,"message":"Failed to check printer sharing status","printer_name":"K 1"})"},
        {SharingFacts::Undetermined,
         R"({"is_shared":false,"message":"Could not determine sharing status","printer_name":"K 1"})"},
        {SharingFacts::NotFound,
         R"({"is_shared":false,"message":"Printer not found","printer_name":"K 1"})"},
        {SharingFacts::Shared,
         R"({"is_shared":true,"message":"Printer is properly shared","printer_name":"K 1","share_name":"K 1"})"},
        {SharingFacts::NotShared,
         R"({"is_shared":false,"message":"Printer is not shared. Please enable sharing.","printer_name":"K 1","steps":[)"
         R"("1. Open 'Control Panel' > 'Devices and Printers'",)"
         R"("2. Right-click on the printer and select 'Printer properties'",)"
         R"("3. Go to 'Sharing' tab",)"
         R"("4. Check 'Share this printer' and give it a share name",)"
         R"("5. Make sure the share name matches the printer name",)"
         R"("6. Click 'Apply' and 'OK'"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(sharing_status_json("K 1", c.facts).dump(), c.dump);
}

TEST(Troubleshooting, AvailableAndSharedHasFiveKeys) {
    json sharing = sharing_status_json("Bar", SharingFacts::Shared);
    json report = troubleshooting_report("Bar", true, sharing);
    EXPECT_EQ(report, (json{{"is_available", true},
                            {"message", "Printer appears to be properly configured"},
                            {"printer_name", "Bar"},
                            {"sharing_info", sharing},
                            {"status", "ok"}}));
}

TEST(Troubleshooting, AvailableButNotFoundBySharingGetsOneIssue) {
    json sharing = sharing_status_json("Bar", SharingFacts::NotFound);
    json report = troubleshooting_report("Bar", true, sharing);
    EXPECT_EQ(report["status"], "issues_found");
    EXPECT_EQ(report["message"], "Printer configuration issues detected");
    EXPECT_EQ(report["issues"], json::array({"Printer is not shared"}));
    EXPECT_EQ(report["solutions"],
              json::array({"Enable printer sharing in Control Panel > Devices and Printers"}));
    EXPECT_EQ(report["sharing_info"], sharing);
}

TEST(Troubleshooting, MissingAndUnsharedListsBothIssuesWithTheDetailedSteps) {
    json sharing = sharing_status_json("Bar", SharingFacts::NotShared);
    json report = troubleshooting_report("Bar", false, sharing);
    EXPECT_EQ(report["issues"],
              json::array({"Printer not found or not available", "Printer is not shared"}));
    EXPECT_EQ(report["solutions"],
              json::array({"Make sure the printer is connected and turned on",
                           "Enable printer sharing in Control Panel > Devices and Printers"}));
    EXPECT_EQ(
        report["detailed_steps"],
        json::array({"1. Open 'Control Panel' > 'Devices and Printers'",
                     "2. Right-click on the printer and select 'Printer properties'",
                     "3. Go to 'Sharing' tab",
                     "4. Check 'Share this printer' and give it a share name",
                     "5. Make sure the share name matches the printer name",
                     "6. Go to 'Security' tab and ensure 'Everyone' has 'Print' permissions",
                     "7. Click 'Apply' and 'OK'", "8. Restart the printer service if needed"}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"detailed_steps", "is_available", "issues", "message",
                                        "printer_name", "sharing_info", "solutions", "status"}));
}

}  // namespace
}  // namespace kp
