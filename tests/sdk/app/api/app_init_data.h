// The project's own api/ folder, with a header of the same name as one the
// runtime's interface includes: were that include not under the kit's prefix,
// it would land here and fail.
#pragma once

namespace counter {
struct AppInitData {
    int steps = 6;
};
}  // namespace counter
