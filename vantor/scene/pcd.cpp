/*
 * Turns point file bytes into lists of scene points and back. ParsePointCloud is the hub for
 * reading: readHeader decides between PCD and plain XYZ text, layoutOf works out where x, y and z
 * sit in a point, and one of three loops (parseXYZLines, readColumns or the binary loop) collects
 * the points, dropping those that fail usable(). Text without a PCD header is raised by
 * kLidarHeightMm, while PCD bodies are taken as they stand. Writing goes through a ChunkWriter,
 * which passes full chunks to a ByteSink and needs a last Flush; the save functions hand such a
 * sink to an atomic file write.
 */
#include "vantor/scene/pcd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "libcommon/gofmt.h"
#include "libcommon/json_file.h"
#include "libcommon/text.h"

namespace vantor {

namespace {

using common::Error;
using common::Result;
using common::Status;

// Must stay well above the largest single item (12 binary bytes or one text line under 128),
// because Reserve makes room only by flushing what is already buffered.
constexpr size_t kChunk = 64 * 1024;

// LF is left out because callers split at it before they look for fields.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Written as <= so that NaN and infinity fail along with values beyond the limit; from_chars
// accepts the texts "nan" and "inf", so this is where they are stopped.
bool usable(float v) {
  return std::fabs(v) <= kMaxFileCoordMm;
}  // NaN fails too

// Splits `line` at runs of white space into at most `max` fields.
size_t splitFields(std::string_view line, std::string_view* out, size_t max) {
  // The fields are views into the line, so they last only as long as its storage. A result equal
  // to max means at least max fields, since the rest of the line is not looked at.
  size_t n = 0, i = 0;
  while (n < max) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i >= line.size()) break;
    size_t e = i;
    while (e < line.size() && !isSpace(line[e])) ++e;
    out[n++] = line.substr(i, e - i);
    i = e;
  }
  return n;
}

