// The printer commands and transports against the private CUPS spooler.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <latch>

#include "app/dispatcher.hpp"
#include "base/clock.hpp"
#include "base/utf8_text.hpp"
#include "command_call.hpp"
#include "core/log.hpp"
#include "local_server.hpp"
#include "platform/print_advice.hpp"
#include "platform/printers.hpp"
#include "printer/pdf_print.hpp"
#include "printer/print_transport.hpp"
#include "printer/printer_commands.hpp"
#include "printer/printer_queries.hpp"
#include "printer/spool_watch.hpp"
#include "printer/test_documents.hpp"
#include "spooler_fixture.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;
using test::CaptureQueue;

// A command's JSON reply, or its rejection text.
Result<json> call(const std::string& name, json args) {
    // Unwraps the command result so tests can compare the JSON reply directly; a rejected command
    // becomes a failed Result that carries the rejection text.
    auto result = test::call_command(name, std::move(args));
    if (!result) return fail(result.error());
    return result->value;
}

// Asks the spooler for the active jobs of one queue. The 0 means jobs of all users, not only this
// process's. The list is freed straight away because only the count matters. A negative count from
// a failed query is reported as zero, so a spooler error reads the same as an empty queue.
std::size_t active_jobs(const std::string& queue) {
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(n, jobs);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// Each test is skipped when no private spooler is available, starts with an empty log, and drops
// any fixed clock at the end so a frozen time cannot reach the next test.
class Spooler : public ::testing::Test {
  protected:
    void SetUp() override {
        KP_REQUIRE_SPOOLER();
        clear_log_for_tests();
    }
    void TearDown() override { set_clock_for_tests(nullptr); }

    // Print files go to a folder of their own, so the test can see they are gone.
    test::TempDir print_temp_;
    // Declared after print_temp_, so the folder exists before TMPDIR points at it. Members are
    // destroyed in reverse order, so TMPDIR is restored before the folder is removed.
    test::ScopedEnv tmpdir_{"TMPDIR", print_temp_.str()};

    // No print file is left (the capture folders of the queues live there too).
    bool temp_folder_empty() const {
        // Only regular files count as print files; subfolders are skipped, which is how the
        // capture folders of the queues are tolerated.
        for (const auto& e : std::filesystem::directory_iterator(print_temp_.path()))
            if (e.is_regular_file()) return false;
        return true;
    }
};

TEST_F(Spooler, OpenDrawerDeliversThePulse) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    // pinValue true is what makes the logged start line read "(pin: 1)".
    auto reply = call("open_drawer", {{"printerName", q.name()}, {"pinValue", true}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json{{"message", "Cash drawer opened successfully on printer " + q.name()},
                            {"success", true}}));
    // The expected bytes are built with an explicit length, so the comparison is byte for byte
    // over exactly five bytes.
    EXPECT_EQ(q.wait_for_one(), std::string("\x1B\x70\x01\x19\xFA", 5));
    EXPECT_TRUE(temp_folder_empty());

    // The start line comes twice: from the command, then from the body.
    auto logged = latest_log_lines();
    std::string start = "Opening cash drawer on printer: " + q.name() + " (pin: 1)";
    // Checked before indexing, so a short log fails here instead of reading past the end of the
    // vector.
    ASSERT_GE(logged.size(), 4u);
    EXPECT_TRUE(logged[0].ends_with(start));
    EXPECT_TRUE(logged[1].ends_with(start));
    EXPECT_TRUE(logged[2].ends_with("Printing raw data to printer: " + q.name()));
    EXPECT_TRUE(logged[3].ends_with("✅ Cash drawer opened successfully on printer: " + q.name()));
}

TEST_F(Spooler, SocketDeviceReceivesTheExactBytes) {
    // The queue is created enabled (-E) with a socket device aimed at the local listener's port,
    // so the real CUPS backend delivers the job over TCP.
    test::TcpPrinter printer;
    std::string name = test::unique_queue_name("kp_tcp");
    ASSERT_EQ(test::run_tool({"lpadmin", "-p", name, "-E", "-v",
                              "socket://127.0.0.1:" + std::to_string(printer.port())}),
              0);
    std::string doc = sample_kot_ticket();
    // A trailing NUL byte proves a zero byte travels through the spooler and the socket backend
    // rather than ending the document.
    doc.push_back('\0');
    // The print counts once the device has the bytes, so the printer reads while it waits.
    auto printing = std::async(std::launch::async, [&] { return print_raw(name, doc); });
    // The backend may retry its first connection after a pause of its own.
    std::string got = printer.receive(std::chrono::seconds(30));
    // Collected only after the listener has read everything, so the print has already seen its
    // delivery.
    Status sent = printing.get();
    // The queue is deleted before any ASSERT, because a failing ASSERT returns early and would
    // leave the queue behind.
    test::run_tool({"lpadmin", "-x", name});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(got, doc);
}

