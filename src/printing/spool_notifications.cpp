#include "printing/spool_notifications.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <climits>

#include "core/log.hpp"

namespace kp {

namespace {

using platform::SpoolJobState;

// No end: CUPS grants it where MaxLeaseDuration is 0, its default, so no clock step or sleep
// ends the subscription under a batch. Where the spooler grants less, the lease is renewed when
// half of it has passed. A subscription that no journal can find again ends by itself.
constexpr std::chrono::seconds kLease{0};
constexpr std::chrono::hours kLeaseWithoutJournal{24};

// While the agent has jobs with the spooler, its notifications are read often: a printer may be
// flushing its queue, and the spooler keeps only MaxEvents of them (100 by default, one per job).
// Every 20 ms while jobs are handed over or notifications come, less often (up to every 250 ms)
// while none come.
constexpr std::chrono::milliseconds kReadSoon{20};
constexpr std::chrono::milliseconds kReadEvery{250};
// A round that asks within this time of the last read takes that read's word.
constexpr std::chrono::milliseconds kFresh{50};

constexpr std::string_view kAgentJob = "kp-delivery-";
constexpr std::int64_t kNever = INT64_MAX;

bool is_final(SpoolJobState state) {
    return state == SpoolJobState::Completed || state == SpoolJobState::Canceled ||
           state == SpoolJobState::Aborted;
}

std::int64_t wall_seconds() {
    return unix_seconds(now_utc());
}

}  // namespace

std::string delivery_job_name(std::int64_t delivery) {
    return fmt::format("{}{}", kAgentJob, delivery);
}

SpoolNotifications::SpoolNotifications(std::optional<SpoolEventPlace> kept, std::string owner,
                                       std::function<void()> news)
    : owner_(std::move(owner)), news_(std::move(news)) {
    // Made by an earlier release (for every change of every job, or with a lease that ends and
    // no word of the spooler's starts): replaced at the first poll, and kept in the journal
    // until then.
    if (kept && kept->kind != SubscriptionKind::CompletionsAndStarts)
        retiring_ = kept;
    else
        place_ = kept;
    committed_ = std::move(kept);
    reader_ = std::thread([this] { run(); });
}

SpoolNotifications::~SpoolNotifications() {
    stop();
}

void SpoolNotifications::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (reader_.joinable()) reader_.join();
}

void SpoolNotifications::watch(bool jobs_in_spooler) {
    {
        std::lock_guard lock(mutex_);
        if (watching_ == jobs_in_spooler) return;
        watching_ = jobs_in_spooler;
    }
    wake_.notify_all();
}

void SpoolNotifications::hurry() {
    {
        std::lock_guard lock(mutex_);
        pause_ = kReadSoon;
    }
    wake_.notify_all();
}

void SpoolNotifications::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Without a subscription there is nothing to read: the poll makes one.
        if (!watching_ || !place_) {
            wake_.wait(lock, [&] { return stopping_ || (watching_ && place_); });
            continue;
        }
        const auto due = last_read_ + pause_;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due,
                             [&] { return stopping_ || !watching_ || last_read_ + pause_ < due; });
            continue;
        }
        lock.unlock();
        {
            std::lock_guard reading(read_mutex_);
            read_locked();
        }
        lock.lock();
    }
}

// Logged once per change, and not at a start where the spooler keeps its history as it should.
void SpoolNotifications::note_history() {
    auto keeps = platform::spooler_keeps_job_history();
    if (!keeps || !*keeps) return;
    const bool now = **keeps;
    std::optional<bool> before;
    {
        std::lock_guard lock(mutex_);
        before = std::exchange(history_, now);
    }
    if (before == now) return;
    if (!now)
        log_both(
            "ℹ️ The print spooler keeps no job history: how each ticket ended is learned from "
            "the spooler's notifications alone");
    else if (before)
        log_both("ℹ️ The print spooler keeps its job history again");
}

