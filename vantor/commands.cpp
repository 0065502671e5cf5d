// commands.cpp: the text command interpreter.
#include "vantor/doc.h"

namespace vantor {

std::string Doc::ExecCommand(std::string_view) { return ""; }

}  // namespace vantor
