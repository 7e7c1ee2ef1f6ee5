#pragma once
// The spooler's notifications of how the agent's jobs ended. The spooler may forget a job as
// soon as it ends (no job history) or to make room (its job limit), and it keeps only the latest
// MaxEvents notifications of a subscription, so a printer that flushes its queue could push out
// what was not read in time. They are therefore read whenever the agent has jobs with the
// spooler, on a reader thread of this object's own between polls as well as in the poll's
// rounds, and each stays here until the journal holds the end of the delivery it tells of. The
// place that the journal keeps never passes a notification whose delivery is not settled yet.
// The subscription asks for no end to its lease, and is marked with the journal it was made for,
// so that one a journal no longer holds is found and cancelled at the next start.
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
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "journal/job_journal.hpp"
#include "platform/printers.hpp"

namespace kp {

// A spooler job as the agent tells its own: the spooler's id and the name it was submitted
// under (the spooler may give a lost job's id to a new one).
using SpoolJobKey = std::pair<int, std::string>;

// The name of the spooler job that prints a delivery.
std::string delivery_job_name(std::int64_t delivery);

class SpoolNotifications {
  public:
    // `kept`: where an earlier run stood (the journal's). `owner`: the journal's mark on its
    // subscriptions (empty: a journal without a file, whose subscription must end by itself).
    // `news` runs on the reader's thread when one of the agent's jobs ended.
    SpoolNotifications(std::optional<SpoolEventPlace> kept, std::string owner,
                       std::function<void()> news);
    ~SpoolNotifications();
    SpoolNotifications(const SpoolNotifications&) = delete;
    SpoolNotifications& operator=(const SpoolNotifications&) = delete;

    // Ends the reader and joins it.
    void stop();

    // Every poll, idle ones too: makes the subscription when there is none (at the first, after
    // cancelling those of the journal's that it no longer holds), renews a lease the spooler
    // granted with an end when half of it has passed by any clock (the agent's monotonic one,
    // which counts sleep, its wall clock or the spooler's, by which the spooler ends it).
    void keep();

    // Whether the agent has jobs with the spooler: only then does the reader read.
    void watch(bool jobs_in_spooler);
    // A job was just handed over: read soon, and often while their notifications come.
    void hurry();

    // Why notifications were lost.
    enum class Loss { MaxEvents, Reload, Restart };
    struct Word {
        // The final notification of each of the agent's jobs not settled yet.
        std::map<SpoolJobKey, platform::SpoolEvent> ended;
        // The spooler's own word that it started anew and lost what it had not saved (its
        // notifications numbered again below the mark, or a subscription without end gone):
        // its jobs' notifications and any job it had not saved are lost.
        bool restarted = false;
        // Notifications were lost since the last word: why.
        std::optional<Loss> missed;
        // A subscription is had, so a job's end comes as a notification.
        bool witness = false;
    };
    // What the spooler has said and the poll has not settled; asks it first when `read` is set
    // and the reader has not just done so.
    Word word(bool read);

    // The place to commit with a round's outcomes once these jobs' notifications are settled
    // (their deliveries ended, or they are no open delivery's); none when it did not move.
    std::optional<std::optional<SpoolEventPlace>> place_after(
        const std::set<SpoolJobKey>& done) const;
    // Once that commit holds: the notifications are forgotten, the place is the journal's.
    void committed(const std::set<SpoolJobKey>& done,
                   const std::optional<std::optional<SpoolEventPlace>>& place);

  private:
    struct Ended {
        platform::SpoolEvent event;
        platform::SpoolEventMark before;  // where a read stood before this notification
        std::uint64_t order = 0;
    };
    // The lease as this run renewed it; when it runs out is kept in the place.
    struct Lease {
        std::chrono::seconds granted{0};    // 0: until cancelled
        std::optional<SteadyTime> renewed;  // this run, by the monotonic clock
    };

    void run();
    // Under read_mutex_: one conversation with the spooler about the subscription at a time.
    void read_locked();
    bool subscribe_locked();
    void lost_subscription_locked();
    void retire_locked();
    void cancel_left_behind_locked();
    void note_history();
    // Under mutex_.
    bool add_ended(const std::vector<platform::SpoolEvent>& events,
                   platform::SpoolEventMark before);
    bool renewal_due() const;
    void set_lease(std::optional<std::chrono::seconds> granted,
                   std::optional<std::int64_t> spooler_time, SteadyTime asked,
                   std::int64_t asked_wall);
    static bool may_have_run_out(const Lease& lease, const SpoolEventPlace& place,
                                 std::optional<std::int64_t> spooler_now);
    void note_loss(const std::vector<platform::SpoolEvent>& events);

    const std::string owner_;
    const std::function<void()> news_;
    std::mutex read_mutex_;

    mutable std::mutex mutex_;  // what follows
    std::condition_variable wake_;
    std::optional<SpoolEventPlace> place_;     // the subscription; its mark is what was read
    std::optional<SpoolEventPlace> retiring_;  // one made by an earlier release, read once more
    // What the journal holds; none until it is known (kept from an earlier run, or committed).
    std::optional<std::optional<SpoolEventPlace>> committed_;
    Lease lease_;
    std::optional<std::int64_t> spooler_now_;  // the spooler's clock at the last read
    std::map<SpoolJobKey, Ended> ended_;
    std::uint64_t next_order_ = 0;
    bool restarted_ = false;
    std::optional<Loss> missed_;
    bool left_behind_checked_ = false;
    bool watching_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point last_read_{};
    std::chrono::milliseconds pause_{20};  // until the reader's next read
    std::string problem_;                  // the subscription's last failure, logged once
    std::optional<bool> history_;          // what was logged of the spooler's job history
    bool blind_noted_ = false;             // no history and no subscription: logged once
    std::thread reader_;
};

}  // namespace kp
