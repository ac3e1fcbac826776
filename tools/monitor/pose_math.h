// From a pose record's matrix to a position and an orientation in degrees.
//
// Kept apart from the simulator's pose maths (tools/devicesim/pose_math.h) on
// purpose: the monitor reads matrices from any device-side server, and its
// tests check this reader against the simulator's writer, so a convention
// slip in either one shows instead of cancelling out. The simulator builds
// poses; this only reads them back (MakePoseMatrix is its inverse for tests).
//
// The matrix is row-major 4x4, as the device-side server sends it: element
// r*4+c is row r, column c; the rotation is the upper-left 3x3 block and the
// translation sits in elements 3, 7 and 11. Axes are right-handed with +Y up
// and -Z ahead. The orientation is given as yaw (about +Y, positive turns
// left), pitch (about +X, positive looks up) and roll (about +Z, positive
// lifts the right side), applied as R = Ry(yaw) * Rx(pitch) * Rz(roll).
#pragma once

#include "model.h"

namespace krnmon {

Vec3 PositionOf(const float matrix[16]);
Orientation OrientationOf(const float matrix[16]);

// The inverse of OrientationOf and PositionOf, for tests and examples: the
// row-major matrix of a pose.
void MakePoseMatrix(const Vec3& position, const Orientation& orientation, float matrix[16]);

}  // namespace krnmon
