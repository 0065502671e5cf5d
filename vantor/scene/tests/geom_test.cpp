/*
 * Checks the geometry helpers against small values worked out by hand: axis changes between crane
 * and scene, rectangle checks and corners, rotation, the workspace box, rounding and plane
 * distance. Each test stands alone and shares no state.
 */
#include "vantor/scene/geom.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantor {
namespace {

TEST(GeomTest, AxisMatricesConvertBothWays) {
  // X takes minus crane Y, Y takes crane Z and Z takes crane X; the second line undoes it.
  EXPECT_EQ(CraneToVantor.Mul({100, 200, 300}), (Point3D{-200, 300, 100}));
  EXPECT_EQ(VantorToCrane.Mul({-200, 300, 100}), (Point3D{100, 200, 300}));
  EXPECT_EQ(Mat3{}.Inverse(), Mat3::Identity());
  const Mat3 m{{2, 0, 0, 0, 4, 0, 0, 0, 8}};
  EXPECT_EQ(m.Inverse().Mul({2, 4, 8}), (Point3D{1, 1, 1}));
}

TEST(GeomTest, RectValidity) {
  Rect3D r;
  r.DirU = {1, 0, 0};
  r.DirV = {0, 0, 1};
  r.HalfW = 1;
  r.HalfH = 100;
  EXPECT_TRUE(r.IsValid());
  r.HalfH = 101;
  EXPECT_FALSE(r.IsValid());
  r.HalfH = 1;
  r.HalfW = 0.04f;
  EXPECT_FALSE(r.IsValid());
  r.HalfW = 1;
  r.DirU = {1.006f, 0, 0};
  EXPECT_FALSE(r.IsValid());
  r.DirU = {NAN, 0, 0};
  EXPECT_FALSE(r.IsValid());
  r.DirU = {1, 0, 0};
  r.HalfW = NAN;
  EXPECT_FALSE(r.IsValid());
  EXPECT_FALSE(Rect3D::Cleared().IsValid());
}

TEST(GeomTest, RectVerticesInOrder) {
  Rect3D r;
  r.DirU = {1, 0, 0};
  r.DirV = {0, 0, 1};
  r.HalfW = 2;
  r.HalfH = 1;
  const auto v = r.Vertices();
  // Corners run +U+V, -U+V, -U-V, +U-V.
  EXPECT_EQ(v[0], (Point3D{2, 0, 1}));
  EXPECT_EQ(v[1], (Point3D{-2, 0, 1}));
  EXPECT_EQ(v[2], (Point3D{-2, 0, -1}));
  EXPECT_EQ(v[3], (Point3D{2, 0, -1}));
}

TEST(GeomTest, RotatePoints) {
  std::vector<Point3D> pts{{1, 0, 0}};
  ASSERT_TRUE(rotatePoints(pts, 'y', 90));
  EXPECT_NEAR(pts[0].X, 0, 1e-6);
  EXPECT_NEAR(pts[0].Z, -1, 1e-6);
  pts = {{0, 1, 0}};
  ASSERT_TRUE(rotatePoints(pts, 'X', 90));
  EXPECT_NEAR(pts[0].Z, 1, 1e-6);
  pts = {{1, 0, 0}};
  ASSERT_TRUE(rotatePoints(pts, 'z', 90));
  EXPECT_NEAR(pts[0].Y, 1, 1e-6);
  pts = {{1, 2, 3}};
  EXPECT_FALSE(rotatePoints(pts, 'q', 90));
  EXPECT_EQ(pts[0], (Point3D{1, 2, 3}));
  std::vector<Point3D> none;
  // An empty list succeeds even with an unknown axis, while the same axis with points returns
  // false and leaves them unchanged.
  EXPECT_TRUE(rotatePoints(none, 'q', 90));
}

TEST(GeomTest, WorkspaceBoxAndHelpers) {
  // Lower bounds belong to the box, upper bounds do not.
  EXPECT_TRUE(IsPointInBox({-4000, -3000, -12500}));
  EXPECT_FALSE(IsPointInBox({4000, 0, 0}));
  EXPECT_FALSE(IsPointInBox({0, 5000, 0}));
  EXPECT_FALSE(IsPointInBox({0, 0, 12500}));
  EXPECT_FALSE(IsPointInBox({NAN, 0, 0}));
  EXPECT_FALSE(IsPointInBox({0, 0, INFINITY}));
  EXPECT_EQ(roundf(2.5f), 3);
  EXPECT_EQ(roundf(-2.5f), -3);
  EXPECT_EQ(floorf(-0.5f), -1);
  // 0*7 + 1*2 + 0*9 - 5 is -3; the distance comes back unsigned.
  EXPECT_FLOAT_EQ(PlaneDistance({0, 1, 0, -5}, {7, 2, 9}), 3);
}

}  // namespace
}  // namespace vantor
