#pragma once
// A delivery is one job's ticket for one local printer. This room owns its life, from the
// moment routing gives the job its printers until the journal holds its end; the journal keeps
// what must survive a crash.
//
// Its states: waiting (in the journal without a spooler job), printing (the spooler has a job
// named delivery_job_name(id), whose id reached the journal before the document went out), and
// the final printed, failed and expired. A printer's lane (printer_lanes.hpp) hands the waiting
// ones over in order; what becomes of each in a round is decided by one table
// (delivery_table.hpp) from what the journal holds, how its hand-over ended and the spooler's
// word on its job.
//
// What the agent hears of its jobs is journaled as it is heard (the reader: how a job ended;
// the round: a job listed processing), and so is each restart of the spooler that its own word
// proves (a new generation): a power cut that takes the spooler's memory too leaves the journal
// knowing. Facts are not decisions; the rounds decide.
//
// A round of settling is a transaction:
//  1. it gathers the spooler's word: its notifications (with the notifications lost, and why),
//     then one snapshot of the journal's open deliveries and the lanes' hand-over entries, then
//     the job list for the jobs neither a notification nor the journal tells the end of;
//  2. it decides each delivery by the table; a cancel of the agent's own goes out only once
//     the journal holds its purpose;
//  3. it commits all of it, with the place in the notifications it read up to and the drawer
//     pulses owed, in one transaction that waits for the disk. Only then do the reports, the
//     drawer pulses, the forgetting of notifications and hand-over entries follow; a commit
//     that fails leaves all of them to the next round.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "job_service/job_service_client.hpp"
#include "journal/job_journal.hpp"
#include "printing/content_dispatch.hpp"
#include "printing/delivery_table.hpp"
#include "printing/poll_tally.hpp"
#include "printing/printer_lanes.hpp"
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

// What one poll hands the print step, and what the step keeps across the poll's rounds.
struct PrintRound {
    const JobServiceClient& service;   // where a report goes that the journal could not queue
    const Config* settings = nullptr;  // the poll's snapshot (drawer); none: nothing routed
    PollTally& tally;
    // How the poll judges a job's age, and the text it expires with.
    std::function<bool(const JournalJob&)> overdue;
    std::function<std::string(std::string_view reason)> expiry_text;
    // Printers whose lane a ticket did not reach in this poll: tried again on the next.
    std::set<std::string> refused{};
    // The waiting reasons this poll wrote, so that a later round sees them.
    std::map<std::int64_t, std::string> written{};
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
    // An end decided in a round; what follows it happens once the journal holds it.
    struct Ending {
        enum Kind { Printed, PrintFailed, JobFailed } kind = Printed;
        std::string printer;
        PrintJobBatchItem item;
        std::string error;
    };
    // What a round decided, committed in one transaction.
    struct Batch {
        JobJournal::Settlement settlement;
        std::vector<Ending> endings;  // one per settlement.ends
        std::set<SpoolJobKey> events_done;
        std::vector<std::int64_t> settled;  // deliveries whose hand-over entries go with it
        std::vector<std::string> unplaced;  // tickets ended with lost notifications
        std::set<std::int64_t> missed;      // with the spooler when notifications were lost
    };

    void settle_round(PrintRound& r, bool first);
    // The drawer pulses an earlier run owed and did not send, once.
    void resume_pulses();
    void commit(PrintRound& r, Batch& batch, const SpoolNotifications::Word* word);
    // Journals the purpose of a cancel, then sends it; nothing goes out unless the journal
    // holds it.
    void cancel_own(const JournalDelivery& d, OwnCancel why);
    void printed(PrintRound& r, Batch& b, const std::string& printer,
                 const PrintJobBatchItem& item);
    void ended(Batch& b, DeliveryState state, const std::string& printer,
               const PrintJobBatchItem& item, const std::string& error, Ending::Kind kind);
    // Logged once per printer and reason, until the printer takes a document again.
    void note_refusal(const std::string& printer, const std::string& why);
    // Logged once per printer while its spooler cannot be asked, and once when it answers.
    void note_unanswered(const std::string& printer, const std::string& why);
    // The job list's word on the delivery's job.
    static JobWord listed_word(const JournalDelivery& d, const platform::SpoolJobFacts& facts);
    void start_lanes(PrintRound& r, const BatchMap& open, const AvailabilityCheck& available,
                     std::map<std::string, Result<bool>>& checked, std::set<std::int64_t>& handed,
                     std::set<std::string>& started);
    bool still_handing_over(const std::set<std::int64_t>& handed,
                            const std::set<std::string>& started);

    JobJournal& journal_;
    const std::function<void()> report_queued_;

    // Poll thread only.
    std::map<std::string, std::string> unanswered_;  // printer: what was logged last
    std::map<std::string, std::string> refusals_;    // printer: the refusal logged last
    std::size_t with_spooler_ = 0;  // the jobs the last round left with the spooler
    bool pulses_resumed_ = false;   // the pulses an earlier run owed are with the lanes
    // Deliveries with the spooler when its notifications were lost, and why.
    std::set<std::int64_t> missed_for_;
    SpoolNotifications::Loss loss_ = SpoolNotifications::Loss::MaxEvents;
    std::string loss_noted_;  // the loss line logged last

    // The reader ends after the lanes that hurry it.
    std::unique_ptr<SpoolNotifications> notifications_;
    PrinterLanes lanes_;
};

}  // namespace kp