TEST_F(Spooler, CutPaperSendsAPartialCut) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    // pinValue false selects the other pin and must still produce the same two-byte cut.
    auto reply = call("cut_paper", {{"printerName", q.name()}, {"pinValue", false}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["message"], "Paper cut successfully on printer " + q.name());
    // wait_for_one yields the bytes of the single job the capture queue received.
    EXPECT_EQ(q.wait_for_one(), std::string("\x1B\x69", 2));
}

TEST_F(Spooler, TestPrintKotDeliversTheSampleTicket) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    auto reply = call("test_print_kot", {{"printerName", q.name()}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply,
              (json{{"message", "KOT test print completed successfully"}, {"success", true}}));
    std::string got = q.wait_for_one();
    // The size is checked first so a layout change shows up as a plain length difference; 378
    // matches the fixed ticket in test_documents_test.
    EXPECT_EQ(got.size(), 378u);
    EXPECT_EQ(got, sample_kot_ticket());
}

TEST_F(Spooler, UnicodeTestDeliversTheSheet) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    auto reply = call("test_printer_unicode_support", {{"printerName", q.name()}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["success"], true);
    // The reply lists eight samples in table order, Hindi first, the same rows that
    // unicode_samples() returns.
    EXPECT_EQ((*reply)["test_characters"].size(), 8u);
    EXPECT_EQ((*reply)["test_characters"][0]["language"], "Hindi");
    EXPECT_EQ((*reply)["message"],
              "Unicode test printed. Please check the output to verify if characters printed "
              "correctly.");
    EXPECT_EQ((*reply)["note"],
              "Most thermal printers have limited Unicode support. They may only support "
              "specific code pages. If characters don't print correctly, the printer may need "
              "code page switching or may not support Unicode.");
    // Exactly four keys: success, test_characters, message and note; any extra field fails the
    // test.
    EXPECT_EQ(reply->size(), 4u);
    std::string got = q.wait_for_one();
    EXPECT_EQ(got.size(), 419u);
    EXPECT_EQ(got, unicode_test_document());
}

TEST_F(Spooler, TestPrintSendsTheFramedTextWithTheUtcTime) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    // The frozen clock fixes both the printed time and the seconds part of the temp file name
    // checked below.
    set_clock_for_tests([] { return SystemTime(std::chrono::seconds(1767323045)); });
    test::StdoutCapture out;
    // customContent is passed, but the expected output shows the fixed test text is printed
    // regardless.
    auto reply = call("test_print", {{"printerName", q.name()}, {"customContent", "ignored"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json{{"message", "Test print completed successfully"}, {"success", true}}));
    std::string got = q.wait_for_one();
    // 96 bytes = 8 leading control bytes + 80 bytes of text + 6 feed newlines + 2 closing bytes.
    EXPECT_EQ(got.size(), 96u);
    EXPECT_EQ(got, std::string("\x1B\x40\x1B\x61\x00\x1B\x21\x00", 8) +
                       "=== TEST PRINT ===\nPOS80 Thermal Printer\n2026-01-02 03:04:05\n"
                       "==================\n\n\n\n\n\n\n\x1B\x69");
    auto lines = out.lines();
    // Exactly six stdout lines; the temp file line is checked by prefix and suffix because the
    // middle of its name varies.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Running test print on printer: " + q.name());
    EXPECT_EQ(lines[1], "Printing to printer: " + q.name());
    EXPECT_EQ(lines[2], "Content length: 80");
    // The temp file sits in the fixture's TMPDIR and its name starts with the frozen clock's
    // seconds.
    EXPECT_TRUE(lines[3].starts_with("Submitting \"" + print_temp_.str() + "/print_1767323045_"))
        << lines[3];
    EXPECT_TRUE(lines[3].ends_with(".bin\" raw to the CUPS queue \"" + q.name() + "\""))
        << lines[3];
    EXPECT_EQ(lines[4], "✅ CUPS print completed successfully");
    EXPECT_EQ(lines[5], "✅ Test print completed successfully");
    // The temp file is removed once the spooler has the job.
    EXPECT_TRUE(temp_folder_empty());
}

