/*
 * Reads the settings record from JSON text or from an already-parsed JSON value, and writes it
 * back as JSON text. Both readers accept either an object with named members or a positional array
 * in field order, and both report errors in the same "invalid type", "invalid length", "missing
 * field" and "duplicate field" wording. Reading text also unseals the protected `key` and
 * `clientSyncKey` and reports once when they cannot be opened. Writing in the indented layout
 * seals those two values again, and writing keeps a fixed member order.
 */
#include "core/config.hpp"

#include <fmt/format.h>
#include <array>
#include <mutex>
#include <optional>

#include "base/base64.hpp"
#include "base/json_describe.hpp"
#include "base/utf8_check.hpp"
#include "core/log.hpp"
#include "platform/data_protection.hpp"
#include "platform/files.hpp"

namespace kp {

namespace {

// Field order is the positional order of the array form and the index into kFieldNames;
// kFieldCount sizes the per-field arrays.
enum Field {
    kDomainUrl,
    kKey,
    kPrinterName,
    kPrinterMappings,
    kAdditionalPrinterMappings,
    kOpenDrawerAfterPrint,
    kDrawerPin,
    kDeviceId,
    kClientSyncKey,
    kFieldCount
};

// Must stay aligned with Field, since names are looked up by index in both directions.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"domainUrl",
                                                                   "key",
                                                                   "printerName",
                                                                   "printerMappings",
                                                                   "additionalPrinterMappings",
                                                                   "openDrawerAfterPrint",
                                                                   "drawerPin",
                                                                   "deviceId",
                                                                   "clientSyncKey"};

// Expected-type texts placed into error messages, for example "invalid length 3, expected struct
// Config with 9 elements".
constexpr std::string_view kConfigStruct = "struct Config";
constexpr std::string_view kConfigLength = "struct Config with 9 elements";
constexpr std::string_view kRowStruct = "struct AdditionalPrinterMapping";
constexpr std::string_view kRowLength = "struct AdditionalPrinterMapping with 2 elements";
constexpr std::string_view kString = "a string";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kSequence = "a sequence";

// Returns -1 for unknown members, which the readers skip. Because "usageReportedFor" maps to
// kClientSyncKey, a document holding both names fails as a duplicate `clientSyncKey`.
int field_of(std::string_view name) {
    for (int f = 0; f < kFieldCount; ++f)
        if (kFieldNames[f] == name) return f;
    if (name == "usageReportedFor") return kClientSyncKey;  // the older name
    return -1;
}

enum RowField { kKitchenAlias, kRowPrinterName, kRowFieldCount };

int row_field_of(std::string_view name) {
    if (name == "kitchenAlias") return kKitchenAlias;
    if (name == "printerName") return kRowPrinterName;
    return -1;
}

// The error texts below are shared by the text reader and the value reader so that both give the
// same messages.
std::string missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}
std::string duplicate_field(std::string_view name) {
    return fmt::format("duplicate field `{}`", name);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}

// Only domainUrl and key are required; when both are absent, domainUrl is reported. Returns an
// empty string when nothing is missing.
std::string missing_required(const std::array<bool, kFieldCount>& seen) {
    if (!seen[kDomainUrl]) return missing_field("domainUrl");
    if (!seen[kKey]) return missing_field("key");
    return {};
}

// ---- Text reader ----

using Reader = JsonTextReader;

// Passes a failure from one result type on as the failure of another, keeping its text and
// position.
template <class T>
std::unexpected<JsonTextError> error_of(const JsonTextResult<T>& r) {
    return std::unexpected(r.error());
}

// A null gives an absent value; anything other than null or a string fails with "expected a
// string".
JsonTextResult<std::optional<std::string>> read_optional_string(Reader& r) {
    auto is_null = r.read_null();
    if (!is_null) return error_of(is_null);
    if (*is_null) return std::optional<std::string>{};
    auto s = r.read_string(kString);
    if (!s) return error_of(s);
    return std::optional<std::string>(std::move(*s));
}

