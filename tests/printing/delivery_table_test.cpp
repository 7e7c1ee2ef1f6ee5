// What becomes of a ticket in each case a round can meet, written out by hand: one row a case,
// with why, in groups named after the rows of the table in delivery_table.hpp. Every row names
// the text and the log line it expects; a row that names none expects none.
//
// Cases that cannot occur, and so have no row:
// - a hand-over that ended without a spooler job (printed, failed, not taken) together with a
//   word of the spooler's on a job: without a job there is nothing to ask;
// - a hand-over that ended with a job (whole, refused, rejected, cancelled meanwhile,
//   unanswered) without its job id journaled: the id reaches the journal before the document
//   goes out, or the job is cancelled and the ticket waits (not taken);
// - a waiting delivery with a spooler job: the job id is journaled together with "printing";
// - a job listed as incoming after its lane gave its whole document: the spooler has it all;
// - the agent's expiry journaled for a ticket that is not overdue: the expiry is sent only once
//   it is (the table treats such a ticket as overdue).
#include <gtest/gtest.h>

#include <optional>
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
using H = SpoolHeard;

// One hand-written case of the delivery table: the case handed to decide_delivery and every part
// of the Decision it must return. Designated initializers let a row name only what it expects, so
// any field it leaves out still holds its default and is checked against that default.
struct Row {
    // Given to SCOPED_TRACE, so a failed expectation reports which row it came from.
    const char* why;
    // The only input to decide_delivery besides the names; rows usually build it with the helpers
    // below rather than by hand.
    DeliveryCase c;
    // Compared exactly, unlike the two texts below.
    Outcome outcome;
    // Matched with find, so a row may quote any piece of the text. "Expired: Request Entity Too
    // Large" and "Request Entity Too Large" both pass against the same decision.
    const char* says = nullptr;  // a part of the report's text or the waiting reason; none: ""
    // Also matched with find. A row that gives no log, such as the not-taken hand-over, fails if
    // the decision carries any line at all.
    const char* logs = nullptr;  // a part of the line it earns; none: no line
    // Left at None, the row expects no cancel of the agent's own. Only CancelOwn rows set it.
    OwnCancel cancel = OwnCancel::None;
    // The seen state the decision reports, compared as an optional. printing(W::Queued,
    // S::Nothing) expects S::Queued. printing(W::Queued, S::Processing) expects nothing, because
    // it was already seen processing.
    std::optional<SpoolSeen> seen = std::nullopt;
    // Set only by the rows where the job is not listed, no restart is proved and no cancel of the
    // agent's is pending. Earlier-generation and PrintAgain rows of the same word leave it false.
    bool lost_word = false;
};

// A printing delivery whose job the spooler made: seen queued from its hand-over on.
DeliveryCase printing(W word, S seen = S::Queued, OC cancel = OC::None, bool overdue = false) {
    // Starts from a default DeliveryCase and sets only the fields below. hand_over, processed,
    // heard, asked and earlier_generation keep their defaults unless a helper below changes them.
    DeliveryCase c;
    c.state = DeliveryState::Printing;
    // Every case built here has a spooler job. The waiting helper and PrintingWithoutAJobId leave
    // has_job unset to get a delivery without one.
    c.has_job = true;
    c.word = word;
    c.seen = seen;
    c.cancel = cancel;
    // Defaults to false, so a row reaches the expiry branches only by passing true as the fourth
    // argument, as in printing(W::Canceled, S::Queued, OC::PrintAgain, true).
    c.overdue = overdue;
    return c;
}
// Takes the case by value and returns the changed copy, so helpers nest:
// with(printing(W::Completed), HO::Whole). lane_text later reads the same hand_over to choose the
// lane's text.
DeliveryCase with(DeliveryCase c, HO hand_over) {
    c.hand_over = hand_over;
    return c;
}
// Marks the job as once begun by the spooler even though it was seen only queued. In the expiry
// and abort rows this turns "never taken" into "may have printed in part", for example OC::Expire
// into OC::ExpireTaken.
DeliveryCase processed(DeliveryCase c) {
    c.processed = true;
    return c;
}
// Records how the job's end was heard. In WithAJobItsEndAsHeard a heard Completed makes NotListed
// and OtherName print, where the same words without it send the ticket again.
DeliveryCase heard(DeliveryCase c, H how) {
    c.heard = how;
    return c;
}
// Its word came from the job list in this round, which says whether the spooler began it.
DeliveryCase asked(DeliveryCase c) {
    c.asked = true;
    return c;
}
// Made in a generation of the spooler's that a proved restart has ended.
DeliveryCase earlier(DeliveryCase c) {
    c.earlier_generation = true;
    return c;
}
// Sets neither state nor has_job, so the case rests on DeliveryCase's defaults for both. The
// HandOverEnd defaults to HO::None, which lane_text answers with its default text.
DeliveryCase waiting(bool overdue, HO hand_over = HO::None) {
    DeliveryCase c;
    c.overdue = overdue;
    c.hand_over = hand_over;
    return c;
}

