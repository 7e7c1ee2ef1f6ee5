#include "printing/delivery_table.hpp"

#include <fmt/format.h>

namespace kp {

namespace {

constexpr std::string_view kInterruptedText = "Interrupted before it reached the spooler";
constexpr std::string_view kDocumentLostText =
    "The print spooler lost the ticket's document and kept its print job without it";
constexpr std::string_view kGoneText = "The spooler no longer knew its print job";
constexpr std::string_view kEndedText = "The print job ended in the spooler without being printed";
constexpr std::string_view kIncompleteText = "Interrupted before it reached the spooler whole";
constexpr std::string_view kUnprintableText =
    "The print spooler kept its print job without the document after it stopped";
constexpr std::string_view kLostWhilePrintingText =
    "The print spooler lost track of the ticket after the printer began to take it; it may have "
    "printed";
constexpr std::string_view kLostText =
    "The print spooler lost track of the ticket and cannot say whether it printed; it may have "
    "printed";
constexpr std::string_view kCancelledText =
    "The ticket was cancelled in the print spooler; it is not printed again";
constexpr std::string_view kLostInRestartText =
    "The print spooler lost the ticket in a restart; the agent cannot say whether it printed";
constexpr std::string_view kLostInRestartTakenText =
    "The print spooler lost the ticket in a restart after the printer began to take it; it may "
    "have printed in part";

SpoolSeen seen_after(JobWord w, SpoolSeen before) {
    switch (w) {
        case JobWord::Queued:
        case JobWord::Incoming:
        case JobWord::Unprintable:
            return before == SpoolSeen::Processing ? before : SpoolSeen::Queued;
        case JobWord::Processing:
            return SpoolSeen::Processing;
        default:
            return before;
    }
}

JobWord word_of(const DeliveryCase& c) {
    // The end it heard is the spooler's last word, which it may since have forgotten.
    switch (c.heard) {
        case SpoolHeard::Completed:
            return JobWord::Completed;
        case SpoolHeard::Canceled:
            return JobWord::Canceled;
        case SpoolHeard::Aborted:
            return JobWord::Aborted;
        case SpoolHeard::Nothing:
            break;
    }
    return c.word;
}

bool expiring(OwnCancel c) {
    return c == OwnCancel::Expire || c == OwnCancel::ExpireTaken;
}

bool reprinting(OwnCancel c) {
    return c == OwnCancel::PrintAgain || c == OwnCancel::DocumentLost;
}

// The spooler's and the transport's texts may already begin with what the log line says.
std::string_view without_prefix(std::string_view text) {
    constexpr std::string_view kPrefix = "Print failed: ";
    if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
    return text;
}

class Decider {
  public:
    Decider(const DeliveryCase& c, const DeliveryNames& n) : c_(c), n_(n), word_(word_of(c)) {
        seen_ = seen_after(word_, c.seen);
        taken_ =
            c.cancel == OwnCancel::ExpireTaken || seen_ == SpoolSeen::Processing || c.processed;
        // Known not taken: the spooler answered for the job in this round and never began it.
        untaken_ = !taken_ && c.asked && !c.processed;
        // The expiry is only ever sent for an overdue ticket.
        overdue_ = c.overdue || expiring(c.cancel);
    }

    Decision run() {
        switch (c_.hand_over) {
            case HandOverEnd::Running:
                return ask_again();
            case HandOverEnd::Printed:
                return of(Outcome::Printed);
            case HandOverEnd::Failed:
                return end(Outcome::Failed, n_.hand_over_text,
                           fmt::format("❌ Print failed: {}", without_prefix(n_.hand_over_text)));
            case HandOverEnd::NotTaken:
                // Logged once per printer by the round, not once per ticket.
                return of(Outcome::HandOverAgain, n_.hand_over_text);
            case HandOverEnd::Rejected:
                // As a Create-Job refused for it: sending it again would meet the same answer.
                return end(Outcome::Failed, n_.hand_over_text,
                           fmt::format("❌ Print failed: {}", without_prefix(n_.hand_over_text)));
            case HandOverEnd::CanceledMeanwhile:
                return failed(std::string(kCancelledText));
            case HandOverEnd::None:
            case HandOverEnd::Whole:
            case HandOverEnd::Refused:
            case HandOverEnd::Unanswered:
                break;
        }
        if (c_.state == DeliveryState::Waiting && !c_.has_job) {
            if (!c_.overdue) return ask_again();
            return expire(n_.reason);
        }
        if (!c_.has_job) return of(Outcome::HandOverAgain, std::string(kInterruptedText));
        return with_job();
    }

