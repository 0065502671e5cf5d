// dispatch.cpp: received hub lines into the scene: scan data to the
// assembly, crane positions to the target, every other chat to the commands.
#include "vantor/doc.h"

namespace vantor {

void Doc::HandleLine(std::string_view) {}
void Doc::rxChat(std::string_view) {}

}  // namespace vantor
