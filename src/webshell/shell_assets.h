// The web shell's own files (the Default skin's page, its script and style, the login page,
// the page of a missing skin), built into the program from src/webshell/assets/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The file's content, or "" when there is none by that name.
std::string shellAsset(std::string_view name);
// The names of the built-in files, in name order.
std::vector<std::string> shellAssetNames();
