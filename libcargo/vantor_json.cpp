// vantor_json.cpp: vantor's JSON of the cargo and loading-plan records and
// its lenient reading of crane's.
#include "libcargo/vantor_json.h"

#include <functional>
#include <limits>
#include <optional>

#include "libcargo/json_time.h"
#include "libcommon/json_file.h"
#include "libcommon/text.h"

namespace cargo {

using common::Error;
using common::Status;

namespace {

// Converts cargo and loading-plan records to vantor's JSON and back. Each reader walks the keys of
// an object, lower-cases them and hands every value it knows to a Decoder, which writes straight
// into the caller's record and remembers the first error. Keys without a branch are skipped.
// Nested records have readers of their own, whose errors are passed up to the outer Decoder.
// Nothing is cleared beforehand, so keys that are absent leave the old values in place. The
// writers build objects in a fixed key order and leave out some fields when they are empty.
const char* kindOf(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Decodes one object field by field. The first type error is kept and the
// other fields still take their values.
class Decoder {
 public:
  // The record name is used only in error texts, as the part before the dot in "CargoPlan.layers".
  explicit Decoder(std::string record) : record_(std::move(record)) {}

  // A null leaves the field as it was, here and in the other single-value methods. A wrong type
  // also leaves it unchanged, but is recorded.
  void Bool(const Json& v, const std::string& key, bool* out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return fail(key, v, "bool");
    *out = v.get<bool>();
  }
  // Accepts whole numbers that fit an int. Anything else is an error and leaves the target
  // untouched; nothing is rounded or cut off.
  void Int(const Json& v, const std::string& key, int* out) {
    if (v.is_null()) return;
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      // The range is checked before the cast: 3000000000 is above 2147483647 and is refused
      // instead of wrapping to a negative number.
      if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return fail(key, v, "int");
      *out = static_cast<int>(u);
      return;
    }
    // This test is also true for unsigned values, so those have to be handled first. A number
    // above the int64 range would otherwise be read through the wrong type.
    if (v.is_number_integer()) {
      const int64_t i = v.get<int64_t>();
      if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
        return fail(key, v, "int");
      }
      *out = static_cast<int>(i);
      return;
    }
    // Numbers with a fraction, such as 1.5, end up here together with strings, lists and the rest.
    fail(key, v, "int");
  }
  // Whole numbers are accepted too, so 1000 reads as 1000.0.
  void Double(const Json& v, const std::string& key, double* out) {
    if (v.is_null()) return;
    if (!v.is_number()) return fail(key, v, "number");
    *out = v.get<double>();
  }
  void String(const Json& v, const std::string& key, std::string* out) {
    if (v.is_null()) return;
    if (!v.is_string()) return fail(key, v, "string");
    *out = v.get<std::string>();
  }
  // Keeps the text exactly as read, without parsing it into a time. Digits of the fraction and the
  // offset therefore come out unchanged when the record is written.
  void Time(const Json& v, const std::string& key, std::string* out) {
    if (v.is_null()) return;
    if (!v.is_string()) return fail(key, v, "date-time text");
    const std::string s = v.get<std::string>();
    if (!isRfc3339(s)) {
      // dump() gives the value as JSON, which puts the quotes round the text in the message.
      keep(Error("parsing time " + v.dump() + " as RFC 3339 date-time in " + record_ + "." + key));
      return;
    }
    *out = s;
  }
  // A null empties the list, unlike a null for a single value, which changes nothing. crane writes
  // its empty lists as null, so this is how they arrive.
  void IntList(const Json& v, const std::string& key, std::vector<int>* out) {
    if (v.is_null()) {
      out->clear();
      return;
    }
    if (!v.is_array()) return fail(key, v, "array of int");
    std::vector<int> list;
    for (const Json& e : v) {
      // Starting from 0 for each element means a null or badly typed element still adds a 0: [2,
      // null] becomes {2, 0}. The new list replaces the old one even if an element failed.
      int x = 0;
      Int(e, key, &x);
      list.push_back(x);
    }
    *out = std::move(list);
  }
  // Takes up to three numbers. A shorter array is filled up with zeros, so [1, 2] gives {1, 2, 0},
  // and elements past the third are ignored. A bad element counts as 0 and is recorded as an
  // error.
  void Triple(const Json& v, const std::string& key, std::array<double, 3>* out) {
    if (v.is_null()) return;
    if (!v.is_array()) return fail(key, v, "array of 3 numbers");
    std::array<double, 3> t{};
    for (size_t i = 0; i < v.size() && i < 3; ++i) Double(v[i], key, &t[i]);
    *out = t;
  }
  // Reads an array of records, with the given function decoding each element. As in IntList, null
  // empties the list and the result replaces what was there rather than adding to it.
  template <typename T>
  void List(const Json& v, const std::string& key, std::vector<T>* out,
            const std::function<Status(const Json&, T*)>& one) {
    if (v.is_null()) {
      out->clear();
      return;
    }
    if (!v.is_array()) return fail(key, v, "array");
    std::vector<T> list;
    for (const Json& e : v) {
      T item;
      Status st = one(e, &item);
      // The item is added below even when it failed, holding the fields that could be read, so
      // later items keep their positions.
      if (!st.ok()) keep(st.error());
      list.push_back(std::move(item));
    }
    *out = std::move(list);
  }
  // Takes over the error of a record decoded elsewhere. Its text already names the inner record,
  // so nothing is put in front of it.
  void Nested(const Status& st) {
    if (!st.ok()) keep(st.error());
  }

