// The printer paths against a fake spooler: refusals, and answers a real one does not give on
// cue.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "fake_ipp.hpp"
#include "local_server.hpp"
#include "platform/print_advice.hpp"
#include "platform/printers.hpp"
#include "printer/print_transport.hpp"
#include "printer/printer_queries.hpp"
#include "printer/spool_watch.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using test::ipp_answer;
using test::ipp_operation;
using test::job_group;

// A spooler that makes job 17 and answers its document with `status` and `says`. Asked after,
// the job is in `state` (0: the spooler no longer knows it, as a cancel of it then says too).
// `cancels` counts the cancels; any other request gets `other`.
std::string refusing_document(const std::string& request, std::uint16_t status, const char* says,
                              std::uint32_t state, std::atomic<int>& cancels, std::uint16_t other) {
    const std::string gone = "Job #17 does not exist.";
    switch (ipp_operation(request)) {
        case test::kCreateJob:
            return ipp_answer(request, 0, "", job_group('\x21', "job-id", 17));
        case test::kSendDocument:
            return ipp_answer(request, status, says);
        case test::kGetJobAttributes:
            return state == 0 ? ipp_answer(request, 0x0406, gone)
                              : ipp_answer(request, 0, "", job_group('\x23', "job-state", state));
        case test::kCancelJob:
            ++cancels;
            return state == 0 ? ipp_answer(request, 0x0406, gone) : ipp_answer(request, 0);
        default:
            return ipp_answer(request, other);
    }
}

TEST(RefusingSpooler, ARefusalIsAFailedQueryNotAnError) {
    test::LocalServer server([](httplib::Server& s) {
        s.Post("/", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(ipp_answer(req.body, 0x0401), "application/ipp");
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
    EXPECT_EQ(text, Status(fail("ACCESS_ERROR:" + platform::access_advice("Kitchen"))));
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// A spooler that cannot take a job now (at a limit, busy, out of service for a while) leaves the
// ticket waiting; one that refuses it for any other reason fails the print.
TEST(RefusingSpooler, ARefusalForNowIsNotHandedOverAndOthersFail) {
    struct Row {
        std::uint16_t status;
        const char* says;
        platform::SpoolErrorKind kind;
        bool waits;
    };
    using K = platform::SpoolErrorKind;
    const Row rows[] = {
        {0x0404, "Too many active jobs.", K::AtLimit, true},  // client-error-not-possible
        {0x0507, "The printer is busy.", K::AtLimit, true},   // server-error-busy
        {0x0502, "Back soon.", K::AtLimit, true},             // server-error-service-unavailable
        {0x0505, "Try again.", K::AtLimit, true},             // server-error-temporary-error
        {0x050B, "Queue full.", K::AtLimit, true},            // server-error-too-many-jobs
        {0x0401, "Not for you.", K::Forbidden, false},        // client-error-forbidden
        {0x0500, "Broken.", K::Other, false},                 // server-error-internal-error
    };
    std::atomic<const Row*> current{nullptr};
    test::LocalServer server([&](httplib::Server& s) {
        s.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
            const Row* row = current.load();
            res.set_content(ipp_answer(req.body, row->status, row->says), "application/ipp");
        });
    });
    test::TempDir temp;
    test::ScopedEnv tmpdir("TMPDIR", temp.str());
    test::ScopedEnv cups("CUPS_SERVER", "127.0.0.1:" + std::to_string(server.port()));
    const auto document = temp.path() / "ticket.bin";
    test::write_file(document, "Table 9");
    // libcups keeps its server per thread, so ask from a fresh one.
    std::thread([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.says);
            current = &row;
            bool created = false;
            auto submitted = platform::submit_raw_file("Kitchen", document.string(), "ticket",
                                                       {[&](int) { return created = true; }, {}});
            ASSERT_FALSE(submitted);
            EXPECT_EQ(submitted.error().kind, row.kind);
            EXPECT_EQ(submitted.error().text, row.says);
            EXPECT_FALSE(created);

            auto watch = std::make_shared<SpoolWatch>(std::chrono::steady_clock::now() +
                                                      std::chrono::seconds(5));
            Status sent;
            {
                ScopedSpoolWatch scope(watch);
                sent = print_raw("Kitchen", "Table 9");
            }
            EXPECT_EQ(sent, Status(fail(std::string("Print failed: ") + row.says)));
            EXPECT_EQ(watch->was_not_handed_over(), row.waits);
            EXPECT_EQ(watch->reason(), row.waits ? row.says : "");

            // The framed text print names the spooler's answer too (no program ran to have
            // output of its own); a refusal of this user is the access advice.
            Status text;
            {
                ScopedSpoolWatch scope(std::make_shared<SpoolWatch>(
                    std::chrono::steady_clock::now() + std::chrono::seconds(5)));
                text = print_to_windows_printer("Kitchen", "Table 9");
            }
            EXPECT_EQ(text, Status(fail(row.kind == K::Forbidden
                                            ? "ACCESS_ERROR:" + platform::access_advice("Kitchen")
                                            : std::string("Print failed: ") + row.says)));
        }
    }).join();
}

