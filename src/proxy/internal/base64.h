// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks), for the HTTPS proxy's
// Basic authorisation.
#pragma once

#include <string>
#include <string_view>

std::string base64Encode(std::string_view bytes);
