// The statistics' internal records (PlaySnapshot) as the C interface's
// (lumora_c.h): for lumora_get_stats and the host's events.
#pragma once

#include <cstdint>

#include "lumora/lumora_c.h"
#include "session/stats/play_stats.h"

namespace lumora {

int32_t phase_code(PlayPhase phase);    // enum lumora_phase
int32_t source_code(StreamSource source);  // enum lumora_source

void to_c(const PlaySnapshot& s, lumora_play_stats* out);
void to_c(const PlaySnapshot& s, lumora_play_delivery* out);

}  // namespace lumora
