/*
 * Checks the point cloud reader and writer, largely in memory: EncodePCD or a hand-built string
 * makes the bytes, ParsePointCloud reads them, and the points or the error text are compared. The
 * file tests at the end pass through a temporary directory. Two rules shape many expected values:
 * text is written with six significant digits, and text without a PCD header is read with 7000
 * added to Y. A text round trip is therefore compared with a tolerance and a binary one exactly.
 */
#include "vantor/scene/pcd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "libcommon/testing/test_support.h"

namespace vantor {
namespace {

using common::testing::TempDir;

// The full header of an empty cloud up to the DATA line, the sole line in which the two forms
// differ.
const char kHeader0[] =
    "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
    "TYPE F F F\nCOUNT 1 1 1\nWIDTH 0\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 0\n";

std::string Floats(const std::vector<float>& v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), v.data(), s.size());  // little-endian host
  return s;
}

std::vector<Point3D> Parse(std::string_view data) {
  auto r = ParsePointCloud(data);
  // Records a failure but returns an empty cloud, so the caller's comparison still runs.
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::vector<Point3D>{};
}

std::vector<Point3D> Cloud(int n) {
  std::vector<Point3D> pts;
  for (int i = 0; i < n; ++i) {
    pts.push_back({i * 1.25f - 3000, std::sin(i * 0.1f) * 2500, i * 3.0f - 12000.5f});
  }
  return pts;
}

TEST(PcdTest, WriterHeaderAndTextForm) {
  EXPECT_EQ(EncodePCD({}, false), std::string(kHeader0) + "DATA ascii\n");
  EXPECT_EQ(EncodePCD({}, true), std::string(kHeader0) + "DATA binary\n");
  const std::string a = EncodePCD({{1234.5678f, 0.00001f, 2.5e7f}, {0, -1.5f, 100}}, false);
  EXPECT_NE(a.find("WIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n"
                   "1234.57 1e-05 2.5e+07\n0 -1.5 100\n"),
            std::string::npos)
      << a;
  const std::string b = EncodePCD({{1, 2, 3}}, true);
  EXPECT_EQ(b.substr(b.size() - 12), Floats({1, 2, 3}));
}

TEST(PcdTest, TextFormIsPrintfG) {
  std::vector<Point3D> pts;
  // A fixed generator walks through float bit patterns, so many exponents are covered and a
  // failure repeats. Patterns that are NaN or infinite are replaced by plain numbers.
  uint32_t bits = 12345;
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 1664525u + 1013904223u;
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f)) f = static_cast<float>(i) * 0.001f;
    pts.push_back({f, static_cast<float>(i) * 1.37f - 9999.5f, -0.0f});
  }
  // Edges of %g: 999999.5 rounds up to 1e+06, 1e-4 is still written without an exponent, and the
  // last value needs one.
  pts.push_back({999999.5f, 1e-4f, 0.000099999f});
  std::string got, want;
  ASSERT_TRUE(writeXYZ(
                  [&got](std::string_view c) -> common::Status {
                    got.append(c);
                    return {};
                  },
                  pts)
                  .ok());
  char line[128];
  for (const auto& p : pts) {
    std::snprintf(line, sizeof line, "%g %g %g\n", p.X, p.Y, p.Z);
    want += line;
  }
  EXPECT_EQ(got, want);
}

TEST(PcdTest, BinaryCountIsTheLesserOfHeaderAndBody) {
  const auto cloud = Cloud(100);
  std::string f = EncodePCD(cloud, true);
  EXPECT_EQ(Parse(f + "12345"), cloud);
  EXPECT_EQ(Parse(f + std::string(4000, '\0')).size(), 100u);  // page padding as PCL writes it
  // 1200 body bytes less 13 leave 1187, which is 98 whole points and a rest.
  EXPECT_EQ(Parse(f.substr(0, f.size() - 13)).size(), 98u);    // a lying POINTS: body wins
  // No POINTS: WIDTH x HEIGHT; neither: the body.
  std::string noPoints = f;
  noPoints.replace(noPoints.find("POINTS 100\n"), 11, "");
  EXPECT_EQ(Parse(noPoints + std::string(24, '\0')).size(), 100u);
  EXPECT_EQ(Parse("DATA binary\n" + Floats({1, 2, 3, 4, 5, 6, 7})).size(), 2u);
}

