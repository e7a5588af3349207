// Escaping for the JSON documents the SDK writes (reports, peer status).
// Their string values come from outside — the stream URL from the player,
// peer fields from the tracker — so quote, backslash and control
// characters are escaped; ordinary text passes unchanged.
#pragma once

#include <string>

namespace lumora {

std::string json_escape(const std::string& text);

}  // namespace lumora
