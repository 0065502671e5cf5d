// commands.h: the pieces of the text command interpreter that stand on their
// own: the scan start options and the calibrated offset the crane saved in
// reference.json. The interpreter itself is Doc::ExecCommand.
#pragma once

#include <string>
#include <vector>

#include "vantor/scene/geom.h"

namespace vantor {

struct ScanStartOptions {
  bool marker = false;
  bool offset = false;
  Point3D value;  // scene axes, mm
};

struct RefOffset {
  bool found = false;
  Point3D value;  // scene axes, mm
};

// The words after "start": marker, ref / auto, offset=dx,dy,dz, offset dx dy dz
// (crane axes, mm). A marker scan carries no offset.
ScanStartOptions parseScanStartOptions(const std::vector<std::string>& words);
// The first reference.json that holds a valid offset; read anew on every call.
RefOffset LoadSavedReferenceOffset();
// The files it tries, in order.
std::vector<std::string> ReferenceOffsetCandidates();

}  // namespace vantor