// Stands in for the text a print lane returns. Rows quote it back, so the overdue Refused row
// expects the expiry wrapper around "Request Entity Too Large".
std::string lane_text(HO end) {
    switch (end) {
        case HO::Refused:
            return "Request Entity Too Large";
        case HO::Rejected:
            return "Print failed: Unsupported document-format";
        case HO::NotTaken:
            return "Printer 'Bar' is off";
        // Covers HO::Failed and every end without a text of its own (None, Running, Whole,
        // Printed, Unanswered, CanceledMeanwhile). Only the Failed row quotes "no such file".
        default:
            return "no such file";
    }
}

// Runs every row independently. A failure in one row is recorded by EXPECT and the loop goes on
// with the rest.
void expect_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Built anew for each row because the lane text depends on the row's hand-over. The rows
        // show where each piece surfaces. "7" and "Bar" appear as "Job 7" and "'Bar'". The third
        // string is the waiting reason in the overdue waiting row. The error code is quoted in the
        // Unknowable expiry. The lambda prefixes "Expired: " to whatever reason the table passes
        // it.
        DeliveryNames names{"7",
                            "Bar",
                            "Printer 'Bar' is not available",
                            lane_text(row.c.hand_over),
                            "server-error-internal-error",
                            [](std::string_view why) { return "Expired: " + std::string(why); }};
        // The decision depends only on the case and the names, so the order of the rows does not
        // matter.
        const Decision d = decide_delivery(row.c, names);
        EXPECT_EQ(d.outcome, row.outcome);
        // An expected text is searched for; without one, the text must be exactly empty.
        if (row.says)
            EXPECT_NE(d.text.find(row.says), std::string::npos) << d.text;
        else
            EXPECT_EQ(d.text, "");
        // Same rule for the log line. The failure message prints the whole line, which shows what
        // the table did write.
        if (row.logs)
            EXPECT_NE(d.log.find(row.logs), std::string::npos) << d.log;
        else
            EXPECT_EQ(d.log, "");
        // Compared even when the row did not set cancel, so an unexpected cancel of the agent's
        // own fails the row.
        EXPECT_EQ(d.cancel, row.cancel);
        // An unset expectation requires d.seen to be empty too.
        EXPECT_EQ(d.seen, row.seen);
        EXPECT_EQ(d.lost_word, row.lost_word);
    }
}

