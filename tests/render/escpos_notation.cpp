/*
 * Converts between a readable notation and raw command bytes, and shows where two byte streams
 * differ. escpos_from_notation runs Parser, which turns named commands, quoted text, hex groups,
 * LF and RASTER(bytes,rows) into bytes, each optionally followed by *count. disassembly_lines goes
 * the other way using the same command table, starting a new line after each LF and giving each
 * raster row its own line. escpos_difference puts two disassemblies side by side and marks the
 * rows that differ.
 */
#include "escpos_notation.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kp::test {

namespace {
// The parser and the disassembler share this table. The disassembler tests entries as prefixes in
// this order and takes the first match, so the order decides which name a byte run gets.
const std::vector<std::pair<std::string_view, std::string_view>>& commands() {
    using namespace std::string_view_literals;
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"INIT", "\x1B\x40"sv},
        {"MODE_NORMAL", "\x1B\x21\x00"sv},
        {"DOUBLE_HEIGHT", "\x1B\x21\x10"sv},
        {"BOLD_OFF", "\x1B\x45\x00"sv},
        {"BOLD_ON", "\x1B\x45\x01"sv},
        {"FEED_0_DOTS", "\x1B\x4A\x00"sv},
        {"RIGHT_MARGIN_0", "\x1B\x51\x00"sv},
        {"ALIGN_LEFT", "\x1B\x61\x00"sv},
        {"ALIGN_CENTRE", "\x1B\x61\x01"sv},
        {"FEED_3_LINES", "\x1B\x64\x03"sv},
        {"PARTIAL_CUT", "\x1B\x69"sv},
        {"LEFT_MARGIN_0", "\x1B\x6C\x00"sv},
        {"CODE_TABLE_16", "\x1B\x74\x10"sv},
        {"FULL_CUT", "\x1D\x56\x00"sv},
        {"CUT_2", "\x1D\x56\x02"sv},
    };
    return table;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error(std::string("bad hex digit: ") + c);
}

