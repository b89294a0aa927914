// Device-tree overlays: fragments of a flattened tree merged into the live one
// and taken out again by changeset id.
#include <linux/errno.h>
#include <linux/notifier.h>
#include <linux/of.h>
#include <linux/printk.h>

#include "of_tree.h"

#include <libfdt.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using vesk::of::OverlayChangeset;
using vesk::of::tree;

namespace {

// Reads a big-endian 32-bit cell, the byte order of every value in a flattened tree; put_be32
// below writes one back.
u32 get_be32(const uint8_t *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

void put_be32(uint8_t *p, u32 v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

// Adds delta to the cell at byte offset off of property name in the node at path.
int add_to_cell(std::vector<uint8_t> &fdt, const std::string &path, const char *name, u32 off, u32 delta)
{
	int node = fdt_path_offset(fdt.data(), path.c_str());
	if (node < 0)
		return -EINVAL;
	int len;
	auto *val = (uint8_t *)fdt_getprop_w(fdt.data(), node, name, &len);
	// The len < 4 test keeps (u32)len - 4 from wrapping, so with len 8 only offsets 0 to 4 pass
	// and off 5 is refused.
	if (!val || len < 4 || off > (u32)len - 4)
		return -EINVAL;
	put_be32(val + off, get_be32(val + off) + delta);
	return 0;
}

// Local phandles move above the live tree's: the nodes' own and every
// reference the fixup table lists (it mirrors the overlay's node paths).
int renumber_local(std::vector<uint8_t> &fdt, u32 delta)
{
	void *blob = fdt.data();
	int depth = 0;
	// Every node of the overlay is visited, its fixup tables included. Example: with the live
	// tree's highest phandle at 0x20, an overlay phandle 3 becomes 0x23.
	for (int off = 0; off >= 0; off = fdt_next_node(blob, off, &depth)) {
		for (const char *name : {"phandle", "linux,phandle"}) {
			int len;
			auto *val = (uint8_t *)fdt_getprop_w(blob, off, name, &len);
			if (!val || len != 4)
				continue;
			u32 ph = get_be32(val);
			// 0 and 0xFFFFFFFF are not valid phandles and are left as they are.
			if (ph && ph != 0xFFFFFFFFu)
				put_be32(val, ph + delta);
		}
	}
	// Without the table there are no references to patch, only the nodes' own phandles handled
	// above.
	int fix = fdt_path_offset(blob, "/__local_fixups__");
	if (fix < 0)
		return 0;
	const std::string stem = "/__local_fixups__";
	// depth counts levels below the fixup node, so the walk ends once fdt_next_node leaves that
	// subtree (depth back to 0 or below) or the blob ends.
	depth = 0;
	for (int off = fix;;) {
		char path[512];
		if (fdt_get_path(blob, off, path, sizeof(path)))
			return -EINVAL;
		// The fixup node's path less the stem is the overlay node's path.
		const char *rest = path + (strlen(path) > stem.size() ? stem.size() : strlen(path));
		// Example: "/__local_fixups__/soc/i2c" gives "/soc/i2c", and the fixup node itself gives
		// "/".
		std::string target = *rest ? rest : "/";
		int poff;
		fdt_for_each_property_offset(poff, blob, off)
		{
			const char *pname;
			int len;
			auto *cells = (const uint8_t *)fdt_getprop_by_offset(blob, poff, &pname, &len);
			// Each property here is named after a property of the target node and holds byte
			// offsets into it, one per cell; each cell at such an offset gets delta added.
			for (int i = 0; cells && i + 4 <= len; i += 4) {
				int rc = add_to_cell(fdt, target, pname, get_be32(cells + i), delta);
				if (rc)
					return rc;
				blob = fdt.data();
			}
		}
		off = fdt_next_node(blob, off, &depth);
		if (off < 0 || depth <= 0)
			break;
	}
	return 0;
}

// References to base-tree labels: "__fixups__" lists "path:property:offset"
// for each label, resolved through the live tree's "__symbols__".
int resolve_symbols(std::vector<uint8_t> &fdt)
{
	int fix = fdt_path_offset(fdt.data(), "/__fixups__");
	if (fix < 0)
		return 0;
	device_node *symbols = of_find_node_by_path("/__symbols__");
	int rc = 0;
	int poff;
	std::vector<std::pair<std::string, std::string>> refs; // label, "path:prop:off"
	fdt_for_each_property_offset(poff, fdt.data(), fix)
	{
		const char *label;
		int len;
		auto *v = (const char *)fdt_getprop_by_offset(fdt.data(), poff, &label, &len);
		// A value is a list of NUL-terminated strings; the step is each string's length plus its
		// terminator, and strnlen keeps an unterminated last string within len.
		for (int i = 0; v && i < len; i += (int)strnlen(v + i, (size_t)(len - i)) + 1)
			refs.emplace_back(label, std::string(v + i, strnlen(v + i, (size_t)(len - i))));
	}
	for (const auto &[label, where] : refs) {
		const char *path = nullptr;
		device_node *target = nullptr;
		if (symbols && !of_property_read_string(symbols, label.c_str(), &path))
			target = of_find_node_by_path(path);
		// The path ends at the first colon and the offset starts after the last, so the property
		// name is what lies between. Example: "/fragment@0/__overlay__/dev:clocks:4" patches the
		// cell at byte 4 of "clocks" in that node.
		size_t c1 = where.find(':'), c2 = where.rfind(':');
		// An unknown label, a target without a phandle or a malformed entry stops resolution with
		// -EINVAL; cells patched before it stay patched, but only in the caller's copy.
		if (!target || !target->phandle || c1 == std::string::npos || c2 <= c1) {
			pr_err("OF: resolver: overlay refers to unknown label %s\n", label.c_str());
			of_node_put(target);
			rc = -EINVAL;
			break;
		}
		std::string prop(where.begin() + (long)c1 + 1, where.begin() + (long)c2);
		// Base 0 lets the offset be written in decimal, in hex with 0x, or in octal.
		u32 off = (u32)strtoul(where.c_str() + c2 + 1, nullptr, 0);
		int node = fdt_path_offset(fdt.data(), where.substr(0, c1).c_str());
		int len;
		auto *val = node < 0 ? nullptr : (uint8_t *)fdt_getprop_w(fdt.data(), node, prop.c_str(), &len);
		if (!val || len < 4 || off > (u32)len - 4)
			rc = -EINVAL;
		else
			put_be32(val + off, target->phandle);
		of_node_put(target);
		if (rc)
			break;
	}
	of_node_put(symbols);
	return rc;
}

// Returns the fragment's target with a reference the caller must drop. "target-path" is tried
// before "target"; with a target_base other than the root, an absolute path is taken below it, so
// base /soc and "/i2c@0" look up "/soc/i2c@0". A "target" phandle must already be in live-tree
// numbering, which is why this runs after the fixups.
device_node *fragment_target(const void *blob, int frag, const device_node *base)
{
	const char *path = (const char *)fdt_getprop(blob, frag, "target-path", nullptr);
	if (path) {
		if (base && base != of_root && path[0] == '/')
			return of_find_node_by_path((std::string(vesk_of_node_path(base)) + path).c_str());
		return of_find_node_by_path(path);
	}
	int len;
	auto *ph = (const uint8_t *)fdt_getprop(blob, frag, "target", &len);
	return ph && len == 4 ? of_find_node_by_phandle(get_be32(ph)) : nullptr;
}

// Matches the full name, unit address included, and takes no reference on the result.
device_node *find_child(device_node *parent, const char *full_name)
{
	for (device_node *c = parent->child; c; c = c->sibling)
		if (!strcmp(c->full_name, full_name))
			return c;
	return nullptr;
}

// Flags the whole subtree, so nodes created below it count as overlay nodes too.
void mark_overlay(device_node *np)
{
	of_node_set_flag(np, OF_DYNAMIC);
	of_node_set_flag(np, OF_OVERLAY);
	for (device_node *c = np->child; c; c = c->sibling)
		mark_overlay(c);
}

// Copies the overlay node at off into target: properties of existing nodes
// are remembered for removal, new nodes are created whole.
void merge(const void *blob, int off, device_node *target, bool created, OverlayChangeset &cs)
{
	int poff;
	fdt_for_each_property_offset(poff, blob, off)
	{
		const char *pname;
		int len;
		const void *val = fdt_getprop_by_offset(blob, poff, &pname, &len);
		if (!val)
			continue;
		// A created node needs no undo record because it is removed whole; for an existing node
		// the old value is copied, or its absence noted, before it is overwritten.
		if (!created) {
			int old_len;
			property *old = of_find_property(target, pname, &old_len);
			OverlayChangeset::PropUndo undo{target, pname, old != nullptr, {}};
			if (old)
				undo.old.assign((const uint8_t *)old->value, (const uint8_t *)old->value + old_len);
			cs.props.push_back(std::move(undo));
		}
		vesk::of::set_property(target, pname, val, (size_t)len);
	}
	int child;
	fdt_for_each_subnode(child, blob, off)
	{
		const char *name = fdt_get_name(blob, child, nullptr);
		// An existing child with the same full name is merged into in place; otherwise a new node
		// is made and everything under it is merged with created set.
		device_node *np = created ? nullptr : find_child(target, name);
		bool fresh = !np;
		if (fresh)
			np = vesk::of::new_node(target, name);
		merge(blob, child, np, created || fresh, cs);
		// Only the topmost new node of each branch goes into added. It is flagged after its
		// subtree is built, so every descendant gets the flags too.
		if (fresh && !created) {
			mark_overlay(np);
			cs.added.push_back(np);
		}
	}
}

// True if a device has been created from this node or any node below it.
bool any_populated(const device_node *np)
{
	if (of_node_check_flag(np, OF_POPULATED))
		return true;
	for (device_node *c = np->child; c; c = c->sibling)
		if (any_populated(c))
			return true;
	return false;
}

struct OverlayNotifyArea : vesk::Area {
	// The chain head is initialised when the area is constructed, so registration and notification
	// go through one ready chain.
	OverlayNotifyArea() { BLOCKING_INIT_NOTIFIER_HEAD(&chain); }
	struct blocking_notifier_head chain;
};

OverlayNotifyArea &notify_area()
{
	return vesk::Kernel::get().area<OverlayNotifyArea>();
}

// Tells the notifiers about each target in turn; the first error ends it.
int overlay_notify(const std::vector<device_node *> &targets, of_overlay_notify_action action)
{
	// Indexed by the action value, so this order must follow of_overlay_notify_action.
	static const char *const names[] = {"init", "pre-apply", "post-apply", "pre-remove", "post-remove"};
	for (device_node *target : targets) {
		// Only the target is passed; the overlay field stays null.
		struct of_overlay_notify_data nd = {nullptr, target};
		int ret = notifier_to_errno(blocking_notifier_call_chain(&notify_area().chain, action, &nd));
		if (ret) {
			pr_err("OF: overlay: overlay changeset %s notifier error %d, target: %s\n", names[action], ret,
			       vesk_of_node_path(target));
			return ret;
		}
	}
	return 0;
}

} // namespace

int of_overlay_notifier_register(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&notify_area().chain, nb);
}

int of_overlay_notifier_unregister(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&notify_area().chain, nb);
}

