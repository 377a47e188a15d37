// Names of the files that the library leaves on a firewall for a moment
// (command output, listings, copies in progress).  Several clients may work
// on one firewall at once, and other users of the firewall may see its
// directories: each name must be one that no other connection uses and that
// no one can guess in advance to plant a link under it.
#pragma once

#include <string>

namespace scratch_name {

// A fresh token of 16 hexadecimal digits, different at every call.
std::string token();

// `directory` + "/" + `stem` + "." + token() + `suffix`.
std::string in(const std::string& directory, const char* stem, const char* suffix);

}  // namespace scratch_name
