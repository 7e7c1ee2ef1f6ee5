#include "platform/spool_reading.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace kp::platform {

namespace {

bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<bool> keeps_job_history(std::optional<std::string_view> value) {
    if (!value) return true;
    std::string_view v = trimmed(*value);
    for (std::string_view yes : {"yes", "on", "true", "enabled"})
        if (same_word(v, yes)) return true;
    for (std::string_view no : {"no", "off", "false", "disabled"})
        if (same_word(v, no)) return false;
    double amount = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), amount);
    if (ec != std::errc{} || end == v.data()) return std::nullopt;
    std::string_view unit = trimmed(std::string_view(end, v.data() + v.size() - end));
    if (unit.size() > 1 || (unit.size() == 1 &&
                            std::string_view("smhdwSMHDW").find(unit[0]) == std::string_view::npos))
        return std::nullopt;
    return amount > 0;
}

std::optional<int> max_events_of(std::string_view value) {
    const std::string_view v = trimmed(value);
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || n < 0) return std::nullopt;
    return n;
}

EventFollowOn follow_on(const SpoolEventMark& mark, std::vector<SpoolEvent> got) {
    EventFollowOn out;
    out.next = mark;
    if (mark.sequence == 0) {
        out.events = std::move(got);
    } else if (mark.event.empty() || got.empty()) {
        // The mark's event is gone and nothing newer came (a reload or a restart drops them
        // all): only what the spooler numbers next can tell which.
        out.read_all_again = true;
        return out;
    } else if (got.front().sequence == mark.sequence) {
        // After a crash the spooler may give the same number to another event.
        if (mark_of(got.front()) != mark) {
            out.read_all_again = true;
            return out;
        }
        got.erase(got.begin());
        out.events = std::move(got);
    } else {
        // The mark's event was dropped (only newer ones are kept): some after it may be gone
        // too, unless the first one kept is the very next.
        out.missed = got.front().sequence != mark.sequence + 1;
        out.events = std::move(got);
    }
    if (!out.events.empty()) out.next = mark_of(out.events.back());
    return out;
}

EventFollowOn follow_on_all(const SpoolEventMark& mark, std::vector<SpoolEvent> all) {
    EventFollowOn out;
    if (all.empty()) {
        out.next.sequence = mark.sequence;  // its number alone: the event is gone
        return out;
    }
    out.restarted = std::any_of(all.begin(), all.end(),
                                [&](const SpoolEvent& e) { return e.sequence <= mark.sequence; });
    out.missed = out.restarted || all.front().sequence != mark.sequence + 1;
    out.events = std::move(all);
    out.next = mark_of(out.events.back());
    return out;
}

SpoolEventMark mark_of(const SpoolEvent& e) {
    return SpoolEventMark{e.sequence, e.event, e.job_id, e.job_name, e.time};
}

}  // namespace kp::platform