  // A null record decodes to the empty one, as a null list element does.
  Status Object(const Json& j) {
    // Has to be called before the loop over the keys. A null passes, and the loop then finds no
    // entries, so the target keeps its values.
    if (!j.is_null() && !j.is_object()) {
      return Error(std::string("cannot unmarshal ") + kindOf(j) + " into " + record_);
    }
    return Status();
  }
  // Reports the first error kept, or success if there was none. Call it after the last field.
  Status Done() const {
    if (first_) return *first_;
    return Status();
  }

 private:
  // Returns nothing, which lets the void methods above end with "return fail(...)" in one
  // statement.
  void fail(const std::string& key, const Json& v, const char* want) {
    keep(Error(std::string("cannot unmarshal ") + kindOf(v) + " into " + record_ + "." + key +
               " of type " + want));
  }
  // Later errors are dropped, so the message belongs to the first bad value in key order.
  void keep(const Error& e) {
    if (!first_) first_ = e;
  }
  // Checks digits and separators by position only, not their ranges: a month 13 or an hour 25
  // passes. The date and time take 19 characters, and an offset must follow.
  static bool isRfc3339(const std::string& s) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    auto digits = [&](size_t at, size_t n) {
      // The length check makes this usable at any position, including past the end of the text.
      if (at + n > s.size()) return false;
      for (size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      }
      return true;
    };
    // The length test stands before the first direct index, so s[4] to s[16] exist. 20 is the 19
    // characters up to the seconds plus at least a Z.
    if (!digits(0, 4) || s.size() < 20 || s[4] != '-' || !digits(5, 2) || s[7] != '-' ||
        !digits(8, 2) || s[10] != 'T' || !digits(11, 2) || s[13] != ':' || !digits(14, 2) ||
        s[16] != ':' || !digits(17, 2)) {
      return false;
    }
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t start = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      // A dot needs at least one digit after it; there is no upper limit on their number.
      if (i == start) return false;
    }
    if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      // Counted from the sign at i, the hours are at i+1, the colon at i+3 and the minutes at i+4,
      // and the text must end at i+6. For a time without a fraction and with +08:00, i is 19 and
      // the length 25.
      return digits(i + 1, 2) && i + 3 < s.size() && s[i + 3] == ':' && digits(i + 4, 2) &&
             i + 6 == s.size();
    }
    return false;
  }

  std::string record_;
  std::optional<Error> first_;
};

// Reads one entry of the cylinders list. List passes in a fresh record, so keys that are missing
// leave the defaults.
Status cylinderFromJson(const Json& j, CylinderCargo* c) {
  Decoder d("CylinderCargo");
  if (Status st = d.Object(j); !st.ok()) return st;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Matching ignores case, and the lower-cased key is also the one named in errors. If two keys
    // differ only in case, both are decoded onto the same field and the later one takes effect.
    const std::string k = common::ToLowerAscii(it.key());
    const Json& v = it.value();
    if (k == "index")
      d.Int(v, k, &c->Index);
    else if (k == "layer")
      d.Int(v, k, &c->Layer);
    else if (k == "diameter")
      d.Double(v, k, &c->Diameter);
    else if (k == "height")
      d.Double(v, k, &c->Height);
    else if (k == "radius")
      d.Double(v, k, &c->Radius);
    else if (k == "x")
      d.Double(v, k, &c->X);
    else if (k == "y")
      d.Double(v, k, &c->Y);
    else if (k == "z")
      d.Double(v, k, &c->Z);
    else if (k == "crane_x")
      d.Double(v, k, &c->CraneX);
    else if (k == "crane_y")
      d.Double(v, k, &c->CraneY);
    else if (k == "crane_z")
      d.Double(v, k, &c->CraneZ);
    else if (k == "local_u")
      d.Double(v, k, &c->LocalU);
    else if (k == "local_v")
      d.Double(v, k, &c->LocalV);
  }
  return d.Done();
}

