#pragma once
// What becomes of one delivery in a round of settling, decided from facts alone: no journal, no
// spooler, no clock. The round gathers the facts, this decides, the round commits.
//
// The table, row by row (first match wins):
//
//  1. A lane is still sending it                        ask again (nothing is decided)
//  2. Its hand-over just ended without a spooler job:
//       printed (an empty document)                      printed
//       the print path failed outright                   failed, with the error
//       not taken (printer off, queue stopped, spooler   hand over again, with why (the round
//       unreachable or full)                             logs it once per printer)
//  3. Waiting, no job: overdue                           expired, with why it waited
//                      else                              ask again (it waits for a lane)
//  4. Printing without a job id (the id is journaled     hand over again: nothing went out
//     before the document goes out)
//  5. With a job, by the spooler's word on it:
//       no word (not asked, no answer)                   ask again; a restart proved after it
//                                                        was seen queued is journaled with it
//       completed                                        printed, whoever cancelled it
//       still the spooler's (queued, processing, its
//       document incomplete or gone):
//         overdue                                        cancel as the agent's own expiry
//                                                        (taken: the device may have had some)
//         document incomplete or gone                    cancel as the agent's own, to print
//                                                        again once the job has ended
//         an own cancel to print again not done yet      cancel again
//         else                                           ask again, keeping what was seen
//       canceled, by the agent's expiry                  expired: "did not take the ticket"
//                                                        only when the device never had it
//       canceled, by the agent to print again            hand over again, with the spooler's
//                                                        refusal where it refused the document
//                                                        (expired if overdue, with that reason)
//       canceled by anyone else                          failed: cancelled in the spooler,
//                                                        never printed again
//       aborted                                          hand over again (expired if overdue)
//       gone (not listed, or its id under another
//       name: the spooler numbered anew):
//         the spooler proved it lost it while queued     hand over again (expired if overdue)
//         (its id taken by another job, or a restart
//         proved after the job was made, which the
//         agent saw queued) and the agent never saw it
//         leave the queue
//         an own cancel to print again                   hand over again: it could not print
//         else                                           failed (expired if overdue): the
//                                                        spooler lost track of it, it may have
//                                                        printed; named with the lost
//                                                        notifications
//
// "Taken" (the device may have had part of it) is: seen processing, the spooler says it began
// the job, or the job is processing now, or the agent's expiry was sent while it was. Every
// "hand over again" after a job the device may have taken says so in its log line.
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
    // The spooler made a job and refused its document: the lane cancelled the job as its own,
    // unless the journal could not hold that purpose first.
    Refused,
    // The spooler made a job and never answered for its document (it went away while it was
    // sent): the job may be whole, so the spooler is asked about it.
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
};

struct DeliveryCase {
    DeliveryState state = DeliveryState::Waiting;  // Waiting or Printing
    bool has_job = false;                          // a spooler job id is journaled
    OwnCancel cancel = OwnCancel::None;
    SpoolSeen seen = SpoolSeen::Nothing;
    bool overdue = false;
    HandOverEnd hand_over = HandOverEnd::None;
    JobWord word = JobWord::None;
    bool processed = false;  // the spooler says it began the job once
    // The round holds the spooler's own proof that it started anew and lost what it had not
    // saved, after this job was made (a job it may have made anew after the restart does not
    // count); the table takes it for this job only where the agent saw it queued.
    bool restart_since_made = false;
};

// Names and texts a decision is worded with.
struct DeliveryNames {
    std::string label;           // the job, as log lines name it
    std::string printer;         // the local printer
    std::string reason;          // why it waits, as journaled
    std::string hand_over_text;  // the lane's: why not taken, the error, or the refusal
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
