// libfunc.h: who the program is and whose home it runs in.
#pragma once

#include <string>
#include <string_view>

namespace func {

// The running executable's file name without its extension ("corvex" for
// .../corvex, "corvex2" for a copy named corvex2); "error" (logged) when the
// executable's path is not available.
std::string GetAppName();
// The last path element of `path` with everything from its last "." removed.
std::string AppNameFromPath(std::string_view path);
// $HOME, else the password database entry of the current user; may be empty.
std::string GetHomeDir();

}  // namespace func