// The spooler makes the job and refuses its document for what it is (not for a limit): the
// submission fails with the spooler's text, and the job is cancelled as the caller's own. A job
// found cancelled after the refusal, whatever the refusal said, was cancelled by someone else:
// the caller's cancel neither is recorded nor goes out. What Debian 12's CUPS answers for a job
// someone cancelled meanwhile, before its document or while its data is on its way: it takes
// the document (successful-ok, no message) when it keeps its job history, and without one it
// has forgotten the job ("Job #17 does not exist.", as for every later question about it).
TEST(RefusingSpooler, ADocumentRefusedForWhatItIsFailsAndAJobCancelledMeanwhileStaysTheirs) {
    using K = platform::SpoolErrorKind;
    struct Row {
        const char* who;
        std::uint16_t status;  // the answer to Send-Document
        const char* says;
        std::uint32_t state_after;  // the job's state when asked after it; 0: not found
        std::optional<K> kind;      // of the refusal; none: the document was taken
        bool cancelled_by_caller;
    };
    const Row rows[] = {
        {"refused for its format, as CUPS does, the job waiting for a document", 0x040A,
         "Unsupported document-format \"application/x-bogus\".", 4, K::Other, true},
        {"cancelled meanwhile, CUPS with its job history: the document taken", 0, "", 7,
         std::nullopt, false},
        {"cancelled meanwhile, CUPS without job history: the job forgotten", 0x0406,
         "Job #17 does not exist.", 0, K::Other, true},
        {"cancelled meanwhile, refused as not possible", 0x0404,
         "Job #17 is finished and cannot be altered.", 7, K::JobCanceled, false},
        {"cancelled meanwhile, refused for its format", 0x040A, "Unsupported document-format.", 7,
         K::JobCanceled, false},
        {"not possible for a job still waiting: a limit", 0x0404, "Try again later.", 3, K::AtLimit,
         true},
    };
    std::atomic<const Row*> current{nullptr};
    std::atomic<int> cancels{0};
    test::LocalServer server([&](httplib::Server& s) {
        s.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
            const Row& row = *current.load();
            res.set_content(
                refusing_document(req.body, row.status, row.says, row.state_after, cancels, 0x0501),
                "application/ipp");
        });
    });
    test::TempDir temp;
    test::ScopedEnv cups("CUPS_SERVER", "127.0.0.1:" + std::to_string(server.port()));
    const auto document = temp.path() / "ticket.bin";
    test::write_file(document, "Table 9");
    std::thread([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.who);
            current = &row;
            cancels = 0;
            int created = 0;
            int recorded_cancel = 0;
            auto submitted =
                platform::submit_raw_file("Kitchen", document.string(), "ticket",
                                          {[&](int id) { return (created = id) != 0; },
                                           [&](int id) { return (recorded_cancel = id) != 0; }});
            EXPECT_EQ(created, 17);
            EXPECT_EQ(recorded_cancel, row.cancelled_by_caller ? 17 : 0);
            EXPECT_EQ(cancels.load(), row.cancelled_by_caller ? 1 : 0);
            if (!row.kind) {
                ASSERT_TRUE(submitted) << submitted.error().text;
                EXPECT_EQ(*submitted, 17);
                continue;
            }
            ASSERT_FALSE(submitted);
            EXPECT_EQ(submitted.error().kind, *row.kind);
            EXPECT_EQ(submitted.error().text, row.says);
        }
    }).join();
}