JsonTextResult<std::optional<bool>> read_optional_bool(Reader& r) {
    auto is_null = r.read_null();
    if (!is_null) return error_of(is_null);
    if (*is_null) return std::optional<bool>{};
    auto b = r.read_bool(kBoolean);
    if (!b) return error_of(b);
    return std::optional<bool>(*b);
}

JsonTextResult<std::optional<nlohmann::json>> read_optional_any(Reader& r) {
    auto is_null = r.read_null();
    if (!is_null) return error_of(is_null);
    if (*is_null) return std::optional<nlohmann::json>{};
    auto v = r.read_any();
    if (!v) return error_of(v);
    return std::optional<nlohmann::json>(std::move(*v));
}

// read_struct picks the array lambda or the object lambda by the shape of the value.
JsonTextResult<AdditionalPrinterMapping> read_row(Reader& r) {
    auto on_array = [&r]() -> JsonTextResult<AdditionalPrinterMapping> {
        AdditionalPrinterMapping row;
        JsonMemberCursor cursor;
        std::string* targets[] = {&row.kitchenAlias, &row.printerName};
        for (std::size_t i = 0; i < 2; ++i) {
            auto more = r.next_element(cursor);
            if (!more) return error_of(more);
            // i counts the elements already read, so ["a"] fails with "invalid length 1, expected
            // struct AdditionalPrinterMapping with 2 elements".
            if (!*more) return unplaced(invalid_length(i, kRowLength));
            auto s = r.read_string(kString);
            if (!s) return error_of(s);
            *targets[i] = std::move(*s);
        }
        return row;
    };
    auto on_object = [&r]() -> JsonTextResult<AdditionalPrinterMapping> {
        AdditionalPrinterMapping row;
        bool seen[kRowFieldCount] = {false, false};
        JsonMemberCursor cursor;
        for (;;) {
            auto name = r.next_member_name(cursor);
            if (!name) return error_of(name);
            if (!*name) break;
            const int f = row_field_of(**name);
            // Checked before the colon is read, so the error points at the repeated name rather
            // than at its value.
            if (f >= 0 && seen[f]) return unplaced(duplicate_field(**name));
            if (auto colon = r.expect_colon(); !colon) return std::unexpected(colon.error());
            // Unknown members are skipped whatever their value, keeping the row readable when
            // extra members are added.
            if (f < 0) {
                if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
                continue;
            }
            auto s = r.read_string(kString);
            if (!s) return error_of(s);
            (f == kKitchenAlias ? row.kitchenAlias : row.printerName) = std::move(*s);
            seen[f] = true;
        }
        // Checked after all members are read, with kitchenAlias reported first when both are
        // missing.
        if (!seen[kKitchenAlias]) return unplaced(missing_field("kitchenAlias"));
        if (!seen[kRowPrinterName]) return unplaced(missing_field("printerName"));
        return row;
    };
    return r.read_struct<AdditionalPrinterMapping>(kRowStruct, on_array, on_object);
}

// A null gives no rows; otherwise every element must be a valid row, and the first bad row ends
// the read with its error.
JsonTextResult<std::optional<std::vector<AdditionalPrinterMapping>>> read_optional_rows(Reader& r) {
    using Rows = std::vector<AdditionalPrinterMapping>;
    auto is_null = r.read_null();
    if (!is_null) return error_of(is_null);
    if (*is_null) return std::optional<Rows>{};
    auto body = [&r]() -> JsonTextResult<Rows> {
        Rows rows;
        JsonMemberCursor cursor;
        for (;;) {
            auto more = r.next_element(cursor);
            if (!more) return error_of(more);
            if (!*more) return rows;
            auto row = read_row(r);
            if (!row) return error_of(row);
            rows.push_back(std::move(*row));
        }
    };
    auto rows = r.read_array<Rows>(kSequence, body);
    if (!rows) return error_of(rows);
    return std::optional<Rows>(std::move(*rows));
}