TEST(PcdTest, FieldsAreHonoured) {
  // A record is 20 bytes: four 4-byte fields and padding of 1 byte times 4. x starts at byte 4.
  const std::string bin =
      "FIELDS rgb x y z _\nSIZE 4 4 4 4 1\nTYPE U F F F U\nCOUNT 1 1 1 1 4\nPOINTS 2\nDATA "
      "binary\n" +
      Floats({0, 1, 2, 3, 0, 9, 4, 5, 6, 0});
  EXPECT_EQ(Parse(bin), (std::vector<Point3D>{{1, 2, 3}, {4, 5, 6}}));
  // The row "8 4 5" has no z and is skipped without using up one of the 3 points.
  const std::string ascii =
      "FIELDS intensity x y z\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nPOINTS 3\nDATA ascii\n"
      "7 1 2 3\n8 4 5\n9 4 5 6\n9 7 8 9\n";
  EXPECT_EQ(Parse(ascii), (std::vector<Point3D>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
  // Header lines other writers add do not turn the file into headerless text.
  EXPECT_EQ(Parse("VERSION 0.7\nUNITS mm\nFIELDS x y z\nDATA ascii\n1 2 3\n"),
            (std::vector<Point3D>{{1, 2, 3}}));
  EXPECT_EQ(Parse("FIELDS x y z\nSCANNER lidar 2\nDATA binary\n" + Floats({1, 2, 3})),
            (std::vector<Point3D>{{1, 2, 3}}));
}

TEST(PcdTest, HeaderErrors) {
  struct Case {
    std::string data;
    std::string error;
  } cases[] = {
      {"", "empty file"},
      {"VERSION 0.7\nDATA binary", "invalid PCD binary header"},
      {"DATA binary_compressed\n\x01\x02",
       "PCD DATA binary_compressed is not supported (convert the file to binary or ascii)"},
      {"DATA gzip\n", "invalid PCD DATA type \"gzip\""},
      {"FIELDS x y z\nSIZE 4 4\nDATA binary\n",
       "invalid PCD header: SIZE has 2 entries for 3 fields"},
      {"FIELDS x y\nDATA binary\n", "PCD file has no 4-byte float x, y and z fields"},
      {"FIELDS x y z\nSIZE 8 4 4\nDATA binary\n", "PCD file has no 4-byte float x, y and z fields"},
      {"FIELDS x y z\nSIZE 3 4 4\nDATA binary\n", "invalid PCD header: SIZE \"3\""},
      {"POINTS -1\nDATA binary\n", "invalid PCD header line \"POINTS -1\""},
  };
  for (const auto& c : cases) {
    auto r = ParsePointCloud(c.data);
    ASSERT_FALSE(r.ok()) << c.data;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A text header may end without a newline and reads as an empty cloud; the binary case above is
  // an error.
  EXPECT_TRUE(Parse("VERSION 0.7\nDATA ascii").empty());
}

TEST(PcdTest, EveryTruncationOfAFileReadsOrFails) {
  for (bool binary : {false, true}) {
    const std::string f = EncodePCD(Cloud(5), binary);
    // Cuts fall in the header as well as in the body. Either outcome is accepted, but never more
    // points than were written.
    for (size_t n = 1; n < f.size(); ++n) {
      auto r = ParsePointCloud(f.substr(0, n));
      if (r.ok()) {
        EXPECT_LE(r->size(), 5u);
      }
    }
  }
}

TEST(PcdTest, XYZText) {
  EXPECT_EQ(Parse("100 200 300"), (std::vector<Point3D>{{100, 7200, 300}}));
  EXPECT_EQ(Parse("VERSION 0.7\nDATA ascii\n100 200 300\n"),
            (std::vector<Point3D>{{100, 200, 300}}));
  // Two numbers make a point with Z 0, so "1 2" and "1 2 word" count, and a fourth number is
  // ignored. "5", "word 1 2" and "1,2,3" are skipped: commas do not separate here.
  const std::string text =
      "# comment\n\n   \n5\nword 1 2\n1,2,3\n  # indented comment\n1 2\r\n1\t2 word\n+3 -4 5e1 9\n";
  EXPECT_EQ(Parse(text), (std::vector<Point3D>{{1, 7002, 0}, {1, 7002, 0}, {3, 6996, 50}}));
  // Too small for a float reads as 0; too large does not read.
  EXPECT_EQ(Parse("1e-50 2 -1e-300\n1e39 2 3\n"), (std::vector<Point3D>{{0, 7002, 0}}));
  // The literal is split because D is a hex digit and would otherwise extend the \xBF escape; the
  // same goes for the 1 in the next case.
  EXPECT_EQ(Parse("\xEF\xBB\xBF"
                  "DATA ascii\n1 2 3\n"),
            (std::vector<Point3D>{{1, 2, 3}}));
  EXPECT_EQ(Parse("\xEF\xBB\xBF"
                  "1 2 3\n"),
            (std::vector<Point3D>{{1, 7002, 3}}));
}

TEST(PcdTest, OutsideNumbersAreDropped) {
  // One bad coordinate drops the whole point; its neighbours stay.
  EXPECT_EQ(Parse("1 2 3\nnan 1 1\n1 inf 1\n1 1 1e30\n4 5 6\n").size(), 2u);
  const std::string bin = "POINTS 3\nDATA binary\n" + Floats({1, 2, 3, NAN, 0, 0, 0, 0, -INFINITY});
  EXPECT_EQ(Parse(bin), (std::vector<Point3D>{{1, 2, 3}}));
}

TEST(PcdTest, LongLineStopsXYZReading) {
  // The 7s exceed the limit by one and end the reading, keeping earlier points. A line of exactly
  // the limit is skipped and reading goes on.
  std::string text = "1 2 3\n" + std::string(kMaxXYZLine + 1, '7') + "\n4 5 6\n";
  EXPECT_EQ(Parse(text).size(), 1u);
  text = "1 2 3\n" + std::string(kMaxXYZLine, ' ') + "\n4 5 6\n";
  EXPECT_EQ(Parse(text).size(), 2u);
}

TEST(PcdTest, PathExt) {
  // The extension starts at the last dot behind the last slash or backslash, and its case is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"scan.PCD", ".PCD"},  {"old.scans/scan", ""}, {"a\\b.c\\d", ""},
      {"x.tar.txt", ".txt"}, {"noext", ""},          {"dir/.hidden", ".hidden"}};
  for (auto [p, want] : cases) EXPECT_EQ(pathExt(p), want) << p;
}

TEST(PcdTest, SaveAndLoadRoundTrips) {
  TempDir dir;
  const auto cloud = Cloud(50);
  ASSERT_TRUE(SavePointCloudFile(dir.File("a.pcd"), cloud).ok());
  auto back = LoadPointCloudFile(dir.File("a.pcd"));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), cloud.size());
  for (size_t i = 0; i < cloud.size(); ++i) {
    // Near 12000 six digits leave steps of 0.1, an error of up to 0.05.
    EXPECT_NEAR((*back)[i].X, cloud[i].X, 0.1);
    EXPECT_NEAR((*back)[i].Y, cloud[i].Y, 0.1);
    EXPECT_NEAR((*back)[i].Z, cloud[i].Z, 0.1);
  }
  ASSERT_TRUE(SavePointCloudFile(dir.File("b.TXT"), {{1, 2, 3}}).ok());
  EXPECT_EQ(dir.Read("b.TXT"), "1 2 3\n");
  // XYZ text carries no header, so 2 comes back as 7002.
  EXPECT_EQ(*LoadPointCloudFile(dir.File("b.TXT")), (std::vector<Point3D>{{1, 7002, 3}}));
  ASSERT_TRUE(SaveBinaryPCD(dir.File("c.pcd"), cloud).ok());
  EXPECT_EQ(*LoadPointCloudFile(dir.File("c.pcd")), cloud);
  // Overwriting leaves no temporary file behind.
  ASSERT_TRUE(SavePointCloudFile(dir.File("a.pcd"), {}).ok());
  EXPECT_EQ(LoadPointCloudFile(dir.File("a.pcd"))->size(), 0u);
  struct stat st;
  EXPECT_NE(::stat(dir.File("a.pcd.tmp").c_str(), &st), 0);
}

TEST(PcdTest, SaveFailures) {
  TempDir dir;
  EXPECT_FALSE(SavePointCloudFile(dir.File("missing/a.pcd"), Cloud(3)).ok());
  EXPECT_FALSE(LoadPointCloudFile(dir.File("none.pcd")).ok());
  int calls = 0;
  auto failing = [&calls](std::string_view) -> common::Status {
    ++calls;
    return common::Error("disk full");
  };
  auto s = WritePCD(failing, Cloud(20000), true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "disk full");
  EXPECT_EQ(calls, 1);  // the first failing write ends it
}

}  // namespace
}  // namespace vantor