// A hand-over not yet Running decides before the spooler's word. A Completed job still returns
// AskAgain while its lane runs, and a Rejected document fails even when the job is listed Canceled
// and overdue.
TEST(DeliveryTable, ItsHandOverWhenALaneHoldsIt) {
    // Refused has four outcomes depending on the word. No word asks again, Incoming resends the
    // agent's cancel, Canceled or NotListed waits with the refusal, and overdue expires with it.
    expect_rows({
        {.why = "a lane is still sending it: nothing is decided",
         .c = waiting(false, HO::Running),
         .outcome = O::AskAgain},
        {.why = "a lane still sending it, its job already ended: the word waits for the lane",
         .c = with(printing(W::Completed), HO::Running),
         .outcome = O::AskAgain},
        {.why = "an empty document makes no job: printed",
         .c = waiting(false, HO::Printed),
         .outcome = O::Printed},
        {.why = "the print path failed before the spooler made a job",
         .c = waiting(false, HO::Failed),
         .outcome = O::Failed,
         .says = "no such file",
         .logs = "❌ Print failed: no such file"},
        {.why = "not taken (printer off, queue stopped, spooler unreachable or full): it waits "
                "with why, logged once per printer by the round",
         .c = waiting(false, HO::NotTaken),
         .outcome = O::HandOverAgain,
         .says = "Printer 'Bar' is off"},
        {.why = "its document refused for what it is: failed with the spooler's text",
         .c = with(printing(W::None, S::Queued, OC::PrintAgain), HO::Rejected),
         .outcome = O::Failed,
         .says = "Unsupported document-format",
         .logs = "❌ Print failed: Unsupported document-format"},
        {.why = "its document refused for what it is, overdue: still failed with that text",
         .c = with(printing(W::Canceled, S::Queued, OC::PrintAgain, true), HO::Rejected),
         .outcome = O::Failed,
         .says = "Unsupported document-format",
         .logs = "Unsupported document-format"},
        {.why = "its document refused because someone cancelled the job: a person's cancel",
         .c = with(printing(W::None), HO::CanceledMeanwhile),
         .outcome = O::Failed,
         .says = "cancelled in the print spooler",
         .logs = "❌ Job 7 on 'Bar': The ticket was cancelled in the print spooler; it is not "
                 "printed again"},
        {.why = "its document whole, no word yet: asked again",
         .c = with(printing(W::None), HO::Whole),
         .outcome = O::AskAgain},
        {.why = "its document whole, listed queued: nothing new was seen",
         .c = with(printing(W::Queued), HO::Whole),
         .outcome = O::AskAgain},
        {.why = "its document whole, and already completed: printed",
         .c = with(printing(W::Completed), HO::Whole),
         .outcome = O::Printed},
        {.why = "refused for a limit, its cancel not heard of yet: asked again",
         .c = with(printing(W::None, S::Queued, OC::PrintAgain), HO::Refused),
         .outcome = O::AskAgain},
        {.why = "refused for a limit, the job still incoming: the agent's cancel is sent again",
         .c = with(printing(W::Incoming, S::Queued, OC::PrintAgain), HO::Refused),
         .outcome = O::CancelOwn,
         .cancel = OC::PrintAgain},
        {.why = "refused for a limit, cancelled: waits with the refusal, logged once per printer "
                "by the round",
         .c = with(printing(W::Canceled, S::Queued, OC::PrintAgain), HO::Refused),
         .outcome = O::HandOverAgain,
         .says = "Request Entity Too Large"},
        {.why = "refused for a limit, the cancelled job already forgotten: waits the same",
         .c = with(printing(W::NotListed, S::Queued, OC::PrintAgain), HO::Refused),
         .outcome = O::HandOverAgain,
         .says = "Request Entity Too Large"},
        {.why = "refused for a limit, overdue: expired with the refusal as its reason",
         .c = with(printing(W::Canceled, S::Queued, OC::PrintAgain, true), HO::Refused),
         .outcome = O::Expired,
         .says = "Expired: Request Entity Too Large",
         .logs = "❌ Job 7 expired on 'Bar': Expired: Request Entity Too Large"},
        {.why = "a document whose answer never came, still incoming: cancelled to print again",
         .c = with(printing(W::Incoming), HO::Unanswered),
         .outcome = O::CancelOwn,
         .logs = "🔁 Job 7 on 'Bar': Interrupted before it reached the spooler whole; its print "
                 "job is cancelled and it prints again",
         .cancel = OC::PrintAgain},
        {.why = "a document whose answer never came, and the spooler has it whole: followed",
         .c = with(printing(W::Queued), HO::Unanswered),
         .outcome = O::AskAgain},
        {.why = "a document whose answer never came, and it printed: printed",
         .c = with(printing(W::Completed), HO::Unanswered),
         .outcome = O::Printed},
    });
}

