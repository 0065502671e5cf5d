/*
 * Parses JSON text into a tree and reads typed fields out of its objects, reporting failures as
 * error values. Each typed read fetches its value through field(), which gives nullptr for absent
 * and null values and after a failure, so the output keeps what it held and the first error stays
 * in place. A value that is there but doesn't fit is recorded through fail() or, for a malformed
 * time, directly. Nested readers extend the path of their parent and hand their error up to it.
 */
#include "libcargo/json_fields.h"

#include <limits>

namespace cargo {
namespace {

// Names a value for error texts. The three number kinds share one word, and null falls under
// "value".
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

// The DOM builder, but a syntax error is recorded instead of thrown.
class RecordingDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // The false switches off the base class's own throwing.
  explicit RecordingDomParser(Json& root) : json_sax_dom_parser(root, false) {}
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    message = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message.front() == '[') {
      const auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    // Returning false tells the parser to stop at this error.
    return false;
  }
  std::string message;
};

}  // namespace

common::Result<Json> ParseJsonText(std::string_view text) {
  Json root;
  RecordingDomParser sax(root);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  // A recorded message counts as failure too, and a failure without one still gets a text.
  if (!ok || !sax.message.empty()) {
    return common::Error(sax.message.empty() ? "invalid JSON" : sax.message,
                         common::ErrorKind::kParse);
  }
  return root;
}

// Keeps a pointer to obj, not a copy, so the JSON must outlive the reader. A null leaves obj_
// unset, which makes each later read a no-op without an error.
JsonFieldReader::JsonFieldReader(const Json& obj, std::string where) : where_(std::move(where)) {
  if (obj.is_object()) {
    obj_ = &obj;
  } else if (!obj.is_null()) {
    error_ = common::Error(std::string("cannot read ") + typeName(obj) + " as " +
                               (where_.empty() ? std::string("record") : where_) + ": want object",
                           common::ErrorKind::kParse);
  }
}

std::string JsonFieldReader::path(const char* key) const {
  return where_.empty() ? std::string(key) : where_ + "." + key;
}

const Json* JsonFieldReader::field(const char* key) {
  if (!ok() || obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Scalars are shown by value and containers by type only, which keeps the message short. The
// replace handler keeps dump from throwing on text that isn't valid UTF-8.
void JsonFieldReader::fail(const char* key, const Json& v, const char* want) {
  if (!ok()) return;
  std::string shown = v.is_primitive() ? v.dump(-1, ' ', false, Json::error_handler_t::replace)
                                       : std::string(typeName(v));
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  error_ = common::Error("cannot read " + shown + " as " + path(key) + ": want " + want,
                         common::ErrorKind::kParse);
}

template <typename T>
static bool readInteger(const Json& v, T& out) {
  // is_number_integer is also true for unsigned values, so those are excluded here and compared as
  // uint64_t below; a large one would otherwise turn negative. For a 32-bit int, 3000000000 is
  // refused and 2147483647 accepted. A number written with a fraction, even 3.0, matches neither
  // branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t i = v.get<int64_t>();
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(i);
    return true;
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  return false;
}

void JsonFieldReader::Int(const char* key, int& out) {
  const Json* v = field(key);
  if (v != nullptr && !readInteger(*v, out)) fail(key, *v, "integer");
}

void JsonFieldReader::Int64(const char* key, int64_t& out) {
  const Json* v = field(key);
  if (v != nullptr && !readInteger(*v, out)) fail(key, *v, "integer");
}

void JsonFieldReader::Int32(const char* key, int32_t& out) {
  const Json* v = field(key);
  if (v != nullptr && !readInteger(*v, out)) fail(key, *v, "32-bit integer");
}

void JsonFieldReader::Double(const char* key, double& out) {
  const Json* v = field(key);
  if (v == nullptr) return;
  // Integers pass as well, so 5 is read as 5.0.
  if (!v->is_number()) return fail(key, *v, "number");
  out = v->get<double>();
}

void JsonFieldReader::Bool(const char* key, bool& out) {
  const Json* v = field(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return fail(key, *v, "bool");
  out = v->get<bool>();
}

void JsonFieldReader::String(const char* key, std::string& out) {
  const Json* v = field(key);
  if (v == nullptr) return;
  if (!v->is_string()) return fail(key, *v, "string");
  out = v->get<std::string>();
}

// Returns true only when out was set, which lets TimeText tell a missing key from a time it has
// read.
bool JsonFieldReader::readTime(const char* key, WallTime& out) {
  const Json* v = field(key);
  if (v == nullptr) return false;
  if (!v->is_string()) {
    fail(key, *v, "time text");
    return false;
  }
  auto t = ParseRfc3339(v->get_ref<const std::string&>());
  if (!t.ok()) {
    error_ = t.error().Wrap("read " + path(key));
    return false;
  }
  out = *t;
  return true;
}

void JsonFieldReader::Time(const char* key, WallTime& out) {
  readTime(key, out);
}

void JsonFieldReader::TimeText(const char* key, std::string& out) {
  WallTime t;
  if (!readTime(key, t)) return;
  const std::string text = FormatRfc3339(t);
  // Compares the formatted text, so "0001-01-01T00:00:00.000Z" also becomes empty, while the same
  // instant with another offset keeps its text.
  out = text == kZeroTimeText ? std::string() : text;
}

void JsonFieldReader::Doubles(const char* key, double* out, size_t n) {
  const Json* v = field(key);
  if (v == nullptr) return;
  if (!v->is_array()) return fail(key, *v, "array");
  for (size_t i = 0; i < n && i < v->size(); ++i) {
    const Json& e = (*v)[i];
    // A null element leaves its slot as it was and doesn't shift those after it.
    if (e.is_null()) continue;
    if (!e.is_number()) return fail(key, e, "number");
    out[i] = e.get<double>();
  }
}

void JsonFieldReader::Ints(const char* key, std::vector<int>& out) {
  const Json* v = field(key);
  if (v == nullptr) return;
  if (!v->is_array()) return fail(key, *v, "array");
  // Cleared only once an array is found; a missing key leaves the old list alone.
  out.clear();
  for (const Json& e : *v) {
    int x = 0;
    // A null element is stored as 0, so later entries keep their positions.
    if (!e.is_null() && !readInteger(e, x)) return fail(key, e, "integer");
    out.push_back(x);
  }
}

}  // namespace cargo
