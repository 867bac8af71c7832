// The web shell's own files (the Default skin's page, its script and style, the login page,
// the page of a missing skin), built into the program from src/webshell/assets/.
#pragma once

#include <string>
#include <string_view>

// The file's content, or "" when there is none by that name.
std::string shellAsset(std::string_view name);
