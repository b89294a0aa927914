/*
 * Models a media graph. Every entity, pad, link and interface embeds a media_gobj that holds its
 * device and a packed id. An entity owns an array of pads, and links join two pads or an interface
 * and an entity. A pipeline, which records its start count, is started from a pad and stopped from
 * any pad in it. Links are made after media_entity_pads_init has set up the pads, and entities are
 * added to a device with media_device_register_entity.
 */
#pragma once
/* Entities, pads and links of a media graph, and the pipelines that run through them. */
#include <linux/list.h>
#include <linux/media.h>
#include <linux/types.h>

struct media_device;
struct media_entity;
struct media_pad;
struct media_link;
struct media_pipeline;
struct fwnode_endpoint;

enum media_gobj_type {
	MEDIA_GRAPH_ENTITY,
	MEDIA_GRAPH_PAD,
	MEDIA_GRAPH_LINK,
	MEDIA_GRAPH_INTF_DEVNODE,
};

struct media_gobj {
	struct media_device *mdev;
	u32 id;
	struct list_head list;
};

struct media_pipeline {
	/* Lets media_pipeline_start tell a pipeline it made from one the caller provided. */
	bool allocated;
	struct media_device *mdev;
	int start_count;
};

struct media_pad {
	struct media_gobj graph_obj;
	struct media_entity *entity;
	u16 index;
	unsigned long flags;
	struct media_pipeline *pipe;
};

struct media_link {
	struct media_gobj graph_obj;
	struct list_head list;
	/* The three views share one pointer. gobj0/gobj1 are generic, source/sink hold for pad-to-pad
	   links, and intf/entity hold for interface links. Reading the wrong view gives the wrong
	   object type. */
	union {
		struct media_gobj *gobj0;
		struct media_pad *source;
		struct media_interface *intf;
	};
	union {
		struct media_gobj *gobj1;
		struct media_pad *sink;
		struct media_entity *entity;
	};
	/* The link of the pair that points the other way. is_backlink marks which copy of the pair
	   this one is. */
	struct media_link *reverse;
	unsigned long flags;
	bool is_backlink;
};

struct media_entity_operations {
	int (*get_fwnode_pad)(struct media_entity *entity, struct fwnode_endpoint *endpoint);
	int (*link_setup)(struct media_entity *entity, const struct media_pad *local,
			  const struct media_pad *remote, u32 flags);
	int (*link_validate)(struct media_link *link);
};

enum media_entity_type {
	MEDIA_ENTITY_TYPE_BASE,
	MEDIA_ENTITY_TYPE_VIDEO_DEVICE,
	MEDIA_ENTITY_TYPE_V4L2_SUBDEV,
};

struct media_entity {
	struct media_gobj graph_obj;
	const char *name;
	enum media_entity_type obj_type;
	u32 function;
	unsigned long flags;
	u16 num_pads;
	u16 num_links;
	/* Counted apart from num_links, so the total stored in links is the sum of the two. */
	u16 num_backlinks;
	struct media_pad *pads;
	struct list_head links;
	const struct media_entity_operations *ops;
	int use_count;
	/* The dev view holds a device node's major and minor numbers. */
	union {
		struct {
			u32 major;
			u32 minor;
		} dev;
	} info;
};

struct media_interface {
	struct media_gobj graph_obj;
	struct list_head links;
	u32 type;
	u32 flags;
};

struct media_intf_devnode {
	struct media_interface intf;
	u32 major;
	u32 minor;
};

/* The top 8 bits of id hold the media_gobj_type. For example, id 0x02000005 gives 2,
   MEDIA_GRAPH_LINK. */
static inline u32 media_type(struct media_gobj *gobj) { return gobj->id >> 24; }
/* The low 24 bits are the number within that type; 0x02000005 gives 5. */
static inline u32 media_id(struct media_gobj *gobj) { return gobj->id & 0xffffff; }

int media_entity_pads_init(struct media_entity *entity, u16 num_pads, struct media_pad *pads);
/* Does nothing, so it is safe to call on any entity, set up or not. */
static inline void media_entity_cleanup(struct media_entity *) {}
int media_create_pad_link(struct media_entity *source, u16 source_pad, struct media_entity *sink, u16 sink_pad,
			  u32 flags);
void media_entity_remove_links(struct media_entity *entity);
int media_entity_setup_link(struct media_link *link, u32 flags);
/* The first pad of the entity that carries the flags and (through the entity's op) the endpoint. */
int media_entity_get_fwnode_pad(struct media_entity *entity, const struct fwnode_handle *fwnode,
				unsigned long direction_flags);
struct media_pad *media_pad_remote_pad_first(const struct media_pad *pad);

int media_pipeline_start(struct media_pad *origin, struct media_pipeline *pipe);
void media_pipeline_stop(struct media_pad *pad);
struct media_pipeline *media_pad_pipeline(struct media_pad *pad);

struct media_intf_devnode *media_devnode_create(struct media_device *mdev, u32 type, u32 flags, u32 major,
						u32 minor);
void media_devnode_remove(struct media_intf_devnode *devnode);
struct media_link *media_create_intf_link(struct media_entity *entity, struct media_interface *intf, u32 flags);
void media_remove_intf_links(struct media_interface *intf);

int media_device_register_entity(struct media_device *mdev, struct media_entity *entity);
void media_device_unregister_entity(struct media_entity *entity);

/* Walks pads[0] through pads[num_pads - 1]. iter must be a struct media_pad pointer, and with
   num_pads 0 the body never runs. */
#define media_entity_for_each_pad(entity, iter) \
	for (iter = (entity)->pads; iter < &(entity)->pads[(entity)->num_pads]; ++iter)