class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    // Reads atoms until the input ends. A *N suffix repeats the atom's bytes N times, so "-"*3
    // yields three dashes and *0 yields nothing.
    std::string parse() {
        std::string out;
        for (;;) {
            skip();
            if (i_ >= s_.size()) return out;
            std::string item = atom();
            std::size_t times = 1;
            if (i_ < s_.size() && s_[i_] == '*') {
                ++i_;
                times = number();
            }
            for (std::size_t k = 0; k < times; ++k) out += item;
        }
    }

  private:
    // Whitespace, and # comments running to the end of the line, are skipped between atoms and
    // between hex pairs.
    void skip() {
        while (i_ < s_.size()) {
            if (std::isspace(static_cast<unsigned char>(s_[i_]))) {
                ++i_;
            } else if (s_[i_] == '#') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else {
                return;
            }
        }
    }

    // Accepts decimal digits only. Finding no digit at all is an error that reports the current
    // offset.
    std::size_t number() {
        std::size_t start = i_, v = 0;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])))
            v = v * 10 + static_cast<std::size_t>(s_[i_++] - '0');
        if (start == i_) throw std::runtime_error("number expected at " + std::to_string(i_));
        return v;
    }

    // Bare words are letters, digits and underscores. LF and RASTER are checked before the table,
    // and a word found in neither place is an error.
    std::string atom() {
        const char c = s_[i_];
        if (c == '"') return quoted();
        if (c == '<') return hex();
        std::size_t start = i_;
        while (i_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
            ++i_;
        std::string_view name = s_.substr(start, i_ - start);
        if (name.empty()) throw std::runtime_error("unexpected character at " + std::to_string(i_));
        if (name == "LF") return "\n";
        if (name == "RASTER") return raster();
        for (const auto& [n, bytes] : commands())
            if (n == name) return std::string(bytes);
        throw std::runtime_error("unknown command " + std::string(name));
    }

    // \n and \r become the matching control bytes, and \xHH takes exactly two hex digits. Any
    // other escaped character, such as a quote or backslash, is kept as it is, and at() throws if
    // the input ends inside an escape.
    std::string quoted() {
        std::string out;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = s_.at(i_++);
            if (e == 'n')
                out += '\n';
            else if (e == 'r')
                out += '\r';
            else if (e == 'x') {
                out += static_cast<char>(hex_value(s_.at(i_)) * 16 + hex_value(s_.at(i_ + 1)));
                i_ += 2;
            } else
                out += e;
        }
        // Reaching the end without a closing quote is an error rather than a silently shortened
        // string.
        if (i_ >= s_.size()) throw std::runtime_error("unterminated text");
        ++i_;
        return out;
    }

    // Each byte is two adjacent hex digits. Spaces and comments may separate pairs but not split
    // one, so <0A FF> gives two bytes.
    std::string hex() {
        std::string out;
        ++i_;
        for (;;) {
            skip();
            if (i_ >= s_.size()) throw std::runtime_error("unterminated hex");
            if (s_[i_] == '>') {
                ++i_;
                return out;
            }
            out += static_cast<char>(hex_value(s_[i_]) * 16 + hex_value(s_.at(i_ + 1)));
            i_ += 2;
        }
    }

    // Emits the fixed four-byte header, then the width in bytes and the row count, each low byte
    // first; RASTER(300,2) appends 44, 1, 2, 0. Row data is not emitted here and must follow as
    // separate atoms.
    std::string raster() {
        if (s_.at(i_) != '(') throw std::runtime_error("RASTER needs (bytes,rows)");
        ++i_;
        std::size_t x = number();
        if (s_.at(i_++) != ',') throw std::runtime_error("RASTER needs (bytes,rows)");
        std::size_t y = number();
        if (s_.at(i_++) != ')') throw std::runtime_error("RASTER needs (bytes,rows)");
        std::string out = "\x1D\x76\x30";
        out += '\0';
        for (std::size_t v : {x & 0xFF, x >> 8, y & 0xFF, y >> 8}) out += static_cast<char>(v);
        return out;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Upper-case hex pairs, separated by spaces inside angle brackets: the same form hex() parses
// back.
std::string hex_bytes(std::string_view b) {
    static const char* digits = "0123456789ABCDEF";
    std::string out = "<";
    for (std::size_t k = 0; k < b.size(); ++k) {
        if (k) out += ' ';
        out += digits[static_cast<unsigned char>(b[k]) >> 4];
        out += digits[static_cast<unsigned char>(b[k]) & 15];
    }
    return out + ">";
}

// Each LF ends a line and is written as that line's last token. A raster header gets its own line,
// and each of its rows of x bytes becomes an indented hex line, cut short if the data runs out.
std::vector<std::string> disassembly_lines(std::string_view b) {
    std::vector<std::string> lines;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) lines.push_back(std::move(current));
        current.clear();
    };
    auto add = [&](const std::string& token) {
        if (!current.empty()) current += ' ';
        current += token;
    };
    std::size_t i = 0;
    while (i < b.size()) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (c == 0x0A) {
            add("LF");
            flush();
            ++i;
            continue;
        }
        // The raster header is decoded only when all eight header bytes are present; otherwise the
        // bytes fall through to the table match below.
        if (c == 0x1D && b.substr(i, 4) == std::string_view("\x1D\x76\x30\x00", 4) &&
            i + 8 <= b.size()) {
            const std::size_t x =
                static_cast<unsigned char>(b[i + 4]) | (static_cast<unsigned char>(b[i + 5]) << 8);
            const std::size_t y =
                static_cast<unsigned char>(b[i + 6]) | (static_cast<unsigned char>(b[i + 7]) << 8);
            add("RASTER(" + std::to_string(x) + "," + std::to_string(y) + ")");
            flush();
            i += 8;
            for (std::size_t row = 0; row < y && i < b.size(); ++row) {
                std::string_view data = b.substr(i, x);
                lines.push_back("  " + hex_bytes(data));
                i += data.size();
            }
            continue;
        }
        if (c == 0x1B || c == 0x1D) {
            bool known = false;
            for (const auto& [name, bytes] : commands()) {
                if (b.substr(i, bytes.size()) == bytes) {
                    add(std::string(name));
                    i += bytes.size();
                    known = true;
                    break;
                }
            }
            // A 0x1B or 0x1D byte that begins no table entry is shown alone as hex, and scanning
            // resumes at the next byte.
            if (!known) add(hex_bytes(b.substr(i++, 1)));
            continue;
        }
        // Printable bytes, including 0x80 and above, form quoted text. Text stops before a run of
        // four or more identical bytes below 0x80, which is shown as a repeat instead; ab-----c
        // becomes "ab" "-"*5 "c".
        if (c >= 0x20 && c != 0x7F) {
            std::string text = "\"";
            std::size_t start = i;
            while (i < b.size() && static_cast<unsigned char>(b[i]) >= 0x20 && b[i] != 0x7F) {
                // Long runs of one character are shown as a repeat.
                std::size_t run = 1;
                while (i + run < b.size() && b[i + run] == b[i] &&
                       static_cast<unsigned char>(b[i]) < 0x80)
                    ++run;
                if (run >= 4) break;
                // Quotes and backslashes are escaped so the token parses back through quoted().
                if (b[i] == '"' || b[i] == '\\') text += '\\';
                text += b[i++];
            }
            if (i > start) {
                add(text + "\"");
                continue;
            }
            // Reached only when the text loop stopped at its first byte, so a repeat starts here.
            std::size_t run = 1;
            while (i + run < b.size() && b[i + run] == b[i]) ++run;
            std::string one(1, b[i]);
            if (one == "\"" || one == "\\") one = "\\" + one;
            add("\"" + one + "\"*" + std::to_string(run));
            i += run;
            continue;
        }
        // The remaining bytes, other control bytes and 0x7F, appear one at a time as hex.
        add(hex_bytes(b.substr(i++, 1)));
    }
    flush();
    return lines;
}
}  // namespace

