#pragma once
// What becomes of one delivery in a round of settling, decided from facts alone: no journal, no
// spooler, no clock. The round gathers the facts, this decides, the round commits.
//
// What each outcome leads to, once the round has committed it (deliveries.cpp):
//  ask again       nothing ends: the delivery stays open in the journal (with what was newly
//                  seen of its job) and is decided again in a later round
//  hand over again the delivery waits in the journal again, without its job, with the reason;
//                  its printer's lane hands it over again in order, in the same poll, before
//                  the tickets pulled after it; nothing is reported
//  printed         ended "printed"; a "done" report goes to the job service; a drawer pulse,
//                  when the drawer opens after prints, is journaled with the end and sent after
//  failed          ended "failed"; a "failed" report with the text; never printed again
//  expired         ended "expired"; a "failed" report with the expiry's text; never printed
//                  again
//  cancel own      the cancel's purpose is journaled first, then the cancel goes out; the
//                  delivery stays open, and the job's own end decides in a later round
// The log line a decision earns is logged by the round as it decides, before the commit.
//
// The facts: the journal's (waiting or printing; the spooler's job id, journaled when the job
// was made, before its document went out; what was seen of the job: queued from the hand-over
// on, processing once listed so; how the spooler said it ended, journaled when heard; the
// purpose of the agent's own cancel; overdue), the end of its hand-over if a lane just ended
// it, the spooler's word on the job in this round, and whether the job was made in an earlier
// generation of the spooler's: one its own word since proved started anew and lost what it
// had not saved. A job the spooler lists again after such a restart was kept by it: the round
// moves it to the current generation, so it is no longer "earlier".
//
// The table, row by row (first match wins):
//
//  1. Its hand-over, when a lane holds it:
//       still sending                                  ask again (nothing is decided)
//       printed without a job (an empty document)      printed
//       failed before the spooler made a job           failed, with the error
//       not taken (printer off, queue stopped,         hand over again, with why (the round
//       spooler unreachable or at a limit of jobs)     logs it once per printer); the
//                                                      printer's later tickets wait
//       the job's document refused for what it is      failed, with the refusal as the
//       (any answer but a limit, the job not           transport words it ("Print failed:
//       cancelled meanwhile)                           " and the spooler's text); the
//                                                      printer's later tickets go on
//       the job's document refused, and the job        failed: cancelled in the spooler,
//       found cancelled by someone meanwhile           never printed again (whatever status
//       (every refusal asks the job's state first)     the refusal came with)
//       the job's document refused for the spooler's   decided by the rows below, from its
//       limits (cancelled as the agent's own to        job; a refusal for a limit holds the
//       print again), taken whole, or never answered   printer's later tickets, one never
//       for                                            answered does not
//  2. Waiting, no job: overdue                         expired, with why it waited
//                      else                            ask again (it waits for a lane)
//  3. Printing without a job id                        hand over again: nothing went out
//  4. With a job, by what the spooler said of it: its end as heard and journaled, else its
//     word in this round:
//       no word (not asked, spooler unreachable)       ask again, past the expiry too: a
//                                                      spooler that cannot be asked may
//                                                      still print it
//       the spooler answers, not for this job:
//         not overdue                                  ask again
//         overdue, no expiry sent yet                  cancel as the agent's own expiry
//         overdue, the expiry sent                     expired: the spooler could not say,
//                                                      it may have printed
//       completed                                      printed, whoever cancelled it
//       still the spooler's (queued, processing, its
//       document incomplete or gone):
//         overdue                                      cancel as the agent's own expiry
//                                                      ("not taken" only when the spooler
//                                                      says it never began the job)
//         document incomplete                          cancel as the agent's own, to print
//                                                      again once the job has ended
//         document gone (kept without it)              the same, as a document lost
//         an own cancel to print again not done yet    cancel again
//         else                                         ask again, keeping what was seen
//       canceled, by the agent's expiry                expired: "did not take the ticket"
//                                                      unless the agent knows it was taken
//       canceled, by the agent to print again          hand over again, with the spooler's
//                                                      refusal where it refused the document
//                                                      (expired if overdue, with that reason)
//       canceled by anyone else                        failed: cancelled in the spooler,
//                                                      never printed again
//       aborted                                        hand over again (expired if overdue)
//       gone (not listed, or its id under a name the agent did not give it):
//         an own cancel to print again                 hand over again: that cancel was its
//                                                      end (a document incomplete could not
//                                                      print; one lost may have in part)
//         lost by a restart: its id under another      hand over again (expired if overdue);
//         name, or made in an earlier generation       the log says it may have printed in
//         and not listed since                         part where it was taken, and that the
//                                                      agent cannot say otherwise
//         else (no proof of a restart: no job          failed (expired if overdue): the
//         history, notifications lost, a reload)       spooler lost track of it, it may have
//                                                      printed; named with the lost
//                                                      notifications
//
// What the agent says of the device: "may have printed in part" where it may have had the
// ticket (seen processing, the spooler says it began the job, or the agent's expiry went out
// while it did), "did not print" only where it knows the device never had it (the spooler says
// it never began the job, or its document never arrived whole), and otherwise that it cannot
// say.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "journal/job_journal.hpp"

