#pragma once
// A delivery is one job's ticket for one local printer. This room owns its life, from the
// moment routing gives the job its printers until the journal holds its end; the journal keeps
// what must survive a crash, and an object of this room keeps what only this process knows.
//
//   WAITING ──────── a lane takes it ─────────▶ HANDING OVER
//     ▲  ▲                                        │        │
//     │  └──── not handed over (printer off, ─────┘        │ the spooler made a job: its id
//     │        queue stopped, spooler unreachable          │ is committed before the document
//     │        or full; the reason is kept)                ▼ goes out
//     └──── aborted; its document never arrived ──── PRINTING (spooler job id)
//           whole or refused for the spooler's             │
//           limits, or lost with it (the agent's           ├── completed ──▶ PRINTED
//           own cancel); lost while queued in a            │
//           restart the spooler proved                     │
//   FAILED  ◀── the print path failed outright (no job made); cancelled by someone in the
//               spooler; gone with no word of how it ended (it may have printed)
//   EXPIRED ◀── 15 minutes after the job arrived: a waiting delivery at once, a printing one
//               once its job has ended after the agent's cancel (a job that completed meanwhile
//               is PRINTED)
//
// WAITING      in the journal without a spooler job. Every poll hands the waiting deliveries of
//              the printers that can take them to that printer's lane, in order; the first that
//              does not reach the spooler keeps the rest of its printer waiting behind it. A
//              delivery with a hand-over entry is never handed over again.
// HANDING OVER a lane of this process is sending the document. Only this process knows it:
//              after a crash the delivery is WAITING (no job id yet, printed again) or PRINTING.
// PRINTING     the spooler has a job named delivery_job_name(id). Only the spooler's word ends
//              it; a spooler that cannot be asked is asked again, never taken for "not printed".
//              Its word is, first, its notification of how the job ended (read between polls
//              too, since the spooler keeps only the latest few), then its job list. Every cancel
//              the agent sends is journaled with its purpose first (own_cancel): a job that ends
//              cancelled by the agent follows it, across a crash too; any other cancel is a
//              person's, and that ticket never prints again. A job the spooler holds but can no
//              longer print (its document gone with the spooler's crash) is cancelled as the
//              agent's own and printed again. A job that neither the notifications nor the job
//              list accounts for prints again only when the agent saw it queued and the spooler's
//              own word proves it started anew since; otherwise it is FAILED, saying it may have
//              printed. What the agent saw of the job (queued, processing) is in the journal.
// PRINTED, FAILED, EXPIRED are final; the journal ends a delivery once, with its report.
//
// A round of settling gathers the spooler's word (notifications, job list, whether it started
// anew), decides per delivery, and commits the decisions with the place in the notifications
// they were read up to in one transaction. What follows an end (its report, its record, the
// forgetting of its notification, a drawer pulse owed after a print, which goes out in that
// same round) happens only once the journal holds it; a commit that fails leaves all of it to
// the next round.
//
// Events: a poll's settle round (the spooler's word, the expiry), a lane's result (returned to
// the owner, which the poll takes over in its next round), the printer check before a lane.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "job_service/job_service_client.hpp"
#include "journal/job_journal.hpp"
#include "printing/content_dispatch.hpp"
#include "printing/poll_tally.hpp"
#include "printing/spool_notifications.hpp"
#include "routing/job_routing.hpp"

namespace kp {

// Whether the drawer opens after a print and on which pin (absent settings count as false).
struct DrawerDecision {
    bool open = false;
    bool pin = false;
};
DrawerDecision drawer_decision(const Config& settings);

// "Some(true)", "Some(false)", "None": tells a present value from an absent one in log lines.
std::string optional_debug(const std::optional<bool>& value);

// What one poll hands the print step.
struct PrintRound {
    const JobServiceClient& service;   // where a report goes that the journal could not queue
    const Config* settings = nullptr;  // the poll's snapshot (drawer); none: nothing routed
    PollTally& tally;
    // How the poll judges a job's age, and the text it expires with.
    std::function<bool(const JournalJob&)> overdue;
    std::function<std::string(std::string_view reason)> expiry_text;
};

class Deliveries {
  public:
    // `report_queued` runs whenever a finished delivery's report entered the outbox.
    Deliveries(JobJournal& journal, PrintPaths paths, std::function<void()> report_queued);
    ~Deliveries();
    Deliveries(const Deliveries&) = delete;
    Deliveries& operator=(const Deliveries&) = delete;

    // The spooler's word on the deliveries it has, the ends of hand-overs, and the expiry of what
    // waited too long. Runs first in every poll with work.
    void settle(PrintRound& round);
    // Keeps the spooler's subscription on a poll without work (settle does it on the others).
    void keep();

    // Hands the waiting deliveries of `open` whose printers can take them to those printers'
    // lanes, and waits at most `settle_wait` for what it handed over; no printer waits for
    // another.
    void print_waiting(const BatchMap& open, const AvailabilityCheck& available, PrintRound& round,
                       std::chrono::milliseconds settle_wait);

    // Lets no lane start, lets each running lane end after the document it is sending, and
    // joins them.
    void stop();