// A delivery with no job. Only overdue decides between asking again and expiring.
TEST(DeliveryTable, WaitingWithoutAJob) {
    // The overdue row's text is the names' waiting reason passed through the expiry lambda.
    expect_rows({
        {.why = "in time: it waits for a lane", .c = waiting(false), .outcome = O::AskAgain},
        {.why = "too long: expired with why it waited",
         .c = waiting(true),
         .outcome = O::Expired,
         .says = "Expired: Printer 'Bar' is not available",
         .logs = "❌ Job 7 expired on 'Bar': Expired: Printer 'Bar' is not available"},
    });
}

// A case that is Printing yet has no spooler job. It is handed over again with an "Interrupted"
// text and no log.
TEST(DeliveryTable, PrintingWithoutAJobId) {
    // Left at every default except the state set below, so has_job, word and hand_over are those
    // of a fresh case.
    DeliveryCase c;
    c.state = DeliveryState::Printing;
    expect_rows({
        {.why = "its document never went out, so it is safe to send again",
         .c = c,
         .outcome = O::HandOverAgain,
         .says = "Interrupted before it reached the spooler"},
    });
}

// A heard end wins over what the list says afterwards. A heard Completed prints even when the job
// is unlisted or its id names another job. A heard Canceled still counts as a person's cancel. A
// heard Aborted is handed over again with the log saying the agent cannot tell whether printing
// began.
TEST(DeliveryTable, WithAJobItsEndAsHeard) {
    // Every row except the "not asked again" one uses earlier(), the proved-restart case where the
    // list alone would send the ticket again.
    expect_rows({
        {.why = "its completion heard, then a power cut took the spooler's memory of it: "
                "printed, never printed again",
         .c = earlier(heard(printing(W::NotListed), H::Completed)),
         .outcome = O::Printed},
        {.why = "its completion heard, its id since given to another job: printed",
         .c = earlier(heard(printing(W::OtherName), H::Completed)),
         .outcome = O::Printed},
        {.why = "its completion heard, not asked again: printed",
         .c = heard(printing(W::None), H::Completed),
         .outcome = O::Printed},
        {.why = "heard cancelled by someone, then forgotten: a person's cancel",
         .c = earlier(heard(printing(W::NotListed), H::Canceled)),
         .outcome = O::Failed,
         .says = "cancelled in the print spooler",
         .logs = "not printed again"},
        {.why = "heard aborted, then forgotten in a restart: printed again; the notification "
                "does not say whether the device had begun it",
         .c = earlier(heard(printing(W::NotListed), H::Aborted)),
         .outcome = O::HandOverAgain,
         .says = "ended in the spooler without being printed",
         .logs = "🔁 Job 7 on 'Bar' (The print job ended in the spooler without being printed): "
                 "the agent cannot say whether the printer had begun it; it prints again"},
    });
}

