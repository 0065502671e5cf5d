// json_fields.h: typed reads of fields from crane's JSON records, with the
// rules of its data files: a missing key or a null keeps the field's zero
// value, unknown keys are ignored, and a value of the wrong type is an error
// that names the field ("cylinders[2].index"). The first error is kept and
// later reads do nothing, so a record is read in one straight pass and then
// checked once.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libcargo/json_time.h"
#include "libcommon/error.h"

namespace cargo {

using Json = nlohmann::ordered_json;

// Parses a whole JSON text without exceptions; the error says what and where
// ("parse error at line 3, column 7: syntax error while parsing value ...").
common::Result<Json> ParseJsonText(std::string_view text);

class JsonFieldReader {
 public:
  // Reads the fields of `obj` (an object or null) as the record at `where`.
  JsonFieldReader(const Json& obj, std::string where);

  void Int(const char* key, int& out);
  void Int64(const char* key, int64_t& out);
  void Int32(const char* key, int32_t& out);
  void Double(const char* key, double& out);
  void Bool(const char* key, bool& out);
  void String(const char* key, std::string& out);
  void Time(const char* key, WallTime& out);
  // A time kept as its text: read strictly, stored as crane writes it back
  // (FormatRfc3339), the zero time as the empty text.
  void TimeText(const char* key, std::string& out);
  void Doubles(const char* key, double* out, size_t n);  // a fixed array: extra elements ignored
  void Ints(const char* key, std::vector<int>& out);

  // Calls read(reader) for each element of the array at `key`. read takes a
  // JsonFieldReader& for the element's object.
  template <typename Read>
  void Objects(const char* key, Read&& read) {
    const Json* v = field(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(key, *v, "array");
    for (size_t i = 0; i < v->size() && ok(); ++i) {
      JsonFieldReader sub((*v)[i], path(key) + "[" + std::to_string(i) + "]");
      read(sub);
      if (!sub.ok()) error_ = sub.error_;
    }
  }
  // Calls read(reader) for the object at `key` when it is present and not null.
  template <typename Read>
  bool Object(const char* key, Read&& read) {
    const Json* v = field(key);
    if (v == nullptr) return false;
    JsonFieldReader sub(*v, path(key));
    if (sub.ok()) read(sub);
    if (!sub.ok()) error_ = sub.error_;
    return ok();
  }

  bool ok() const { return !error_.has_value(); }
  const common::Error& error() const { return *error_; }

 private:
  const Json* field(const char* key);  // nullptr when absent, null or after an error
  void fail(const char* key, const Json& v, const char* want);
  std::string path(const char* key) const;
  bool readTime(const char* key, WallTime& out);

  const Json* obj_ = nullptr;
  std::string where_;
  std::optional<common::Error> error_;
};

}  // namespace cargo
