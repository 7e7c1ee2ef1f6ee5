// Placeholder until the libcurl client lands.
#include "platform/http.hpp"

namespace kp::platform {

Result<HttpResponse> http_send(const HttpRequest&) { return fail("HTTP client not built yet"); }

}  // namespace kp::platform