// An unknown queue is not a command rejection: test_print answers success false with a
// SHARING_ERROR prefix before the advice text.
TEST_F(Spooler, MissingQueueGivesTheSharingAdvice) {
    std::string name = test::unique_queue_name("kp_missing");
    test::StdoutCapture out;
    auto reply = call("test_print", {{"printerName", name}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json{{"error", "SHARING_ERROR:" + platform::sharing_advice(name)},
                            {"success", false}}));
    EXPECT_TRUE(out.contains("❌ " + platform::sharing_advice(name)));
    EXPECT_TRUE(
        out.contains("❌ Test print failed: SHARING_ERROR:" + platform::sharing_advice(name)));
    EXPECT_TRUE(temp_folder_empty());

    // The raw transport keeps the spooler's own words.
    auto raw = call("test_print_kot", {{"printerName", name}});
    // test_print_kot uses the raw transport, so its error starts with "Print failed: " and keeps
    // the spooler's text instead of the sharing advice.
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)["success"], false);
    EXPECT_TRUE((*raw)["error"].get<std::string>().starts_with("Print failed: ")) << *raw;
    auto unicode = call("test_printer_unicode_support", {{"printerName", name}});
    ASSERT_TRUE(unicode);
    // The Unicode test goes through the same raw path, so its error text is identical to the KOT
    // one.
    EXPECT_EQ(*unicode, (json{{"error", (*raw)["error"]}, {"success", false}}));
    // The encoding table asks no printer.
    auto info = call("get_printer_encoding_info", {{"printerName", name}});
    ASSERT_TRUE(info);
    // The encoding reply is the fixed table with the name filled in, so it succeeds even for a
    // queue that does not exist.
    EXPECT_EQ(*info, encoding_info_reply(name));
}

TEST_F(Spooler, RejectingQueueGivesTheAccessAdvice) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    // cupsreject makes the queue refuse new jobs, which test_print reports as ACCESS_ERROR, and
    // nothing reaches the capture.
    ASSERT_EQ(test::run_tool({"cupsreject", q.name()}), 0);
    auto reply = call("test_print", {{"printerName", q.name()}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["error"], "ACCESS_ERROR:" + platform::access_advice(q.name()));
    EXPECT_TRUE(q.captured().empty());
}

