// A pose record's matrix as the monitor shows it: its position and its
// orientation in degrees, in the pages' types (krnpage, through model.h).
// The reading itself is the project's pose maths (tools/pose/pose_math.h,
// which states the convention); all that is the monitor's own here is the
// display: no -0.0 on the dashboard, in the JSON or on the page.
#pragma once

#include "model.h"

namespace krnmon {

Vec3 PositionOf(const float matrix[16]);
Orientation OrientationOf(const float matrix[16]);

}  // namespace krnmon
