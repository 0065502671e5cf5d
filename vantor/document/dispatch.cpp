// dispatch.cpp: received hub lines into the scene: scan data to the
// assembly, crane positions to the target, every other chat text to the
// command interpreter (whose reply is not sent anywhere).
#include <mutex>

#include "vantor/document/doc.h"
#include "vantor/document/protocol.h"

namespace vantor {

void Doc::HandleLine(std::string_view line) {
  DecodedLine d = DecodeLine(line);
  if (d.kind == kLineChat) {
    rxChat(d.payload);
  } else if (d.kind == kLineScan) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      s_.RxScanData(d.payload);
      changed(true, false);
    }
    notify();
  }
}

void Doc::rxChat(std::string_view text) {
  bool position = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++s_.RxCount;
    s_.LastCh = 200;
    s_.LastLength = static_cast<int>(text.size());
    if (std::optional<Point3D> p = ParseCoordinates(text)) {
      s_.SetRealtimeTarget(p->X, p->Y, p->Z);
      changed(false, false);
      position = true;
    }
  }
  if (position) {
    notify();
    return;
  }
  ExecCommand(text);
}

}  // namespace vantor
