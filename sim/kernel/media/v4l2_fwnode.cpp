// Video-bus endpoint properties: MIPI CSI-2 D-PHY lanes, clock lane and
// polarities, link frequencies.
#include <linux/string.h>
#include <linux/device.h>
#include <linux/property.h>
#include <linux/slab.h>
#include <media/v4l2-fwnode.h>

#include <cstring>

namespace {

// The "bus-type" values of the device-tree binding.
constexpr u32 BUS_TYPE_CSI2_CPHY = 1;
constexpr u32 BUS_TYPE_CSI2_DPHY = 4;

} // namespace

// Fills vep->base from the graph endpoint, then the D-PHY fields. A caller-preset bus_type of
// UNKNOWN lets the node decide, but a C-PHY node then gives -ENXIO. Any preset other than
// CSI2_DPHY gives -ENXIO. A bus-type property naming anything but D-PHY is refused too, while an
// absent property leaves 0 and passes.
int v4l2_fwnode_endpoint_parse(struct fwnode_handle *fwnode, struct v4l2_fwnode_endpoint *vep)
{
	if (!fwnode)
		return -EINVAL;
	if (int ret = fwnode_graph_parse_endpoint(fwnode, &vep->base))
		return ret;
	u32 bus_type = 0;
	fwnode_property_read_u32(fwnode, "bus-type", &bus_type);
	if (vep->bus_type == V4L2_MBUS_UNKNOWN) {
		if (bus_type == BUS_TYPE_CSI2_CPHY)
			return -ENXIO;
		vep->bus_type = V4L2_MBUS_CSI2_DPHY;
	} else if (vep->bus_type != V4L2_MBUS_CSI2_DPHY) {
		return -ENXIO;
	}
	if (bus_type && bus_type != BUS_TYPE_CSI2_DPHY)
		return -ENXIO;

	auto &csi = vep->bus.mipi_csi2;
	// Cleared first so that properties left absent read as zero.
	memset(&csi, 0, sizeof(csi));
	// An absent data-lanes property gives a non-positive count and leaves zero lanes.
	int lanes = fwnode_property_count_u32(fwnode, "data-lanes");
	if (lanes > 0) {
		if (lanes > V4L2_MBUS_CSI2_MAX_DATA_LANES)
			return -EINVAL;
		u32 array[V4L2_MBUS_CSI2_MAX_DATA_LANES];
		if (int ret = fwnode_property_read_u32_array(fwnode, "data-lanes", array, (size_t)lanes))
			return ret;
		// For example, data-lanes <1 2 2> fails at i = 2 with -EINVAL, while <1 2> gives
		// data_lanes {1, 2} and num_data_lanes 2.
		for (int i = 0; i < lanes; i++) {
			// Each physical lane once.
			for (int j = 0; j < i; j++)
				if (array[j] == array[i])
					return -EINVAL;
			csi.data_lanes[i] = (unsigned char)array[i];
		}
		csi.num_data_lanes = (unsigned char)lanes;
	}
	u32 clock_lane = 0;
	if (!fwnode_property_read_u32(fwnode, "clock-lanes", &clock_lane))
		csi.clock_lane = (unsigned char)clock_lane;
	int pols = fwnode_property_count_u32(fwnode, "lane-polarities");
	if (pols > 0) {
		// At most one more polarity entry than data lanes is allowed, e.g. up to three entries
		// with two data lanes. Any nonzero entry is stored as true.
		if (pols > 1 + lanes)
			return -EINVAL;
		u32 array[1 + V4L2_MBUS_CSI2_MAX_DATA_LANES];
		fwnode_property_read_u32_array(fwnode, "lane-polarities", array, (size_t)pols);
		for (int i = 0; i < pols; i++)
			csi.lane_polarities[i] = array[i] != 0;
	}
	// Presence alone sets the flag; the property's value is not read.
	if (fwnode_property_present(fwnode, "clock-noncontinuous"))
		csi.flags |= V4L2_MBUS_CSI2_NONCONTINUOUS_CLOCK;
	return 0;
}

// Does the same as parse, then reads link-frequencies into a kcalloc'd array that the caller
// releases with v4l2_fwnode_endpoint_free. If the read fails, the array is freed here and the
// pointer nulled. An absent property leaves both fields as the caller set them.
int v4l2_fwnode_endpoint_alloc_parse(struct fwnode_handle *fwnode, struct v4l2_fwnode_endpoint *vep)
{
	if (int ret = v4l2_fwnode_endpoint_parse(fwnode, vep))
		return ret;
	int n = fwnode_property_count_u64(fwnode, "link-frequencies");
	if (n > 0) {
		vep->link_frequencies = static_cast<u64 *>(kcalloc((size_t)n, sizeof(u64), GFP_KERNEL));
		if (!vep->link_frequencies)
			return -ENOMEM;
		vep->nr_of_link_frequencies = (unsigned int)n;
		if (int ret = fwnode_property_read_u64_array(fwnode, "link-frequencies", vep->link_frequencies,
							      (size_t)n)) {
			v4l2_fwnode_endpoint_free(vep);
			return ret;
		}
	}
	return 0;
}

// kfree accepts null and both fields are reset, so repeated calls do no harm.
void v4l2_fwnode_endpoint_free(struct v4l2_fwnode_endpoint *vep)
{
	kfree(vep->link_frequencies);
	vep->link_frequencies = nullptr;
	vep->nr_of_link_frequencies = 0;
}

// Both fields start as V4L2_FWNODE_PROPERTY_UNSET, so an absent property is told apart from zero.
// An orientation above V4L2_FWNODE_ORIENTATION_EXTERNAL fails before rotation is read. A rotation
// of 360 or more fails after a warning; e.g. 270 is kept and 360 gives -EINVAL.
int v4l2_fwnode_device_parse(struct device *dev, struct v4l2_fwnode_device_properties *props)
{
	struct fwnode_handle *fwnode = dev_fwnode(dev);
	props->orientation = (enum v4l2_fwnode_orientation)V4L2_FWNODE_PROPERTY_UNSET;
	props->rotation = V4L2_FWNODE_PROPERTY_UNSET;
	u32 val;
	if (!fwnode_property_read_u32(fwnode, "orientation", &val)) {
		if (val > V4L2_FWNODE_ORIENTATION_EXTERNAL) {
			dev_warn(dev, "Unsupported device orientation: %u\n", val);
			return -EINVAL;
		}
		props->orientation = (enum v4l2_fwnode_orientation)val;
	}
	if (!fwnode_property_read_u32(fwnode, "rotation", &val)) {
		if (val >= 360) {
			dev_warn(dev, "Unsupported device rotation: %u\n", val);
			return -EINVAL;
		}
		props->rotation = val;
	}
	return 0;
}
