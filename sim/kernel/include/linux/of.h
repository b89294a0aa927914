/*
 * Devicetree access: nodes form a tree through parent, child and sibling pointers, and each holds
 * a singly linked list of properties along with a flag word and a reference count. Lookups, child
 * and node iterators, phandle parsing and property readers are declared here. The typed
 * single-value readers are inline wrappers around the array readers, so they return the array
 * readers' results. The flag helpers treat _flags as a bit set indexed by the OF_* numbers.
 * Overlays and their notifier let callers apply, remove or refuse changes to the live tree.
 */
#pragma once
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fwnode.h>
#include <linux/mod_devicetable.h>
#include <linux/types.h>

typedef u32 phandle;

/* length is the size of value in bytes, and next links the rest of the node's properties. */
struct property {
	char *name;
	int length;
	void *value;
	struct property *next;
};

struct device_node {
	const char *name;      /* node name without the unit address */
	u32 phandle; /* a member may not share the typedef's name in C++ */
	const char *full_name; /* "name@unit", "/" for the root */
	struct fwnode_handle fwnode;
	struct property *properties;
	struct device_node *parent;
	struct device_node *child;
	struct device_node *sibling;
	unsigned long _flags;
	void *data;
	int refcount;
	const char *path;      /* the %pOF text */
	void *__store;         /* the stand-in's storage behind the node */
};

/* These are bit positions, not masks: of_node_set_flag shifts 1 by them, so OF_POPULATED (3) sets
   0x8. */
#define OF_DYNAMIC 1
#define OF_DETACHED 2
#define OF_POPULATED 3
#define OF_POPULATED_BUS 4
#define OF_OVERLAY 5

static inline void of_node_set_flag(struct device_node *n, unsigned long flag) { n->_flags |= 1UL << flag; }
static inline void of_node_clear_flag(struct device_node *n, unsigned long flag) { n->_flags &= ~(1UL << flag); }
static inline int of_node_check_flag(const struct device_node *n, unsigned long flag) { return !!(n->_flags & (1UL << flag)); }
/* Returns the flag's previous state, so only the first caller to set it sees false; the test and
   the set are separate steps, not one atomic operation. */
static inline bool of_node_test_and_set_flag(struct device_node *n, unsigned long flag)
{
	bool was = of_node_check_flag(n, flag);
	of_node_set_flag(n, flag);
	return was;
}

#define MAX_PHANDLE_ARGS 16
/* np is the node the phandle names and args its first args_count cells, which can hold at most
   MAX_PHANDLE_ARGS (16). */
struct of_phandle_args {
	struct device_node *np;
	int args_count;
	uint32_t args[MAX_PHANDLE_ARGS];
};

extern struct device_node *of_root;

struct fwnode_handle;
/* A null node gives a null handle; the const is cast away because the handle is a member inside
   the node itself. */
static inline struct fwnode_handle *of_fwnode_handle(const struct device_node *np)
{
	return np ? (struct fwnode_handle *)&np->fwnode : nullptr;
}
bool is_of_node(const struct fwnode_handle *fwnode);
struct device_node *to_of_node(const struct fwnode_handle *fwnode);

struct device_node *of_node_get(struct device_node *node);
void of_node_put(struct device_node *node);

/* "name@unit" (the last path component); vesk_of_node_path gives what %pOF prints. */
const char *of_node_full_name(const struct device_node *np);
const char *vesk_of_node_path(const struct device_node *np);

struct device_node *of_find_node_by_path(const char *path);
int of_alias_get_id(const struct device_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);
struct device_node *of_find_node_by_name(struct device_node *from, const char *name);
struct device_node *of_find_compatible_node(struct device_node *from, const char *type,
					    const char *compat);
struct device_node *of_find_matching_node_and_match(struct device_node *from,
						    const struct of_device_id *matches,
						    const struct of_device_id **match);
#define of_find_matching_node(from, matches) of_find_matching_node_and_match(from, matches, nullptr)
struct device_node *of_find_node_by_phandle(phandle handle);
struct device_node *of_get_parent(const struct device_node *node);
struct device_node *of_get_next_parent(struct device_node *node);
struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_next_available_child(const struct device_node *node,
						struct device_node *prev);
struct device_node *of_get_child_by_name(const struct device_node *node, const char *name);
struct device_node *of_get_compatible_child(const struct device_node *parent, const char *compatible);
int of_get_child_count(const struct device_node *np);
int of_get_available_child_count(const struct device_node *np);
struct device_node *__vesk_of_next_node(struct device_node *prev);

/* Each step passes the previous child back to of_get_next_child, and the loop ends when that
   returns null. */
#define for_each_child_of_node(parent, child) \
	for (child = of_get_next_child(parent, nullptr); child != nullptr; child = of_get_next_child(parent, child))
#define for_each_available_child_of_node(parent, child) \
	for (child = of_get_next_available_child(parent, nullptr); child != nullptr; \
	     child = of_get_next_available_child(parent, child))
