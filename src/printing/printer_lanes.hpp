#pragma once
// The printers' lanes: one thread per printer that hands its tickets to the spooler in order,
// and sends the drawer pulses owed on that printer. A delivery's hand-over entry lives from the
// moment a lane takes it until the round has committed what became of it, so no delivery is
// handed over twice. What a lane writes to the journal while it hands over (the spooler's job
// id, the purpose of its own cancel) is written under the same lock as the entries, so the
// round's snapshot of both is one moment.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/job_journal.hpp"
#include "printing/content_dispatch.hpp"
#include "printing/delivery_table.hpp"
#include "routing/job_routing.hpp"

namespace kp {

class PrinterLanes {
  public:
    // `job_made` runs on a lane's thread once the spooler has made a job for a ticket (its id
    // is journaled), and gives how many reads of the spooler's notifications had been answered.
    // `numbering_went_back` runs when the spooler gave the new job an id at or below one that
    // the journal held before it was asked: it started anew and lost what it had not saved.
    PrinterLanes(JobJournal& journal, PrintPaths paths, std::function<std::uint64_t()> job_made,
                 std::function<void()> numbering_went_back);
    ~PrinterLanes();
    PrinterLanes(const PrinterLanes&) = delete;
    PrinterLanes& operator=(const PrinterLanes&) = delete;

    struct Entry {
        HandOverEnd end = HandOverEnd::Running;
        std::string printer;
        PrintJobBatchItem item;
        std::string text;              // NotTaken: why; Failed: the error; Refused: the refusal
        std::optional<int> spool_job;  // the job the spooler made for it
        std::uint64_t made_after = 0;  // how many notification reads were answered by then
        // It did not reach the spooler whole: the printer's later tickets wait behind it.
        bool stops_lane = false;
    };
    // The journal's open deliveries and the lanes' entries at one moment.
    struct Snapshot {
        std::vector<JournalDelivery> deliveries;
        std::map<std::int64_t, Entry> entries;
    };
    Snapshot snapshot();

    // Whether the printer's lane runs.
    bool busy(const std::string& printer) const;
    bool any_entries() const;
    // Starts the printer's lane (its previous one has ended) with these tickets, after the
    // pulses owed on it; false while stopping.
    bool start(const std::string& printer, std::vector<PrintJobBatchItem> items);
    // A pulse owed after a print the journal now holds: sent by the printer's lane, a running
    // one after the ticket it is sending.
    void owe_pulse(const std::string& printer, bool pin);
    // Starts a lane for each free printer with pulses owed.
    void send_owed_pulses();
    // The round committed what became of these deliveries: their entries go.
    void forget(const std::vector<std::int64_t>& deliveries);
    // Waits at most `pause` for a lane to end a hand-over, or for wake().
    void wait_for_news(std::chrono::milliseconds pause);
    void wake();

    // Lets no lane start, lets each running lane end after the ticket it is sending, and joins
    // them.
    void stop();

  private:
    void start_locked(const std::string& printer, std::vector<bool> pulses,
                      std::vector<PrintJobBatchItem> items, std::thread& finished);
    void run(const std::string& printer, std::vector<bool> pulses,
             std::vector<PrintJobBatchItem> items);
    Entry hand_over(const std::string& printer, const PrintJobBatchItem& item);
    std::vector<bool> take_pulses_locked(const std::string& printer);

    JobJournal& journal_;
    const PrintPaths paths_;
    const std::function<std::uint64_t()> job_made_;
    const std::function<void()> numbering_went_back_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::int64_t, Entry> entries_;
    std::set<std::string> busy_;
    std::map<std::string, std::vector<bool>> pulses_;  // owed, by pin
    std::map<std::string, std::thread> threads_;
    bool stopping_ = false;
};

// Sends one drawer pulse to the printer, logged.
void pulse_drawer(const PrintPaths& paths, const std::string& printer, bool pin);

}  // namespace kp