// crane's "cylinders" list inside a step has no branch, so it is skipped whatever its type. Only
// the numbers in cylinder_indices are kept.
Status stepFromJson(const Json& j, LoadingStep* s) {
  Decoder d("LoadingStep");
  if (Status st = d.Object(j); !st.ok()) return st;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string k = common::ToLowerAscii(it.key());
    const Json& v = it.value();
    if (k == "step_number")
      d.Int(v, k, &s->StepNumber);
    else if (k == "layer")
      d.Int(v, k, &s->Layer);
    else if (k == "shape")
      d.String(v, k, &s->Shape);
    else if (k == "orientation")
      d.String(v, k, &s->Orientation);
    else if (k == "bag_count")
      d.Int(v, k, &s->BagCount);
    else if (k == "cylinder_indices")
      d.IntList(v, k, &s->CylinderIndices);
    else if (k == "spreader_local_u")
      d.Double(v, k, &s->SpreaderLocalU);
    else if (k == "spreader_local_v")
      d.Double(v, k, &s->SpreaderLocalV);
    else if (k == "spreader_crane_x")
      d.Double(v, k, &s->SpreaderCraneX);
    else if (k == "spreader_crane_y")
      d.Double(v, k, &s->SpreaderCraneY);
    else if (k == "spreader_crane_z")
      d.Double(v, k, &s->SpreaderCraneZ);
    else if (k == "spreader_vantor_x")
      d.Double(v, k, &s->SpreaderVantorX);
    else if (k == "spreader_vantor_y")
      d.Double(v, k, &s->SpreaderVantorY);
    else if (k == "spreader_vantor_z")
      d.Double(v, k, &s->SpreaderVantorZ);
    else if (k == "description")
      d.String(v, k, &s->Description);
    else if (k == "grabbed")
      d.Bool(v, k, &s->Grabbed);
    else if (k == "completed")
      d.Bool(v, k, &s->Completed);
  }
  return d.Done();
}

}  // namespace

// Reads a plan that stands alone or is nested in a cargo record. layer2_settle is not among the
// keys, so that field stays as the caller had it. On an error, the fields that could be read have
// already been written to p.
Status LoadingPlanFromVantorJson(const Json& j, LoadingPlan* p) {
  Decoder d("LoadingPlan");
  if (Status st = d.Object(j); !st.ok()) return st;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string k = common::ToLowerAscii(it.key());
    const Json& v = it.value();
    if (k == "valid")
      d.Bool(v, k, &p->Valid);
    else if (k == "diameter")
      d.Double(v, k, &p->Diameter);
    else if (k == "height")
      d.Double(v, k, &p->Height);
    else if (k == "rope_length")
      d.Double(v, k, &p->RopeLength);
    else if (k == "total_cylinders")
      d.Int(v, k, &p->TotalCylinders);
    else if (k == "total_steps")
      d.Int(v, k, &p->TotalSteps);
    else if (k == "layers")
      d.Int(v, k, &p->Layers);
    else if (k == "layer1_steps")
      d.Int(v, k, &p->Layer1Steps);
    else if (k == "layer2_steps")
      d.Int(v, k, &p->Layer2Steps);
    else if (k == "alignment")
      d.String(v, k, &p->Alignment);
    else if (k == "steps")
      d.List<LoadingStep>(v, k, &p->Steps, stepFromJson);
    else if (k == "timestamp")
      d.Time(v, k, &p->Timestamp);
    else if (k == "description")
      d.String(v, k, &p->Description);
    else if (k == "completed_steps")
      d.Int(v, k, &p->CompletedSteps);
    else if (k == "current_step")
      d.Int(v, k, &p->CurrentStep);
    else if (k == "completed")
      d.Bool(v, k, &p->Completed);
  }
  return d.Done();
}

