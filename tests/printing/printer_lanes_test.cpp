// A printer's lane hands its tickets over in order, over a journal file, to a fake spooler that
// makes each ticket's job and answers the first document as the row says.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fake_ipp.hpp"
#include "journal/job_journal.hpp"
#include "local_server.hpp"
#include "printing/content_dispatch.hpp"
#include "printing/printer_lanes.hpp"
#include "routing/job_routing.hpp"
#include "test_support.hpp"

namespace kp {
namespace {

using json = nlohmann::json;

// A document refused for what it is fails its ticket alone: the lane goes on to the printer's
// next ticket. One whose job someone cancelled meanwhile is theirs, whatever the refusal said:
// the journal holds no cancel of the agent's for it, and none goes out. One the spooler never
// answered for may be whole there: nothing is cancelled, and it holds no later ticket.
TEST(PrinterLanes, ARefusedDocumentEndsItsTicketAloneAndACancelMeanwhileIsSomeoneElses) {
    struct Row {
        const char* who;
        std::uint16_t status;  // the answer to the first ticket's document
        const char* says;
        std::uint32_t state_after;  // its job's state when asked after the refusal; 0: not found
        HandOverEnd end;
        OwnCancel cancel;      // journaled for the first ticket's job
        int cancels;           // sent to the spooler
        bool garbled = false;  // the document's answer is no IPP answer at all
    };
    const Row rows[] = {
        // As CUPS answers when the queue was deleted meanwhile, or a job cancelled without job
        // history: it knows the job no more.
        {"refused: the job gone", 0x0406, "Job #17 does not exist.", 0, HandOverEnd::Rejected,
         OwnCancel::PrintAgain, 1},
        {"refused as not possible, the job found cancelled", 0x0404,
         "Job #17 is finished and cannot be altered.", 7, HandOverEnd::CanceledMeanwhile,
         OwnCancel::None, 0},
        {"never answered", 0, "", 3, HandOverEnd::Unanswered, OwnCancel::None, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        std::atomic<int> jobs{0}, documents{0}, cancels{0};
        test::LocalServer server([&](httplib::Server& s) {
            s.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
                const std::string gone = "Job #17 does not exist.";
                std::string answer = test::ipp_answer(req.body, 0);
                switch (test::ipp_operation(req.body)) {
                    case test::kCreateJob:
                        answer = test::ipp_answer(req.body, 0, "",
                                                  test::job_group('\x21', "job-id", 17 + jobs++));
                        break;
                    case test::kSendDocument:
                        if (documents++ == 0)
                            answer = row.garbled ? std::string("cut off")
                                                 : test::ipp_answer(req.body, row.status, row.says);
                        break;
                    case test::kGetJobAttributes:
                        answer = row.state_after == 0
                                     ? test::ipp_answer(req.body, 0x0406, gone)
                                     : test::ipp_answer(
                                           req.body, 0, "",
                                           test::job_group('\x23', "job-state", row.state_after));
                        break;
                    case test::kCancelJob:
                        ++cancels;
                        if (row.state_after == 0) answer = test::ipp_answer(req.body, 0x0406, gone);
                        break;
                    default:
                        break;
                }
                res.set_content(answer, "application/ipp");
            });
        });
        test::TempDir temp;
        test::ScopedEnv tmpdir("TMPDIR", temp.str());
        test::ScopedEnv cups("CUPS_SERVER", "127.0.0.1:" + std::to_string(server.port()));
        test::StdoutCapture quiet;

        std::vector<std::string> notes;
        auto journal = JobJournal::open((temp.path() / "journal.sqlite3").string(), notes);
        ASSERT_FALSE(journal->in_memory());
        const json pulled = json::array({
            {{"id", 1}, {"payload_data", "Table 9"}, {"printer", {{"name", "Kitchen"}}}},
            {{"id", 2}, {"payload_data", "Table 10"}, {"printer", {{"name", "Kitchen"}}}},
        });
        auto admitted = journal->admit(pulled, now_utc());
        ASSERT_TRUE(admitted) << admitted.error();
        ASSERT_TRUE(journal->route_all(
            {{(*admitted)[0].seq, {"Kitchen"}}, {(*admitted)[1].seq, {"Kitchen"}}}));
        const std::vector<JournalDelivery> open = journal->open_deliveries();
        ASSERT_EQ(open.size(), 2u);
        std::vector<PrintJobBatchItem> items;
        for (std::size_t i = 0; i < open.size(); ++i) {
            items.push_back(batch_item(pulled[i], *choose_payload(pulled[i])));
            items.back().delivery = open[i].id;
        }

        PrinterLanes lanes(*journal, PrintPaths::standard(), {});
        ASSERT_TRUE(lanes.start("Kitchen", items));
        auto ended = [&] {
            const auto snap = lanes.snapshot();
            for (const auto& [delivery, entry] : snap.entries)
                if (entry.end == HandOverEnd::Running) return false;
            return snap.entries.size() == items.size();
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended() && std::chrono::steady_clock::now() < until)
            lanes.wait_for_news(std::chrono::milliseconds(100));
        lanes.stop();

        const PrinterLanes::Snapshot snap = lanes.snapshot();
        ASSERT_EQ(snap.entries.size(), 2u);
        const PrinterLanes::Entry& first = snap.entries.at(open[0].id);
        EXPECT_EQ(first.end, row.end);
        EXPECT_EQ(first.spool_job, 17);
        // The spooler's own words: its queue is there, so no advice about it.
        if (row.garbled)
            EXPECT_TRUE(first.text.starts_with(
                "The print spooler did not answer for the ticket's document"))
                << first.text;
        else
            EXPECT_EQ(first.text, std::string("Print failed: ") + row.says);
        EXPECT_FALSE(first.stops_lane);
        const PrinterLanes::Entry& second = snap.entries.at(open[1].id);
        EXPECT_EQ(second.end, HandOverEnd::Whole);
        EXPECT_EQ(second.spool_job, 18);

        ASSERT_EQ(snap.deliveries.size(), 2u);
        EXPECT_EQ(snap.deliveries[0].spool_job, 17);
        EXPECT_EQ(snap.deliveries[0].cancel, row.cancel);
        EXPECT_EQ(snap.deliveries[1].spool_job, 18);
        EXPECT_EQ(snap.deliveries[1].cancel, OwnCancel::None);
        EXPECT_EQ(cancels.load(), row.cancels);
    }
}

}  // namespace
}  // namespace kp
