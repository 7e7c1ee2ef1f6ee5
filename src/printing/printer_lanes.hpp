#pragma once
// The printers' lanes: one thread per printer that hands its tickets to the spooler in order,
// and sends the drawer pulses owed on that printer. A delivery's hand-over entry lives from the
// moment a lane takes it until the round has committed what became of it, so no delivery is
// handed over twice. What a lane writes to the journal while it hands over (the spooler's job
// id, the purpose of its own cancel) is written before its entry says so, and the round's
// snapshot of both is taken again when an entry changed between its reads (at last the entries
// before the journal), so the snapshot is one moment. No lock of the lanes is held while the
// journal waits for the disk.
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
    // What the lanes need of the spooler's notifications, called on a lane's thread.
    struct Spooler {
        // A job was made and its id journaled: its notification comes soon.
        std::function<void()> job_made;
        // The spooler's generation now.
        std::function<SpoolGeneration()> generation;
        // The spooler gave a new job an id at or below one the journal holds of the generation
        // `seen`: it started anew and lost what it had not saved. Gives the generation now.
        std::function<SpoolGeneration(SpoolGeneration seen)> restart_proved;
    };
    PrinterLanes(JobJournal& journal, PrintPaths paths, Spooler spooler);
    ~PrinterLanes();
    PrinterLanes(const PrinterLanes&) = delete;
    PrinterLanes& operator=(const PrinterLanes&) = delete;

    struct Entry {
        HandOverEnd end = HandOverEnd::Running;
        std::string printer;
        PrintJobBatchItem item;
        std::string text;                // NotTaken: why; Failed: the error; Refused: the refusal
        std::optional<int> spool_job;    // the job the spooler made for it, journaled
        SpoolGeneration generation = 0;  // ... in this generation of the spooler's
        // Not taken, or refused for the spooler's limits: the printer's later tickets wait.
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
    // A pulse owed after the delivery's print, which the journal holds with it: sent by the
    // printer's lane, a running one after the ticket it is sending, then cleared in the journal.
    void owe_pulse(const std::string& printer, std::int64_t delivery, bool pin);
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
    struct Pulse {
        std::int64_t delivery = 0;
        bool pin = false;
    };
    void start_locked(const std::string& printer, std::vector<Pulse> pulses,
                      std::vector<PrintJobBatchItem> items, std::thread& finished);
    void run(const std::string& printer, std::vector<Pulse> pulses,
             std::vector<PrintJobBatchItem> items);
    void send(const std::string& printer, const std::vector<Pulse>& pulses);
    Entry hand_over(const std::string& printer, const PrintJobBatchItem& item);
    std::vector<Pulse> take_pulses_locked(const std::string& printer);
    // Under mutex_: an entry changed.
    void set_entry_locked(std::int64_t delivery, Entry entry);

    JobJournal& journal_;
    const PrintPaths paths_;
    const Spooler spooler_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::int64_t, Entry> entries_;
    std::uint64_t entries_changed_ = 0;  // one up with every change of an entry
    std::set<std::string> busy_;
    std::map<std::string, std::vector<Pulse>> pulses_;  // owed
    std::map<std::string, std::thread> threads_;
    bool stopping_ = false;
};

// Sends one drawer pulse to the printer, logged.
void pulse_drawer(const PrintPaths& paths, const std::string& printer, bool pin);

}  // namespace kp
