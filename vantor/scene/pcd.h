// pcd.h: point files of the scene program: PCD 0.7 with an ASCII or binary
// body, and plain XYZ text. Works on lists of scene points (mm) and keeps no
// state; safe on any thread.
//
// Written PCD: the fixed 11-line header (FIELDS x y z, SIZE 4 4 4, TYPE F F F,
// COUNT 1 1 1, WIDTH n, HEIGHT 1, VIEWPOINT 0 0 0 1 0 0 0, POINTS n, DATA
// ascii|binary), then little-endian float triples or "%g %g %g" lines.
// Read PCD: the header lines are parsed; x, y and z are read as 4-byte floats
// at their field offsets, other fields skipped; the point count is the lesser
// of POINTS (or WIDTH x HEIGHT) and what the body holds. Text without a PCD
// header is XYZ text and lies 7000 mm higher (the lidar's height).
// Points with a non-finite or huge coordinate are dropped on reading.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/error.h"
#include "vantor/scene/geom.h"

namespace vantor {

// Coordinates beyond this (mm) are not real scene points.
inline constexpr float kMaxFileCoordMm = 1e9f;
// Longest XYZ text line read; reading stops at the first longer one.
inline constexpr size_t kMaxXYZLine = 1 << 20;

// Receives the encoded bytes in chunks of up to 64 KiB.
using ByteSink = std::function<common::Status(std::string_view)>;

common::Result<std::vector<Point3D>> LoadPointCloudFile(const std::string& path);
common::Result<std::vector<Point3D>> ParsePointCloud(std::string_view data);
// One number field of a text line as a float ("+" allowed); false when it
// is not a number or too large for a float.
bool ParseFloat32(std::string_view field, float& out);

// XYZ text lines, y_offset added to every Y. Never fails.
std::vector<Point3D> parseXYZLines(std::string_view data, float y_offset,
                                   size_t max_points = SIZE_MAX);

common::Status WritePCD(const ByteSink& out, const std::vector<Point3D>& points, bool binary);
std::string EncodePCD(const std::vector<Point3D>& points, bool binary);
common::Status writeXYZ(const ByteSink& out, const std::vector<Point3D>& points);
// ".txt" (any case): XYZ text without a header; otherwise an ASCII PCD file.
// Written to path + ".tmp" (mode 0666 less the umask), then renamed over path.
common::Status SavePointCloudFile(const std::string& path, const std::vector<Point3D>& points);
// The same with a binary PCD body, whatever the extension.
common::Status SaveBinaryPCD(const std::string& path, const std::vector<Point3D>& points);

// The extension with its dot, from the last dot not followed by a slash or backslash.
std::string pathExt(std::string_view path);

}  // namespace vantor