std::string escpos_from_notation(std::string_view notation) {
    return Parser(notation).parse();
}

std::string disassemble_escpos(std::string_view bytes) {
    std::string out;
    for (const auto& line : disassembly_lines(bytes)) out += line + "\n";
    return out;
}

std::string escpos_difference(std::string_view expected, std::string_view actual) {
    // An empty result means the inputs match; otherwise a header with both sizes precedes the
    // table.
    if (expected == actual) return {};
    const auto left = disassembly_lines(expected);
    const auto right = disassembly_lines(actual);
    constexpr std::size_t kColumn = 64;
    // A cell longer than 64 bytes keeps 61 of them and gains "...". Padding counts only bytes that
    // are not UTF-8 continuation bytes, so a multi-byte character takes one column.
    auto cell = [&](const std::vector<std::string>& v, std::size_t k) {
        std::string s = k < v.size() ? v[k] : "";
        if (s.size() > kColumn) s = s.substr(0, kColumn - 3) + "...";
        std::size_t shown = 0;
        for (char ch : s) shown += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        return s + std::string(kColumn - std::min(kColumn, shown), ' ');
    };
    std::ostringstream out;
    out << "expected " << expected.size() << " bytes, actual " << actual.size() << " bytes\n";
    out << "  " << cell({"expected"}, 0) << " | actual\n";
    const std::size_t rows = std::max(left.size(), right.size());
    for (std::size_t k = 0; k < rows; ++k) {
        // A row is marked with ! when either side lacks it or the two lines differ. The right
        // column is printed unpadded.
        const bool same = k < left.size() && k < right.size() && left[k] == right[k];
        out << (same ? "  " : "! ") << cell(left, k) << " | " << (k < right.size() ? right[k] : "")
            << "\n";
    }
    return out.str();
}

}  // namespace kp::test
