#pragma once
// The connection mode: read once at start, fixed for the life of the process.

namespace qm {

enum class Mode { normal_web, tor };

inline Mode opposite(Mode mode) {
    return mode == Mode::tor ? Mode::normal_web : Mode::tor;
}

} // namespace qm
