// Device-managed interrupts: freed after the driver's remove.
#include <linux/device.h>
#include <linux/interrupt.h>

namespace {

// One record per successful request: the IRQ number and cookie that free_irq needs, and that
// devm_irq_match compares to find this request again.
struct irq_devres {
	unsigned int irq;
	void *dev_id;
};

// Release callback the devres core runs for this record when the device's resources are released,
// freeing the recorded IRQ.
void devm_irq_release(struct device *, void *res)
{
	auto *dr = static_cast<irq_devres *>(res);
	free_irq(dr->irq, dr->dev_id);
}

// Both fields must match, so two handlers sharing one IRQ with different cookies stay apart.
int devm_irq_match(struct device *, void *res, void *data)
{
	auto *a = static_cast<irq_devres *>(res), *b = static_cast<irq_devres *>(data);
	return a->irq == b->irq && a->dev_id == b->dev_id;
}

} // namespace

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
			      irq_handler_t thread_fn, unsigned long irqflags, const char *devname, void *dev_id)
{
	// Allocated before the request, so a failed request only has to free it.
	auto *dr = static_cast<irq_devres *>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;
	if (!devname)
		devname = dev_name(dev);
	int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
	if (rc) {
		devres_free(dr);
		return dev_err_probe(dev, rc, "Failed to request %sIRQ %u\n", thread_fn ? "threaded " : "", irq);
	}
	dr->irq = irq;
	dr->dev_id = dev_id;
	// Added only after success, so release never frees an IRQ that was not granted.
	devres_add(dev, dr);
	return 0;
}

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
	irq_devres match{irq, dev_id};
	// devres_destroy drops the record without running its release, hence free_irq by hand; no
	// match warns and frees nothing.
	if (WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match)))
		return;
	free_irq(irq, dev_id);
}