// Calls fn(line) for each line (without LF and a CR before it); stops at the
// first line longer than the limit or when fn returns false.
template <typename Fn>
void forEachLine(std::string_view data, Fn fn) {
  size_t pos = 0;
  while (pos < data.size()) {
    const void* nl = std::memchr(data.data() + pos, '\n', data.size() - pos);
    // A last line without LF runs to the end of the data and is still delivered.
    const size_t end = nl ? static_cast<const char*>(nl) - data.data() : data.size();
    std::string_view line = data.substr(pos, end - pos);
    // The length is tested before CR is removed, so a CR counts towards the limit.
    if (line.size() > kMaxXYZLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    // After an unterminated last line this lands one past the size, which ends the loop: for
    // "a\nb" pos goes 0, 2, 4.
    pos = end + 1;
  }
}

// The defaults describe one 4-byte float, which is what a missing SIZE, TYPE or COUNT line means
// to layoutOf. offset and column are filled in only after all fields are known.
struct Field {
  std::string name;
  int size = 4;
  char type = 'F';
  uint64_t count = 1;
  uint64_t offset = 0;  // bytes into a binary point
  uint64_t column = 0;  // token index in an ASCII line
};

// Raw header values: the lists stay as text until layoutOf checks them. The have flags tell a
// declared 0 from a missing line, which declaredPoints relies on.
struct Header {
  bool isPcd = false;
  std::string data;                        // "ascii", "binary", ...
  size_t bodyAt = std::string_view::npos;  // npos: no line feed after DATA
  std::vector<std::string> fields, sizes, types, counts;
  bool havePoints = false, haveWidth = false, haveHeight = false;
  uint64_t points = 0, width = 0, height = 0;
};

// The whole text must be digits: an empty text, a sign, "12x" or a value over 64 bits gives false.
bool parseCount(std::string_view s, uint64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::vector<std::string> words(std::string_view rest) {
  std::vector<std::string> w;
  std::string_view f[1];
  while (splitFields(rest, f, 1) == 1) {
    w.emplace_back(f[0]);
    // Moves past the word just taken by pointer distance, which works because f[0] is a view into
    // rest. Taking one word at a time avoids a fixed cap on the number of fields.
    rest = rest.substr(static_cast<size_t>(f[0].data() + f[0].size() - rest.data()));
  }
  return w;
}

// Reads header lines up to DATA. When the first line that is not a comment
// is no header keyword, the data are no PCD file; after a keyword, lines that
// other writers add are skipped.
Result<Header> readHeader(std::string_view data) {
  Header h;
  bool sawKey = false;
  size_t pos = 0;
  while (pos < data.size()) {
    const void* nl = std::memchr(data.data() + pos, '\n', data.size() - pos);
    const size_t end = nl ? static_cast<const char*>(nl) - data.data() : data.size();
    const std::string_view line = common::TrimAscii(data.substr(pos, end - pos));
    // Kept apart from pos so that a DATA line with no line feed can be told from one followed by
    // an empty body.
    const size_t next = nl ? end + 1 : std::string_view::npos;
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view key = line.substr(0, sp);
    const std::string_view rest = line.substr(sp);
    std::string_view one[2];
    // Asks for two fields although one is wanted, so that a surplus value shows: "WIDTH 5 6" gives
    // nOne 2 and is refused.
    const size_t nOne = splitFields(rest, one, 2);
    auto number = [&](uint64_t& v, bool& have) -> Status {
      if (nOne != 1 || !parseCount(one[0], v)) {
        return Error(common::Sprintf("invalid PCD header line %s", common::Quote(line).c_str()));
      }
      have = true;
      return {};
    };
    if (key == "DATA") {
      // Only a DATA line marks the input as PCD. The return must come here, since the bytes after
      // it may be binary and must not be read as header lines.
      h.isPcd = true;
      h.data = nOne >= 1 ? std::string(one[0]) : "";
      h.bodyAt = next;
      return h;
    }
    if (key == "VERSION" || key == "VIEWPOINT") {
      sawKey = true;
      continue;
    }
    if (key == "FIELDS") {
      h.fields = words(rest);
    } else if (key == "SIZE") {
      h.sizes = words(rest);
    } else if (key == "TYPE") {
      h.types = words(rest);
    } else if (key == "COUNT") {
      h.counts = words(rest);
    } else if (key == "WIDTH") {
      if (auto s = number(h.width, h.haveWidth); !s) return s.error();
    } else if (key == "HEIGHT") {
      if (auto s = number(h.height, h.haveHeight); !s) return s.error();
    } else if (key == "POINTS") {
      if (auto s = number(h.points, h.havePoints); !s) return s.error();
    } else if (!sawKey) {
      return h;  // not a PCD header: XYZ text
    }
    sawKey = true;
  }
  // The data ended before DATA, so isPcd is still false and the caller reads the input as XYZ
  // text.
  return h;
}

// x, y and z point into the fields vector. Moving a Layout keeps them valid because the vector's
// storage moves along, but a copy would still point into the original, and adding a field could
// leave them dangling.
struct Layout {
  std::vector<Field> fields;
  uint64_t stride = 0;   // bytes per binary point
  uint64_t columns = 0;  // tokens per ASCII point
  const Field* x = nullptr;
  const Field* y = nullptr;
  const Field* z = nullptr;
};

Result<Layout> layoutOf(const Header& h) {
  Layout l;
  if (h.fields.empty()) {
    // Without a FIELDS line the point is taken as three floats, and SIZE, TYPE and COUNT are not
    // consulted.
    for (const char* n : {"x", "y", "z"}) l.fields.push_back({n});
  } else {
    const size_t n = h.fields.size();
    // An absent line is fine and leaves the Field defaults; one that is present needs an entry for
    // each field, as the loop below indexes all lists alike.
    auto checkLen = [n](const std::vector<std::string>& v, const char* what) -> Status {
      if (!v.empty() && v.size() != n) {
        return Error(common::Sprintf("invalid PCD header: %s has %zu entries for %zu fields", what,
                                     v.size(), n));
      }
      return {};
    };
    for (auto [v, what] : {std::pair{&h.sizes, "SIZE"}, {&h.types, "TYPE"}, {&h.counts, "COUNT"}}) {
      if (auto s = checkLen(*v, what); !s) return s.error();
    }
    for (size_t i = 0; i < n; ++i) {
      Field f{h.fields[i]};
      if (!h.sizes.empty()) {
        uint64_t v = 0;
        if (!parseCount(h.sizes[i], v) || (v != 1 && v != 2 && v != 4 && v != 8)) {
          return Error(
              common::Sprintf("invalid PCD header: SIZE %s", common::Quote(h.sizes[i]).c_str()));
        }
        f.size = static_cast<int>(v);
      }
      if (!h.types.empty()) {
        if (h.types[i].size() != 1 || std::strchr("FIU", h.types[i][0]) == nullptr) {
          return Error(
              common::Sprintf("invalid PCD header: TYPE %s", common::Quote(h.types[i]).c_str()));
        }
        f.type = h.types[i][0];
      }
      if (!h.counts.empty()) {
        // The upper bound keeps the stride sums small, and a count of at least 1 gives each field
        // a place of its own.
        if (!parseCount(h.counts[i], f.count) || f.count < 1 || f.count > (1u << 20)) {
          return Error(
              common::Sprintf("invalid PCD header: COUNT %s", common::Quote(h.counts[i]).c_str()));
        }
      }
      l.fields.push_back(f);
    }
  }
  // Running sums give each field its start. With fields id x y z, SIZE 2 4 4 4 and COUNT 3 1 1 1,
  // id takes 6 bytes and 3 columns, so x starts at byte 6 and column 3, and the stride is 18.
  for (auto& f : l.fields) {
    f.offset = l.stride;
    f.column = l.columns;
    l.stride += static_cast<uint64_t>(f.size) * f.count;
    l.columns += f.count;
  }
  for (const auto& f : l.fields) {
    const Field** slot = f.name == "x"   ? &l.x
                         : f.name == "y" ? &l.y
                         : f.name == "z" ? &l.z
                                         : nullptr;
    // The first field of a name wins when it occurs twice. Pointers are taken only now, when the
    // vector no longer grows.
    if (slot && !*slot) *slot = &f;
  }
  // Passing this check also ensures a stride of at least 12, so the division by it in
  // ParsePointCloud cannot be by zero.
  for (const Field* f : {l.x, l.y, l.z}) {
    if (!f || f->size != 4 || f->type != 'F') {
      return Error("PCD file has no 4-byte float x, y and z fields");
    }
  }
  return l;
}

// Built from single bytes, so neither the host's byte order nor the alignment of p matters; a
// field may start at any byte.
float loadLE(const unsigned char* p) {
  const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

void storeLE(char* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  p[0] = static_cast<char>(u);
  p[1] = static_cast<char>(u >> 8);
  p[2] = static_cast<char>(u >> 16);
  p[3] = static_cast<char>(u >> 24);
}

// POINTS takes precedence over WIDTH x HEIGHT. When neither is usable, or the product overflows,
// the maximum stands for no limit and the body alone decides.
uint64_t declaredPoints(const Header& h) {
  if (h.havePoints) return h.points;
  if (h.haveWidth && h.haveHeight) {
    uint64_t n = 0;
    if (!__builtin_mul_overflow(h.width, h.height, &n)) return n;
  }
  return UINT64_MAX;
}

std::vector<Point3D> readColumns(std::string_view body, const Layout& l, uint64_t limit) {
  std::vector<Point3D> pts;
  // Splitting stops at the last column needed, so later fields cost nothing and a line short of it
  // is skipped.
  const uint64_t need = std::max({l.x->column, l.y->column, l.z->column}) + 1;
  std::vector<std::string_view> f(need);
  forEachLine(body, [&](std::string_view line) {
    // The limit counts points kept, not lines read: skipped lines do not use it up.
    if (pts.size() >= limit) return false;
    line = common::TrimAscii(line);
    if (line.empty() || line[0] == '#') return true;
    if (splitFields(line, f.data(), need) < need) return true;
    Point3D p;
    if (!ParseFloat32(f[l.x->column], p.X) || !ParseFloat32(f[l.y->column], p.Y) ||
        !ParseFloat32(f[l.z->column], p.Z)) {
      return true;
    }
    if (usable(p.X) && usable(p.Y) && usable(p.Z)) pts.push_back(p);
    return true;
  });
  return pts;
}

// printf's %g (6 significant digits, trailing zeros dropped), without
// printf's cost.
char* appendG(char* p, float v) {
  // Six digits lose detail in large values: 12345.678 is written as 12345.7 and 1234567 as
  // 1.23457e+06. The longest result is far below the 32 bytes allowed.
  return std::to_chars(p, p + 32, static_cast<double>(v), std::chars_format::general, 6).ptr;
}

// Call Reserve before each append to buf(), and Flush once at the end, since the destructor does
// not write the remainder. The sink is held by reference and must outlive the writer.
class ChunkWriter {
 public:
  explicit ChunkWriter(const ByteSink& sink) : sink_(sink) { buf_.reserve(kChunk + 256); }
  // Room for one more item of at most `n` bytes.
  Status Reserve(size_t n) {
    if (buf_.size() + n > kChunk) return Flush();
    return {};
  }
  std::string& buf() { return buf_; }
  Status Flush() {
    if (buf_.empty()) return {};
    Status s = sink_(buf_);
    // Cleared even when the sink failed, so a chunk is not sent twice.
    buf_.clear();
    return s;
  }

 private:
  const ByteSink& sink_;
  std::string buf_;
};

// Leaves the last lines in the writer; the caller flushes.
Status writeLines(ChunkWriter& w, const std::vector<Point3D>& points) {
  char line[128];
  for (const Point3D& p : points) {
    char* e = appendG(line, p.X);
    *e++ = ' ';
    e = appendG(e, p.Y);
    *e++ = ' ';
    e = appendG(e, p.Z);
    *e++ = '\n';
    if (auto s = w.Reserve(static_cast<size_t>(e - line)); !s) return s;
    w.buf().append(line, e);
  }
  return {};
}

// Mode 0666 less the umask; a missing folder is an error, not created.
Status saveWith(const std::string& path, const std::function<Status(const ByteSink&)>& body) {
  common::AtomicWriteOptions o;
  o.mode = 0666;
  o.make_dirs = false;
  o.name_tmp = false;
  return common::WriteFileAtomicWith(path, body, o);
}

}  // namespace

bool ParseFloat32(std::string_view f, float& out) {
  if (!f.empty() && f[0] == '+') f.remove_prefix(1);
  // One plus was removed above because from_chars does not accept it; a second one makes the text
  // invalid.
  if (f.empty() || f[0] == '+') return false;
  const auto r = std::from_chars(f.data(), f.data() + f.size(), out);
  if (r.ptr != f.data() + f.size()) return false;
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Too small for a float is zero (or a subnormal), not an error; too large stays one.
  const std::string text(f);
  // from_chars reports both extremes with the same code and leaves out unset, so strtof settles
  // which it was: "1e-50" gives 0 and is accepted, "1e50" gives infinity and is refused. The copy
  // supplies the terminator strtof needs.
  const float v = std::strtof(text.c_str(), nullptr);
  if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return false;
  out = v;
  return true;
}

std::vector<Point3D> parseXYZLines(std::string_view data, float y_offset, size_t max_points) {
  std::vector<Point3D> pts;
  std::string_view f[3];
  forEachLine(data, [&](std::string_view line) {
    if (pts.size() >= max_points) return false;
    line = common::TrimAscii(line);
    if (line.empty() || line[0] == '#') return true;
    const size_t n = splitFields(line, f, 3);
    if (n < 2) return true;
    Point3D p;
    if (!ParseFloat32(f[0], p.X) || !ParseFloat32(f[1], p.Y)) return true;
    // X and Y are required, but a missing or unreadable third field counts as Z 0, so "10 20" is a
    // point.
    if (n < 3 || !ParseFloat32(f[2], p.Z)) p.Z = 0;
    // Added before the range check, so the limit applies to the shifted Y.
    p.Y = p.Y + y_offset;
    if (usable(p.X) && usable(p.Y) && usable(p.Z)) pts.push_back(p);
    return true;
  });
  return pts;
}

Result<std::vector<Point3D>> ParsePointCloud(std::string_view data) {
  if (data.empty()) return Error("empty file");
  // Removes a UTF-8 byte order mark, which would otherwise stick to the first keyword or number.
  // bodyAt is counted from the shortened data, so it must be applied to that too.
  if (data.size() > 2 && data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  auto hr = readHeader(data);
  if (!hr.ok()) return hr.error();
  const Header& h = *hr;
  if (!h.isPcd) return parseXYZLines(data, kLidarHeightMm);
  if (h.data == "binary_compressed") {
    return Error(
        "PCD DATA binary_compressed is not supported (convert the file to binary or ascii)");
  }
  if (h.data != "binary" && h.data != "ascii") {
    return Error(common::Sprintf("invalid PCD DATA type %s", common::Quote(h.data).c_str()));
  }
  auto lr = layoutOf(h);
  if (!lr.ok()) return lr.error();
  const Layout& l = *lr;
  const uint64_t declared = declaredPoints(h);
  if (h.data == "ascii") {
    if (h.bodyAt == std::string_view::npos) return std::vector<Point3D>{};
    const std::string_view body = data.substr(h.bodyAt);
    // The usual column order takes the shared XYZ reader, with no height added. Unlike
    // readColumns, it keeps lines without a Z.
    if (l.x->column == 0 && l.y->column == 1 && l.z->column == 2) {
      return parseXYZLines(body, 0, declared > SIZE_MAX ? SIZE_MAX : declared);
    }
    return readColumns(body, l, declared);
  }
  if (h.bodyAt == std::string_view::npos) return Error("invalid PCD binary header");
  const std::string_view body = data.substr(h.bodyAt);
  // Bounding the count by the body keeps a false header from causing a huge reserve or a read past
  // the end. With 100 declared, 1000 bytes and stride 16, 62 points are read and the last 8 bytes
  // ignored.
  const uint64_t n = std::min<uint64_t>(declared, body.size() / l.stride);
  std::vector<Point3D> pts;
  pts.reserve(n);
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  for (uint64_t k = 0; k < n; ++k) {
    const unsigned char* p = b + k * l.stride;
    const Point3D q{loadLE(p + l.x->offset), loadLE(p + l.y->offset), loadLE(p + l.z->offset)};
    if (usable(q.X) && usable(q.Y) && usable(q.Z)) pts.push_back(q);
  }
  return pts;
}

Result<std::vector<Point3D>> LoadPointCloudFile(const std::string& path) {
  auto data = common::ReadFile(path);
  if (!data.ok()) return data.error();
  // The returned points are values, so nothing refers to the file's bytes once they are freed
  // here.
  return ParsePointCloud(*data);
}

Status WritePCD(const ByteSink& out, const std::vector<Point3D>& points, bool binary) {
  ChunkWriter w(out);
  // The counts come from the list itself and no point is filtered while writing, so header and
  // body agree.
  w.buf() += common::Sprintf(
      "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
      "TYPE F F F\nCOUNT 1 1 1\nWIDTH %zu\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS %zu\n"
      "DATA %s\n",
      points.size(), points.size(), binary ? "binary" : "ascii");
  if (binary) {
    char rec[12];
    for (const Point3D& p : points) {
      storeLE(rec, p.X);
      storeLE(rec + 4, p.Y);
      storeLE(rec + 8, p.Z);
      if (auto s = w.Reserve(12); !s) return s;
      w.buf().append(rec, 12);
    }
  } else if (auto s = writeLines(w, points); !s) {
    return s;
  }
  return w.Flush();
}

std::string EncodePCD(const std::vector<Point3D>& points, bool binary) {
  std::string out;
  // 12 bytes per binary point is exact; 24 per text line is only an estimate, and the string grows
  // if needed.
  out.reserve(200 + points.size() * (binary ? 12 : 24));
  (void)WritePCD(
      [&out](std::string_view c) -> Status {
        out.append(c);
        return {};
      },
      points, binary);
  return out;
}

Status writeXYZ(const ByteSink& out, const std::vector<Point3D>& points) {
  ChunkWriter w(out);
  if (auto s = writeLines(w, points); !s) return s;
  return w.Flush();
}

std::string pathExt(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  // A dot inside a folder name is no extension: "a.b/c" gives an empty text, while "a/b.txt" gives
  // ".txt".
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return std::string(path.substr(dot));
}

Status SavePointCloudFile(const std::string& path, const std::vector<Point3D>& points) {
  std::string ext = pathExt(path);
  ext = common::ToLowerAscii(ext);
  if (ext == ".txt") {
    return saveWith(path, [&](const ByteSink& s) { return writeXYZ(s, points); });
  }
  return saveWith(path, [&](const ByteSink& s) { return WritePCD(s, points, false); });
}

Status SaveBinaryPCD(const std::string& path, const std::vector<Point3D>& points) {
  return saveWith(path, [&](const ByteSink& s) { return WritePCD(s, points, true); });
}

}  // namespace vantor
