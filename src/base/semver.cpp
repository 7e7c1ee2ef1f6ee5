/*
 * Parses semantic version text into a SemanticVersion (three numbers plus pre-release and build
 * identifier lists) and gives the total order between two of them. A Parser holds one index into
 * the text. parse_semantic_version calls number and dot in a fixed order, then identifiers after
 * an optional '-' and an optional '+'. Any byte left over is rejected with a message naming the
 * part it follows. compare_versions ranks by the numbers, then pre-release, then build metadata,
 * through compare_lists and compare_identifier.
 */
#include "base/semver.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <limits>

namespace kp {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_digit);
}

// Control bytes, DEL and non-ASCII bytes are shown in hex so messages stay printable; a tab gives
// "byte 0x09".
std::string describe_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(u));
        return fmt::format("byte {}", buf);
    }
    return fmt::format("character '{}'", c);
}

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Consumes the whole digit run even after overflow, so a leading zero is reported before
    // overflow. For example, "01" fails as a leading zero, while "18446744073709551616" fails as
    // too large.
    Result<std::uint64_t> number(std::string_view what) {
        if (at_end()) return fail(fmt::format("unexpected end of input while parsing {}", what));
        if (!is_digit(text_[i_]))
            return fail(
                fmt::format("unexpected {} while parsing {}", describe_char(text_[i_]), what));
        const std::size_t start = i_;
        std::uint64_t value = 0;
        bool overflow = false;
        while (!at_end() && is_digit(text_[i_])) {
            const unsigned digit = static_cast<unsigned>(text_[i_] - '0');
            constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
            // Tests value * 10 + digit > max without overflowing. With value 1844674407370955161
            // and digit 6, the bound is (…615 - 6) / 10 = …160, so overflow is set. Digit 5 gives
            // a bound of …161, which passes and yields the maximum value.
            if (value > (kMax - digit) / 10) overflow = true;
            value = value * 10 + digit;
            ++i_;
        }
        if (i_ - start > 1 && text_[start] == '0')
            return fail(fmt::format("invalid leading zero in {}", what));
        if (overflow) return fail(fmt::format("value of {} exceeds 18446744073709551615", what));
        return value;
    }

    Status dot(std::string_view after) {
        if (at_end()) return fail(fmt::format("unexpected end of input after {}", after));
        if (text_[i_] != '.')
            return fail(fmt::format("unexpected {} after {}", describe_char(text_[i_]), after));
        ++i_;
        return {};
    }

    // Identifiers up to the next '+' (pre-release) or the end.
    Result<std::vector<std::string>> identifiers(std::string_view what, bool numeric_no_zero) {
        std::vector<std::string> out;
        for (;;) {
            const std::size_t start = i_;
            while (!at_end() && is_identifier_char(text_[i_])) ++i_;
            std::string_view id = text_.substr(start, i_ - start);
            // An empty identifier sits at the end, before '.' or before '+'. Any other stopping
            // byte is reported as an unexpected character instead.
            if (id.empty()) {
                if (at_end()) return fail(fmt::format("empty identifier in {}", what));
                if (text_[i_] == '.' || text_[i_] == '+')
                    return fail(fmt::format("empty identifier in {}", what));
                return fail(fmt::format("unexpected {} in {}", describe_char(text_[i_]), what));
            }
            if (numeric_no_zero && id.size() > 1 && id[0] == '0' && all_digits(id))
                return fail(fmt::format("invalid leading zero in {} identifier {}", what, id));
            out.emplace_back(id);
            if (at_end() || text_[i_] != '.') return out;
            ++i_;
        }
    }

    bool at_end() const { return i_ >= text_.size(); }
    bool take(char c) {
        if (at_end() || text_[i_] != c) return false;
        ++i_;
        return true;
    }
    // Only valid while at_end() is false.
    char current() const { return text_[i_]; }

  private:
    std::string_view text_;
    std::size_t i_ = 0;
};

// Digit runs without leading zeros: the longer is larger, else the text order decides.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

// Two all-digit identifiers compare by numeric value. A numeric identifier ranks below an
// alphanumeric one. Two non-numeric identifiers compare by byte order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool build) {
    const bool an = all_digits(a);
    const bool bn = all_digits(b);
    if (an && bn) {
        if (!build) return compare_numeric(a, b);
        // Build numbers: by value, then the one with fewer leading zeros first.
        const auto a0 = std::min(a.find_first_not_of('0'), a.size());
        const auto b0 = std::min(b.find_first_not_of('0'), b.size());
        if (auto c = compare_numeric(a.substr(a0), b.substr(b0)); c != 0) return c;
        return a0 <=> b0;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, bool build) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a[i], b[i], build); c != 0) return c;
    // When one list is a prefix of the other, the longer list ranks higher.
    return a.size() <=> b.size();
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    Parser p(text);
    SemanticVersion v;
    auto major = p.number("major version number");
    if (!major) return fail(major.error());
    if (auto d = p.dot("major version number"); !d) return fail(d.error());
    auto minor = p.number("minor version number");
    if (!minor) return fail(minor.error());
    if (auto d = p.dot("minor version number"); !d) return fail(d.error());
    auto patch = p.number("patch version number");
    if (!patch) return fail(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    // The pre-release part is only looked for right after the patch number, and build metadata
    // only after that, so "1.0.0+b-c" keeps "b-c" as one build identifier.
    if (p.take('-')) {
        auto pre = p.identifiers("pre-release", true);
        if (!pre) return fail(pre.error());
        v.pre = std::move(*pre);
    }
    if (p.take('+')) {
        auto build = p.identifiers("build metadata", false);
        if (!build) return fail(build.error());
        v.build = std::move(*build);
    }
    // The trailing byte may be one the identifier loop stopped at. For example, "1.2.3-a!" fails
    // with "unexpected character '!' after pre-release".
    if (!p.at_end()) {
        const std::string_view where = !v.build.empty() ? "build metadata"
                                       : !v.pre.empty() ? "pre-release"
                                                        : "patch version number";
        return fail(fmt::format("unexpected {} after {}", describe_char(p.current()), where));
    }
    return v;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_lists(a.pre, b.pre, false); c != 0) return c;
    // A version without build metadata ranks below one with it. Build identifiers are then
    // compared under the build rules.
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_lists(a.build, b.build, true);
}

}  // namespace kp