// Reads the value of field `f` into `c`.
JsonTextStatus read_field(Reader& r, int f, Config& c) {
    // Moves a successful value into its field; on failure the field is left untouched and the
    // error is passed on.
    auto take = [](auto result, auto& target) -> JsonTextStatus {
        if (!result) return std::unexpected(result.error());
        target = std::move(*result);
        return {};
    };
    switch (f) {
        case kDomainUrl:
            return take(r.read_string(kString), c.domainUrl);
        case kKey:
            return take(r.read_string(kString), c.key);
        case kPrinterName:
            return take(read_optional_string(r), c.printerName);
        case kPrinterMappings:
            return take(read_optional_any(r), c.printerMappings);
        case kAdditionalPrinterMappings:
            return take(read_optional_rows(r), c.additionalPrinterMappings);
        case kOpenDrawerAfterPrint:
            return take(read_optional_bool(r), c.openDrawerAfterPrint);
        case kDrawerPin:
            return take(read_optional_bool(r), c.drawerPin);
        case kDeviceId:
            return take(read_optional_string(r), c.deviceId);
        default:
            return take(read_optional_string(r), c.clientSyncKey);
    }
}

// The array form needs every field in Field order, optional ones included (as null); a short array
// fails with the count already read.
JsonTextResult<Config> read_config(Reader& r) {
    auto on_array = [&r]() -> JsonTextResult<Config> {
        Config c;
        JsonMemberCursor cursor;
        for (int f = 0; f < kFieldCount; ++f) {
            auto more = r.next_element(cursor);
            if (!more) return error_of(more);
            if (!*more) return unplaced(invalid_length(static_cast<std::size_t>(f), kConfigLength));
            if (auto s = read_field(r, f, c); !s) return std::unexpected(s.error());
        }
        return c;
    };
    auto on_object = [&r]() -> JsonTextResult<Config> {
        Config c;
        std::array<bool, kFieldCount> seen{};
        JsonMemberCursor cursor;
        for (;;) {
            auto name = r.next_member_name(cursor);
            if (!name) return error_of(name);
            if (!*name) break;
            // An alias maps to its field's index, so the duplicate message below names the current
            // field, not the alias.
            const int f = field_of(**name);
            // Decided right after the name, before its colon.
            if (f >= 0 && seen[f]) return unplaced(duplicate_field(kFieldNames[f]));
            if (auto colon = r.expect_colon(); !colon) return std::unexpected(colon.error());
            if (f < 0) {
                if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
                continue;
            }
            if (auto s = read_field(r, f, c); !s) return std::unexpected(s.error());
            seen[f] = true;
        }
        // Required fields are checked only once the closing brace is reached, so a type error in a
        // later member is reported before a missing one.
        if (auto missing = missing_required(seen); !missing.empty()) return unplaced(missing);
        return c;
    };
    return r.read_struct<Config>(kConfigStruct, on_array, on_object);
}

// ---- Value reader ----

Result<std::optional<std::string>> optional_string_value(const nlohmann::json& v) {
    // The value reader mirrors the text reader on JSON the bridge has already parsed, so its
    // messages carry no position.
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(invalid_type_text(v, kString));
    return std::optional<std::string>(v.get<std::string>());
}

Result<std::string> string_value(const nlohmann::json& v) {
    if (!v.is_string()) return fail(invalid_type_text(v, kString));
    return v.get<std::string>();
}

Result<std::optional<bool>> optional_bool_value(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<bool>{};
    if (!v.is_boolean()) return fail(invalid_type_text(v, kBoolean));
    return std::optional<bool>(v.get<bool>());
}

