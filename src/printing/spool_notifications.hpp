#pragma once
// The spooler's notifications of how the agent's jobs ended. The spooler may forget a job as
// soon as it ends (no job history) or to make room (its job limit), and it keeps only the latest
// MaxEvents notifications of a subscription, so a printer that flushes its queue could push out
// what was not read in time. They are therefore read whenever the agent has jobs with the
// spooler, on a reader thread of this object's own between polls as well as in the poll's
// rounds, often enough for as many jobs as the agent has there. How a job ended is journaled as
// soon as it is read, and the notification stays here until the journal holds the end of the
// delivery it tells of: the place that the journal keeps never passes a notification whose
// delivery is not settled yet.
// The subscription asks for no end to its lease, and is marked with the journal it was made for:
// one whose notifications carry another mark is not the agent's, and one a journal no longer
// holds is found and cancelled at the next start. A subscription that is gone proves nothing by
// itself (someone may have cancelled it); only the spooler's own numbering gone back proves it
// started anew and lost what it had not saved, and each restart so proved begins one new
// generation in the journal, however many proofs of it come.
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
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "journal/job_journal.hpp"
#include "platform/printers.hpp"

namespace kp {

// A spooler job as the agent tells its own: the spooler's id and the name it was submitted
// under (the spooler may give a lost job's id to a new one).
using SpoolJobKey = std::pair<int, std::string>;

// The name of the spooler job that prints a delivery, and the delivery a name is of.
std::string delivery_job_name(std::int64_t delivery);
std::optional<std::int64_t> delivery_of_job_name(std::string_view name);

class SpoolNotifications {
  public:
    // Starts where the journal's earlier run stood. `owner`: the journal's mark on its
    // subscriptions (empty: a journal without a file, whose subscription must end by itself).
    // `news` runs on the reader's thread when one of the agent's jobs ended. What it hears of the
    // agent's jobs, and each restart of the spooler it proves, are journaled as they are heard.
    SpoolNotifications(JobJournal& journal, std::string owner, std::function<void()> news);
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

    // How many jobs the agent has with the spooler: the reader reads only while it has any,
    // and more often while their notifications could outrun what the spooler keeps.
    void watch(std::size_t jobs_in_spooler);
    // A job was just handed over: read soon, and often while their notifications come.
    void hurry();

    // Why notifications were lost: the spooler dropped its oldest, reloaded its settings or
    // started anew, or the subscription was gone (someone cancelled it, its lease ran out, or it
    // was not the agent's).
    enum class Loss { MaxEvents, Reload, Restart, Gone };
    struct Word {
        // The final notification of each of the agent's jobs not settled yet.
        std::map<SpoolJobKey, platform::SpoolEvent> ended;
        // Notifications were lost: why.
        std::optional<Loss> missed;
        // A subscription is had, so a job's end comes as a notification.
        bool witness = false;
        // Which proofs these are: committed() with it uses them up.
        std::uint64_t proofs = 0;
        // word_since(): a read begun at or after its moment was answered.
        bool read_since = false;
    };
    // What the spooler has said and the poll has not settled; asks it first when `read` is set
    // and the reader has not just done so. The proofs stay until a commit uses them up.
    Word word(bool read);
    // The same, from a read of the spooler's that began at or after `asked`: a job that a list
    // answered then no longer knows ended before that read, so the read tells its end unless
    // the spooler lost that notification.
    Word word_since(std::chrono::steady_clock::time_point asked);
    // The spooler's generation now: a restart its own word proves begins the next one.
    SpoolGeneration generation() const;
    // The spooler's own word, seen while `seen` was its generation, that it started anew and
    // lost what it had not saved: a new job's id (or a job listed under another name) at or
    // below one the journal holds of that generation. Begins a new generation unless that
    // restart began one already; gives the generation now.
    SpoolGeneration restart_proved(SpoolGeneration seen);

    // The place to commit with a round's outcomes once these jobs' notifications are settled
    // (their deliveries ended, or they are no open delivery's); none when it did not move.
    std::optional<std::optional<SpoolEventPlace>> place_after(
        const std::set<SpoolJobKey>& done) const;
    // Once that commit holds: the notifications are forgotten, the place is the journal's, and
    // the proofs of the word it was decided from are used up. An earlier release's subscription
    // that was read to its end goes once the journal no longer needs it.
    void committed(const std::set<SpoolJobKey>& done,
                   const std::optional<std::optional<SpoolEventPlace>>& place,
                   std::uint64_t proofs);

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
    Word current_word() const;
    bool subscribe_locked();
    // The subscription is gone, or is not the agent's: a new one is made.
    void lost_subscription_locked(bool not_ours);
    void not_ours_locked(int subscription, const std::string& why);
    void retire_locked();
    void cancel_left_behind_locked();
    void note_settings();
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
    void miss_locked(Loss why);
    // Journals how the agent's jobs among these ended, before the place moves past them.
    void journal_heard(const std::vector<platform::SpoolEvent>& events);

    JobJournal& journal_;
    const std::string owner_;
    const std::function<void()> news_;
    std::mutex read_mutex_;

    mutable std::mutex mutex_;  // what follows
    std::condition_variable wake_;
    std::optional<SpoolEventPlace> place_;     // the subscription; its mark is what was read
    std::optional<SpoolEventPlace> retiring_;  // one made by an earlier release, read once more
    bool retiring_read_ = false;               // ... and read to its end
    // What the journal holds; none until it is known (kept from an earlier run, or committed).
    std::optional<std::optional<SpoolEventPlace>> committed_;
    Lease lease_;
    std::optional<std::int64_t> spooler_now_;  // the spooler's clock at the last read
    std::map<SpoolJobKey, Ended> ended_;
    std::uint64_t next_order_ = 0;
    SpoolGeneration generation_ = 0;  // the journal's
    std::optional<Loss> missed_;
    std::uint64_t proofs_ = 0;  // one up with every new loss
    bool left_behind_checked_ = false;
    std::size_t watching_ = 0;
    int max_events_ = 100;  // what the spooler keeps of a subscription (its default)
    std::string not_ours_;  // why a subscription was taken for another's, logged once
    // The subscription found gone, and the generation it was last read in, until a new one is
    // made.
    std::optional<std::pair<int, SpoolGeneration>> lost_;
    int made_here_ = 0;  // the subscription this run made last
    bool stopping_ = false;
    std::chrono::steady_clock::time_point last_read_{};
    // When the last read that the spooler answered began.
    std::chrono::steady_clock::time_point answered_began_{};
    std::chrono::milliseconds pause_{20};  // until the reader's next read
    std::string problem_;                  // the subscription's last failure, logged once
    std::optional<bool> history_;          // what was logged of the spooler's job history
    bool blind_noted_ = false;             // no history and no subscription: logged once
    std::thread reader_;
};

// How long the reader waits before its next read: soon while notifications come or while the
// agent's jobs could outrun the `max_events` the spooler keeps, else longer and longer up to a
// quarter of a second.
std::chrono::milliseconds reader_pause(std::chrono::milliseconds before, bool news,
                                       std::size_t jobs, int max_events);

}  // namespace kp