// A document refused after its job was made is reported as the spooler worded the refusal:
// the queue is there, so no advice about a missing queue or its access fits, whatever the
// refusal's status. CUPS answers "not found" to a document whose queue was deleted meanwhile.
TEST(RefusingSpooler, ADocumentRefusedAfterItsJobWasMadeIsReportedInTheSpoolersWords) {
    struct Row {
        std::uint16_t status;
        const char* says;
    };
    const Row rows[] = {
        {0x0406, "Job #17 does not exist."},                         // client-error-not-found
        {0x0401, "Forbidden."},                                      // client-error-forbidden
        {0x0403, "Not authorized."},                                 // not-authorized
        {0x0506, "Destination \"Kitchen\" is not accepting jobs."},  // not-accepting-jobs
    };
    std::atomic<const Row*> current{nullptr};
    std::atomic<int> cancels{0};
    test::LocalServer server([&](httplib::Server& s) {
        s.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
            const Row& row = *current.load();
            res.set_content(refusing_document(req.body, row.status, row.says, 4, cancels, 0),
                            "application/ipp");
        });
    });
    test::TempDir temp;
    test::ScopedEnv tmpdir("TMPDIR", temp.str());
    test::ScopedEnv cups("CUPS_SERVER", "127.0.0.1:" + std::to_string(server.port()));
    std::thread([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.says);
            current = &row;
            auto watch = std::make_shared<SpoolWatch>(std::chrono::steady_clock::now() +
                                                      std::chrono::seconds(5));
            Status text;
            {
                ScopedSpoolWatch scope(watch);
                text = print_to_windows_printer("Kitchen", "Table 9");
            }
            EXPECT_EQ(text, Status(fail(std::string("Print failed: ") + row.says)));
            // Refused, not waiting for the queue: the ticket fails with that text.
            EXPECT_FALSE(watch->was_not_handed_over());
        }
    }).join();
}

// The spooler has the whole document and its answer breaks off (a reload cuts the connection
// just then): that is no refusal. The job may print, so it is neither cancelled nor failed;
// the caller asks after it.
TEST(RefusingSpooler, ADocumentWhoseAnswerBreaksOffIsLeftToTheSpooler) {
    std::atomic<int> documents{0};
    std::atomic<int> cancels{0};
    test::LocalServer server([&](httplib::Server& s) {
        s.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
            switch (ipp_operation(req.body)) {
                case 0x0005:  // Create-Job
                    res.set_content(ipp_answer(req.body, 0, "", job_group('\x21', "job-id", 19)),
                                    "application/ipp");
                    break;
                case 0x0006:  // Send-Document
                    ++documents;
                    test::respond_with_broken_body(res);
                    break;
                case 0x0008:  // Cancel-Job
                    ++cancels;
                    [[fallthrough]];
                default:
                    res.set_content(ipp_answer(req.body, 0), "application/ipp");
            }
        });
    });
    test::TempDir temp;
    test::ScopedEnv cups("CUPS_SERVER", "127.0.0.1:" + std::to_string(server.port()));
    const auto document = temp.path() / "ticket.bin";
    test::write_file(document, "Table 9");
    std::thread([&] {
        int recorded_cancel = 0;
        auto submitted = platform::submit_raw_file(
            "Kitchen", document.string(), "ticket",
            {[](int) { return true; }, [&](int id) { return (recorded_cancel = id) != 0; }});
        ASSERT_FALSE(submitted);
        EXPECT_EQ(submitted.error().kind, platform::SpoolErrorKind::Unanswered)
            << submitted.error().text;
        EXPECT_EQ(recorded_cancel, 0);
    }).join();
    EXPECT_EQ(documents.load(), 1);
    EXPECT_EQ(cancels.load(), 0);
}

// A job the caller cannot record is cancelled before any byte of its document goes out. What
// becomes of its ticket: SpoolerWord.ATicketWhoseJobTheJournalCannotRecordWaitsUntilItCan.
TEST(RefusingSpooler, AJobItsCallerCannotRecordIsCancelledBeforeItsDocument) {
    std::atomic<int> documents{0};
    std::atomic<int> cancels{0};
    test::LocalServer server([&](httplib::Server& s) {
        s.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
            const auto op = ipp_operation(req.body);
            if (op == 0x0006) ++documents;
            if (op == 0x0008) ++cancels;
            res.set_content(op == 0x0005
                                ? ipp_answer(req.body, 0, "", job_group('\x21', "job-id", 18))
                                : ipp_answer(req.body, 0),
                            "application/ipp");
        });
    });
    test::TempDir temp;
    test::ScopedEnv cups("CUPS_SERVER", "127.0.0.1:" + std::to_string(server.port()));
    const auto document = temp.path() / "ticket.bin";
    test::write_file(document, "Table 9");
    std::thread([&] {
        auto submitted = platform::submit_raw_file("Kitchen", document.string(), "ticket",
                                                   {[](int) { return false; }, {}});
        ASSERT_FALSE(submitted);
        EXPECT_NE(submitted.error().text.find("could not be recorded"), std::string::npos)
            << submitted.error().text;
    }).join();
    EXPECT_EQ(documents.load(), 0);
    EXPECT_EQ(cancels.load(), 1);
}