// In the array form, a short array fails with its own size, and one longer than two fails with
// "expected fewer elements in array".
Result<AdditionalPrinterMapping> row_value(const nlohmann::json& v) {
    AdditionalPrinterMapping row;
    if (v.is_array()) {
        std::string* targets[] = {&row.kitchenAlias, &row.printerName};
        for (std::size_t i = 0; i < 2; ++i) {
            if (i >= v.size()) return fail(invalid_length(v.size(), kRowLength));
            auto s = string_value(v[i]);
            if (!s) return fail(s.error());
            *targets[i] = std::move(*s);
        }
        if (v.size() > 2) return fail(invalid_length(v.size(), "fewer elements in array"));
        return row;
    }
    if (!v.is_object()) return fail(invalid_type_text(v, kRowStruct));
    bool seen[kRowFieldCount] = {false, false};
    // Parsed objects cannot hold a name twice, so the object form needs no duplicate check;
    // unknown members are ignored.
    for (const auto& [name, member] : v.items()) {
        const int f = row_field_of(name);
        if (f < 0) continue;
        auto s = string_value(member);
        if (!s) return fail(s.error());
        (f == kKitchenAlias ? row.kitchenAlias : row.printerName) = std::move(*s);
        seen[f] = true;
    }
    if (!seen[kKitchenAlias]) return fail(missing_field("kitchenAlias"));
    if (!seen[kRowPrinterName]) return fail(missing_field("printerName"));
    return row;
}

Status field_value(const nlohmann::json& v, int f, Config& c) {
    auto take = [](auto result, auto& target) -> Status {
        if (!result) return fail(result.error());
        target = std::move(*result);
        return {};
    };
    switch (f) {
        case kDomainUrl:
            return take(string_value(v), c.domainUrl);
        case kKey:
            return take(string_value(v), c.key);
        case kPrinterName:
            return take(optional_string_value(v), c.printerName);
        case kPrinterMappings:
            // printerMappings takes any JSON value unchecked; null clears it.
            if (v.is_null())
                c.printerMappings.reset();
            else
                c.printerMappings = v;
            return {};
        case kAdditionalPrinterMappings: {
            if (v.is_null()) {
                c.additionalPrinterMappings.reset();
                return {};
            }
            // Any non-null value that is not an array fails as not "a sequence"; within the array,
            // the first bad row stops the read.
            if (!v.is_array()) return fail(invalid_type_text(v, kSequence));
            std::vector<AdditionalPrinterMapping> rows;
            for (const auto& element : v) {
                auto row = row_value(element);
                if (!row) return fail(row.error());
                rows.push_back(std::move(*row));
            }
            c.additionalPrinterMappings = std::move(rows);
            return {};
        }
        case kOpenDrawerAfterPrint:
            return take(optional_bool_value(v), c.openDrawerAfterPrint);
        case kDrawerPin:
            return take(optional_bool_value(v), c.drawerPin);
        case kDeviceId:
            return take(optional_string_value(v), c.deviceId);
        default:
            return take(optional_string_value(v), c.clientSyncKey);
    }
}

// ---- Protection ----