int of_overlay_fdt_apply(const void *overlay_fdt, u32 overlay_fdt_size, int *ret_ovcs_id,
			 const struct device_node *target_base)
{
	// The header must be valid and the blob's own total size must fit in the size the caller gave.
	if (!overlay_fdt || !ret_ovcs_id || overlay_fdt_size < sizeof(fdt_header) ||
	    fdt_check_header(overlay_fdt) || fdt_totalsize(overlay_fdt) > overlay_fdt_size) {
		pr_err("OF: overlay: invalid overlay blob\n");
		return -EINVAL;
	}
	if (!of_root)
		return -EINVAL;
	auto &t = tree();
	// Work on a copy: the caller's blob is usually const data of a module.
	const auto *b = (const uint8_t *)overlay_fdt;
	std::vector<uint8_t> fdt(b, b + fdt_totalsize(overlay_fdt));
	// Local phandles are moved above t.max_phandle, then base-tree labels are resolved. A failure
	// in either step leaves the live tree untouched, because only the copy has been written.
	int rc = renumber_local(fdt, t.max_phandle);
	if (!rc)
		rc = resolve_symbols(fdt);
	if (rc) {
		pr_err("OF: overlay: phandle fixups failed: %d\n", rc);
		return rc;
	}
	const void *blob = fdt.data();

	// Every target must exist before the live tree changes at all.
	std::vector<std::pair<int, device_node *>> frags;
	int frag;
	// Only root children that carry an "__overlay__" node count as fragments; the others are
	// ignored.
	fdt_for_each_subnode(frag, blob, 0)
	{
		int ov = fdt_subnode_offset(blob, frag, "__overlay__");
		if (ov < 0)
			continue;
		device_node *target = fragment_target(blob, frag, target_base);
		if (!target) {
			pr_err("OF: overlay: fragment %s: no target\n", fdt_get_name(blob, frag, nullptr));
			// References taken for earlier fragments are dropped, so a failed apply leaves no
			// counts behind.
			for (auto &f : frags)
				of_node_put(f.second);
			return -EINVAL;
		}
		frags.emplace_back(ov, target);
	}

	auto cs = std::make_unique<OverlayChangeset>();
	for (auto &f : frags)
		cs->targets.push_back(f.second);
	// A pre-apply notifier can veto the overlay while nothing has changed yet.
	rc = overlay_notify(cs->targets, OF_OVERLAY_PRE_APPLY);
	if (rc) {
		for (auto &f : frags)
			of_node_put(f.second);
		return rc;
	}
	// The id is taken only once the overlay is sure to be applied, so a vetoed apply uses none.
	cs->id = ++t.last_ovcs_id;
	for (auto &[ov, target] : frags) {
		merge(blob, ov, target, false, *cs);
		// The reference is dropped after merging, and cs->targets keeps bare pointers.
		of_node_put(target);
	}
	*ret_ovcs_id = cs->id;
	// A post-apply error is only logged; the overlay stays applied and recorded.
	overlay_notify(cs->targets, OF_OVERLAY_POST_APPLY);
	t.overlays.push_back(std::move(cs));
	return 0;
}