void SpoolNotifications::set_lease(std::optional<std::chrono::seconds> granted,
                                   std::optional<std::int64_t> spooler_time, SteadyTime asked,
                                   std::int64_t asked_wall) {
    // A spooler that does not say what it granted grants what was asked.
    lease_.granted = granted.value_or(kLease);
    lease_.renewed = asked;
    const std::int64_t length = lease_.granted.count();
    place_->lease_ends = length > 0 ? asked_wall + length : kNever;
    place_->lease_ends_spooler.reset();
    if (spooler_time) {
        place_->lease_ends_spooler = length > 0 ? *spooler_time + length : kNever;
        spooler_now_ = spooler_time;
    }
}

bool SpoolNotifications::renewal_due() const {
    if (!lease_.renewed) return true;  // not renewed in this run: at once (is it still there?)
    if (lease_.granted.count() == 0) return false;
    const auto half = lease_.granted / 2;
    if (now_steady() >= *lease_.renewed + half) return true;
    const auto& ends = place_->lease_ends;
    const auto& ends_spooler = place_->lease_ends_spooler;
    if (ends && wall_seconds() >= *ends - half.count()) return true;
    return ends_spooler && spooler_now_ && *spooler_now_ >= *ends_spooler - half.count();
}

bool SpoolNotifications::may_have_run_out(const Lease& lease, const SpoolEventPlace& place,
                                          std::optional<std::int64_t> spooler_now) {
    bool known = false;
    if (lease.renewed) {
        known = true;
        if (lease.granted.count() > 0 && now_steady() >= *lease.renewed + lease.granted)
            return true;
    }
    if (place.lease_ends) {
        known = true;
        if (wall_seconds() >= *place.lease_ends) return true;
    }
    if (place.lease_ends_spooler && spooler_now) {
        known = true;
        if (*spooler_now >= *place.lease_ends_spooler) return true;
    }
    return !known;
}

bool SpoolNotifications::subscribe_locked() {
    const SteadyTime asked = now_steady();
    const std::int64_t asked_wall = wall_seconds();
    auto made =
        platform::create_spool_subscription(owner_.empty() ? kLeaseWithoutJournal : kLease, owner_);
    if (!made) {
        // Said once per change of the spooler's reason, with what that leaves the agent.
        if (problem_ == made.error().text) return false;
        log_both(fmt::format(
            "⚠️ The print spooler's notifications cannot be subscribed to ({}); it is "
            "tried again on the next poll",
            made.error().text));
        problem_ = made.error().text;
        note_history();
        bool blind = false;
        {
            std::lock_guard lock(mutex_);
            blind = history_ == false && !std::exchange(blind_noted_, true);
        }
        if (blind)
            log_both(fmt::format(
                "⚠️ The print spooler keeps no job history and gives the agent no subscription "
                "to its notifications ({}): the agent cannot tell whether its tickets printed. "
                "Turn on the spooler's job history (PreserveJobHistory) or raise its "
                "MaxSubscriptions",
                made.error().text));
        return false;
    }
    problem_.clear();
    {
        std::lock_guard lock(mutex_);
        blind_noted_ = false;
        place_ = SpoolEventPlace{
            made->id, {}, SubscriptionKind::CompletionsAndStarts, std::nullopt, std::nullopt};
        lease_ = Lease{};
        set_lease(made->lease, made->spooler_time, asked, asked_wall);
        // What was read of an earlier subscription is still owed: a read of this one starts
        // from its beginning.
        for (auto& [key, e] : ended_) e.before = {};
    }
    wake_.notify_all();
    note_history();
    return true;
}

// The spooler no longer has the subscription: its lease ran out (the machine slept, or the
// spooler's clock moved on) or the spooler lost it as it started anew. Only when the lease
// cannot have run out is it a restart.
void SpoolNotifications::lost_subscription_locked() {
    Lease old;
    SpoolEventPlace old_place;
    {
        std::lock_guard lock(mutex_);
        old = lease_;
        old_place = place_.value_or(SpoolEventPlace{});
        place_.reset();
    }
    std::optional<std::int64_t> spooler_now;
    if (subscribe_locked()) {
        std::lock_guard lock(mutex_);
        spooler_now = spooler_now_;
    }
    const bool ran_out = may_have_run_out(old, old_place, spooler_now);
    {
        std::lock_guard lock(mutex_);
        // What ended before the new one was made was told to the old one alone. A lease that
        // cannot have run out (one without end, above all) is gone only when the spooler lost
        // what it had not saved: it started anew after a crash.
        if (!ran_out) {
            restarted_ = true;
            missed_ = Loss::Restart;
        } else if (!missed_) {
            missed_ = Loss::MaxEvents;
        }
    }
    if (ran_out)
        log_both(
            "ℹ️ The print spooler's subscription ran out (the machine slept or the spooler's "
            "clock moved on); a new one is made");
}

