#pragma once
// The status texts live in fetch/, below every room that downloads; this name stays only until
// its last user here includes fetch/http_status.hpp itself.
#include "fetch/http_status.hpp"
