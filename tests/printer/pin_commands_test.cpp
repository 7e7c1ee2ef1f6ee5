// The drawer and cut commands around their blocking body: replies and lines per outcome.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/log.hpp"
#include "printer/printer_commands.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;

// The three outcomes a pin body can have: success, a returned failure, or a thrown exception.
enum class Body { Ok, Error, Throws };

// The body records each (printer, pin) it receives in seen, so the test can check it ran exactly
// once with the values passed through.
PrinterPinBody make_body(Body kind, std::vector<std::pair<std::string, bool>>* seen) {
    return [kind, seen](const std::string& printer, bool pin) -> Status {
        seen->emplace_back(printer, pin);
        if (kind == Body::Error) return fail("Print failed: The printer or class does not exist.");
        // The message contains quotes so the test can check that they come back backslash-escaped
        // in the reply.
        if (kind == Body::Throws) throw std::runtime_error("spool \"gone\"");
        return {};
    };
}

// Each case sets cut versus drawer, the body's outcome and the pin. It expects two printed lines
// and the reply text. A true pin is shown as "(pin: 1)" and a false one as "(pin: 2)".
TEST(PinCommands, RepliesAndLinesPerOutcome) {
    struct Case {
        bool cut;
        Body body;
        bool pin;
        std::vector<std::string> lines;
        std::string reply_prefix;  // the reply's text up to the task number, if any
        bool success;
    };
    const std::string err = "Print failed: The printer or class does not exist.";
    const Case cases[] = {
        {true,
         Body::Ok,
         true,
         {"Cutting paper on printer: Bar 1 (pin: 1)", "✅ Paper cut successfully on printer: Bar 1"},
         "Paper cut successfully on printer Bar 1",
         true},
        {true,
         Body::Error,
         false,
         {"Cutting paper on printer: Bar 1 (pin: 2)", "❌ Failed to cut paper on printer: " + err},
         err,
         false},
        {true,
         Body::Throws,
         true,
         {"Cutting paper on printer: Bar 1 (pin: 1)", "❌ Paper cut task failed: task "},
         "Paper cut task failed: task ",
         false},
        {false,
         Body::Ok,
         false,
         {"Opening cash drawer on printer: Bar 1 (pin: 2)",
          "✅ Cash drawer opened successfully on printer: Bar 1"},
         "Cash drawer opened successfully on printer Bar 1",
         true},
        {false,
         Body::Error,
         true,
         {"Opening cash drawer on printer: Bar 1 (pin: 1)",
          "❌ Failed to open cash drawer on printer: " + err},
         err,
         false},
        {false,
         Body::Throws,
         false,
         {"Opening cash drawer on printer: Bar 1 (pin: 2)", "❌ Cash drawer task failed: task "},
         "Cash drawer task failed: task ",
         false},
    };
    for (const auto& c : cases) {
        // StdoutCapture collects what the command prints. Clearing the log makes latest_log_lines
        // return only this case's two lines.
        test::StdoutCapture out;
        clear_log_for_tests();
        std::vector<std::pair<std::string, bool>> seen;
        auto body = make_body(c.body, &seen);
        json reply = c.cut ? cut_paper_command("Bar 1", c.pin, body)
                           : open_drawer_command("Bar 1", c.pin, body);

        // The body runs exactly once for every outcome, even when it throws.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], std::make_pair(std::string("Bar 1"), c.pin));
        EXPECT_EQ(reply["success"], c.success);
        // Exactly two keys: success, plus message when it succeeds or error when it fails.
        EXPECT_EQ(reply.size(), 2u);
        std::string text = c.success ? reply["message"] : reply["error"];
        auto lines = out.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], c.lines[0]);
        // A thrown body's reply carries a task number between the fixed prefix and suffix, and
        // that number is not known in advance. So only the ends are compared, and the printed line
        // must be "❌ " followed by the reply text exactly.
        if (c.body == Body::Throws) {
            EXPECT_TRUE(text.starts_with(c.reply_prefix)) << text;
            EXPECT_TRUE(text.ends_with(" panicked with message \"spool \\\"gone\\\"\"")) << text;
            EXPECT_TRUE(lines[1].starts_with(c.lines[1])) << lines[1];
            EXPECT_EQ(lines[1], "❌ " + text);
        } else {
            // Here the text is known exactly. The success reply reads "on printer Bar 1" without
            // the colon that the printed line has.
            EXPECT_EQ(text, c.reply_prefix);
            EXPECT_EQ(lines[1], c.lines[1]);
        }
        // The log holds the same lines, stamped.
        auto logged = latest_log_lines();
        ASSERT_EQ(logged.size(), 2u);
        // Each log entry is the printed line preceded by a stamp that ends in "] ".
        EXPECT_TRUE(logged[0].ends_with("] " + lines[0]));
        EXPECT_TRUE(logged[1].ends_with("] " + lines[1]));
    }
}

}  // namespace
}  // namespace kp
