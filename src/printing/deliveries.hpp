#pragma once
// A delivery is one job's ticket for one local printer. This room owns its life, from the
// moment routing gives the job its printers until the journal holds its end; the journal keeps
// what must survive a crash, and an object of this room keeps what only this process knows.
//
//   WAITING ──────── a lane takes it ─────────▶ HANDING OVER
//     ▲  ▲                                        │        │
//     │  └──── not handed over (printer off, ─────┘        │ the spooler made a job: its id
//     │        queue stopped, spooler unreachable;         │ is committed before the document
//     │        the reason is kept)                         ▼ goes out
//     └──── ended unprinted, or unknown ───────────── PRINTING (spooler job id)
//           for 10 s, or never arrived whole                │
//                                                           ├── completed ──▶ PRINTED
//   FAILED  ◀── the print path failed outright              │
//   EXPIRED ◀── 15 minutes after the job arrived: a waiting delivery at once, a printing one
//               once the spooler confirms the cancel (a job that completed meanwhile is PRINTED)
//
// WAITING      in the journal without a spooler job (or with one the spooler ended unprinted).
//              Every poll hands the waiting deliveries of the printers that can take them to
//              that printer's lane, in order; the first that does not reach the spooler keeps
//              the rest of its printer waiting behind it.
// HANDING OVER a lane of this process is sending the document. Only this process knows it:
//              after a crash the delivery is WAITING (no job id yet, printed again) or PRINTING.
// PRINTING     the spooler has a job named delivery_job_name(id). Only the spooler's word ends
//              it, asked once per poll for all such deliveries; a spooler that cannot be asked
//              is asked again on the next poll, never taken for "not printed". Its word is its
//              job list and, since it may forget a job as soon as it ends (no job history) or
//              to make room, its notifications of how each job ended. A job that neither
//              accounts for prints again only when the agent never saw it leave the queue and
//              the spooler started anew since; otherwise it is FAILED, saying it may have
//              printed. What the agent saw of the job (queued, processing) is in the journal.
// PRINTED, FAILED, EXPIRED are final; each is committed with its report in one transaction.
//
// Events: a poll's settle round (the spooler's word, the expiry), a lane's result (returned to
// the owner, which the poll takes over in its next round), the printer check before a lane.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

// The name of the spooler job that prints a delivery; a job under another name is not the
// agent's (the spooler may give a lost job's id to a new one).
std::string delivery_job_name(std::int64_t delivery);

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
    // waited too long. Runs first in every poll.
    void settle(PrintRound& round);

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
        std::string text;                   // Waiting: why; Failed: the error
        bool stopped_lane = false;          // Waiting: this one did not reach the spooler
        std::optional<int> spool_job;       // InSpooler: the job the spooler made for it
        bool cancel_sent = false;           // the expiry cancelled it
        bool taken_when_cancelled = false;  // the device was printing it when it was cancelled
    };
    // Waiting reasons of one round, written in one commit.
    struct WaitingChanges {
        JobJournal::Reasons reasons;
        std::map<std::int64_t, std::string> written;  // this poll's, so a later round sees them
        void add(std::int64_t delivery, const std::string& reason);
    };
    struct Round {
        PrintRound& poll;
        WaitingChanges waiting;
        // Printers whose lane a ticket did not reach in this poll: tried again on the next.
        std::set<std::string> refused;
    };

    void settle_round(Round& r);
    void take_finished_hand_overs(Round& r, std::map<std::int64_t, HandOver>& in_spooler);
    void commit_waiting(Round& r);
    void printed(Round& r, const std::string& printer, const PrintJobBatchItem& item);
    void failed(Round& r, DeliveryState state, const std::string& printer,
                const PrintJobBatchItem& item, const std::string& error);
    void finish(Round& r, const PrintJobBatchItem& item, DeliveryState state,
                std::string_view reason, const nlohmann::json& update);
    void start_lanes(Round& r, const BatchMap& open, const AvailabilityCheck& available,
                     std::map<std::string, Result<bool>>& checked, std::set<std::int64_t>& handed,
                     std::set<std::string>& started);
    bool still_handing_over(const std::set<std::int64_t>& handed,
                            const std::set<std::string>& started);

    // A printer's lane (its own thread): drawer pulses first, then its items in order.
    void run_lane(const std::string& printer, std::vector<bool> pulses,
                  std::vector<PrintJobBatchItem> items);

    // All below under mutex_.
    bool handing_over_locked(std::int64_t delivery) const;
    void forget(std::int64_t delivery);
    void note_cancel(const JournalDelivery& d, bool taken);
    void note_unanswered(const std::string& printer, const std::string& why);
    bool gone_for_good(std::int64_t delivery);
    void not_gone(std::int64_t delivery);

    // The spooler's notifications since the last round: how the agent's jobs ended, by
    // delivery. Sets `restarted` when the spooler lost the subscription or numbered its events
    // anew (it started again), `unreachable` when it could not be asked.
    struct Witness {
        std::map<std::int64_t, platform::SpoolEvent> latest;  // by delivery
        bool restarted = false;
    };
    Witness read_events(const std::vector<JournalDelivery>& printing);
    bool subscribe();
    void keep_subscription();
    void renew_after(std::chrono::seconds granted);
    void note_history();

    // Poll thread only.
    std::optional<SpoolEventPlace> events_;
    std::optional<SteadyTime> renew_at_;
    std::map<std::int64_t, platform::SpoolEvent> ended_;  // final events not yet settled
    std::optional<bool> history_noted_;
    std::string subscription_problem_;  // logged last
    bool restart_noted_ = false;        // a renewal found the subscription gone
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
    std::map<std::int64_t, std::chrono::steady_clock::time_point> unknown_since_;
    std::map<std::string, std::thread> lanes_;
    bool stopping_ = false;
};

}  // namespace kp