// The earlier release's subscription is read once more after the new one exists, so no end
// falls between the two, then cancelled.
void SpoolNotifications::retire_locked() {
    std::optional<SpoolEventPlace> old;
    {
        std::lock_guard lock(mutex_);
        if (!place_) return;
        old = std::exchange(retiring_, std::nullopt);
    }
    if (!old) return;
    auto got = platform::read_spool_events(old->subscription, old->last);
    if (!got && got.error().kind != platform::SpoolErrorKind::NoSuchSubscription) {
        // Not read now: read on a later poll, before it is cancelled.
        std::lock_guard lock(mutex_);
        retiring_ = std::move(old);
        return;
    }
    bool news = false;
    {
        std::lock_guard lock(mutex_);
        if (!got) {
            if (!missed_) missed_ = Loss::MaxEvents;  // gone with what it had not told
        } else {
            news = add_ended(got->events, {});
            if ((got->missed || got->restarted) && !missed_) missed_ = Loss::MaxEvents;
            if (got->restarted) restarted_ = true;
        }
    }
    if (news && news_) news_();
    platform::cancel_spool_subscription(old->subscription);
}

// A subscription without end outlives the run that made it: those marked as this journal's that
// it no longer holds (a crash before their place was committed, a journal set aside) go, once.
void SpoolNotifications::cancel_left_behind_locked() {
    if (owner_.empty()) return;
    std::set<int> held;
    {
        std::lock_guard lock(mutex_);
        if (left_behind_checked_) return;
        if (place_) held.insert(place_->subscription);
        if (retiring_) held.insert(retiring_->subscription);
    }
    auto owned = platform::owned_spool_subscriptions(owner_);
    if (!owned) return;  // asked again on the next poll
    std::size_t cancelled = 0;
    for (int id : *owned)
        if (!held.contains(id) && platform::cancel_spool_subscription(id)) ++cancelled;
    {
        std::lock_guard lock(mutex_);
        left_behind_checked_ = true;
    }
    if (cancelled > 0)
        log_both(fmt::format(
            "ℹ️ {} print spooler subscriptions an earlier run of the agent left behind were "
            "cancelled",
            cancelled));
}

// Why notifications went missing, from what the spooler said of itself among them.
void SpoolNotifications::note_loss(const std::vector<platform::SpoolEvent>& events) {
    for (const auto& e : events) {
        if (e.event == "server-started") missed_ = Loss::Restart;
        if (e.event == "server-restarted" && missed_ != Loss::Restart) missed_ = Loss::Reload;
    }
}

bool SpoolNotifications::add_ended(const std::vector<platform::SpoolEvent>& events,
                                   platform::SpoolEventMark before) {
    bool news = false;
    for (const auto& e : events) {
        if (is_final(e.state) && std::string_view(e.job_name).starts_with(kAgentJob)) {
            auto [it, added] = ended_.try_emplace(SpoolJobKey{e.job_id, e.job_name});
            if (added) {
                it->second.before = before;
                it->second.order = next_order_++;
            }
            it->second.event = e;
            news = true;
        }
        before = platform::mark_of(e);
    }
    return news;
}