// Works like the plan reader and leaves FenceGap and Layer1CenterGap alone, since it has no branch
// for their keys. A caller who wants only what the JSON holds must pass a new record.
Status CargoPlanFromVantorJson(const Json& j, CargoPlan* p) {
  Decoder d("CargoPlan");
  if (Status st = d.Object(j); !st.ok()) return st;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string k = common::ToLowerAscii(it.key());
    const Json& v = it.value();
    if (k == "valid")
      d.Bool(v, k, &p->Valid);
    else if (k == "diameter")
      d.Double(v, k, &p->Diameter);
    else if (k == "height")
      d.Double(v, k, &p->Height);
    else if (k == "count")
      d.Int(v, k, &p->Count);
    else if (k == "layers")
      d.Int(v, k, &p->Layers);
    else if (k == "layer1_cnt")
      d.Int(v, k, &p->Layer1Count);
    else if (k == "layer2_cnt")
      d.Int(v, k, &p->Layer2Count);
    else if (k == "layer1_cols")
      d.Int(v, k, &p->Layer1Cols);
    else if (k == "layer1_rows")
      d.Int(v, k, &p->Layer1Rows);
    else if (k == "layer2_cols")
      d.Int(v, k, &p->Layer2Cols);
    else if (k == "layer2_rows")
      d.Int(v, k, &p->Layer2Rows);
    else if (k == "layer2_double_rows")
      d.Int(v, k, &p->Layer2DoubleRows);
    else if (k == "layer2_single_rows")
      d.Int(v, k, &p->Layer2SingleRows);
    else if (k == "cylinders")
      d.List<CylinderCargo>(v, k, &p->Cylinders, cylinderFromJson);
    else if (k == "truck_length")
      d.Double(v, k, &p->TruckLength);
    else if (k == "truck_width")
      d.Double(v, k, &p->TruckWidth);
    else if (k == "truck_fence_h")
      d.Double(v, k, &p->TruckFenceH);
    else if (k == "truck_floor_h")
      d.Double(v, k, &p->TruckFloorH);
    else if (k == "truck_yaw_deg")
      d.Double(v, k, &p->TruckYawDeg);
    else if (k == "truck_center_vantor")
      d.Triple(v, k, &p->TruckCenterVantor);
    else if (k == "truck_center_crane")
      d.Triple(v, k, &p->TruckCenterCrane);
    else if (k == "timestamp")
      d.Time(v, k, &p->Timestamp);
    else if (k == "description")
      d.String(v, k, &p->Description);
    else if (k == "alignment")
      d.String(v, k, &p->Alignment);
    else if (k == "loading_plan") {
      // Here null has an effect, unlike for a number or a text: it removes a plan that is already
      // present.
      if (v.is_null()) {
        p->LoadingPlan.reset();
      } else {
        // A repeated key decodes onto the plan the first one made.
        if (!p->LoadingPlan) p->LoadingPlan.emplace();
        // A failure does not take the plan away again. With "loading_plan": [] the record ends up
        // holding an empty plan, and the error is reported.
        d.Nested(LoadingPlanFromVantorJson(v, &*p->LoadingPlan));
      }
    }
  }
  return d.Done();
}

namespace {

// Every double in this file is written through here. The tests expect whole values without a
// fraction, 0 and not 0.0.
Json num(double v) {
  return common::JsonNumber(v);
}
// A date-time the crane never set reads as the zero time, as the crane
// itself would write it.
Json timeText(const std::string& t) {
  return t.empty() ? kZeroTimeText : t;
}

// The assignments below set the key order of the output, so moving a line changes the written
// text.
Json cylinderToJson(const CylinderCargo& c) {
  Json j;
  j["index"] = c.Index;
  j["layer"] = c.Layer;
  j["diameter"] = num(c.Diameter);
  j["height"] = num(c.Height);
  j["radius"] = num(c.Radius);
  j["x"] = num(c.X);
  j["y"] = num(c.Y);
  j["z"] = num(c.Z);
  j["crane_x"] = num(c.CraneX);
  j["crane_y"] = num(c.CraneY);
  j["crane_z"] = num(c.CraneZ);
  j["local_u"] = num(c.LocalU);
  j["local_v"] = num(c.LocalV);
  return j;
}

// The Cylinders details of a step are not written; the cylinders appear only by their numbers in
// cylinder_indices.
Json stepToJson(const LoadingStep& s) {
  Json j;
  j["step_number"] = s.StepNumber;
  j["layer"] = s.Layer;
  j["shape"] = s.Shape;
  j["orientation"] = s.Orientation;
  j["bag_count"] = s.BagCount;
  j["cylinder_indices"] = s.CylinderIndices;
  j["spreader_local_u"] = num(s.SpreaderLocalU);
  j["spreader_local_v"] = num(s.SpreaderLocalV);
  j["spreader_crane_x"] = num(s.SpreaderCraneX);
  j["spreader_crane_y"] = num(s.SpreaderCraneY);
  j["spreader_crane_z"] = num(s.SpreaderCraneZ);
  j["spreader_vantor_x"] = num(s.SpreaderVantorX);
  j["spreader_vantor_y"] = num(s.SpreaderVantorY);
  j["spreader_vantor_z"] = num(s.SpreaderVantorZ);
  // Description and the two flags are written only when set. The reader fills in nothing for a
  // missing key, so a new record shows them as empty or false.
  if (!s.Description.empty()) j["description"] = s.Description;
  if (s.Grabbed) j["grabbed"] = true;
  if (s.Completed) j["completed"] = true;
  return j;
}

}  // namespace