int of_overlay_remove(int *ovcs_id)
{
	if (!ovcs_id)
		return -EINVAL;
	auto &ovs = tree().overlays;
	auto it = ovs.begin();
	while (it != ovs.end() && (*it)->id != *ovcs_id)
		++it;
	if (it == ovs.end()) {
		pr_err("OF: overlay: remove: no overlay changeset %d\n", *ovcs_id);
		return -ENODEV;
	}
	OverlayChangeset &cs = **it;
	// Removal is refused with -EBUSY, before anything is undone, while any added node or one below
	// it still backs a device.
	for (device_node *np : cs.added) {
		if (any_populated(np)) {
			pr_err("OF: overlay: remove: %s still has devices\n", vesk_of_node_path(np));
			return -EBUSY;
		}
	}
	int rc = overlay_notify(cs.targets, OF_OVERLAY_PRE_REMOVE);
	if (rc)
		return rc;
	// Undo runs newest first, so a property written twice by one overlay ends at its value from
	// before the first write.
	for (auto u = cs.props.rbegin(); u != cs.props.rend(); ++u) {
		if (u->existed)
			vesk::of::set_property(u->np, u->name, u->old.data(), u->old.size());
		else
			vesk::of::remove_property(u->np, u->name);
	}
	for (auto np = cs.added.rbegin(); np != cs.added.rend(); ++np)
		vesk::of::unlink_node(*np);
	// The targets are copied because erasing the entry destroys the changeset that owns them.
	const std::vector<device_node *> targets = cs.targets;
	ovs.erase(it);
	overlay_notify(targets, OF_OVERLAY_POST_REMOVE);
	*ovcs_id = 0;
	return 0;
}

int of_overlay_remove_all(void)
{
	auto &ovs = tree().overlays;
	// Overlays come off newest first; the first error stops the loop and leaves the older ones
	// applied.
	while (!ovs.empty()) {
		// A copy is passed because of_overlay_remove zeroes the id it is given.
		int id = ovs.back()->id;
		int rc = of_overlay_remove(&id);
		if (rc)
			return rc;
	}
	return 0;
}