TEST_F(Spooler, HostileNamesOnlyNameAMissingQueue) {
    test::TempDir marks;
    // The mark file can only appear if some part of a printer name were run as a shell command.
    std::string mark = (marks.path() / "ran").string();
    // Blanks and quotes cannot name a queue at all; the rest is a valid but unknown name.
    const std::string unusable = "a' \"b\" & 100% $(touch " + mark + ") `touch " + mark + "`";
    // The process id keeps the name unique between concurrent test runs while keeping its &, % and
    // $( characters.
    const std::string unknown = "k&b%41$(touch_" + std::to_string(::getpid()) + ")";

    // The unusable name is turned down with PATH_ERROR advice, distinct from the SHARING_ERROR an
    // unknown but valid name gets.
    auto path_reply = call("test_print", {{"printerName", unusable}});
    ASSERT_TRUE(path_reply);
    EXPECT_EQ((*path_reply)["error"], "PATH_ERROR:" + platform::path_advice(unusable));
    // Both names must fail in every path: raw print, drawer command (success false) and
    // availability (false, not an error).
    for (const auto& name : {unusable, unknown}) {
        auto raw = print_raw(name, "x");
        ASSERT_FALSE(raw);
        EXPECT_TRUE(raw.error().starts_with("Print failed: ")) << raw.error();
        EXPECT_EQ(
            call("open_drawer", {{"printerName", name}, {"pinValue", true}}).value()["success"],
            false);
        EXPECT_EQ(check_printer_availability(name), Result<bool>(false));
    }
    auto sharing_reply = call("test_print", {{"printerName", unknown}});
    ASSERT_TRUE(sharing_reply);
    EXPECT_EQ((*sharing_reply)["error"], "SHARING_ERROR:" + platform::sharing_advice(unknown));
    // The mark's absence shows neither the $( ) nor the backtick form was ever executed.
    EXPECT_FALSE(std::filesystem::exists(mark));
    auto names = list_printers();
    ASSERT_TRUE(names) << names.error();
    // No queue was created as a side effect of any of the calls.
    for (const auto& n : *names) EXPECT_EQ(n.find("touch"), std::string::npos) << n;
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(Spooler, ClearPrinterJobsEmptiesAStoppedQueue) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    // Stopping the queue keeps submitted jobs active instead of printing them.
    ASSERT_EQ(test::run_tool({"cupsdisable", q.name()}), 0);
    // A stopped queue still takes jobs from other programs; the agent's own print would not
    // count as printed there.
    for (const char* doc : {"first", "second"}) {
        const auto path = print_temp_.path() / doc;
        test::write_file(path, doc);
        // submit_raw_file only hands the file to the spooler, so it succeeds on a stopped queue
        // where print_raw would wait for the device. The source file is deleted right after, so
        // the empty-folder check elsewhere still holds.
        ASSERT_TRUE(platform::submit_raw_file(q.name(), path.string(), doc));
        std::filesystem::remove(path);
    }
    // Precondition: both filler jobs are active before the clear.
    ASSERT_EQ(active_jobs(q.name()), 2u);

    test::StdoutCapture out;
    auto reply = call("clear_printer_jobs", {{"printerName", q.name()}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json{{"message", "Successfully cleared print jobs for printer " + q.name()},
                            {"success", true}}));
    // Every active job is gone, not just the oldest.
    EXPECT_EQ(active_jobs(q.name()), 0u);
    // Exactly these two progress lines, in this order, and nothing else on stdout.
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "🧹 Clearing print jobs for printer: " + q.name(),
                               "🧹 Clearing stuck print jobs for printer: " + q.name()}));
    // Nothing of the cancelled jobs reaches the printer once it runs again.
    ASSERT_EQ(test::run_tool({"cupsenable", q.name()}), 0);
    // After re-enabling, only the new job comes out, which shows the cancelled jobs were not
    // merely held.
    ASSERT_TRUE(print_raw(q.name(), "third"));
    EXPECT_EQ(q.wait_for_jobs(1), std::vector<std::string>{"third"});
}

TEST_F(Spooler, ClearPrinterJobsOnAMissingQueueFails) {
    std::string name = test::unique_queue_name("kp_missing");
    // A missing queue still gets a reply; the error starts with the printer name, and the
    // spooler's reason follows the ": ".
    auto reply = call("clear_printer_jobs", {{"printerName", name}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["success"], false);
    EXPECT_TRUE((*reply)["error"].get<std::string>().starts_with(
        "Failed to clear print jobs for printer " + name + ": "))
        << *reply;
}

TEST_F(Spooler, EveryByteValuePassesUnchanged) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    std::string all;
    // Every byte value 0 to 255 once, then the string is doubled to 512 bytes so each value, NUL
    // included, appears twice and at two offsets.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    all += all;
    ASSERT_TRUE(print_raw(q.name(), all));
    EXPECT_EQ(q.wait_for_one(), all);
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(Spooler, AnEmptyDocumentSucceedsWithoutAJob) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    // An empty document counts as success but creates no job and no temp file.
    auto empty = print_raw(q.name(), "");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(active_jobs(q.name()), 0u);
    EXPECT_TRUE(temp_folder_empty());
    // A missing queue is still a failure, whatever the size.
    EXPECT_FALSE(print_raw(test::unique_queue_name("kp_missing"), ""));
}