// Builds the plan for both uses, as a file of its own and inside the cargo record. Layer2Settle is
// left out, so a record read back from this text has 0 there.
Json LoadingPlanToVantorJson(const LoadingPlan& p) {
  Json j;
  j["valid"] = p.Valid;
  j["diameter"] = num(p.Diameter);
  j["height"] = num(p.Height);
  j["rope_length"] = num(p.RopeLength);
  j["total_cylinders"] = p.TotalCylinders;
  j["total_steps"] = p.TotalSteps;
  j["layers"] = p.Layers;
  j["layer1_steps"] = p.Layer1Steps;
  j["layer2_steps"] = p.Layer2Steps;
  j["alignment"] = p.Alignment;
  // Starting from an explicit array makes a plan without steps write [] rather than null.
  Json steps = Json::array();
  for (const auto& s : p.Steps) steps.push_back(stepToJson(s));
  j["steps"] = steps;
  j["timestamp"] = timeText(p.Timestamp);
  if (!p.Description.empty()) j["description"] = p.Description;
  // A count of 0 is left out and reads back as 0 into a new record, so nothing is lost.
  if (p.CompletedSteps != 0) j["completed_steps"] = p.CompletedSteps;
  if (p.CurrentStep != 0) j["current_step"] = p.CurrentStep;
  if (p.Completed) j["completed"] = true;
  return j;
}

// FenceGap and Layer1CenterGap are not written. The remaining fields survive writing and reading
// into a new record, except that an empty time comes back as the zero time's text.
Json CargoPlanToVantorJson(const CargoPlan& p) {
  Json j;
  j["valid"] = p.Valid;
  j["diameter"] = num(p.Diameter);
  j["height"] = num(p.Height);
  j["count"] = p.Count;
  j["layers"] = p.Layers;
  j["layer1_cnt"] = p.Layer1Count;
  j["layer2_cnt"] = p.Layer2Count;
  j["layer1_cols"] = p.Layer1Cols;
  j["layer1_rows"] = p.Layer1Rows;
  j["layer2_cols"] = p.Layer2Cols;
  j["layer2_rows"] = p.Layer2Rows;
  if (p.Layer2DoubleRows != 0) j["layer2_double_rows"] = p.Layer2DoubleRows;
  if (p.Layer2SingleRows != 0) j["layer2_single_rows"] = p.Layer2SingleRows;
  Json cyl = Json::array();
  for (const auto& c : p.Cylinders) cyl.push_back(cylinderToJson(c));
  j["cylinders"] = cyl;
  j["truck_length"] = num(p.TruckLength);
  j["truck_width"] = num(p.TruckWidth);
  j["truck_fence_h"] = num(p.TruckFenceH);
  j["truck_floor_h"] = num(p.TruckFloorH);
  j["truck_yaw_deg"] = num(p.TruckYawDeg);
  j["truck_center_vantor"] = Json::array(
      {num(p.TruckCenterVantor[0]), num(p.TruckCenterVantor[1]), num(p.TruckCenterVantor[2])});
  j["truck_center_crane"] = Json::array(
      {num(p.TruckCenterCrane[0]), num(p.TruckCenterCrane[1]), num(p.TruckCenterCrane[2])});
  j["timestamp"] = timeText(p.Timestamp);
  if (!p.Description.empty()) j["description"] = p.Description;
  // Left out when empty, unlike the plan's alignment, which is written even as "".
  if (!p.Alignment.empty()) j["alignment"] = p.Alignment;
  // A plan that is present is written even if all its fields are zero; only an absent one drops
  // the key.
  if (p.LoadingPlan) j["loading_plan"] = LoadingPlanToVantorJson(*p.LoadingPlan);
  return j;
}

}  // namespace cargo
