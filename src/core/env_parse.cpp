/*
 * Parses .env text line by line into name and value pairs, passing each to the caller's setter as
 * soon as its line is read. Every line is checked as UTF-8, has its trailing carriage return
 * dropped and is trimmed of leading blanks. It may start with "export", and then needs a name, an
 * equals sign and a value. Values take one of three forms: single-quoted (literal), double-quoted
 * (escapes and $ substitution) or unquoted. Substitution asks the caller's lookup, so earlier
 * lines only count if the setter makes them visible to it. The first malformed line stops parsing
 * with false, and the pairs already set stay set.
 */
#include "core/env_parse.hpp"

#include <cctype>

#include "base/utf8_check.hpp"

namespace kp {

namespace {
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool done() const { return i >= s.size(); }
    // Has no bounds check: every caller tests done() first.
    char peek() const { return s[i]; }
    void skip_blanks() {
        while (!done() && is_blank(s[i])) ++i;
    }
};

// $NAME or ${NAME}; an unknown name gives the empty text.
bool substitute(Cursor& c, const EnvLookup& lookup, std::string& out) {
    ++c.i;  // '$'
    std::string name;
    // A braced name takes every character up to the closing brace, including ones name_char
    // rejects; "${A" with no closing brace fails the whole line.
    if (!c.done() && c.peek() == '{') {
        ++c.i;
        while (!c.done() && c.peek() != '}') name += c.s[c.i++];
        if (c.done()) return false;
        ++c.i;
    } else {
        while (!c.done() && name_char(c.peek())) name += c.s[c.i++];
        // A dollar sign not followed by a name character, as in "a$ b", is kept as a literal '$'.
        if (name.empty()) {
            out += '$';
            return true;
        }
    }
    // A lookup that finds nothing adds nothing, so "x${NOPE}y" gives "xy".
    if (auto v = lookup(name)) out += *v;
    return true;
}

// The rest of a line after a closing quote: blanks, then nothing or a comment.
bool only_comment_left(Cursor& c) {
    c.skip_blanks();
    return c.done() || c.peek() == '#';
}

std::optional<std::string> parse_value(Cursor& c, const EnvLookup& lookup) {
    std::string out;
    if (c.done()) return out;
    char q = c.peek();
    // Single quotes are literal: no escapes and no substitution, and the text cannot contain a
    // single quote.
    if (q == '\'') {
        ++c.i;
        while (!c.done() && c.peek() != '\'') out += c.s[c.i++];
        if (c.done()) return std::nullopt;
        ++c.i;
        if (!only_comment_left(c)) return std::nullopt;
        return out;
    }
    if (q == '"') {
        ++c.i;
        while (!c.done() && c.peek() != '"') {
            char ch = c.peek();
            if (ch == '\\') {
                ++c.i;
                if (c.done()) return std::nullopt;
                char e = c.s[c.i++];
                switch (e) {
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case '\\':
                    case '"':
                    case '\'':
                    case '$':
                        out += e;
                        break;
                    // Any other escape, such as "\q", makes the line invalid.
                    default:
                        return std::nullopt;
                }
            } else if (ch == '$') {
                if (!substitute(c, lookup, out)) return std::nullopt;
            } else {
                out += ch;
                ++c.i;
            }
        }
        if (c.done()) return std::nullopt;
        ++c.i;
        if (!only_comment_left(c)) return std::nullopt;
        return out;
    }
    // Unquoted: up to a comment that follows a blank; trailing blanks dropped.
    while (!c.done()) {
        char ch = c.peek();
        // A '#' starts a comment only at the start of the value or after a blank: "a #c" gives
        // "a", while "a#c" stays "a#c".
        if (ch == '#' && (out.empty() || is_blank(out.back()))) break;
        if (ch == '\\') {
            ++c.i;
            if (c.done()) return std::nullopt;
            // Outside quotes a backslash keeps the next character as it is, so "\n" gives the
            // letter n rather than a newline.
            out += c.s[c.i++];
        } else if (ch == '$') {
            if (!substitute(c, lookup, out)) return std::nullopt;
        } else if (ch == '"' || ch == '\'') {
            // A quote partway through an unquoted value, as in ab"c, makes the line invalid.
            return std::nullopt;
        } else {
            out += ch;
            ++c.i;
        }
    }
    while (!out.empty() && is_blank(out.back())) out.pop_back();
    return out;
}
}  // namespace

bool parse_env_text(std::string_view text, const EnvLookup& lookup, const EnvSetter& set) {
    std::size_t pos = 0;
    // The loop uses "<=" so a last line without a newline is still read. Text ending in a newline
    // yields a final empty line, which is skipped, and the break at the end stops the loop there.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        // The file is UTF-8 text: a line that is not ends the file like any unreadable line.
        if (!is_valid_utf8(line)) return false;

        Cursor c{line};
        c.skip_blanks();
        if (c.done() || c.peek() == '#') {
            if (end == text.size()) break;
            continue;
        }
        // "export" counts only when a blank follows: in "export=1" the name is "export", and in
        // "exportA=1" it is "exportA".
        if (line.substr(c.i).starts_with("export") && c.i + 6 < line.size() &&
            is_blank(line[c.i + 6])) {
            c.i += 6;
            c.skip_blanks();
        }
        // Names start with a letter or underscore and may go on with letters, digits, underscores
        // and dots.
        if (c.done() || !name_start(c.peek())) return false;
        std::string name;
        while (!c.done() && name_char(c.peek())) name += c.s[c.i++];
        c.skip_blanks();
        if (c.done() || c.peek() != '=') return false;
        ++c.i;
        c.skip_blanks();
        auto value = parse_value(c, lookup);
        if (!value) return false;
        set(std::move(name), std::move(*value));
        if (end == text.size()) break;
    }
    return true;
}

}  // namespace kp