TEST_F(Spooler, TransfersInTheSameSecondKeepTheirOwnBytes) {
    CaptureQueue a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    // Both prints see the same second, so any temp file name built only from the clock would
    // collide; the matching documents show each file stays separate.
    set_clock_for_tests([] { return SystemTime(std::chrono::seconds(1767323045)); });
    // 200000 bytes each makes the two writes long enough to overlap.
    const std::string doc_a(200000, 'A'), doc_b(200000, 'B');
    // Both threads wait at the latch so their prints start together rather than one after the
    // other.
    std::latch start(2);
    Status ra, rb;
    std::thread ta([&] {
        start.arrive_and_wait();
        ra = print_raw(a.name(), doc_a);
    });
    std::thread tb([&] {
        start.arrive_and_wait();
        rb = print_raw(b.name(), doc_b);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    // Each queue received exactly its own document, with no bytes from the other.
    EXPECT_EQ(a.wait_for_one(), doc_a);
    EXPECT_EQ(b.wait_for_one(), doc_b);
}

TEST_F(Spooler, TempFileFailureSendsNothing) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    // TMPDIR now names a regular file, so creating a temp file under it fails with ENOTDIR. This
    // inner ScopedEnv is restored before the fixture's own.
    test::write_file(print_temp_.path() / "plain", "not a folder");
    test::ScopedEnv bad("TMPDIR", (print_temp_.path() / "plain").string());
    auto raw = print_raw(q.name(), "x");
    // Both transports fail while writing the temp file with the same text, and the queue captures
    // nothing.
    EXPECT_EQ(raw, Status(fail("Failed to write temp file: Not a directory")));
    auto text = print_to_windows_printer(q.name(), "x");
    EXPECT_EQ(text, Status(fail("Failed to write temp file: Not a directory")));
    EXPECT_TRUE(q.captured().empty());
}

TEST_F(Spooler, UnreachableSpoolerCannotStartTheTransfer) {
    // libcups keeps its server per thread, so ask from a fresh one.
    test::ScopedEnv server("CUPS_SERVER", (print_temp_.path() / "no.sock").string());
    Status raw, text;
    // Starts as a value so the thread's assignment is what the check reads.
    Result<bool> available = false;
    std::thread([&] {
        raw = print_raw("Kitchen", "x");
        text = print_to_windows_printer("Kitchen", "x");
        available = check_printer_availability("Kitchen");
    }).join();
    ASSERT_FALSE(raw);
    // Both transports stop before any transfer, with the same "Failed to reach the print spooler:
    // " prefix.
    EXPECT_TRUE(raw.error().starts_with("Failed to reach the print spooler: ")) << raw.error();
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("Failed to reach the print spooler: ")) << text.error();
    EXPECT_FALSE(available);
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(Spooler, QueriesReportTheQueue) {
    // A mixed-case name, so the lookups below can differ from it only by case.
    CaptureQueue q("Kp_Query");
    ASSERT_TRUE(q.ok());
    auto names = call("list_printers", json::object());
    ASSERT_TRUE(names) << names.error();
    // list_printers replies with a JSON array of queue names that includes the new queue.
    EXPECT_NE(std::find(names->begin(), names->end(), q.name()), names->end());

    EXPECT_EQ(call("check_printer_availability", {{"printerName", q.name()}}).value(), true);
    std::string lower = utf8::to_lower(q.name());
    // The lower-cased name still finds the queue, but a longer name does not, so the match is on
    // the whole name and not on a prefix.
    EXPECT_EQ(check_printer_availability(lower), Result<bool>(true));
    EXPECT_EQ(check_printer_availability(q.name() + "_x"), Result<bool>(false));

    // Sharing switched off via lpadmin: the sharing check reports NotShared and the
    // troubleshooting report lists that as its one issue.
    ASSERT_EQ(test::run_tool({"lpadmin", "-p", q.name(), "-o", "printer-is-shared=false"}), 0);
    EXPECT_EQ(check_printer_sharing(q.name()).value(),
              sharing_status_json(q.name(), SharingFacts::NotShared));
    auto report = call("get_printer_troubleshooting_info", {{"printerName", q.name()}});
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["issues"], json::array({"Printer is not shared"}));

    // Sharing back on: the sharing check reports Shared and the report's status becomes "ok".
    ASSERT_EQ(test::run_tool({"lpadmin", "-p", q.name(), "-o", "printer-is-shared=true"}), 0);
    auto shared = call("check_printer_sharing", {{"printerName", q.name()}});
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, sharing_status_json(q.name(), SharingFacts::Shared));
    report = call("get_printer_troubleshooting_info", {{"printerName", q.name()}});
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["status"], "ok");

    std::string missing = test::unique_queue_name("kp_missing");
    // A missing queue is a NotFound answer, not an error.
    EXPECT_EQ(check_printer_sharing(missing).value(),
              sharing_status_json(missing, SharingFacts::NotFound));
}