void SpoolNotifications::read_locked() {
    int subscription = 0;
    platform::SpoolEventMark mark;
    {
        std::lock_guard lock(mutex_);
        // Counted as a read even when there is nothing to read: the reader waits its pause.
        last_read_ = std::chrono::steady_clock::now();
        if (!place_) return;
        subscription = place_->subscription;
        mark = place_->last;
    }
    auto got = platform::read_spool_events(subscription, mark);
    if (!got && got.error().kind == platform::SpoolErrorKind::NoSuchSubscription) {
        lost_subscription_locked();
        return;
    }
    bool news = false;
    {
        std::lock_guard lock(mutex_);
        // A read that took long (a spooler slow to answer) is as fresh as its end.
        last_read_ = std::chrono::steady_clock::now();
        // A spooler that cannot be asked now is asked again, less and less often.
        pause_ = got && !got->events.empty() ? kReadSoon : std::min(pause_ * 2, kReadEvery);
        if (!got) return;
        if (got->spooler_time) spooler_now_ = got->spooler_time;
        const bool missed_before_first =
            mark.sequence == 0 && !got->events.empty() && got->events.front().sequence > 1;
        if (got->restarted) {
            restarted_ = true;
            // The spooler numbers its notifications anew: what is owed is read from the start.
            for (auto& [key, e] : ended_) e.before = {};
            mark = {};
        }
        // Nothing was read of the subscription yet, and it numbers its notifications from 1:
        // those before the first one kept were dropped.
        if (got->restarted || got->missed || missed_before_first) {
            if (!missed_) missed_ = got->restarted ? Loss::Restart : Loss::MaxEvents;
            note_loss(got->events);
        }
        news = add_ended(got->events, mark);
        if (place_ && place_->subscription == subscription) place_->last = got->next;
    }
    if (got->restarted) note_history();
    if (news && news_) news_();
}

void SpoolNotifications::keep() {
    std::lock_guard reading(read_mutex_);
    cancel_left_behind_locked();
    bool subscribed = false;
    {
        std::lock_guard lock(mutex_);
        subscribed = place_.has_value();
    }
    if (!subscribed) {
        if (subscribe_locked()) retire_locked();
        return;
    }
    std::optional<int> id;
    {
        std::lock_guard lock(mutex_);
        if (!renewal_due()) return;
        id = place_->subscription;
    }
    const SteadyTime asked = now_steady();
    const std::int64_t asked_wall = wall_seconds();
    auto renewed = platform::renew_spool_subscription(*id, kLease);
    if (renewed) {
        std::lock_guard lock(mutex_);
        set_lease(renewed->lease, renewed->spooler_time, asked, asked_wall);
    } else if (renewed.error().kind == platform::SpoolErrorKind::NoSuchSubscription) {
        lost_subscription_locked();
    }
    // Any other failure: the spooler cannot be asked now; renewed on the next poll.
}

SpoolNotifications::Word SpoolNotifications::word(bool read) {
    if (read) {
        std::lock_guard reading(read_mutex_);
        bool fresh = false;
        {
            std::lock_guard lock(mutex_);
            fresh = std::chrono::steady_clock::now() - last_read_ < kFresh;
        }
        if (!fresh) read_locked();
    }
    std::lock_guard lock(mutex_);
    Word w;
    for (const auto& [key, e] : ended_) w.ended.emplace(key, e.event);
    w.restarted = std::exchange(restarted_, false);
    w.missed = std::exchange(missed_, std::nullopt);
    w.witness = place_.has_value();
    return w;
}

std::optional<std::optional<SpoolEventPlace>> SpoolNotifications::place_after(
    const std::set<SpoolJobKey>& done) const {
    std::lock_guard lock(mutex_);
    // Until the new subscription is made, the journal keeps the earlier one it must still read.
    std::optional<SpoolEventPlace> out = place_ ? place_ : retiring_;
    if (place_) {
        const Ended* first = nullptr;
        for (const auto& [key, e] : ended_)
            if (!done.contains(key) && (!first || e.order < first->order)) first = &e;
        // Never past a notification the journal does not hold the outcome of yet.
        if (first) out->last = first->before;
    }
    if (committed_ && out == *committed_) return std::nullopt;
    return out;
}

void SpoolNotifications::committed(const std::set<SpoolJobKey>& done,
                                   const std::optional<std::optional<SpoolEventPlace>>& place) {
    std::lock_guard lock(mutex_);
    for (const auto& key : done) ended_.erase(key);
    if (place) committed_ = *place;
}

}  // namespace kp
