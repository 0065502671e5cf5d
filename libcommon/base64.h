// base64.h: RFC 4648 Base64, standard alphabet, padded, no line breaks.
// Decode is strict: length a multiple of 4, padding only at the end, no
// foreign characters.
#pragma once

#include <string>
#include <string_view>

#include "libcommon/error.h"

namespace common {

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace common