// CUPS folds only ASCII letters when it looks a queue up; the availability check must still
// find a queue named beyond ASCII whatever case the page writes it in.
TEST_F(Spooler, AvailabilityIgnoresCaseBeyondAscii) {
    // Ü lies outside ASCII, so the lower-case name differs from the queue name in a way ASCII-only
    // folding cannot undo.
    CaptureQueue q("KÜCHE");
    ASSERT_TRUE(q.ok());
    const std::string lower = utf8::to_lower(q.name());
    // Guards the cases below: if lowering left the name unchanged, the case-insensitive rows would
    // test nothing.
    ASSERT_NE(lower, q.name());
    struct Case {
        std::string printer;
        bool available;
    };
    // Mixed case: Ü takes two UTF-8 bytes, so substr(3) drops "K" and "Ü" and "Kü" is put in
    // front. Dropping the last byte of the lower name gives a prefix, which must not match.
    const Case cases[] = {
        {q.name(), true},
        {lower, true},
        {"Kü" + q.name().substr(3), true},           // mixed case
        {lower.substr(0, lower.size() - 1), false},  // a part of the name is no printer
        {lower + "x", false},
    };
    for (const auto& c : cases) {
        // The library call and the command must agree for each spelling.
        EXPECT_EQ(check_printer_availability(c.printer), Result<bool>(c.available)) << c.printer;
        EXPECT_EQ(call("check_printer_availability", {{"printerName", c.printer}}).value(),
                  c.available)
            << c.printer;
    }
    // The troubleshooting report resolves the lower-case spelling to the same queue.
    auto report = call("get_printer_troubleshooting_info", {{"printerName", lower}});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["is_available"], true);
}

// A print counts only once the device has it: a queue that is stopped, refuses jobs or whose
// device does not answer in time is not available, fails the print and keeps no job that
// could come out after the "failed".
TEST_F(Spooler, APrintThatDoesNotReachTheDeviceFailsAndLeavesNothingQueued) {
    // A stopped or refusing queue is reported unavailable; a switched-off device leaves the queue
    // available, yet the print still fails.
    struct Case {
        const char* what;
        const char* tool;  // what is done to the queue first
        bool available;
    } cases[] = {
        {"stopped", "cupsdisable", false},
        {"refusing", "cupsreject", false},
        {"device off", nullptr, true},
    };
    for (const auto& c : cases) {
        // A fresh queue each case, so a tool applied in one case does not carry into the next.
        test::SwitchedOffPrinterQueue queue("kp_undelivered");
        ASSERT_TRUE(queue.ok());
        const std::string& name = queue.name();
        if (c.tool) {
            ASSERT_EQ(test::run_tool({c.tool, name}), 0);
        }
        EXPECT_EQ(check_printer_availability(name), Result<bool>(c.available)) << c.what;

        // The deadline bounds how long print_raw waits for the device. The watch is installed only
        // inside the inner block, so the checks read its final state.
        auto watch = std::make_shared<SpoolWatch>(std::chrono::steady_clock::now() +
                                                  std::chrono::seconds(2));
        Status sent = fail("");
        {
            ScopedSpoolWatch scope(watch);
            sent = print_raw(name, "Table 4");
        }
        EXPECT_FALSE(sent) << c.what;
        // The watch records that the document never reached the device; the print's error is shown
        // if not.
        EXPECT_TRUE(watch->was_not_handed_over()) << c.what << ": " << sent.error();
        // No job is left that could print after the failure was reported.
        EXPECT_EQ(active_jobs(name), 0u) << c.what;
    }
}