// The job is still listed or unanswered. The table either asks again, records what it saw, or
// issues a cancel of the agent's own, whose kind depends on whether the device may have had the
// job.
TEST(DeliveryTable, WithAJobStillTheSpoolers) {
    // Expiry rows show the step up. Queued and never processed gives OC::Expire. Processing, or
    // processed, or an Expire already sent with the job now processing, gives OC::ExpireTaken.
    expect_rows({
        {.why = "no word this round (not asked, or no answer): asked again",
         .c = printing(W::None),
         .outcome = O::AskAgain},
        {.why = "no word in a later generation: asked again, nothing is proved by silence",
         .c = earlier(printing(W::None)),
         .outcome = O::AskAgain},
        {.why = "completed: printed", .c = printing(W::Completed), .outcome = O::Printed},
        {.why = "completed after the agent's expiry was sent: printed, the expiry did not take",
         .c = printing(W::Completed, S::Processing, OC::ExpireTaken, true),
         .outcome = O::Printed},
        {.why = "completed after the agent cancelled it to print again: never sent again",
         .c = printing(W::Completed, S::Queued, OC::PrintAgain),
         .outcome = O::Printed},
        {.why = "queued, journaled by a release that had not seen it: seen queued now",
         .c = printing(W::Queued, S::Nothing),
         .outcome = O::AskAgain,
         .seen = S::Queued},
        {.why = "queued again after it was seen processing: still seen processing",
         .c = printing(W::Queued, S::Processing),
         .outcome = O::AskAgain},
        {.why = "seen queued, then a restart proved, and the spooler still has it queued: it kept "
                "it, so it is followed as any",
         .c = earlier(printing(W::Queued)),
         .outcome = O::AskAgain},
        {.why = "processing now: journaled",
         .c = printing(W::Processing),
         .outcome = O::AskAgain,
         .seen = S::Processing},
        {.why = "queued, overdue: cancelled as the agent's expiry; the device never had it",
         .c = asked(printing(W::Queued, S::Queued, OC::None, true)),
         .outcome = O::CancelOwn,
         .logs = "⏹️ Job 7 is cancelled on 'Bar': it was not printed in time",
         .cancel = OC::Expire},
        {.why = "processing, overdue: the expiry says the device may have had it",
         .c = printing(W::Processing, S::Queued, OC::None, true),
         .outcome = O::CancelOwn,
         .logs = "it was not printed in time",
         .cancel = OC::ExpireTaken,
         .seen = S::Processing},
        {.why = "queued but once begun, overdue: the device may have had it",
         .c = processed(printing(W::Queued, S::Queued, OC::None, true)),
         .outcome = O::CancelOwn,
         .logs = "it was not printed in time",
         .cancel = OC::ExpireTaken},
        {.why = "the expiry sent, the job not ended yet: sent again, not logged again",
         .c = asked(printing(W::Queued, S::Queued, OC::Expire, true)),
         .outcome = O::CancelOwn,
         .cancel = OC::Expire},
        {.why = "the expiry sent while queued, and the job processing now: raised to taken",
         .c = printing(W::Processing, S::Queued, OC::Expire, true),
         .outcome = O::CancelOwn,
         .cancel = OC::ExpireTaken,
         .seen = S::Processing},
        {.why = "its document stops arriving (the sender gave up): cancelled to print again",
         .c = printing(W::Incoming),
         .outcome = O::CancelOwn,
         .logs = "its print job is cancelled and it prints again",
         .cancel = OC::PrintAgain},
        {.why = "its document gone with the spooler's crash after the device began it: "
                "cancelled to print again, and the log says so",
         .c = printing(W::Unprintable, S::Processing),
         .outcome = O::CancelOwn,
         .logs = "kept its print job without the document after it stopped; its print job is "
                 "cancelled and it prints again (the printer may have printed part of it",
         .cancel = OC::DocumentLost},
        {.why = "its document gone with the spooler's crash, never seen by a release that did "
                "not journal the hand-over: cancelled to print again, nothing taken",
         .c = printing(W::Unprintable, S::Nothing),
         .outcome = O::CancelOwn,
         .logs = "without the document after it stopped; its print job is cancelled and it "
                 "prints again",
         .cancel = OC::DocumentLost,
         .seen = S::Queued},
        {.why = "the agent's own cancel to print again has not taken yet: sent again quietly",
         .c = printing(W::Queued, S::Queued, OC::PrintAgain),
         .outcome = O::CancelOwn,
         .cancel = OC::PrintAgain},
        {.why = "its cancel as a document lost has not taken yet: sent again, for that purpose",
         .c = printing(W::Unprintable, S::Queued, OC::DocumentLost),
         .outcome = O::CancelOwn,
         .cancel = OC::DocumentLost},
    });
}

