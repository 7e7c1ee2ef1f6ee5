#pragma once
// Small file helpers with the error texts the settings commands reply with.
#include <optional>
#include <string>

#include "base/result.hpp"

namespace kp::platform {

// "No such file or directory (os error 2)".
std::string io_error_text(int err);

// Whether the file system can tell the path's attributes (it exists and can be examined).
bool path_has_attributes(const std::string& path);

// Why someone other than the user (or the system's administrator) could change the file: it
// or the folder it is in belongs to someone else, or others may write to it. None when only
// the user or the administrator can. A folder that others may write to counts even when only
// owners may remove its files: anyone could still place a file there that is not yet there.
std::optional<std::string> others_can_change_file(const std::string& path);

// The whole file as UTF-8 text.
Result<std::string> read_text_file(const std::string& path);

// Writes the bytes to a new file beside `path` and renames it over `path`, so a crash or a
// full disk leaves the old file whole. The folder must exist.
Status replace_file_atomically(const std::string& path, const std::string& bytes);

// Writes the bytes to standard output. A missing or closed output (a reader that went away)
// only loses the bytes: it neither fails nor ends the process.
void write_stdout(std::string_view bytes);

}  // namespace kp::platform
