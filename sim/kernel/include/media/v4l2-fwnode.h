#pragma once
/* Endpoint properties of a video bus, read from the firmware node. */
#include <linux/property.h>
#include <media/v4l2-mediabus.h>

struct v4l2_fwnode_endpoint {
	struct fwnode_endpoint base;
	enum v4l2_mbus_type bus_type;
	struct {
		struct v4l2_mbus_config_mipi_csi2 mipi_csi2;
	} bus;
	u64 *link_frequencies;
	unsigned int nr_of_link_frequencies;
};

int v4l2_fwnode_endpoint_parse(struct fwnode_handle *fwnode, struct v4l2_fwnode_endpoint *vep);
int v4l2_fwnode_endpoint_alloc_parse(struct fwnode_handle *fwnode, struct v4l2_fwnode_endpoint *vep);
void v4l2_fwnode_endpoint_free(struct v4l2_fwnode_endpoint *vep);

/* A camera's mounting, from the "orientation" and "rotation" properties of its device node. */
#define V4L2_FWNODE_PROPERTY_UNSET (-1U)

enum v4l2_fwnode_orientation {
	V4L2_FWNODE_ORIENTATION_FRONT,
	V4L2_FWNODE_ORIENTATION_BACK,
	V4L2_FWNODE_ORIENTATION_EXTERNAL,
};

struct v4l2_fwnode_device_properties {
	enum v4l2_fwnode_orientation orientation;
	unsigned int rotation;
};

/* Each property left UNSET when absent; -EINVAL for an orientation above 2 or a rotation of 360 or more. */
int v4l2_fwnode_device_parse(struct device *dev, struct v4l2_fwnode_device_properties *props);
