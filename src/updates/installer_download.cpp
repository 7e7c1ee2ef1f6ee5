/*
 * Fetches an installer whole into memory through download_body and saves it in the Downloads
 * folder under the last component of the page's file name, replacing any earlier file of that
 * name. installer_file_name vets the name, download_update sorts download failures into rejections
 * or an HTTP failure reply, and open_downloads_folder shares the missing-folder text with it.
 */
#include "updates/installer_download.hpp"

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/utf8_path.hpp"
#include "core/command_table.hpp"
#include "core/log.hpp"
#include "fetch/download.hpp"
#include "fetch/http_status.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace kp {

namespace {
// The whole transfer, from connecting until the body has been read.
constexpr std::chrono::seconds kInstallerTimeout{300};

constexpr std::string_view kNoDownloadsFolder = "Could not find downloads directory";

}  // namespace

Result<std::string> installer_file_name(std::string_view filename) {
    const auto slash = filename.find_last_of("/\\");
    // Backslash separates on every platform: "dl\\setup.exe" gives "setup.exe", while "dl/" leaves
    // an empty name and is refused.
    const std::string_view name =
        slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    if (name.empty()) return fail("the file name has no final component");
    if (name == "." || name == "..") return fail(fmt::format("the file name ends in \"{}\"", name));
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // C0, DEL and the C1 controls (U+0080..U+009F, written C2 80..C2 9F).
        const bool c1 =
            c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        // A C1 control is 0xC2 followed by a byte no higher than 0x9F, so C2 85 is refused while
        // C2 A0 (no-break space) is kept.
        if (c < 0x20 || c == 0x7F || c1) return fail("the file name holds a control character");
    }
    return std::string(name);
}

Result<nlohmann::json> download_update(const std::string& download_url, const std::string& filename,
                                       std::size_t max_bytes) {
    add_log("Downloading update from: " + download_url);
    auto body = download_body(download_url, kInstallerTimeout, max_bytes);
    if (!body) {
        const auto& f = body.error();
        if (f.stage == DownloadStage::Request) return fail("Failed to download update: " + f.text);
        // A status outside 200-299 becomes a reply with success false, not a rejection; failures
        // at any other stage fall through to be reported further down.
        if (f.stage == DownloadStage::Status)
            return reply_failure(fmt::format("HTTP {}: {}", http_status_text(f.status),
                                             reason_phrase_or_unknown(f.status)));
    }
    auto folder = platform::downloads_dir();
    if (!folder) return fail(std::string(kNoDownloadsFolder));
    auto name = installer_file_name(filename);
    if (!name) return fail("Failed to save update file: " + name.error());
    // A read failure is reported only after the folder and name checks, so either of those errors
    // wins when both occur.
    if (!body) return fail("Failed to read response bytes: " + body.error().text);

    std::error_code ec;
    // Creates the Downloads folder when it is missing; an existing folder leaves ec clear.
    std::filesystem::create_directories(path_from_utf8(*folder), ec);
    if (ec) return fail("Failed to save update file: " + platform::io_error_text(ec.value()));
    const std::string target = path_to_utf8(path_from_utf8(*folder) / path_from_utf8(*name));
    if (auto saved = platform::replace_file_atomically(target, *body); !saved)
        return fail("Failed to save update file: " + saved.error());
    // The reply echoes the file name as the page gave it, while file_path holds the trimmed name
    // actually written.
    add_log("Update downloaded to: " + target);
    // Bytes of the path that are not UTF-8 are shown as U+FFFD by the reply writer.
    return nlohmann::json{{"file_path", target}, {"filename", filename}, {"success", true}};
}

Result<nlohmann::json> open_downloads_folder() {
    auto folder = platform::downloads_dir();
    if (!folder) return fail(std::string(kNoDownloadsFolder));
    if (auto opened = platform::open_folder(*folder); !opened)
        return fail("Failed to open downloads folder: " + opened.error());
    return reply_success("Downloads folder opened");
}

}  // namespace kp