// An Unknowable word goes from asking again, to ExpireTaken once overdue, to Expired once
// ExpireTaken was already sent. A word of None when overdue keeps asking.
TEST(DeliveryTable, WithAJobTheSpoolerCannotTellOf) {
    // The spooler answers the list, with an error for this one job.
    expect_rows({
        {.why = "in time: asked again", .c = printing(W::Unknowable), .outcome = O::AskAgain},
        {.why = "overdue: cancelled as the agent's expiry, which may have been taken",
         .c = printing(W::Unknowable, S::Queued, OC::None, true),
         .outcome = O::CancelOwn,
         .logs = "⏹️ Job 7 is cancelled on 'Bar': it was not printed in time",
         .cancel = OC::ExpireTaken},
        {.why = "the expiry sent and still no word of it: expired, never asked after for ever",
         .c = printing(W::Unknowable, S::Queued, OC::ExpireTaken, true),
         .outcome = O::Expired,
         .says = "Expired: The print spooler could not say what became of the ticket "
                 "(server-error-internal-error); it may have printed",
         .logs = "expired on 'Bar'"},
        {.why = "no answer at all past the expiry: asked again, as the spooler may print it",
         .c = printing(W::None, S::Queued, OC::None, true),
         .outcome = O::AskAgain},
    });
}

// A Canceled job is judged by the agent's own cancel on record. Expire and ExpireTaken expire,
// PrintAgain and DocumentLost hand over again unless overdue, and OwnCancel::None is a person's
// cancel that fails.
TEST(DeliveryTable, WithAJobCanceled) {
    // Within the Expire rows, processed() alone moves the text from "did not take the ticket" to
    // "may have printed in part".
    expect_rows({
        {.why = "by the agent's expiry, never taken: expired, did not take the ticket",
         .c = printing(W::Canceled, S::Queued, OC::Expire, true),
         .outcome = O::Expired,
         .says = "Printer 'Bar' did not take the ticket; it was cancelled in the spooler",
         .logs = "expired on 'Bar'"},
        {.why = "by the agent's expiry while printing: expired, may have printed in part",
         .c = printing(W::Canceled, S::Processing, OC::ExpireTaken, true),
         .outcome = O::Expired,
         .says = "did not finish the ticket; it was cancelled in the spooler and may have "
                 "printed in part",
         .logs = "may have printed in part"},
        {.why = "by the agent's expiry, seen queued but the spooler had begun it",
         .c = processed(printing(W::Canceled, S::Queued, OC::Expire, true)),
         .outcome = O::Expired,
         .says = "may have printed in part",
         .logs = "may have printed in part"},
        {.why = "by the agent to print again: handed over again",
         .c = printing(W::Canceled, S::Queued, OC::PrintAgain),
         .outcome = O::HandOverAgain,
         .says = "Interrupted before it reached the spooler whole",
         .logs = "🔁 Job 7 did not print on 'Bar' (Interrupted before it reached the spooler "
                 "whole); it prints again"},
        {.why = "by the agent to print again after the device may have had it: the log says so",
         .c = processed(printing(W::Canceled, S::Processing, OC::PrintAgain)),
         .outcome = O::HandOverAgain,
         .says = "Interrupted before it reached the spooler whole",
         .logs = "🔁 Job 7 on 'Bar' may have printed in part"},
        {.why = "by the agent to print again, but overdue: expired",
         .c = printing(W::Canceled, S::Queued, OC::PrintAgain, true),
         .outcome = O::Expired,
         .says = "did not get the ticket whole",
         .logs = "expired on 'Bar'"},
        {.why = "by the agent as a document the spooler lost: printed again, and the agent "
                "cannot say whether the device had begun it before",
         .c = printing(W::Canceled, S::Queued, OC::DocumentLost),
         .outcome = O::HandOverAgain,
         .says = "The print spooler lost the ticket's document",
         .logs = "the agent cannot say whether the printer had begun it; it prints again"},
        {.why = "the same, overdue: expired, may have printed in part",
         .c = printing(W::Canceled, S::Queued, OC::DocumentLost, true),
         .outcome = O::Expired,
         .says = "did not get the ticket whole; it may have printed in part",
         .logs = "expired on 'Bar'"},
        {.why = "by anyone else (a person, a tidying script): failed, never printed again",
         .c = printing(W::Canceled),
         .outcome = O::Failed,
         .says = "The ticket was cancelled in the print spooler; it is not printed again",
         .logs = "❌ Job 7 on 'Bar': The ticket was cancelled"},
        {.why = "by anyone else while the device took it: still a person's cancel",
         .c = printing(W::Canceled, S::Processing),
         .outcome = O::Failed,
         .says = "cancelled in the print spooler",
         .logs = "cancelled in the print spooler"},
    });
}