  private:
    struct HandOver {
        enum Kind { Running, Printed, InSpooler, Waiting, Failed } kind = Running;
        std::string printer;
        PrintJobBatchItem item;
        std::string text;  // Waiting: why; Failed: the error
        // Waiting, or InSpooler with its document refused: this one did not reach the spooler
        // whole, and the printer's later ones wait behind it.
        bool stopped_lane = false;
        std::optional<int> spool_job;  // InSpooler: the job the spooler made for it
    };
    // An end decided in a round; what follows it happens once the journal holds it.
    struct Ending {
        enum Kind { Printed, PrintFailed, JobFailed } kind = Printed;
        std::string printer;
        PrintJobBatchItem item;
        std::string error;
        std::optional<bool> pulse;  // Printed with the drawer on: the pin of the pulse it owes
    };
    // What a round decided, committed in one transaction.
    struct Batch {
        JobJournal::Settlement settlement;
        std::vector<Ending> endings;  // one per settlement.ends
        std::set<SpoolJobKey> events_done;
    };
    struct Round {
        PrintRound& poll;
        Batch batch;
        // The lanes' results this round took over: theirs again when its commit fails.
        std::map<std::int64_t, HandOver> taken;
        // This poll's waiting reasons, so a later round sees them.
        std::map<std::int64_t, std::string> written;
        // Printers whose lane a ticket did not reach in this poll: tried again on the next.
        std::set<std::string> refused;
        // Tickets lost with the spooler's notifications, for one line at the round's end.
        std::vector<std::string> unplaced;
    };

    // What the spooler says of the deliveries it has, gathered before any is decided.
    struct SpoolerWord {
        std::vector<JournalDelivery> asked;  // printing, with a job the spooler was given
        // What this process knows of them (a lane's, once it has its job), read after the
        // journal so that a lane that commits its job id in between is seen.
        std::map<std::int64_t, HandOver> in_spooler;
        std::set<std::int64_t> with_spooler;  // a lane's deliveries with a job too
        SpoolNotifications::Word notes;       // notifications not settled yet
        // The job list's answer on each asked one that no notification told of; none: not
        // asked in this round.
        std::vector<std::optional<platform::SpoolResult<platform::SpoolJobFacts>>> listed;
        bool restarted = false;  // the spooler started anew since the last word
    };
    // What the word says of one delivery's job.
    struct Heard {
        platform::SpoolJobState state = platform::SpoolJobState::Gone;
        bool incomplete = false;   // its document never arrived whole
        bool unprintable = false;  // held without any document: it never prints
        bool processed = false;    // the spooler began to process it once
    };

    // One pass over the deliveries: the lanes' results, the spooler's word on what it has, the
    // expiry. `first`: the poll's first, which reads the notifications and the job list itself;
    // later rounds take what the reader has read, and the job list only without notifications.
    void settle_round(Round& r, bool first);
    SpoolerWord gather_word(Round& r, bool first);
    std::optional<Heard> hear(Round& r, SpoolerWord& w, std::size_t i,
                              std::set<std::string>& answered);
    void decide(Round& r, SpoolerWord& w, std::size_t i, std::set<std::string>& answered);
    void see(Round& r, JournalDelivery& d, SpoolSeen now);
    void take_finished_hand_overs(Round& r);
    // Journals the purpose of a cancel, then sends it; false when either did not happen.
    bool cancel_own(const JournalDelivery& d, OwnCancel why);
    // Logged once per printer and reason, until the printer takes a document again.
    void note_refusal(const std::string& printer, const std::string& why);
    void commit(Round& r, bool with_place);
    void printed(Round& r, const std::string& printer, const PrintJobBatchItem& item);
    void failed(Round& r, DeliveryState state, const std::string& printer,
                const PrintJobBatchItem& item, const std::string& error,
                Ending::Kind kind = Ending::PrintFailed);
    void wait_again(Round& r, std::int64_t delivery, const std::string& reason);
    void start_lanes(Round& r, const BatchMap& open, const AvailabilityCheck& available,
                     std::map<std::string, Result<bool>>& checked, std::set<std::int64_t>& handed,
                     std::set<std::string>& started);
    // Starts the printer's lane (its previous one has ended); under mutex_.
    void start_lane_locked(const std::string& printer, std::vector<bool> pulses,
                           std::vector<PrintJobBatchItem> items, std::thread& finished);
    void send_owed_pulses();
    bool still_handing_over(const std::set<std::int64_t>& handed,
                            const std::set<std::string>& started);

    // A printer's lane (its own thread): drawer pulses first, then its items in order.
    void run_lane(const std::string& printer, std::vector<bool> pulses,
                  std::vector<PrintJobBatchItem> items);
    HandOver hand_over(const std::string& printer, const PrintJobBatchItem& item);

    // All below under mutex_.
    void note_unanswered(const std::string& printer, const std::string& why);
    bool gone_for_good(std::int64_t delivery);
    void not_gone(std::int64_t delivery);

    JobJournal& journal_;
    const PrintPaths paths_;
    const std::function<void()> report_queued_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // A delivery's entry lives from its hand-over until the journal has its end, so it is never
    // handed over twice while it runs.
    std::map<std::int64_t, HandOver> hand_overs_;
    std::set<std::string> busy_;                       // printers whose lane runs
    std::map<std::string, std::vector<bool>> pulses_;  // drawer pulses owed, by pin
    std::map<std::string, std::string> unanswered_;    // printer: what was logged last
    std::map<std::string, std::string> refusals_;      // printer: the refusal logged last
    std::map<std::int64_t, std::chrono::steady_clock::time_point> unknown_since_;
    std::map<std::string, std::thread> lanes_;
    bool stopping_ = false;

    // Poll thread only: deliveries with the spooler when its notifications were lost, and why.
    std::set<std::int64_t> missed_for_;
    SpoolNotifications::Loss loss_ = SpoolNotifications::Loss::MaxEvents;
    // Last, so its reader ends before what it wakes.
    std::unique_ptr<SpoolNotifications> notifications_;
};

}  // namespace kp
