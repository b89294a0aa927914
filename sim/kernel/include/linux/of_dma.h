#pragma once
/* DMA channels named in the device tree ("dmas", "dma-names") and the controllers that translate them. */
#include <linux/dmaengine.h>
#include <linux/of.h>

struct of_dma {
	struct list_head of_dma_controllers;
	struct device_node *of_node;
	struct dma_chan *(*of_dma_xlate)(struct of_phandle_args *, struct of_dma *);
	void *of_dma_data;
};

int of_dma_controller_register(struct device_node *np,
			       struct dma_chan *(*of_dma_xlate)(struct of_phandle_args *, struct of_dma *),
			       void *data);
void of_dma_controller_free(struct device_node *np);
struct dma_chan *of_dma_request_slave_channel(struct device_node *np, const char *name);