// Aborted is always handed over again in time and expired when overdue. The log and text depend on
// asked, the seen state and processed.
TEST(DeliveryTable, WithAJobAborted) {
    // asked() marks the spooler's own word that it never began the job. Without it, or with
    // S::Processing, the log hedges.
    expect_rows({
        {.why = "by the spooler (its device failed), which never began it: printed again",
         .c = asked(printing(W::Aborted)),
         .outcome = O::HandOverAgain,
         .says = "The print job ended in the spooler without being printed",
         .logs = "🔁 Job 7 did not print on 'Bar'"},
        {.why = "told by its notification alone, which does not say whether it was begun",
         .c = printing(W::Aborted),
         .outcome = O::HandOverAgain,
         .says = "The print job ended in the spooler without being printed",
         .logs = "the agent cannot say whether the printer had begun it"},
        {.why = "after the device began it: printed again, the log says it may have in part",
         .c = printing(W::Aborted, S::Processing),
         .outcome = O::HandOverAgain,
         .says = "ended in the spooler without being printed",
         .logs = "may have printed in part"},
        {.why = "seen queued, but the spooler says it began it: the same",
         .c = processed(printing(W::Aborted)),
         .outcome = O::HandOverAgain,
         .says = "ended in the spooler without being printed",
         .logs = "may have printed in part"},
        {.why = "overdue, never taken: expired",
         .c = asked(printing(W::Aborted, S::Queued, OC::None, true)),
         .outcome = O::Expired,
         .says = "did not take the ticket; the spooler aborted it",
         .logs = "expired on 'Bar'"},
        {.why = "overdue, told by its notification alone: it may have printed in part",
         .c = printing(W::Aborted, S::Queued, OC::None, true),
         .outcome = O::Expired,
         .says = "aborted it and it may have printed in part",
         .logs = "expired on 'Bar'"},
        {.why = "overdue, taken: expired, may have printed in part",
         .c = printing(W::Aborted, S::Processing, OC::None, true),
         .outcome = O::Expired,
         .says = "aborted it and it may have printed in part",
         .logs = "expired on 'Bar'"},
    });
}