namespace kp {

// How a lane's hand-over of the delivery ended, when it ended since the last round.
enum class HandOverEnd {
    None,      // no lane holds it: the journal's facts and the spooler's word decide
    Running,   // a lane is still sending it
    Printed,   // printed without a spooler job to follow (an empty document makes none)
    Failed,    // the print path failed before the spooler made a job
    NotTaken,  // no job was made: printer off, queue stopped, spooler unreachable or full
    Whole,     // the spooler made a job and took its whole document
    // The spooler made a job and refused its document for its limits (its spool disk full, too
    // large, busy): the lane cancelled the job as its own, unless the journal could not hold
    // that purpose first; the printer's later tickets wait behind it.
    Refused,
    // ... refused its document for what it is (any answer but a limit): cancelled the same way,
    // and this ticket fails; the printer's later tickets go on.
    Rejected,
    // ... refused its document because someone had cancelled the job meanwhile.
    CanceledMeanwhile,
    // The spooler made a job and never answered for its document (it went away while it was
    // sent): the job may be whole, so the spooler is asked about it; the later tickets go on.
    Unanswered,
};

// The spooler's word on the delivery's job in this round.
enum class JobWord {
    None,  // not asked in this round, or no answer (it may be reloading)
    Completed,
    Canceled,
    Aborted,
    Queued,       // pending or held, its document whole
    Incoming,     // pending, waiting for a document no lane is sending any more
    Unprintable,  // pending or held without any document (its document went with a crash)
    Processing,   // the device is taking it, or its queue stopped while it did
    OtherName,    // the id is listed under a name the agent did not give it
    NotListed,    // the spooler no longer knows the id
    Unknowable,   // the spooler answers, but with an error for this job
};

struct DeliveryCase {
    DeliveryState state = DeliveryState::Waiting;  // Waiting or Printing
    bool has_job = false;                          // a spooler job id is journaled
    OwnCancel cancel = OwnCancel::None;
    SpoolSeen seen = SpoolSeen::Nothing;
    bool overdue = false;
    HandOverEnd hand_over = HandOverEnd::None;
    JobWord word = JobWord::None;
    SpoolHeard heard = SpoolHeard::Nothing;  // its end, as journaled when heard
    bool processed = false;                  // the spooler says it began the job once
    bool asked = false;  // the job list answered for it in this round: `processed` is known
    // The job was made in an earlier generation of the spooler's: its own word proved since
    // that it started anew and lost what it had not saved.
    bool earlier_generation = false;
};

// Names and texts a decision is worded with.
struct DeliveryNames {
    std::string label;           // the job, as log lines name it
    std::string printer;         // the local printer
    std::string reason;          // why it waits, as journaled
    std::string hand_over_text;  // the lane's: why not taken, the error, the refusal
    std::string word_text;       // Unknowable: the spooler's error for the job
    // The report text of an expiry, from why it did not print.
    std::function<std::string(std::string_view why)> expiry_text;
};

enum class Outcome { AskAgain, HandOverAgain, Printed, Failed, Expired, CancelOwn };

struct Decision {
    Outcome outcome = Outcome::AskAgain;
    OwnCancel cancel = OwnCancel::None;  // CancelOwn: its purpose
    // HandOverAgain: the reason it waits with; Failed, Expired: the report's text.
    std::string text;
    std::string log;                // the one line it earns; empty: none
    std::optional<SpoolSeen> seen;  // what to journal of what was seen, when it changed
    // Ended because its notification was lost: named in the round's line about the loss.
    bool lost_word = false;
};

Decision decide_delivery(const DeliveryCase& c, const DeliveryNames& names);

}  // namespace kp