// A queue that asks for a login answers the agent with a refusal. Run from a terminal (as
// `bash scripts/run` does), libcups would otherwise ask for a password on it and wait there,
// holding the printer's lane and the poll for ever.
TEST(RefusingSpooler, AQueueThatAsksForALoginIsRefusedWithoutWaitingOnTheTerminal) {
    test::LocalServer server([](httplib::Server& s) {
        auto ask_login = [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"CUPS\"");
        };
        s.Post("/", ask_login);
        s.Post("/printers/Kitchen", ask_login);
    });
    test::TempDir temp;
    test::ScopedEnv tmpdir("TMPDIR", temp.str());
    test::ScopedEnv cups("CUPS_SERVER", "127.0.0.1:" + std::to_string(server.port()));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session of its own whose controlling terminal no one types on.
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::setsid() < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::open(::ptsname(master), O_RDWR) < 0)
            ::_exit(3);
        Status text;
        std::thread([&] { text = print_to_windows_printer("Kitchen", "Table 9"); }).join();
        ::_exit(text == Status(fail("ACCESS_ERROR:" + platform::access_advice("Kitchen"))) ? 0 : 1);
    }
    int status = 0;
    pid_t ended = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the print waited on the terminal for a password";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not the access advice, 3: no terminal to run on";
}

// A spooler may name a job with its language (nameWithLanguage): the job is still the one of
// that name, asked alone or with a backlog in one list. Taken for another name, every job of
// the agent's would look given to someone else, as after a restart that lost them.
TEST(RefusingSpooler, AJobNamedWithItsLanguageKeepsItsName) {
    auto job = [](int id) {
        return std::string(1, '\x02') + test::ipp_attribute('\x21', "job-id", test::ipp_int(id)) +
               test::ipp_attribute('\x23', "job-state", test::ipp_int(3)) +
               test::ipp_attribute('\x36', "job-name",
                                   test::ipp_with_language("en", "ticket-" + std::to_string(id)));
    };
    test::LocalServer server([&](httplib::Server& s) {
        s.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
            const std::string uri = "ipp://localhost/jobs/";
            switch (ipp_operation(req.body)) {
                case test::kGetJobAttributes: {
                    const auto at = req.body.find(uri);
                    const int id =
                        at == std::string::npos ? 0 : std::atoi(req.body.c_str() + at + uri.size());
                    res.set_content(ipp_answer(req.body, 0, "", job(id)), "application/ipp");
                    break;
                }
                case test::kGetJobs: {
                    std::string all;
                    for (int id = 17; id < 17 + 16; ++id) all += job(id);
                    res.set_content(ipp_answer(req.body, 0, "", all), "application/ipp");
                    break;
                }
                default:
                    res.set_content(ipp_answer(req.body, 0x0501), "application/ipp");
            }
        });
    });
    test::ScopedEnv cups("CUPS_SERVER", "127.0.0.1:" + std::to_string(server.port()));
    std::thread([&] {
        for (std::size_t count : {std::size_t{1}, std::size_t{16}}) {
            SCOPED_TRACE(count);
            std::vector<int> ids;
            for (int id = 17; ids.size() < count; ++id) ids.push_back(id);
            auto facts = platform::spool_job_facts(ids);
            ASSERT_TRUE(facts) << facts.error().text;
            ASSERT_EQ(facts->size(), count);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_TRUE((*facts)[i]) << (*facts)[i].error().text;
                EXPECT_EQ((*facts)[i]->name, "ticket-" + std::to_string(ids[i]));
                EXPECT_EQ((*facts)[i]->state, platform::SpoolJobState::Pending);
            }
        }
    }).join();
}

}  // namespace
}  // namespace kp
