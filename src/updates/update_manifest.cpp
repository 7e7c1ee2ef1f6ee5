/*
 * Reads the update manifest text into UpdateInfo and writes each of the four records back out as
 * JSON. Each record is described by a RecordShape, which holds its field names, which of them are
 * required, and a reader for one field by index. The single generic read_record accepts a record
 * either as an object keyed by name or as an array of its fields in declaration order.
 * read_update_manifest reads the top record, whose downloads and checksums fields nest two more
 * shaped records, and then requires the text to end.
 */
#include "updates/update_manifest.hpp"

#include <fmt/format.h>
#include <array>
#include <span>

#include "base/json_describe.hpp"
#include "base/json_text.hpp"

namespace kp {

namespace {

using Reader = JsonTextReader;

// Expected-type wording placed into reader error messages, one for strings and one for the 64-bit
// unsigned size.
constexpr std::string_view kString = "a string";
constexpr std::string_view kUnsigned = "u64";

// Rewraps a failed reader result's error as the failure of another result type, so a
// status-returning helper can pass it up. Call it only on a failed result.
template <class T>
std::unexpected<JsonTextError> error_of(const JsonTextResult<T>& r) {
    return std::unexpected(r.error());
}

// What a record's reader needs to know about it: the names in declaration order, which are
// required, and how to read one field's value.
template <class T>
struct RecordShape {
    std::string_view expected;  // "struct UpdateInfo"
    std::string_view length;    // "struct UpdateInfo with 5 elements"
    // names and required run in parallel: index f in both refers to the same field, and it is the
    // f passed to read_field.
    std::span<const std::string_view> names;
    std::span<const bool> required;
    // Given the field's index, reads exactly one JSON value from the reader into the record, or
    // returns the reader's error.
    JsonTextStatus (*read_field)(Reader&, std::size_t, T&);
};

template <class T>
JsonTextResult<T> read_record(Reader& r, const RecordShape<T>& shape) {
    auto on_array = [&]() -> JsonTextResult<T> {
        T record;
        JsonMemberCursor cursor;
        for (std::size_t f = 0; f < shape.names.size(); ++f) {
            // The cursor carries the position between elements; a false value means the array
            // closed before this field.
            auto more = r.next_element(cursor);
            if (!more) return error_of(more);
            // Example: an UpdateInfo written as an array of 3 values fails at f = 3 with "invalid
            // length 3, expected struct UpdateInfo with 5 elements". The array path never consults
            // required, so every field must be present.
            if (!*more)
                return unplaced(fmt::format("invalid length {}, expected {}", f, shape.length));
            if (auto s = shape.read_field(r, f, record); !s) return std::unexpected(s.error());
        }
        return record;  // more elements are "trailing characters" at the closing bracket
    };
    auto on_object = [&]() -> JsonTextResult<T> {
        T record;
        // Eight slots cover the largest shape, UpdateDownload with eight names; the smaller shapes
        // use only a prefix.
        std::array<bool, 8> seen{};
        JsonMemberCursor cursor;
        for (;;) {
            auto name = r.next_member_name(cursor);
            if (!name) return error_of(name);
            if (!*name) break;
            std::size_t f = 0;
            while (f < shape.names.size() && shape.names[f] != **name) ++f;
            const bool declared = f < shape.names.size();
            // A declared key that appears twice fails. Undeclared keys are never marked seen, so
            // they may repeat freely.
            if (declared && seen[f]) return unplaced(fmt::format("duplicate field `{}`", **name));
            // The colon is consumed for every member, declared or not, before its value is read or
            // skipped.
            if (auto colon = r.expect_colon(); !colon) return std::unexpected(colon.error());
            if (!declared) {
                if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
                continue;
            }
            if (auto s = shape.read_field(r, f, record); !s) return std::unexpected(s.error());
            // A field is marked only after a successful read; a failed read has already returned.
            seen[f] = true;
        }
        // The required check runs only after all members are read, and it names the first missing
        // field in declaration order.
        for (std::size_t f = 0; f < shape.names.size(); ++f)
            if (shape.required[f] && !seen[f])
                return unplaced(fmt::format("missing field `{}`", shape.names[f]));
        return record;
    };
    return r.read_struct<T>(shape.expected, on_array, on_object);
}

// Only a JSON string is accepted; any other value fails with "a string" as the expected type.
JsonTextStatus read_text(Reader& r, std::string& target) {
    auto s = r.read_string(kString);
    if (!s) return error_of(s);
    target = std::move(*s);
    return {};
}

// A JSON null clears the target, and any other value must be a string. A key that is absent never
// reaches here and keeps its default, which is empty.
JsonTextStatus read_optional_text(Reader& r, std::optional<std::string>& target) {
    auto is_null = r.read_null();
    if (!is_null) return error_of(is_null);
    if (*is_null) {
        target.reset();
        return {};
    }
    auto s = r.read_string(kString);
    if (!s) return error_of(s);
    target = std::move(*s);
    return {};
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// A whole number from 0 to 2^64 - 1, written without fraction or exponent.
JsonTextStatus read_unsigned(Reader& r, std::uint64_t& target) {
    // Looks at the first character before reading, so a value that cannot start a number fails as
    // an invalid type against "u64".
    auto peek = r.peek_value_start();
    // Nothing is left where a value should begin.
    if (!peek) return std::unexpected(r.peek_error(json_messages::kEofValue));
    // '-' is let through here, so a negative integer is read in full and reported as an invalid
    // value instead of a wrong type.
    if (*peek != '-' && !is_digit(*peek)) return std::unexpected(r.invalid_type(kUnsigned));
    auto number = r.read_any();
    if (!number) return error_of(number);
    if (number->is_number_unsigned()) {
        target = number->get<std::uint64_t>();
        return {};
    }
    // Example: -3 is an integer but not unsigned, so it gets the "invalid value" text; 1.5 falls
    // through to the invalid-type text below.
    if (number->is_number_integer())
        return std::unexpected(r.error(fmt::format("invalid value: {}, expected {}",
                                                   describe_json_value(*number), kUnsigned)));
    return std::unexpected(r.error(invalid_type_text(*number, kUnsigned)));
}

// ---- The four records ----

constexpr std::array<std::string_view, 8> kDownloadNames = {
    "filename", "size", "sizeBytes", "url", "platform", "architecture", "version", "app"};
// Every download field is required when the record is written as an object.
constexpr std::array<bool, 8> kDownloadRequired = {true, true, true, true, true, true, true, true};

// The case numbers match the positions in kDownloadNames; default covers index 7, "app".
JsonTextStatus read_download_field(Reader& r, std::size_t f, UpdateDownload& d) {
    switch (f) {
        case 0:
            return read_text(r, d.filename);
        case 1:
            return read_text(r, d.size);
        case 2:
            return read_unsigned(r, d.sizeBytes);
        case 3:
            return read_text(r, d.url);
        case 4:
            return read_text(r, d.platform);
        case 5:
            return read_text(r, d.architecture);
        case 6:
            return read_text(r, d.version);
        default:
            return read_text(r, d.app);
    }
}

constexpr RecordShape<UpdateDownload> kDownloadShape = {
    "struct UpdateDownload", "struct UpdateDownload with 8 elements", kDownloadNames,
    kDownloadRequired, read_download_field};

constexpr std::array<std::string_view, 2> kPlatformNames = {"macos", "windows"};
// Both platform keys may be missing from an object. The array form still needs both elements.
constexpr std::array<bool, 2> kPlatformsOptional = {false, false};

// Null clears the download; any other value must be a complete UpdateDownload record, written as
// an object or an array.
JsonTextStatus read_optional_download(Reader& r, std::optional<UpdateDownload>& target) {
    auto is_null = r.read_null();
    if (!is_null) return error_of(is_null);
    if (*is_null) {
        target.reset();
        return {};
    }
    auto d = read_record(r, kDownloadShape);
    if (!d) return error_of(d);
    target = std::move(*d);
    return {};
}

// Index 0 is "macos" in kPlatformNames; any other index goes to windows.
JsonTextStatus read_downloads_field(Reader& r, std::size_t f, UpdateDownloads& d) {
    return read_optional_download(r, f == 0 ? d.macos : d.windows);
}

constexpr RecordShape<UpdateDownloads> kDownloadsShape = {
    "struct UpdateDownloads", "struct UpdateDownloads with 2 elements", kPlatformNames,
    kPlatformsOptional, read_downloads_field};

// Same platform layout as the downloads record, but each entry is an optional checksum string.
JsonTextStatus read_checksums_field(Reader& r, std::size_t f, UpdateChecksums& c) {
    return read_optional_text(r, f == 0 ? c.macos : c.windows);
}

constexpr RecordShape<UpdateChecksums> kChecksumsShape = {
    "struct UpdateChecksums", "struct UpdateChecksums with 2 elements", kPlatformNames,
    kPlatformsOptional, read_checksums_field};

constexpr std::array<std::string_view, 5> kInfoNames = {"app", "version", "releaseDate",
                                                        "downloads", "checksums"};
constexpr std::array<bool, 5> kInfoRequired = {true, true, true, true, true};

JsonTextStatus read_info_field(Reader& r, std::size_t f, UpdateInfo& info) {
    // Moves a nested record into its field, or passes the nested record's error up.
    auto take = [](auto result, auto& target) -> JsonTextStatus {
        if (!result) return std::unexpected(result.error());
        target = std::move(*result);
        return {};
    };
    switch (f) {
        case 0:
            return read_text(r, info.app);
        case 1:
            return read_text(r, info.version);
        case 2:
            return read_text(r, info.releaseDate);
        case 3:
            // Nested records go through the same read_record, so they too may be objects or
            // arrays.
            return take(read_record(r, kDownloadsShape), info.downloads);
        default:
            return take(read_record(r, kChecksumsShape), info.checksums);
    }
}

constexpr RecordShape<UpdateInfo> kInfoShape = {"struct UpdateInfo",
                                                "struct UpdateInfo with 5 elements", kInfoNames,
                                                kInfoRequired, read_info_field};

// An empty optional is written as JSON null, never left out.
nlohmann::json optional_text_json(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json optional_download_json(const std::optional<UpdateDownload>& download) {
    return download ? update_manifest_to_json(*download) : nlohmann::json(nullptr);
}

}  // namespace

// The reader is used once: read the top record, then end_of_text rejects any text left after it.
// Only the error's text() is kept in the failure.
Result<UpdateInfo> read_update_manifest(std::string_view body) {
    JsonTextReader reader(body);
    auto info = read_record(reader, kInfoShape);
    if (!info) return fail(info.error().text());
    if (auto end = reader.end_of_text(); !end) return fail(end.error().text());
    return std::move(*info);
}

// Nested records go through the overloads below, so an absent platform download or checksum
// appears as null.
nlohmann::json update_manifest_to_json(const UpdateInfo& info) {
    return {{"app", info.app},
            {"version", info.version},
            {"releaseDate", info.releaseDate},
            {"downloads", update_manifest_to_json(info.downloads)},
            {"checksums", update_manifest_to_json(info.checksums)}};
}

nlohmann::json update_manifest_to_json(const UpdateDownloads& downloads) {
    return {{"macos", optional_download_json(downloads.macos)},
            {"windows", optional_download_json(downloads.windows)}};
}

// sizeBytes stays a JSON number, while size stays the display text.
nlohmann::json update_manifest_to_json(const UpdateDownload& d) {
    return {{"filename", d.filename},   {"size", d.size},
            {"sizeBytes", d.sizeBytes}, {"url", d.url},
            {"platform", d.platform},   {"architecture", d.architecture},
            {"version", d.version},     {"app", d.app}};
}

nlohmann::json update_manifest_to_json(const UpdateChecksums& checksums) {
    return {{"macos", optional_text_json(checksums.macos)},
            {"windows", optional_text_json(checksums.windows)}};
}

}  // namespace kp