// A print whose caller follows the job itself ends once the spooler has the document, with the
// printer off too: its temporary file is gone then, and the log does not call it printed.
TEST_F(Spooler, AHandedOverTextPrintEndsWhenTheSpoolerHasTheDocument) {
    test::SwitchedOffPrinterQueue queue("kp_handed");
    ASSERT_TRUE(queue.ok());
    // defer_completion makes the print return once the spooler has the document; job_created keeps
    // the job id, and returning true lets the print go on.
    auto watch =
        std::make_shared<SpoolWatch>(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    watch->defer_completion = true;
    int job = 0;
    watch->job_created = [&](int id) {
        job = id;
        return true;
    };
    test::StdoutCapture out;
    Status sent = fail("not run");
    {
        ScopedSpoolWatch scope(watch);
        sent = print_to_windows_printer(queue.name(), "Table 5");
    }
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(temp_folder_empty());
    // The job stays active because the device is off; it is cancelled at the end so the queue is
    // left empty.
    EXPECT_EQ(active_jobs(queue.name()), 1u);
    EXPECT_TRUE(out.contains(platform::text_print_handed_line()));
    EXPECT_FALSE(out.contains(platform::text_print_done_line()));
    EXPECT_TRUE(platform::cancel_spool_job(job));
}

TEST_F(Spooler, BatchedPrintChecksThePrinterThenPrintsOneDocument) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    // Three entries of different shapes: an object with an id, a string and a null. All three are
    // counted as processed.
    json jobs = json::array({json{{"id", 7}}, "plain", nullptr});
    auto reply = call("test_batched_print", {{"printerName", q.name()}, {"jobs", jobs}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json{{"jobs_processed", 3},
                            {"message", "Batched print test completed on printer " + q.name()},
                            {"success", true}}));
    // Only the entry with an id gets a "JOB 7" header; the content lines are numbered by position,
    // 1 to 3.
    EXPECT_EQ(q.wait_for_one(),
              std::string("\x1B\x40\x1B\x61\x00\x1B\x21\x00", 8) +
                  "\n\n=== JOB 7 ===\nTest job 1 content\n\n\nTest job 2 content\n"
                  "\n\nTest job 3 content\n\n\n\n\x1B\x69");

    std::string missing = test::unique_queue_name("kp_missing");
    auto rejected = call("test_batched_print", {{"printerName", missing}, {"jobs", jobs}});
    // Unlike test_print, a missing printer rejects the command outright rather than replying with
    // success false.
    EXPECT_EQ(rejected, Result<json>(fail("Printer '" + missing + "' is not available")));
}

TEST_F(Spooler, PdfFromLoopbackReachesTheQueue) {
    CaptureQueue q;
    ASSERT_TRUE(q.ok());
    // 9 header bytes + 256 byte values + 7 trailer bytes = 272, the count the download line
    // reports.
    std::string pdf = "%PDF-1.4\n";
    for (int i = 0; i < 256; ++i) pdf.push_back(static_cast<char>(i));
    pdf += "\n%%EOF\n";
    // One route each for success, a 404, an empty body and a broken body.
    test::LocalServer server([&](httplib::Server& s) {
        s.Get("/doc.pdf", [&](const httplib::Request&, httplib::Response& r) {
            r.set_content(pdf, "application/pdf");
        });
        s.Get("/gone.pdf", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
        s.Get("/empty.pdf", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("", "application/pdf");
        });
        s.Get("/broken.pdf", [](const httplib::Request&, httplib::Response& r) {
            test::respond_with_broken_body(r);
        });
    });
    test::StdoutCapture out;
    Status printed = print_pdf_from_url(q.name(), server.url("/doc.pdf"));
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ(q.wait_for_one(), pdf);
    EXPECT_TRUE(temp_folder_empty());
    auto lines = out.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Downloading PDF from URL: " + server.url("/doc.pdf"));
    EXPECT_EQ(lines[1], "Downloaded 272 bytes from URL");
    EXPECT_TRUE(
        lines[2].starts_with("Saved PDF to temp file: " + print_temp_.str() + "/temp_print_"));
    EXPECT_EQ(lines[3], "✅ PDF from URL printed successfully");

    // A 404 fails the download with the HTTP status and its reason phrase.
    EXPECT_EQ(print_pdf_from_url(q.name(), server.url("/gone.pdf")),
              Status(fail("Failed to download PDF: HTTP 404 Not Found")));
    auto broken = print_pdf_from_url(q.name(), server.url("/broken.pdf"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to read PDF bytes: ")) << broken.error();
    // A file: URL is not fetched; it fails as a download error.
    auto refused = print_pdf_from_url(q.name(), "file:///etc/hostname");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to download PDF: ")) << refused.error();

    // An empty answer is no document: it must not count as printed.
    EXPECT_EQ(print_pdf_from_url(q.name(), server.url("/empty.pdf")),
              Status(fail("Failed to print PDF from URL: The PDF document is empty")));
    // The zero-byte download is logged before the empty document is refused.
    EXPECT_TRUE(out.contains("Downloaded 0 bytes from URL"));
    EXPECT_TRUE(out.contains("❌ Failed to print PDF from URL: The PDF document is empty"));

    std::string missing = test::unique_queue_name("kp_missing");
    // The download succeeds but the missing queue fails the print, and the temp file is still
    // removed.
    auto failed = print_pdf_from_url(missing, server.url("/doc.pdf"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to print PDF from URL: ")) << failed.error();
    EXPECT_TRUE(temp_folder_empty());
    // Across all the calls above, only the first document reached the queue.
    EXPECT_EQ(q.captured().size(), 1u);
}

}  // namespace
}  // namespace kp