// Gone falls into three groups. A pending PrintAgain is handed over again. A proved restart or a
// reused id is handed over again, or expires when overdue. Otherwise the ticket fails or expires
// with lost_word set.
TEST(DeliveryTable, WithAJobGone) {
    // The first two rows differ only by earlier() and S::Processing. The second adds "may have
    // printed in part" to the log.
    expect_rows({
        {.why = "gone after the agent cancelled it to print again: it could not have printed",
         .c = printing(W::NotListed, S::Queued, OC::PrintAgain),
         .outcome = O::HandOverAgain,
         .says = "Interrupted before it reached the spooler whole",
         .logs = "did not print on 'Bar'"},
        {.why = "the same after a restart, and the device had begun it: printed again, with what "
                "it may have printed",
         .c = earlier(printing(W::NotListed, S::Processing, OC::PrintAgain)),
         .outcome = O::HandOverAgain,
         .says = "Interrupted before it reached the spooler whole",
         .logs = "may have printed in part"},

        // Lost by a restart, its end never heard: one rule.
        {.why = "made before a proved restart, not listed: printed again; it may have been "
                "processing before any round saw it, so the agent cannot say",
         .c = earlier(printing(W::NotListed)),
         .outcome = O::HandOverAgain,
         .says = "The spooler no longer knew its print job",
         .logs = "🔁 Job 7 on 'Bar' (The spooler no longer knew its print job): the agent cannot "
                 "say whether the printer had begun it; it prints again"},
        {.why = "made before a proved restart, seen processing: printed again, and the log says "
                "it may have printed in part",
         .c = earlier(printing(W::NotListed, S::Processing)),
         .outcome = O::HandOverAgain,
         .says = "The spooler no longer knew its print job",
         .logs = "🔁 Job 7 on 'Bar' may have printed in part (The spooler no longer knew its print "
                 "job); it prints again"},
        {.why = "made before a proved restart, journaled by a release that never saw it queued: "
                "printed again all the same",
         .c = earlier(printing(W::NotListed, S::Nothing)),
         .outcome = O::HandOverAgain,
         .says = "The spooler no longer knew its print job",
         .logs = "cannot say whether the printer had begun it"},
        {.why = "its id under another name (the spooler numbered anew): printed again",
         .c = printing(W::OtherName),
         .outcome = O::HandOverAgain,
         .says = "The spooler no longer knew its print job",
         .logs = "cannot say whether the printer had begun it"},
        {.why = "its id under another name after the device began it: printed again, with what "
                "it may have printed",
         .c = printing(W::OtherName, S::Processing),
         .outcome = O::HandOverAgain,
         .says = "The spooler no longer knew its print job",
         .logs = "may have printed in part"},
        {.why = "lost in a restart while queued, overdue: expired",
         .c = earlier(printing(W::NotListed, S::Queued, OC::None, true)),
         .outcome = O::Expired,
         .says = "The print spooler lost the ticket in a restart; the agent cannot say whether it "
                 "printed",
         .logs = "expired on 'Bar'"},
        {.why = "lost in a restart after the device began it, overdue: expired, may have "
                "printed in part",
         .c = earlier(printing(W::NotListed, S::Processing, OC::None, true)),
         .outcome = O::Expired,
         .says = "lost the ticket in a restart after the printer began to take it; it may have "
                 "printed in part",
         .logs = "expired on 'Bar'"},
        {.why = "its id under another name, overdue: expired as lost in a restart",
         .c = printing(W::OtherName, S::Queued, OC::None, true),
         .outcome = O::Expired,
         .says = "lost the ticket in a restart; the agent cannot say whether it printed",
         .logs = "expired on 'Bar'"},

        // Gone without any proof of a restart: no job history, notifications lost, a reload.
        {.why = "gone with no word: failed, may have printed",
         .c = printing(W::NotListed),
         .outcome = O::Failed,
         .says = "The print spooler lost track of the ticket and cannot say whether it printed; "
                 "it may have printed",
         .logs = "❌ Job 7 on 'Bar': The print spooler lost track",
         .lost_word = true},
        {.why = "gone with no word after the device began it",
         .c = printing(W::NotListed, S::Processing),
         .outcome = O::Failed,
         .says = "lost track of the ticket after the printer began to take it",
         .logs = "after the printer began to take it",
         .lost_word = true},
        {.why = "gone with no word, overdue: expired with the same text",
         .c = printing(W::NotListed, S::Queued, OC::None, true),
         .outcome = O::Expired,
         .says = "Expired: The print spooler lost track",
         .logs = "expired on 'Bar'",
         .lost_word = true},
        {.why = "gone after the agent's expiry was sent: it may have completed before the cancel",
         .c = printing(W::NotListed, S::Queued, OC::Expire, true),
         .outcome = O::Expired,
         .says = "cannot say whether it printed; it may have printed",
         .logs = "expired on 'Bar'",
         .lost_word = true},
        {.why = "gone after the agent's expiry was sent while it printed",
         .c = printing(W::NotListed, S::Processing, OC::ExpireTaken, true),
         .outcome = O::Expired,
         .says = "after the printer began to take it",
         .logs = "expired on 'Bar'",
         .lost_word = true},
    });
}

}  // namespace
}  // namespace kp