  private:
    Decision with_job() {
        switch (word_) {
            case JobWord::None:
                return ask_again();
            case JobWord::Completed:
                return of(Outcome::Printed);
            case JobWord::Canceled:
                return canceled();
            case JobWord::Aborted:
                if (overdue_)
                    return expire(untaken_ ? fmt::format("Printer '{}' did not take the ticket; "
                                                         "the spooler aborted it",
                                                         n_.printer)
                                           : fmt::format("Printer '{}' did not finish the ticket; "
                                                         "the spooler aborted it and it may have "
                                                         "printed in part",
                                                         n_.printer));
                return print_again(kEndedText, untaken_);
            case JobWord::OtherName:
            case JobWord::NotListed:
                return gone();
            case JobWord::Unknowable:
                return unknowable();
            case JobWord::Queued:
            case JobWord::Incoming:
            case JobWord::Unprintable:
            case JobWord::Processing:
                break;
        }
        // Still the spooler's: it may print it yet.
        if (overdue_) {
            Decision d = cancel_own(untaken_ ? OwnCancel::Expire : OwnCancel::ExpireTaken);
            if (!expiring(c_.cancel))
                d.log =
                    fmt::format("⏹️ Job {} is cancelled on '{}': it was not printed in time",
                                n_.label, n_.printer);
            return d;
        }
        if (word_ == JobWord::Incoming || word_ == JobWord::Unprintable) {
            const OwnCancel why =
                word_ == JobWord::Incoming ? OwnCancel::PrintAgain : OwnCancel::DocumentLost;
            Decision d = cancel_own(why);
            if (!reprinting(c_.cancel))
                d.log = fmt::format(
                    "🔁 Job {} on '{}': {}; its print job is cancelled and it prints again{}",
                    n_.label, n_.printer,
                    word_ == JobWord::Incoming ? kIncompleteText : kUnprintableText,
                    taken_ ? " (the printer may have printed part of it already)" : "");
            return d;
        }
        // The agent's own cancel has not taken yet: sent again until the job has ended.
        if (reprinting(c_.cancel)) return cancel_own(c_.cancel);
        return ask_again();
    }

    // The spooler answers, but not for this job: asked again until its expiry, then cancelled
    // as the agent's own, and ended once that cancel was sent and the job still cannot be told.
    Decision unknowable() {
        if (!overdue_) return ask_again();
        if (!expiring(c_.cancel)) {
            Decision d = cancel_own(OwnCancel::ExpireTaken);
            d.log = fmt::format("⏹️ Job {} is cancelled on '{}': it was not printed in time",
                                n_.label, n_.printer);
            return d;
        }
        return expire(fmt::format(
            "The print spooler could not say what became of the ticket ({}); it may have printed",
            n_.word_text));
    }

    Decision canceled() {
        if (expiring(c_.cancel))
            return expire(taken_ ? fmt::format("Printer '{}' did not finish the ticket; it was "
                                               "cancelled in the spooler and may have printed "
                                               "in part",
                                               n_.printer)
                                 : fmt::format("Printer '{}' did not take the ticket; it was "
                                               "cancelled in the spooler",
                                               n_.printer));
        if (reprinting(c_.cancel)) return again_after_own_cancel();
        // Someone cleared it from the queue: it must not come back.
        return failed(std::string(kCancelledText));
    }

