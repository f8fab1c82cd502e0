#pragma once
// The start-up timeline: named moments on the monotonic clock, for measuring
// where a start spends its time. Off unless the environment variable
// QM_TIMELINE names a file to append to ("-": the standard error stream).
// Each moment is one line, "qm-timeline <nanoseconds> <event>", with the
// steady clock's own count (CLOCK_MONOTONIC on Linux), so a benchmark can set
// it beside the moments it takes itself. Safe from any thread.

#include <string_view>

namespace qm::timeline {

// Whether moments are recorded in this run.
bool enabled();

// Records `event` now; does nothing when the timeline is off.
void mark(std::string_view event);

} // namespace qm::timeline
