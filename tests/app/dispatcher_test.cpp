/*
 * Tests for the command dispatcher and the task runtime. call() sends one CommandCall through
 * dispatch_command, with a respond callback that stores the reply in an Outcome along with whether
 * the name was found. The dispatcher tests cover exact name matching, rejection texts for bad
 * arguments, optional-text and JSON argument kinds, the shared polling flag, and table name
 * uniqueness. The runtime tests check that blocked tasks do not starve inline replies or new
 * tasks, that an abandoned blocking task still runs to its end, and how a throwing body is
 * reported.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>

#include "app/dispatcher.hpp"
#include "command_call.hpp"
#include "core/polling.hpp"
#include "core/runtime.hpp"

namespace kp {
namespace {

using json = nlohmann::json;

// Dispatches one call and returns what the page would receive.
struct Outcome {
    bool known = false;
    bool answered = false;
    // Starts as a failure, so a call that never replied is visible to the test.
    CommandResult result = fail("no reply");
};

// out is read after dispatch returns, so it only holds replies given during dispatch itself.
Outcome call(const std::string& name, std::optional<json> args, bool bytes = false) {
    Outcome out;
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.bytes_payload = bytes;
    c.respond = [&out](CommandResult r) {
        out.answered = true;
        out.result = std::move(r);
    };
    // known is dispatch_command's return value, true when the name was in the table.
    out.known = test::dispatch_command(std::move(c), CommandContext{});
    return out;
}

TEST(Dispatcher, NamesMatchExactly) {
    // A trailing space, different case, an unlisted name, the empty string, and an overlong name
    // must all miss without any reply.
    for (const char* name : {"get_config ", "Get_config", "print_to_bluetooth_printer", "",
                             "a_name_that_is_far_too_long_to_be_any_command"}) {
        auto out = call(name, json::object());
        EXPECT_FALSE(out.known) << name;
        EXPECT_FALSE(out.answered);
    }
    // The name is inserted as given, so its trailing space gives two spaces before "not found".
    EXPECT_EQ(not_found_text("get_config "), "Command get_config  not found");
    EXPECT_TRUE(call("get_app_version", json::object()).known);
}

// What the shell is handed answers every call: an unknown name with its not-found text.
TEST(Dispatcher, APageCallIsAlwaysAnswered) {
    // rejection is the expected error text, or nullopt when the call must succeed.
    struct Case {
        const char* name;
        std::optional<std::string> rejection;
    } cases[] = {{"get_config ", "Command get_config  not found"},
                 {"", "Command  not found"},
                 {"get_polling_status", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CommandResult> reply;
        CommandCall call;
        call.name = c.name;
        call.args = json::object();
        call.respond = [&reply](CommandResult r) { reply = std::move(r); };
        // Unlike dispatch_command, page_call answers an unknown name itself with the not-found
        // text.
        test::dispatcher().page_call(std::move(call), CommandContext{});
        ASSERT_TRUE(reply);
        // The reply holds a value exactly when no rejection is expected.
        ASSERT_EQ(reply->has_value(), !c.rejection);
        if (c.rejection) {
            EXPECT_EQ(reply->error(), *c.rejection);
        }
    }
}

TEST(Dispatcher, ArgumentRejectionTexts) {
    struct Case {
        const char* name;
        std::optional<json> args;
        bool bytes;
        const char* rejection;
    } cases[] = {
        {"save_config", json::object(), false,
         "invalid args `configPath` for command `save_config`: command save_config missing "
         "required key configPath"},
        {"save_config", std::nullopt, false,
         "invalid args `configPath` for command `save_config`: command save_config missing "
         "required key configPath"},
        {"set_polling_status", json{{"isActive", "true"}}, false,
         "invalid args `isActive` for command `set_polling_status`: invalid type: string "
         "\"true\", expected a boolean"},
        {"set_polling_status", json{{"isActive", nullptr}}, false,
         "invalid args `isActive` for command `set_polling_status`: invalid type: null, expected "
         "a boolean"},
        {"greet", json{{"name", 5}}, false,
         "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
        {"greet", json{{"name", 1.5}}, false,
         "invalid args `name` for command `greet`: invalid type: floating point `1.5`, expected "
         "a string"},
        {"greet", json{{"name", json::array()}}, false,
         "invalid args `name` for command `greet`: invalid type: sequence, expected a string"},
        {"greet", json::object(), true,
         "invalid args `name` for command `greet`: command greet expected a value for key name "
         "but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        // Reset for each case, so the check below shows that no rejected set_polling_status
        // changed the flag.
        set_polling_active(false);
        auto out = call(c.name, c.args, c.bytes);
        ASSERT_TRUE(out.known && out.answered) << c.name;
        ASSERT_FALSE(out.result) << c.name;
        EXPECT_EQ(out.result.error(), c.rejection);
        EXPECT_FALSE(polling_active());
    }
}

TEST(Dispatcher, OptionalTextAndJsonValueKinds) {
    // A local spec with a null handler, so only read_call_args is exercised, not dispatch.
    CommandSpec spec{"probe",
                     {{"baseUrl", ArgKind::OptionalText}, {"jobs", ArgKind::JsonArray}},
                     RunMode::Inline,
                     nullptr};
    auto read = [&](json args) {
        CommandCall c;
        c.name = "probe";
        c.args = std::move(args);
        return read_call_args(spec, c);
    };
    auto absent = read(json{{"jobs", json::array()}});
    ASSERT_TRUE(absent);
    // An absent key and an explicit null both give an empty optional text.
    EXPECT_FALSE(absent->optional_text(0));
    auto null = read(json{{"baseUrl", nullptr}, {"jobs", json::array({1})}});
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->optional_text(0));
    EXPECT_EQ(null->json(1), json::array({1}));
    // A number is rejected for an optional text argument rather than treated as absent.
    auto number = read(json{{"baseUrl", 3}, {"jobs", json::array()}});
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error(),
              "invalid args `baseUrl` for command `probe`: invalid type: integer `3`, expected a "
              "string");
    auto not_array = read(json{{"jobs", json::object()}});
    ASSERT_FALSE(not_array);
    EXPECT_EQ(not_array.error(),
              "invalid args `jobs` for command `probe`: invalid type: map, expected a sequence");
}

TEST(Dispatcher, SmallCommandsAndPollingFlag) {
    set_polling_active(false);
    EXPECT_EQ(call("get_polling_status", json::object()).result->value, json(false));
    // The extra key is ignored.
    auto set = call("set_polling_status", json{{"isActive", true}, {"extra", 1}});
    ASSERT_TRUE(set.result);
    EXPECT_TRUE(set.result->value.is_null());
    EXPECT_EQ(call("get_polling_status", json::object()).result->value, json(true));
    EXPECT_EQ(call("get_app_version", json::object()).result->value, json("3.0.1"));
    EXPECT_EQ(call("get_app_identifier", std::nullopt).result->value, json("com.korvana.printer"));
    EXPECT_EQ(call("greet", json{{"name", "Ana"}}).result->value,
              json("Hello, Ana! You've been greeted from C++!"));
    // Leaves the shared flag off for other tests.
    set_polling_active(false);
}

TEST(Dispatcher, EveryTableEntryIsUniqueAndWithinNameLimits) {
    std::set<std::string_view> names;
    for (const auto& spec : test::dispatcher().table()) {
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        // Each name is 5 to 32 characters long, and find must return the address of this very
        // table row.
        EXPECT_GE(spec.name.size(), 5u);
        EXPECT_LE(spec.name.size(), 32u);
        EXPECT_EQ(test::dispatcher().find(spec.name), &spec);
    }
}

TEST(Runtime, BlockedTasksDelayNeitherInlineRepliesNorOtherTasks) {
    // Occupy more workers than the pool starts with, all blocked.
    constexpr int kBlocked = 12;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // started ensures all twelve tasks are blocked before the checks run; finished waits until
    // they have all left the wait.
    std::latch started(kBlocked);
    std::latch finished(kBlocked);
    for (int i = 0; i < kBlocked; ++i)
        spawn_task([&] {
            started.count_down();
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return release; });
            }
            finished.count_down();
        });
    started.wait();

    // An inline command is answered before dispatch returns.
    auto inline_reply = call("get_app_version", json::object());
    EXPECT_TRUE(inline_reply.answered);

    // A further task still runs while the others stay blocked.
    std::promise<void> ran;
    spawn_task([&] { ran.set_value(); });
    // The ten-second bound makes a starved pool fail the test instead of hanging it.
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The tasks use this frame's mutex: they must be done with it before it goes.
    finished.wait();
}

// The task handle is destroyed while its body waits on cv; the body must still run once go is set.
TEST(Runtime, BlockingBodyRunsToItsEndAfterItsWaiterGaveUp) {
    std::promise<void> finished;
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    {
        // Its waiter lets go of it before it ends.
        auto task = blocking_print_task([&]() -> Status {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return go; });
            finished.set_value();
            return {};
        });
    }
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    // finished is set only inside the body, so a ready future proves it ran after its handle was
    // gone.
    EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, ABodyThatThrowsBecomesTheRuntimesFailureAccount) {
    // A thrown std::exception's message is quoted, with its inner quotes escaped, after the task
    // id.
    auto task = blocking_print_task([]() -> Status { throw std::runtime_error("boom \"x\""); });
    auto outcome = task.wait();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "task " + std::to_string(task.id()) + " panicked with message \"boom \\\"x\\\"\"");
    // A throw that is not a std::exception gives the bare "panicked" text with no message.
    auto bare = blocking_print_task([]() -> Status { throw 42; });
    auto bare_outcome = bare.wait();
    ASSERT_FALSE(bare_outcome);
    EXPECT_EQ(bare_outcome.error(), "task " + std::to_string(bare.id()) + " panicked");
    // wait() nests two results: the outer one succeeds when the body returned without throwing,
    // and the inner Status is the body's own failure.
    auto ok = blocking_print_task([]() -> Status { return fail("transport said no"); }).wait();
    ASSERT_TRUE(ok);
    ASSERT_FALSE(*ok);
    EXPECT_EQ(ok->error(), "transport said no");
}

}  // namespace
}  // namespace kp
