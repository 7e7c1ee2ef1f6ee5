#include "printing/spool_notifications.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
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

std::optional<std::int64_t> delivery_of_job_name(std::string_view name) {
    if (!name.starts_with(kAgentJob)) return std::nullopt;
    name.remove_prefix(kAgentJob.size());
    std::int64_t delivery = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), delivery);
    if (ec != std::errc{} || end != name.data() + name.size() || delivery <= 0) return std::nullopt;
    return delivery;
}

SpoolNotifications::SpoolNotifications(JobJournal& journal, std::string owner,
                                       std::function<void()> news)
    : journal_(journal), owner_(std::move(owner)), news_(std::move(news)) {
    std::optional<SpoolEventPlace> kept = journal_.spool_event_place();
    generation_ = journal_.spool_generation();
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

void SpoolNotifications::watch(std::size_t jobs_in_spooler) {
    {
        std::lock_guard lock(mutex_);
        if (watching_ == jobs_in_spooler) return;
        watching_ = jobs_in_spooler;
        pause_ = reader_pause(pause_, false, watching_, max_events_);
    }
    wake_.notify_all();
}

std::chrono::milliseconds reader_pause(std::chrono::milliseconds before, bool news,
                                       std::size_t jobs, int max_events) {
    // Each job ends with one notification: as many as half of what the spooler keeps could
    // end between two slow reads, and push out the oldest unread.
    if (news || max_events <= 0 || jobs * 2 >= static_cast<std::size_t>(max_events))
        return kReadSoon;
    return std::clamp(before * 2, kReadSoon, kReadEvery);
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
        if (watching_ == 0 || !place_) {
            wake_.wait(lock, [&] { return stopping_ || (watching_ > 0 && place_); });
            continue;
        }
        const auto due = last_read_ + pause_;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due, [&] {
                return stopping_ || watching_ == 0 || last_read_ + pause_ < due;
            });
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

// The history logged once per change, and not at a start where the spooler keeps it as it
// should; what the spooler keeps of notifications paces the reader.
void SpoolNotifications::note_settings() {
    auto settings = platform::spooler_settings();
    if (!settings) return;
    std::optional<bool> before;
    const std::optional<bool> now = settings->keeps_job_history;
    {
        std::lock_guard lock(mutex_);
        if (settings->max_events) max_events_ = *settings->max_events;
        if (!now) return;
        before = std::exchange(history_, now);
    }
    if (before == now) return;
    if (!*now)
        log_both(
            "ℹ️ The print spooler keeps no job history: how each ticket ended is learned from "
            "the spooler's notifications alone");
    else if (before)
        log_both("ℹ️ The print spooler keeps its job history again");
}

SpoolGeneration SpoolNotifications::restart_proved(SpoolGeneration seen) {
    {
        std::lock_guard lock(mutex_);
        missed_ = Loss::Restart;
        ++proofs_;
        // Another proof of a restart that began its generation already.
        if (seen < generation_) return generation_;
    }
    auto begun = journal_.begin_generation(seen);
    if (!begun)
        log_both(fmt::format(
            "⚠️ Job journal could not record that the print spooler started anew: {}",
            begun.error()));
    std::lock_guard lock(mutex_);
    generation_ = std::max(generation_, begun ? *begun : seen + 1);
    return generation_;
}

SpoolGeneration SpoolNotifications::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void SpoolNotifications::miss_locked(Loss why) {
    if (!missed_) missed_ = why;
    ++proofs_;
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
        note_settings();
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
    // The spooler never gives a subscription's id again while it keeps its state: one at or
    // below the lost one's says it started anew without what it had not saved.
    std::optional<std::pair<int, SpoolGeneration>> lost;
    {
        std::lock_guard lock(mutex_);
        lost = std::exchange(lost_, std::nullopt);
    }
    if (lost && made->id <= lost->first) restart_proved(lost->second);
    {
        std::lock_guard lock(mutex_);
        blind_noted_ = false;
        made_here_ = made->id;
        place_ = SpoolEventPlace{made->id,     {},           SubscriptionKind::CompletionsAndStarts,
                                 std::nullopt, std::nullopt, generation_};
        lease_ = Lease{};
        set_lease(made->lease, made->spooler_time, asked, asked_wall);
        // What was read of an earlier subscription is still owed: a read of this one starts
        // from its beginning.
        for (auto& [key, e] : ended_) e.before = {};
    }
    wake_.notify_all();
    note_settings();
    return true;
}

// The spooler no longer has the subscription, or it is not the agent's: its lease ran out (the
// machine slept, or the spooler's clock moved on), someone cancelled it, another client holds
// its id, or the spooler lost it as it started anew. Only the spooler's numbering tells the
// last: the new subscription's id at or below the lost one's.
void SpoolNotifications::lost_subscription_locked(bool not_ours) {
    Lease old;
    SpoolEventPlace old_place;
    {
        std::lock_guard lock(mutex_);
        old = lease_;
        old_place = place_.value_or(SpoolEventPlace{});
        place_.reset();
        if (old_place.subscription > 0)
            lost_ = std::pair{old_place.subscription, old_place.generation};
        // What ended before the new one was made was told to the old one alone.
        miss_locked(Loss::Gone);
    }
    std::optional<std::int64_t> spooler_now;
    if (subscribe_locked()) {
        std::lock_guard lock(mutex_);
        spooler_now = spooler_now_;
    }
    if (not_ours) return;  // said where it was found
    if (may_have_run_out(old, old_place, spooler_now))
        log_both(
            "ℹ️ The print spooler's subscription ran out (the machine slept or the spooler's "
            "clock moved on); a new one is made");
    else
        log_both(fmt::format(
            "ℹ️ The agent's print spooler subscription {} is gone (someone may have cancelled "
            "it); a new one is made",
            old_place.subscription));
}

// A subscription whose notifications carry another mark, or that the spooler will not let the
// agent read, is someone else's: said once, and replaced.
void SpoolNotifications::not_ours_locked(int subscription, const std::string& why) {
    if (not_ours_ != why)
        log_both(fmt::format(
            "⚠️ The print spooler subscription {} is not the agent's ({}); a new one is made",
            subscription, why));
    not_ours_ = why;
    lost_subscription_locked(true);
}

// The earlier release's subscription is read once more after the new one exists, so no end
// falls between the two, then cancelled.
void SpoolNotifications::retire_locked() {
    std::optional<SpoolEventPlace> old;
    {
        std::lock_guard lock(mutex_);
        if (!place_ || !retiring_ || retiring_read_) return;
        old = retiring_;
    }
    auto got = platform::read_spool_events(old->subscription, old->last);
    // Not read now: read on a later poll; the journal keeps it until then.
    if (!got && got.error().kind != platform::SpoolErrorKind::NoSuchSubscription) return;
    if (got) journal_heard(got->events);
    if (got && got->restarted) restart_proved(old->generation);
    bool news = false;
    {
        std::lock_guard lock(mutex_);
        retiring_read_ = true;
        if (!got) {
            miss_locked(Loss::MaxEvents);  // gone with what it had not told
        } else {
            news = add_ended(got->events, {});
            if (got->missed || got->restarted) miss_locked(Loss::MaxEvents);
        }
    }
    if (news && news_) news_();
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

void SpoolNotifications::journal_heard(const std::vector<platform::SpoolEvent>& events) {
    std::vector<JobJournal::Heard> heard;
    for (const auto& e : events) {
        if (!is_final(e.state)) continue;
        const auto delivery = delivery_of_job_name(e.job_name);
        if (!delivery) continue;
        const SpoolHeard how = e.state == SpoolJobState::Completed  ? SpoolHeard::Completed
                               : e.state == SpoolJobState::Canceled ? SpoolHeard::Canceled
                                                                    : SpoolHeard::Aborted;
        heard.push_back({*delivery, e.job_id, how});
    }
    // Not journaled: the round still decides from the notification itself.
    if (auto r = journal_.record_heard(heard); !r)
        log_both(fmt::format("⚠️ Job journal could not record what the print spooler said: {}",
                             r.error()));
}

void SpoolNotifications::read_locked() {
    int subscription = 0;
    platform::SpoolEventMark mark;
    SpoolGeneration read_in = 0;  // the generation its mark was read in
    std::chrono::steady_clock::time_point began;
    {
        std::lock_guard lock(mutex_);
        // Counted as a read even when there is nothing to read: the reader waits its pause.
        last_read_ = std::chrono::steady_clock::now();
        began = last_read_;
        if (!place_) return;
        subscription = place_->subscription;
        mark = place_->last;
        read_in = place_->generation;
    }
    auto got = platform::read_spool_events(subscription, mark);
    if (!got && got.error().kind == platform::SpoolErrorKind::NoSuchSubscription) {
        lost_subscription_locked(false);
        return;
    }
    if (!got && got.error().kind == platform::SpoolErrorKind::Forbidden) {
        // One this run made itself is the agent's: the spooler's rules forbid reading it, and
        // another would fare no better.
        bool own = false;
        {
            std::lock_guard lock(mutex_);
            own = subscription == made_here_;
        }
        if (!own) not_ours_locked(subscription, got.error().text);
        return;
    }
    if (got && !owner_.empty())
        for (const auto& e : got->events)
            if (e.user_data != owner_) {
                not_ours_locked(subscription, "its notifications carry another mark");
                return;
            }
    if (got) {
        // What it tells of the agent's jobs is the journal's before anything moves past it.
        journal_heard(got->events);
        if (got->restarted) restart_proved(read_in);
    }
    bool news = false;
    bool spooler_began = false;  // it started or reloaded its settings: they may have changed
    {
        std::lock_guard lock(mutex_);
        // A read that took long (a spooler slow to answer) is as fresh as its end.
        last_read_ = std::chrono::steady_clock::now();
        // A spooler that cannot be asked now is asked again, less and less often.
        pause_ = reader_pause(pause_, got && !got->events.empty(), watching_, max_events_);
        if (!got) return;
        answered_began_ = began;
        if (got->spooler_time) spooler_now_ = got->spooler_time;
        const bool missed_before_first =
            mark.sequence == 0 && !got->events.empty() && got->events.front().sequence > 1;
        if (got->restarted) {
            // The spooler numbers its notifications anew: what is owed is read from the start.
            for (auto& [key, e] : ended_) e.before = {};
            mark = {};
        }
        for (const auto& e : got->events)
            spooler_began |= e.event == "server-started" || e.event == "server-restarted";
        // Nothing was read of the subscription yet, and it numbers its notifications from 1:
        // those before the first one kept were dropped.
        if (got->restarted || got->missed || missed_before_first) {
            miss_locked(got->restarted ? Loss::Restart : Loss::MaxEvents);
            note_loss(got->events);
        }
        news = add_ended(got->events, mark);
        if (place_ && place_->subscription == subscription) {
            place_->last = got->next;
            place_->generation = generation_;
        }
    }
    if (got->restarted || spooler_began) note_settings();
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
    retire_locked();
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
        lost_subscription_locked(false);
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
    return current_word();
}

SpoolNotifications::Word SpoolNotifications::word_since(
    std::chrono::steady_clock::time_point asked) {
    {
        // The reader's own read may have been that one; else this is.
        std::lock_guard reading(read_mutex_);
        bool since = false;
        {
            std::lock_guard lock(mutex_);
            since = answered_began_ >= asked;
        }
        if (!since) read_locked();
    }
    Word w = current_word();
    std::lock_guard lock(mutex_);
    w.read_since = answered_began_ >= asked;
    return w;
}

SpoolNotifications::Word SpoolNotifications::current_word() const {
    std::lock_guard lock(mutex_);
    Word w;
    for (const auto& [key, e] : ended_) w.ended.emplace(key, e.event);
    w.missed = missed_;
    w.witness = place_.has_value();
    w.proofs = proofs_;
    return w;
}

std::optional<std::optional<SpoolEventPlace>> SpoolNotifications::place_after(
    const std::set<SpoolJobKey>& done) const {
    std::lock_guard lock(mutex_);
    // Until the new subscription is made and the earlier one read to its end, the journal keeps
    // the earlier one: a crash before then reads it again.
    using Place = std::optional<std::optional<SpoolEventPlace>>;
    if (retiring_ && (!place_ || !retiring_read_))
        return committed_ && *committed_ == retiring_ ? Place{} : Place{retiring_};
    std::optional<SpoolEventPlace> out = place_;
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
                                   const std::optional<std::optional<SpoolEventPlace>>& place,
                                   std::uint64_t proofs) {
    std::optional<int> retired;
    {
        std::lock_guard lock(mutex_);
        for (const auto& key : done) ended_.erase(key);
        if (place) committed_ = *place;
        // Losses that came after the word stay for the next round.
        if (proofs == proofs_) missed_.reset();
        if (retiring_ && retiring_read_ && place_ && committed_ && *committed_ &&
            (*committed_)->subscription == place_->subscription) {
            retired = retiring_->subscription;
            retiring_.reset();
        }
    }
    if (retired) platform::cancel_spool_subscription(*retired);
}

}  // namespace kp
