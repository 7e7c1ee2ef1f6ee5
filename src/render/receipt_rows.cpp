/*
 * Builds fixed-width receipt text from UTF-8 strings, measuring and cutting by Unicode scalar
 * count rather than by bytes. translate_label takes a payload translation or falls back to the
 * default. The item and payment formatters lay columns out within a row width. Address text is
 * split into trimmed, non-empty lines.
 */
#include "render/receipt_rows.hpp"

#include <algorithm>

#include "base/utf8_text.hpp"

namespace kp {

std::string translate_label(const nlohmann::json* translations, std::string_view key,
                            std::string_view default_label) {
    // A null pointer, a non-object value, or a member that is missing or not a string all give the
    // default label.
    if (translations != nullptr && translations->is_object()) {
        auto it = translations->find(key);
        if (it != translations->end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(default_label);
}

namespace {
// The text cut to `width` columns and filled with spaces to it.
void append_column(std::string& out, std::string_view text, std::size_t width) {
    std::string_view cut = utf8::first_scalars(text, width);
    out.append(cut);
    out.append(width - utf8::scalar_count(cut), ' ');
}
}  // namespace

std::string format_item_row(std::size_t width, std::string_view quantity, std::string_view name,
                            std::string_view price, std::string_view amount) {
    // Quantity is capped at 3 columns, price and amount at 8 each, and the three separating spaces
    // count into `fixed`. Width 32 with quantity "2", price "12.50" and amount "25.00 kr": qw 1,
    // pw 5, aw 8, fixed 17, so the name gets 15 columns and the row is 32 long.
    const std::size_t qw = std::min<std::size_t>(utf8::scalar_count(quantity), 3);
    const std::size_t pw = std::min<std::size_t>(utf8::scalar_count(price), 8);
    const std::size_t aw = std::min<std::size_t>(utf8::scalar_count(amount), 8);
    const std::size_t fixed = qw + pw + aw + 3;
    // When the fixed columns alone reach `width`, the name gets no columns and the row runs wider
    // than `width`.
    const std::size_t nw = width > fixed ? width - fixed : 0;
    std::string row;
    row.append(utf8::first_scalars(quantity, qw)).push_back(' ');
    append_column(row, name, nw);
    row.push_back(' ');
    row.append(utf8::first_scalars(price, pw)).push_back(' ');
    row.append(utf8::first_scalars(amount, aw));
    return row;
}

std::string format_payment_row(std::size_t width, std::string_view first, std::string_view second,
                               std::string_view third) {
    // 32-bit float products, truncated: 60 x 0.35 gives 21, 30 x 0.35 gives 10.
    const float w = static_cast<float>(width);
    // At width 32: w1 = 9 (9.6) and w2 = 11 (11.2). The second text gets 9 columns, and the third
    // gets up to 32 - 22 = 10, so 9 + 2 + 9 + 2 + 10 = 32.
    const auto w1 = static_cast<std::size_t>(w * 0.3f);
    const auto w2 = static_cast<std::size_t>(w * 0.35f);
    std::string row(first);
    const std::size_t first_len = utf8::scalar_count(first);
    // The first text is only padded, never cut, so a longer one pushes the whole row past `width`.
    if (first_len < w1) row.append(w1 - first_len, ' ');
    row.append("| ");
    append_column(row, second, w2 >= 2 ? w2 - 2 : 0);
    row.append("| ");
    // w2 covers the second text (w2 - 2) plus the first "| "; the extra 2 is the second "| ".
    const std::size_t used = w1 + w2 + 2;
    row.append(utf8::first_scalars(third, width > used ? width - used : 0));
    return row;
}

std::vector<std::string> split_address_lines(std::string_view address) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Running to i == size takes the piece after the last break. A CRLF pair leaves an empty piece
    // between CR and LF, which is dropped.
    for (std::size_t i = 0; i <= address.size(); ++i) {
        if (i < address.size() && address[i] != '\n' && address[i] != '\r') continue;
        std::string_view piece = utf8::trim_unicode_space(address.substr(start, i - start));
        if (!piece.empty()) lines.emplace_back(piece);
        start = i + 1;
    }
    return lines;
}

}  // namespace kp