    Decision again_after_own_cancel() {
        // A document that never arrived whole could not print; one the spooler lost may have
        // printed in part before.
        const bool lost = c_.cancel == OwnCancel::DocumentLost;
        const bool untaken = !taken_ && !lost;
        const bool refused = c_.hand_over == HandOverEnd::Refused && !n_.hand_over_text.empty();
        // The spooler's refusal is the true reason it did not print.
        if (overdue_ && refused) return expire(n_.hand_over_text);
        if (overdue_)
            return expire(fmt::format("Printer '{}' did not get the ticket whole{}", n_.printer,
                                      untaken ? "" : "; it may have printed in part"));
        // A refused document was logged once for its printer, not for each ticket.
        if (refused) return of(Outcome::HandOverAgain, n_.hand_over_text);
        return print_again(lost ? kDocumentLostText : kIncompleteText, untaken);
    }

    Decision gone() {
        // Cancelled by the agent to print again, and since gone: its end was that cancel.
        if (reprinting(c_.cancel)) return again_after_own_cancel();
        // The spooler's own word proves it lost the job in a restart (its id given to another
        // job, or a restart proved since the job was made), and its end was never heard: it
        // prints again, as the spooler itself runs such a job again when it keeps it.
        if (word_ == JobWord::OtherName || c_.earlier_generation) {
            if (overdue_)
                return expire(std::string(taken_ ? kLostInRestartTakenText : kLostInRestartText));
            return print_again(kGoneText, false);
        }
        const std::string error(taken_ ? kLostWhilePrintingText : kLostText);
        Decision d = overdue_ ? expire(error) : failed(error);
        d.lost_word = true;
        return d;
    }

    // `untaken`: the agent knows the device never had it.
    Decision print_again(std::string_view why, bool untaken) {
        Decision d = of(Outcome::HandOverAgain, std::string(why));
        if (taken_)
            d.log = fmt::format("🔁 Job {} on '{}' may have printed in part ({}); it prints again",
                                n_.label, n_.printer, why);
        else if (untaken)
            d.log = fmt::format("🔁 Job {} did not print on '{}' ({}); it prints again", n_.label,
                                n_.printer, why);
        else
            d.log = fmt::format(
                "🔁 Job {} on '{}' ({}): the agent cannot say whether the printer had begun it; "
                "it prints again",
                n_.label, n_.printer, why);
        return d;
    }

    Decision failed(const std::string& error) {
        return end(Outcome::Failed, error,
                   fmt::format("❌ Job {} on '{}': {}", n_.label, n_.printer, error));
    }

    Decision expire(const std::string& why) {
        const std::string error = n_.expiry_text ? n_.expiry_text(why) : why;
        return end(Outcome::Expired, error,
                   fmt::format("❌ Job {} expired on '{}': {}", n_.label, n_.printer, error));
    }

    Decision cancel_own(OwnCancel why) {
        Decision d = of(Outcome::CancelOwn);
        d.cancel = why;
        if (seen_ != c_.seen) d.seen = seen_;
        return d;
    }

    Decision ask_again() {
        Decision d;
        if (seen_ != c_.seen) d.seen = seen_;
        return d;
    }

    static Decision of(Outcome o, std::string text = {}) {
        Decision d;
        d.outcome = o;
        d.text = std::move(text);
        return d;
    }

    static Decision end(Outcome o, std::string text, std::string log) {
        Decision d = of(o, std::move(text));
        d.log = std::move(log);
        return d;
    }

    const DeliveryCase& c_;
    const DeliveryNames& n_;
    const JobWord word_;
    SpoolSeen seen_;
    bool taken_ = false;
    bool untaken_ = false;
    bool overdue_ = false;
};

}  // namespace

Decision decide_delivery(const DeliveryCase& c, const DeliveryNames& names) {
    return Decider(c, names).run();
}

}  // namespace kp
