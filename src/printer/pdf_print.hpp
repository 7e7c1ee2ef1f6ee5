#pragma once
// PDF jobs: download, save, hand to the PDF printing facility, clean up.
#include <string_view>

#include "base/result.hpp"

namespace kp {

Status print_pdf_from_url(std::string_view printer, std::string_view url);

}  // namespace kp
