/*
 * Constructs a Doc over a fresh scene, expecting an 8-byte points payload.
 */
#include <gtest/gtest.h>

#include "vantor/doc.h"

TEST(Doc, Builds) {
  vantor::Scene s = vantor::NewScene();
  vantor::Doc d(s, "/tmp", true);
  EXPECT_EQ(d.PointsBinary().size(), 8u);
}