// The protected bytes a stored text holds; none for a plain text (a key the page takes is
// shorter than any protected value in base64).
std::optional<std::string> sealed_bytes(const std::string& text) {
    // An empty text is treated as plain, so an unset key is never reported as stuck.
    if (text.empty()) return std::nullopt;
    auto bytes = base64_decode(text);
    // Texts that are not base64, or whose bytes lack the protected layout, count as plain.
    if (!bytes || !platform::has_protected_shape(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// Sealed, and this user's key does not open it (the key file is missing or another one).
bool is_stuck(const std::string& text) {
    auto bytes = sealed_bytes(text);
    if (!bytes) return false;
    auto plain = platform::unprotect_for_current_user(*bytes);
    // Opened bytes that are not valid UTF-8 count as a failure too, because the key fields hold
    // text.
    return !plain || !is_valid_utf8(*plain);
}

// text is either the opened plain value or the stored text unchanged; stuck marks a sealed value
// that could not be opened.
struct Unsealed {
    std::string text;
    bool stuck = false;
};

// A protected text turned back; anything else (plain texts, values this user cannot open)
// unchanged. A save before a stuck value was noticed sealed it again under a new key: opened,
// it is the stuck value still.
Unsealed unsealed(const std::string& text) {
    auto bytes = sealed_bytes(text);
    if (!bytes) return {text};
    auto plain = platform::unprotect_for_current_user(*bytes);
    if (!plain || !is_valid_utf8(*plain)) return {text, true};
    // When one layer opens but the inner text is a stuck sealed value, the inner sealed text is
    // returned with stuck set. A later protected_text leaves that inner text as it is rather than
    // sealing it once more.
    return {*plain, is_stuck(*plain)};
}

// Said once for each stored value that stops opening, not on every read.
void tell_stuck(const Unsealed& key, const std::optional<Unsealed>& sync) {
    // told holds the last reported combination of reason and stuck texts, shared by all threads,
    // so identical reads stay quiet.
    static std::mutex mutex;
    static std::string told;
    const bool sync_stuck = sync && sync->stuck;
    std::string now, why;
    // When nothing is stuck, now stays empty. A clean read therefore resets told, and a later
    // failure is reported again.
    if (key.stuck || sync_stuck) {
        why = platform::unprotect_failure_reason();
        now =
            fmt::format("{}\n{}\n{}", why, key.stuck ? key.text : "", sync_stuck ? sync->text : "");
    }
    {
        std::lock_guard lock(mutex);
        // Compared and updated under the lock; the log write happens after the lock is released.
        if (now == told) return;
        told = now;
    }
    if (now.empty()) return;
    // When both values are stuck, only the key message is logged, because entering the key again
    // covers both.
    if (key.stuck)
        log_both(
            fmt::format("⚠️ The stored API key cannot be unsealed ({}): it must be entered "
                        "again on the settings page",
                        why));
    else
        log_both(
            fmt::format("⚠️ The stored clientSyncKey cannot be unsealed ({}): enter the API "
                        "key again on the settings page and press Test Connection",
                        why));
}

Result<std::string> protected_text(std::string_view field, const std::string& plain) {
    // Empty texts stay empty in the file rather than being sealed.
    if (plain.empty()) return plain;
    // Already sealed, under a key this user no longer has: sealed again it would be buried
    // under a new key, and the old key file, restored, could no longer open it.
    if (is_stuck(plain)) return plain;
    // The sealed bytes are stored as base64 so that the file stays JSON text; sealed_bytes
    // reverses this on read.
    auto bytes = platform::protect_for_current_user(plain);
    if (!bytes) return fail(fmt::format("Could not protect {}: {}", field, bytes.error()));
    return base64_encode(*bytes);
}

// ---- Writer ----

class MemberWriter {
  public:
    // Writes "name":value pairs into out_ with a comma before every pair but the first; the caller
    // writes the braces. In the indented layout each member starts a new line indented by two
    // spaces.
    MemberWriter(std::string& out, JsonLayout layout) : out_(out), layout_(layout) {}
    void name(std::string_view n) {
        if (!first_) out_ += ',';
        first_ = false;
        if (layout_ == JsonLayout::Indented) out_ += "\n  ";
        append_json_string(out_, n);
        out_ += layout_ == JsonLayout::Indented ? ": " : ":";
    }
    void text(std::string_view n, std::string_view value) {
        name(n);
        append_json_string(out_, value);
    }
    void optional_text(std::string_view n, const std::optional<std::string>& value) {
        name(n);
        if (value)
            append_json_string(out_, *value);
        else
            out_ += "null";
    }
    void optional_bool(std::string_view n, const std::optional<bool>& value) {
        name(n);
        // An absent flag is written as null, never left out.
        out_ += !value ? "null" : *value ? "true" : "false";
    }
    template <class Json>
    void value(std::string_view n, const Json& v) {
        name(n);
        // Nested values are laid out at depth 1, one level inside the record's braces.
        append_json_value(out_, v, layout_, 1);
    }

  private:
    std::string& out_;
    JsonLayout layout_;
    bool first_ = true;
};

}  // namespace

Result<Config> parse_config_json(std::string_view text) {
    JsonTextReader reader(text);
    auto config = read_config(reader);
    if (!config) return fail(config.error().text());
    // Any content after the record other than what end_of_text allows fails the parse.
    if (auto end = reader.end_of_text(); !end) return fail(end.error().text());
    Unsealed key = unsealed(config->key);
    std::optional<Unsealed> sync;
    if (config->clientSyncKey) sync = unsealed(*config->clientSyncKey);
    // Called on every successful parse, even when nothing is stuck, so that the once-only record
    // in tell_stuck can reset.
    tell_stuck(key, sync);
    // Stuck values stay as their stored sealed text, so saving the record writes them back
    // unchanged.
    config->key = std::move(key.text);
    if (sync) config->clientSyncKey = std::move(sync->text);
    return std::move(*config);
}

// Performs no unsealing, unlike parse_config_json: key values come back exactly as given.
Result<Config> config_from_json_value(const nlohmann::json& value) {
    Config c;
    if (value.is_array()) {
        // The array form needs exactly kFieldCount elements; with 8 it fails as "invalid length 8,
        // expected struct Config with 9 elements", and with 10 as "invalid length 10, expected
        // fewer elements in array".
        for (int f = 0; f < kFieldCount; ++f) {
            if (static_cast<std::size_t>(f) >= value.size())
                return fail(invalid_length(value.size(), kConfigLength));
            if (auto s = field_value(value[static_cast<std::size_t>(f)], f, c); !s)
                return fail(s.error());
        }
        if (value.size() > kFieldCount)
            return fail(invalid_length(value.size(), "fewer elements in array"));
        return c;
    }
    // Strings, numbers, booleans and null fail as "invalid type", expecting "struct Config".
    if (!value.is_object()) return fail(invalid_type_text(value, kConfigStruct));
    std::array<bool, kFieldCount> seen{};
    // Members come in ascending name order, which decides which error comes first.
    for (const auto& [name, member] : value.items()) {
        // Object keys are unique, so a duplicate arises only from the alias. With both
        // "clientSyncKey" and "usageReportedFor" present, "clientSyncKey" sorts first and
        // "usageReportedFor" then fails as a duplicate `clientSyncKey`.
        const int f = field_of(name);
        if (f < 0) continue;
        if (seen[f]) return fail(duplicate_field(kFieldNames[f]));
        if (auto s = field_value(member, f, c); !s) return fail(s.error());
        seen[f] = true;
    }
    if (auto missing = missing_required(seen); !missing.empty()) return fail(missing);
    return c;
}

// Sealing happens only for the indented file form; the compact reply form carries the plain key
// values.
Result<std::string> config_to_json(const Config& config, JsonLayout layout) {
    std::string key = config.key;
    std::optional<std::string> client_sync_key = config.clientSyncKey;
    if (layout == JsonLayout::Indented) {
        auto k = protected_text("key", key);
        if (!k) return fail(k.error());
        key = std::move(*k);
        if (client_sync_key) {
            auto s = protected_text("clientSyncKey", *client_sync_key);
            if (!s) return fail(s.error());
            client_sync_key = std::move(*s);
        }
    }
    std::string out = "{";
    MemberWriter w(out, layout);
    w.text("domainUrl", config.domainUrl);
    w.text("key", key);
    w.optional_text("printerName", config.printerName);
    // An absent printerMappings is written as null, while absent additionalPrinterMappings,
    // deviceId and clientSyncKey are left out.
    if (config.printerMappings)
        w.value("printerMappings", *config.printerMappings);
    else
        w.optional_text("printerMappings", std::nullopt);
    if (config.additionalPrinterMappings) {
        // An ordered_json row keeps kitchenAlias before printerName, matching the order the
        // readers document.
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& row : *config.additionalPrinterMappings)
            rows.push_back({{"kitchenAlias", row.kitchenAlias}, {"printerName", row.printerName}});
        w.value("additionalPrinterMappings", rows);
    }
    w.optional_bool("openDrawerAfterPrint", config.openDrawerAfterPrint);
    w.optional_bool("drawerPin", config.drawerPin);
    if (config.deviceId) w.text("deviceId", *config.deviceId);
    if (client_sync_key) w.text("clientSyncKey", *client_sync_key);
    // In the indented form, the closing brace goes on its own line after the last member.
    if (layout == JsonLayout::Indented) out += '\n';
    out += '}';
    return out;
}

}  // namespace kp
