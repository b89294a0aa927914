// The PCI functions as user space finds them in sysfs: their configuration
// spaces written as `lspci -nxxx` prints them (lspci -F reads the file back),
// and a few decoded lines per function.
#pragma once

#include <string>
#include <vector>

namespace vesk {
class User;
}

namespace vesk::handset {

// Writes the dump to `path` and returns the decoded lines; `error` says what
// failed, if anything, or names a function that reads all ones.
std::vector<std::string> write_pci_dump(User &user, const std::string &path, std::string &error);

} // namespace vesk::handset
