// The availability rule, the sharing status and the troubleshooting report.
#include <gtest/gtest.h>

#include "base/utf8_text.hpp"
#include "printer/printer_queries.hpp"

namespace kp {
namespace {

using json = nlohmann::json;

// Available means the query succeeded and the fully lower-cased name occurs anywhere in the
// lower-cased output. For example, "POS" becomes "pos", which is found in "pos80  normal". A
// failed query is never available. An empty name in empty output counts, since an empty string is
// always found.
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

// to_lower applies full, not one-to-one, mappings, so a single capital İ becomes two code points.
// Characters already lower case, such as ß, stay as they are.
TEST(Availability, FullUnicodeLowerCasing) {
    EXPECT_EQ(utf8::to_lower("İ"), "i\xCC\x87");
    EXPECT_EQ(utf8::to_lower("ÀÉÎ Straße"), "àéî straße");
    EXPECT_EQ(utf8::to_lower("ΟΔΟΣ"), "οδος");
}

// The queue list decides where the spooler's ASCII-only lookup missed: whole names only,
// compared after full lower-casing on both sides.
TEST(Availability, QueueListMatchesWholeNamesWithoutCase) {
    // The list mixes ASCII, German, Greek and Turkish capitals, so each kind of case mapping is
    // exercised.
    const std::vector<std::string> queues = {"Kitchen", "KÜCHE", "ΣΟΦΙΑ", "İzmir", "Großküche"};
    struct Case {
        const char* printer;
        std::optional<std::string> found;
    };
    // Only whole names match. "küch" is a prefix, "kitchen " has a trailing space, and the empty
    // name matches nothing. A match returns the queue's own spelling, not the one asked for.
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
    // An empty queue list finds nothing.
    EXPECT_EQ(queue_named_without_case({}, "Kitchen"), std::nullopt);
}

// The dumps are compared byte for byte, so keys must come out in sorted order. is_shared is true
// only for Shared, and only Shared adds share_name. Only NotShared adds the numbered steps, and
// those name the printer in the lpadmin command.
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
         R"("1. The agent prints to the CUPS queue on this computer itself: it does not need the queue shared",)"
         R"("2. To share it with other computers all the same, as root: lpadmin -p 'K 1' -o printer-is-shared=true",)"
         R"("3. And let CUPS share its queues, as root: cupsctl --share-printers"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(sharing_status_json("K 1", c.facts).dump(), c.dump);
}

// An available and shared printer gives status ok with exactly these five keys. There are no
// issues, solutions or detailed steps.
TEST(Troubleshooting, AvailableAndSharedHasFiveKeys) {
    json sharing = sharing_status_json("Bar", SharingFacts::Shared);
    json report = troubleshooting_report("Bar", true, sharing);
    EXPECT_EQ(report, (json{{"is_available", true},
                            {"message", "Printer appears to be properly configured"},
                            {"printer_name", "Bar"},
                            {"sharing_info", sharing},
                            {"status", "ok"}}));
}

// NotFound from the sharing check is reported as not shared. The report has one issue and one
// solution, and the solution quotes the printer name in single quotes for the shell.
TEST(Troubleshooting, AvailableButNotFoundBySharingGetsOneIssue) {
    json sharing = sharing_status_json("Bar", SharingFacts::NotFound);
    json report = troubleshooting_report("Bar", true, sharing);
    EXPECT_EQ(report["status"], "issues_found");
    EXPECT_EQ(report["message"], "Printer configuration issues detected");
    EXPECT_EQ(report["issues"], json::array({"Printer is not shared"}));
    EXPECT_EQ(report["solutions"],
              json::array({"Sharing is only for other computers (the agent prints to the queue "
                           "itself): lpadmin -p 'Bar' -o printer-is-shared=true"}));
    EXPECT_EQ(report["sharing_info"], sharing);
}

// The availability issue and its solution come before the sharing ones. An unavailable printer
// also gets six numbered detailed steps, each naming the printer where a command needs it.
TEST(Troubleshooting, MissingAndUnsharedListsBothIssuesWithTheDetailedSteps) {
    json sharing = sharing_status_json("Bar", SharingFacts::NotShared);
    json report = troubleshooting_report("Bar", false, sharing);
    EXPECT_EQ(report["issues"],
              json::array({"Printer not found or not available", "Printer is not shared"}));
    EXPECT_EQ(report["solutions"],
              json::array({"Make sure the printer is connected and turned on",
                           "Sharing is only for other computers (the agent prints to the queue "
                           "itself): lpadmin -p 'Bar' -o printer-is-shared=true"}));
    EXPECT_EQ(
        report["detailed_steps"],
        json::array({"1. Look at the queue: lpstat -p 'Bar' -a 'Bar'",
                     "2. Add a missing queue as root: lpadmin -p 'Bar' -E -v <device URI> "
                     "(the URIs: lpinfo -v)",
                     "3. Start a stopped queue, as root: cupsenable 'Bar'",
                     "4. Let a queue that rejects jobs accept them, as root: cupsaccept 'Bar'",
                     "5. Make sure the printer is connected and turned on",
                     "6. Look at CUPS's own page, http://localhost:631, and its error log, "
                     "/var/log/cups/error_log"}));
    // items() follows the object's sorted key order. So this list both checks the order and proves
    // that no key beyond these eight exists.
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"detailed_steps", "is_available", "issues", "message",
                                        "printer_name", "sharing_info", "solutions", "status"}));
}

}  // namespace
}  // namespace kp
