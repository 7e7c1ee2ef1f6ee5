// What becomes of a ticket in each case a round can meet, written out by hand: one row a case,
// with why.
//
// Cases that cannot occur, and so have no row:
// - a lane still sending a ticket, or one whose hand-over just ended without a spooler job
//   (printed, failed, not taken), together with a word of the spooler's on a job: without a job
//   there is nothing to ask, and a running lane's job is not asked about;
// - a waiting delivery with a spooler job: the job id is journaled together with "printing";
// - a job listed as incoming after its lane gave its whole document: the spooler has it all;
// - the agent's expiry journaled for a ticket that is not overdue: the expiry is sent only once
//   it is (the table treats such a ticket as overdue);
// - a lane's hand-over that ended refused or unanswered without a job id journaled: both are
//   ends of a job the spooler made, whose id reached the journal first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printing/delivery_table.hpp"

namespace kp {
namespace {

using HO = HandOverEnd;
using W = JobWord;
using O = Outcome;
using OC = OwnCancel;
using S = SpoolSeen;

struct Row {
    const char* why;
    DeliveryCase c;
    Outcome outcome;
    const char* says = "";  // a part of the report's text or the waiting reason ("": any)
    OwnCancel cancel = OwnCancel::None;
    std::optional<SpoolSeen> seen = std::nullopt;
    bool lost_word = false;
    const char* logs = nullptr;  // a part of the line it earns ("": none; null: not asked)
};

// A printing delivery whose job the spooler has.
DeliveryCase printing(W word, S seen = S::Nothing, OC cancel = OC::None, bool overdue = false) {
    DeliveryCase c;
    c.state = DeliveryState::Printing;
    c.has_job = true;
    c.word = word;
    c.seen = seen;
    c.cancel = cancel;
    c.overdue = overdue;
    return c;
}
DeliveryCase with(DeliveryCase c, HO hand_over) {
    c.hand_over = hand_over;
    return c;
}
DeliveryCase processed(DeliveryCase c) {
    c.processed = true;
    return c;
}
DeliveryCase after_restart(DeliveryCase c) {
    c.restart_since_made = true;
    return c;
}
DeliveryCase waiting(bool overdue, HO hand_over = HO::None) {
    DeliveryCase c;
    c.overdue = overdue;
    c.hand_over = hand_over;
    return c;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // A lane's hand-over.
        {"a lane is still sending it: nothing is decided", waiting(false, HO::Running),
         O::AskAgain},
        {"a lane still sending it, whose job id is journaled already",
         with(printing(W::None), HO::Running), O::AskAgain},
        {"an empty document makes no job: printed", waiting(false, HO::Printed), O::Printed},
        {"the print path failed before the spooler made a job", waiting(false, HO::Failed),
         O::Failed, "no such file", OC::None, std::nullopt, false, "Print failed: no such file"},
        {"the printer was off, its queue stopped, the spooler unreachable or full: it waits "
         "with why, logged once per printer by the round",
         waiting(false, HO::NotTaken), O::HandOverAgain, "no such file", OC::None, std::nullopt,
         false, ""},

        // Waiting in the journal.
        {"waiting, in time: it waits for a lane", waiting(false), O::AskAgain},
        {"waiting too long: expired with why it waited", waiting(true), O::Expired,
         "Expired: Printer 'Bar' is not available", OC::None, std::nullopt, false, "expired"},
        {"printing without a job id: its document never went out, so it is safe to send again",
         [] {
             DeliveryCase c;
             c.state = DeliveryState::Printing;
             return c;
         }(),
         O::HandOverAgain, "Interrupted before it reached the spooler"},

        // The spooler has its job.
        {"no word this round (not asked, or no answer): asked again", printing(W::None),
         O::AskAgain},
        {"no word, but a restart proved since it was seen queued: the journal keeps the proof",
         after_restart(printing(W::None, S::Queued)), O::AskAgain, "", OC::None,
         S::QueuedThenRestart},
        {"completed: printed", printing(W::Completed), O::Printed},
        {"completed after the agent's expiry was sent: printed, the expiry did not take",
         printing(W::Completed, S::Processing, OC::ExpireTaken, true), O::Printed},
        {"completed after the agent cancelled it to print again: printed, never sent again",
         printing(W::Completed, S::Queued, OC::PrintAgain), O::Printed},
        {"queued: the spooler's still; what was seen is journaled", printing(W::Queued),
         O::AskAgain, "", OC::None, S::Queued},
        {"queued again after it was seen processing: still seen processing",
         printing(W::Queued, S::Processing), O::AskAgain},
        {"queued, as seen before: nothing new", printing(W::Queued, S::Queued), O::AskAgain},
        {"processing now", printing(W::Processing, S::Queued), O::AskAgain, "", OC::None,
         S::Processing},
        {"queued, overdue: cancelled as the agent's expiry; the device never had it",
         printing(W::Queued, S::Queued, OC::None, true), O::CancelOwn, "", OC::Expire, std::nullopt,
         false, "it was not printed in time"},
        {"processing, overdue: the expiry says the device may have had it",
         printing(W::Processing, S::Queued, OC::None, true), O::CancelOwn, "", OC::ExpireTaken,
         S::Processing, false, "it was not printed in time"},
        {"queued but once begun, overdue: the device may have had it",
         processed(printing(W::Queued, S::Queued, OC::None, true)), O::CancelOwn, "",
         OC::ExpireTaken, std::nullopt, false, "it was not printed in time"},
        {"the expiry sent, the job not ended yet: sent again, not logged again",
         printing(W::Queued, S::Queued, OC::Expire, true), O::CancelOwn, "", OC::Expire,
         std::nullopt, false, ""},
        {"its document stops arriving (the sender gave up): cancelled as the agent's own to "
         "print again",
         printing(W::Incoming), O::CancelOwn, "", OC::PrintAgain, S::Queued, false,
         "its print job is cancelled and it prints again"},
        {"a document whose answer never came, still incoming: the same",
         with(printing(W::Incoming), HO::Unanswered), O::CancelOwn, "", OC::PrintAgain, S::Queued,
         false, "prints again"},
        {"a document whose answer never came, and the spooler has it whole: followed as any",
         with(printing(W::Queued), HO::Unanswered), O::AskAgain, "", OC::None, S::Queued},
        {"a document whose answer never came, and it printed: printed",
         with(printing(W::Completed), HO::Unanswered), O::Printed},
        {"its document gone with the spooler's crash: it can never print, so cancelled as the "
         "agent's own; the log says the printer may have had part of it",
         printing(W::Unprintable, S::Processing), O::CancelOwn, "", OC::PrintAgain, std::nullopt,
         false, "may have printed part of it"},
        {"the agent's own cancel to print again has not taken yet: sent again, not logged again",
         printing(W::Queued, S::Queued, OC::PrintAgain), O::CancelOwn, "", OC::PrintAgain,
         std::nullopt, false, ""},

        // Canceled.
        {"canceled by the agent's expiry, never taken: expired, did not take the ticket",
         printing(W::Canceled, S::Queued, OC::Expire, true), O::Expired,
         "did not take the ticket; it was cancelled"},
        {"canceled by the agent's expiry while printing: expired, may have printed in part",
         printing(W::Canceled, S::Processing, OC::ExpireTaken, true), O::Expired,
         "may have printed in part"},
        {"canceled by the agent's expiry, seen queued but the spooler had begun it: may have "
         "printed in part",
         processed(printing(W::Canceled, S::Queued, OC::Expire, true)), O::Expired,
         "may have printed in part"},
        {"canceled by the agent to print again: handed over again",
         printing(W::Canceled, S::Queued, OC::PrintAgain), O::HandOverAgain,
         "Interrupted before it reached the spooler whole", OC::None, std::nullopt, false,
         "did not print"},
        {"canceled by the agent after the spooler refused its document: waits with the refusal, "
         "which the round logs once per printer",
         with(printing(W::Canceled, S::Nothing, OC::PrintAgain), HO::Refused), O::HandOverAgain,
         "Request Entity Too Large", OC::None, std::nullopt, false, ""},
        {"canceled by the agent after the spooler refused its document, overdue: expired with "
         "the refusal as its reason",
         with(printing(W::Canceled, S::Nothing, OC::PrintAgain, true), HO::Refused), O::Expired,
         "Expired: Request Entity Too Large"},
        {"canceled by the agent to print again after the device may have had it: the log says "
         "so",
         processed(printing(W::Canceled, S::Processing, OC::PrintAgain)), O::HandOverAgain, "",
         OC::None, std::nullopt, false, "may have printed in part"},
        {"canceled by the agent to print again, but overdue: expired",
         printing(W::Canceled, S::Queued, OC::PrintAgain, true), O::Expired,
         "did not get the ticket whole"},
        {"canceled by anyone else (a person, a tidying script): failed, never printed again",
         printing(W::Canceled, S::Queued), O::Failed, "cancelled in the print spooler", OC::None,
         std::nullopt, false, "not printed again"},
        {"canceled by anyone else while the device took it: still a person's cancel",
         printing(W::Canceled, S::Processing), O::Failed, "cancelled in the print spooler"},

        // Aborted.
        {"aborted by the spooler (its device failed): printed again",
         printing(W::Aborted, S::Queued), O::HandOverAgain,
         "ended in the spooler without being printed", OC::None, std::nullopt, false,
         "did not print"},
        {"aborted after the device began it: printed again, and the log says it may have "
         "printed in part",
         printing(W::Aborted, S::Processing), O::HandOverAgain, "", OC::None, std::nullopt, false,
         "may have printed in part"},
        {"aborted, overdue, never taken: expired", printing(W::Aborted, S::Queued, OC::None, true),
         O::Expired, "did not take the ticket; the spooler aborted it"},
        {"aborted, overdue, taken: expired, may have printed in part",
         printing(W::Aborted, S::Processing, OC::None, true), O::Expired,
         "aborted it and it may have printed in part"},

        // Gone without word.
        {"gone with no word (no history, notification lost): failed, may have printed",
         printing(W::NotListed, S::Queued), O::Failed, "it may have printed", OC::None,
         std::nullopt, true, "lost track"},
        {"gone with no word after the device began it", printing(W::NotListed, S::Processing),
         O::Failed, "after the printer began to take it", OC::None, std::nullopt, true},
        {"gone with no word, overdue: expired with the same text",
         printing(W::NotListed, S::Queued, OC::None, true), O::Expired,
         "Expired: The print spooler lost track", OC::None, std::nullopt, true},
        {"gone after the agent's expiry was sent: it may have completed before the cancel",
         printing(W::NotListed, S::Queued, OC::Expire, true), O::Expired, "it may have printed",
         OC::None, std::nullopt, true},
        {"gone after the agent cancelled it to print again: it could not have printed",
         printing(W::NotListed, S::Queued, OC::PrintAgain), O::HandOverAgain,
         "Interrupted before it reached the spooler whole"},
        {"gone, and a restart proved since the agent saw it queued: lost while queued, printed "
         "again",
         after_restart(printing(W::NotListed, S::Queued)), O::HandOverAgain,
         "The spooler no longer knew its print job", OC::None, std::nullopt, false,
         "it prints again"},
        {"gone, the restart proof journaled in an earlier round: printed again",
         printing(W::NotListed, S::QueuedThenRestart), O::HandOverAgain,
         "The spooler no longer knew its print job"},
        {"gone, a restart proved, but the device had begun it: may have printed",
         after_restart(printing(W::NotListed, S::Processing)), O::Failed,
         "after the printer began to take it", OC::None, std::nullopt, true},
        {"gone, a restart proved but the agent never saw it queued (it may have been made in "
         "the restarted spooler): may have printed",
         after_restart(printing(W::NotListed, S::Nothing)), O::Failed, "it may have printed",
         OC::None, std::nullopt, true},
        {"lost in a restart while queued, overdue: expired",
         after_restart(printing(W::NotListed, S::Queued, OC::None, true)), O::Expired,
         "lost the ticket in a restart"},
        {"its id listed under another name (the spooler numbered anew and lost it): printed "
         "again, even if never seen queued",
         printing(W::OtherName, S::Nothing), O::HandOverAgain,
         "The spooler no longer knew its print job"},
        {"its id under another name after the device began it: may have printed",
         printing(W::OtherName, S::Processing), O::Failed, "after the printer began", OC::None,
         std::nullopt, true},
    };
    return table;
}

TEST(DeliveryTable, EveryCaseHasItsOutcome) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.why);
        DeliveryNames names{
            "7", "Bar", "Printer 'Bar' is not available",
            row.c.hand_over == HO::Refused ? "Request Entity Too Large" : "no such file",
            [](std::string_view why) { return "Expired: " + std::string(why); }};
        const Decision d = decide_delivery(row.c, names);
        EXPECT_EQ(d.outcome, row.outcome);
        EXPECT_NE(d.text.find(row.says), std::string::npos) << d.text;
        EXPECT_EQ(d.cancel, row.cancel);
        EXPECT_EQ(d.seen, row.seen);
        EXPECT_EQ(d.lost_word, row.lost_word);
        if (row.logs && *row.logs) {
            EXPECT_NE(d.log.find(row.logs), std::string::npos) << d.log;
        } else if (row.logs || row.outcome == O::AskAgain || row.outcome == O::Printed) {
            EXPECT_EQ(d.log, "");
        }
    }
}

}  // namespace
}  // namespace kp
