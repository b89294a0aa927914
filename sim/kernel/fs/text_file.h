// Files whose content is generated text: sysfs attributes, module
// parameters and generated procfs files.
#pragma once

#include "node.h"

#include <functional>
#include <string>

namespace vesk::fs {

struct TextOps {
	// Fills out with the file's text, or returns a negative errno.
	std::function<ssize_t(std::string &out)> show;
	// Receives at most max_write bytes, NUL-terminated; returns the bytes
	// taken or a negative errno.
	std::function<ssize_t(const char *buf, size_t count)> store;
	size_t max_write = 4096;
};

// A regular file node for the tree given; show or store may be empty.
NodePtr make_text_file(std::string_view name, Tree tree, umode_t mode, TextOps ops);
// Wakes pollers of a generated file and makes their poll report a change.
void notify(Node *node);

} // namespace vesk::fs
