// The live device tree: nodes unflattened from a .dtb, owned by the machine.
#pragma once

#include <linux/of.h>

#include "core/kernel.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vesk::of {

// Storage behind one node; the kernel-visible part is `np`.
struct NodeStore {
	device_node np{};
	std::string name, full_name, path;
	std::deque<std::unique_ptr<property>> props;
	std::deque<std::vector<uint8_t>> values;
	std::deque<std::string> prop_names;
};

// What one applied overlay changed, to be undone by its removal.
struct OverlayChangeset {
	struct PropUndo {
		device_node *np;
		std::string name;
		bool existed;
		std::vector<uint8_t> old;
	};
	int id = 0;
	std::vector<device_node *> added; // the top nodes the overlay created
	std::vector<PropUndo> props;      // properties set on nodes that existed
	std::vector<device_node *> targets; // the fragments' targets (nodes of the base tree)
};

struct OfArea : Area {
	std::deque<std::unique_ptr<NodeStore>> nodes;
	device_node *root = nullptr;
	phandle max_phandle = 0;
	std::vector<std::unique_ptr<OverlayChangeset>> overlays; // in the order applied
	int last_ovcs_id = 0;
	~OfArea() override;
};

OfArea &tree();

// Builds the live tree from a flattened one; replaces any tree loaded before.
// Returns 0 or a negative errno (a blob libfdt refuses is -EINVAL).
int unflatten(const void *blob);
int load_dtb_file(const std::string &path);

// Low-level building, shared with overlays.
device_node *new_node(device_node *parent, const std::string &full_name);
property *set_property(device_node *np, const std::string &name, const void *value, size_t len);
void link_child_last(device_node *parent, device_node *child);
void unlink_node(device_node *np);
void refresh_path(device_node *np);
void remove_property(device_node *np, const std::string &name);

} // namespace vesk::of