/* Each step resumes the search from the last match dn, so the tree is walked once in total. */
#define for_each_compatible_node(dn, type, compatible) \
	for (dn = of_find_compatible_node(nullptr, type, compatible); dn; \
	     dn = of_find_compatible_node(dn, type, compatible))
/* A null argument starts the walk, and a null result ends it. */
#define for_each_of_allnodes(dn) for (dn = __vesk_of_next_node(nullptr); dn; dn = __vesk_of_next_node(dn))

struct property *of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *of_get_property(const struct device_node *node, const char *name, int *lenp);
bool of_property_read_bool(const struct device_node *np, const char *propname);
bool of_property_present(const struct device_node *np, const char *propname);
int of_property_read_u8_array(const struct device_node *np, const char *propname, u8 *out_values, size_t sz);
int of_property_read_u16_array(const struct device_node *np, const char *propname, u16 *out_values, size_t sz);
int of_property_read_u32_array(const struct device_node *np, const char *propname, u32 *out_values, size_t sz);
int of_property_read_u64_array(const struct device_node *np, const char *propname, u64 *out_values, size_t sz);
int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index, u32 *out_value);
int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index, u64 *out_value);
int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value);
int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string);
int of_property_read_string_index(const struct device_node *np, const char *propname, int index,
				  const char **output);
int of_property_read_string_array(const struct device_node *np, const char *propname,
				  const char **out_strs, size_t sz);
int of_property_match_string(const struct device_node *np, const char *propname, const char *string);
int of_property_count_elems_of_size(const struct device_node *np, const char *propname, int elem_size);
int of_property_count_strings(const struct device_node *np, const char *propname);
/* Reads exactly one cell through the array reader, so a missing or short property is reported as
   the array reader reports it. */
static inline int of_property_read_u32(const struct device_node *np, const char *propname, u32 *out_value)
{
	return of_property_read_u32_array(np, propname, out_value, 1);
}
/* Reads the raw 32-bit cell and reinterprets it as signed, e.g. 0xffffffff gives -1. */
static inline int of_property_read_s32(const struct device_node *np, const char *propname, s32 *out_value)
{
	return of_property_read_u32(np, propname, (u32 *)out_value);
}
static inline int of_property_read_u8(const struct device_node *np, const char *propname, u8 *out_value)
{
	return of_property_read_u8_array(np, propname, out_value, 1);
}
static inline int of_property_read_u16(const struct device_node *np, const char *propname, u16 *out_value)
{
	return of_property_read_u16_array(np, propname, out_value, 1);
}
static inline int of_property_count_u8_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, sizeof(u8));
}
static inline int of_property_count_u16_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, sizeof(u16));
}
static inline int of_property_count_u32_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, sizeof(u32));
}
static inline int of_property_count_u64_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, sizeof(u64));
}

int of_device_is_compatible(const struct device_node *device, const char *compat);
bool of_device_is_available(const struct device_node *device);
bool of_node_name_eq(const struct device_node *np, const char *name);
const struct of_device_id *of_match_node(const struct of_device_id *matches, const struct device_node *node);
bool of_machine_is_compatible(const char *compat);

int of_n_addr_cells(struct device_node *np);
int of_n_size_cells(struct device_node *np);
/* Builds a value from size big-endian cells, most significant first, byte-swapping each cell,
   which assumes a little-endian host; e.g. cells 0x1 and 0x2 with size 2 give 0x100000002. With
   more than two cells, the earlier ones are shifted out of the u64. */
static inline u64 of_read_number(const __be32 *cell, int size)
{
	u64 r = 0;
	for (; size--; cell++)
		r = (r << 32) | __builtin_bswap32(*cell);
	return r;
}

struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name, int index);
int of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
			       int index, struct of_phandle_args *out_args);
int of_parse_phandle_with_fixed_args(const struct device_node *np, const char *list_name, int cell_count,
				     int index, struct of_phandle_args *out_args);
int of_count_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name);

/* Overlays: a flattened tree with fragments applied to the live tree. */
int of_overlay_fdt_apply(const void *overlay_fdt, u32 overlay_fdt_size, int *ret_ovcs_id,
			 const struct device_node *target_base);
int of_overlay_remove(int *ovcs_id);
int of_overlay_remove_all(void);

/* Told of every overlay change; an error at a PRE_ step refuses it. */
enum of_overlay_notify_action {
	OF_OVERLAY_INIT = 0,
	OF_OVERLAY_PRE_APPLY,
	OF_OVERLAY_POST_APPLY,
	OF_OVERLAY_PRE_REMOVE,
	OF_OVERLAY_POST_REMOVE,
};
/* One fragment's target; the fragment itself is not unflattened here (NULL). */
struct of_overlay_notify_data {
	struct device_node *overlay;
	struct device_node *target;
};
struct notifier_block;
int of_overlay_notifier_register(struct notifier_block *nb);
int of_overlay_notifier_unregister(struct notifier_block *nb);
