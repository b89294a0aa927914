// The kernel image's Exynos 9820 pin controller driver: every bank is a GPIO
// chip named after the bank, banks with external interrupts are IRQ domains
// behind the controller's one parent line (only the alive banks may wake the
// system), and "samsung,pins" configuration nodes and packed pin
// configurations program function, pull, drive and power-down settings.
#include <linux/gpio/driver.h>
#include <linux/io.h>
#include <linux/irq.h>
#include <linux/irqdomain.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/spinlock.h>

#include "core/boot_hooks.h"
#include "pinctrl/pinctrl_core.h"

#include <cstdlib>
#include <cstring>

namespace {

/* Per bank, stride 0x20. */
constexpr u32 BANK_CON = 0x00;
// Offsets inside one bank's 0x20 window. Each register packs all of the bank's pins, at the widths
// given in pincfg_fields.
constexpr u32 BANK_DAT = 0x04;
constexpr u32 BANK_PUD = 0x08;
constexpr u32 BANK_DRV = 0x0c;
constexpr u32 BANK_CON_PDN = 0x10;
constexpr u32 BANK_PUD_PDN = 0x14;
/* External interrupts, one word per bank at the bank's EINT offset. */
constexpr u32 EINT_CON = 0x700;
// Added to the bank's eint_offset. Acknowledging writes only the pin's own bit to EINT_PEND.
constexpr u32 EINT_MASK = 0x900;
constexpr u32 EINT_PEND = 0xa00;

// Values of a pin's 4-bit CON field. exynos_irq_request_resources selects FUNC_EINT, and releasing
// the interrupt falls back to FUNC_INPUT.
constexpr u32 FUNC_INPUT = 0x0;
constexpr u32 FUNC_OUTPUT = 0x1;
constexpr u32 FUNC_EINT = 0xf;

// Codes for a pin's 4-bit field in the bank's EINT_CON word.
enum eint_con : u32 {
	EINT_LEVEL_LOW = 0,
	EINT_LEVEL_HIGH = 1,
	EINT_EDGE_FALLING = 2,
	EINT_EDGE_RISING = 3,
	EINT_EDGE_BOTH = 4,
};

/* Packed configurations: type in bits 7:0, value above. */
enum pincfg_type { PINCFG_TYPE_FUNC, PINCFG_TYPE_DAT, PINCFG_TYPE_PUD, PINCFG_TYPE_DRV,
		   // Example packed configuration: (3 << 8) | PINCFG_TYPE_PUD = 0x302 writes 3 into the
		   // pin's pull field.
		   PINCFG_TYPE_CON_PDN, PINCFG_TYPE_PUD_PDN, PINCFG_TYPE_NUM };

// Pin n occupies bits n*width up to n*width + width - 1 of reg. prop names the device-tree
// property that sets the field.
struct pincfg_field {
	u32 reg;
	u32 width;
	const char *prop;
};

/* In the order a state applies them: function first, the level last. */
constexpr pincfg_field pincfg_fields[PINCFG_TYPE_NUM] = {
	{BANK_CON, 4, "samsung,pin-function"}, {BANK_DAT, 1, "samsung,pin-val"},
	{BANK_PUD, 4, "samsung,pin-pud"},      {BANK_DRV, 4, "samsung,pin-drv"},
	{BANK_CON_PDN, 2, "samsung,pin-con-pdn"}, {BANK_PUD_PDN, 2, "samsung,pin-pud-pdn"},
};
// pincfg_fields is indexed by type, so the order in which samsung_apply_config writes a pin's
// fields is kept here instead.
constexpr pincfg_type state_order[] = {PINCFG_TYPE_FUNC, PINCFG_TYPE_PUD, PINCFG_TYPE_DRV,
				       PINCFG_TYPE_CON_PDN, PINCFG_TYPE_PUD_PDN, PINCFG_TYPE_DAT};

// offset locates the bank's registers from the controller base; eint_offset is added to the EINT_*
// bases.
struct bank_data {
	const char *name;
	u8 npins;
	u32 offset;
	int eint_offset; /* -1: no external interrupts */
};

// probe picks the entry whose base equals the start of the device's memory resource.
struct ctrl_data {
	u32 base;
	const struct bank_data *banks;
	unsigned int nbanks;
	bool wakeup; /* its external interrupts can wake the system */
};

// gpq0 has no external interrupts, so it gets only a GPIO chip.
constexpr bank_data alive_banks[] = {
	{"gpa0", 8, 0x000, 0x00}, {"gpa1", 8, 0x020, 0x04}, {"gpa2", 8, 0x040, 0x08},
	{"gpa3", 8, 0x060, 0x0c}, {"gpa4", 8, 0x080, 0x10}, {"gpq0", 2, 0x0a0, -1},
};

constexpr bank_data peric_banks[] = {
	{"gpg0", 8, 0x000, 0x00}, {"gpg1", 8, 0x020, 0x04}, {"gpg2", 8, 0x040, 0x08},
	{"gpc0", 8, 0x060, 0x0c}, {"gpc1", 8, 0x080, 0x10}, {"gpp0", 8, 0x0a0, 0x14},
	{"gpp1", 8, 0x0c0, 0x18}, {"gpp2", 8, 0x0e0, 0x1c},
};

constexpr ctrl_data exynos9820_ctrls[] = {
	{0x15850000, alive_banks, ARRAY_SIZE(alive_banks), true},
	{0x10430000, peric_banks, ARRAY_SIZE(peric_banks), false},
};

struct samsung_pinctrl;

// domain stays null when the bank has no EINT offset, the controller has no parent interrupt, or
// no device-tree node matched the bank.
struct samsung_pin_bank {
	struct samsung_pinctrl *drvdata;
	const struct bank_data *data;
	struct gpio_chip gc;
	struct irq_domain *domain;
	/* the controller's chip under the bank's name, as /proc/interrupts shows it */
	struct irq_chip irq_chip;
	struct device_node *np;
	u32 wake_mask; /* pins armed to wake the system */
};

// lock serialises read-modify-write of the registers, since pins of one bank share each word. irq
// is the parent line, or a negative value when there is none.
struct samsung_pinctrl {
	struct device *dev;
	void __iomem *base;
	const struct ctrl_data *data;
	spinlock_t lock;
	int irq;
	struct samsung_pin_bank *banks;
};

// Example: gpa2's DRV register is at base + 0x40 + 0x0c.
void __iomem *bank_reg(struct samsung_pin_bank *bank, u32 reg)
{
	return (char __iomem *)bank->drvdata->base + bank->data->offset + reg;
}

// Example: gpa2's EINT mask is at base + 0x900 + 0x08. Callers reach this only for banks that have
// a domain, and so have eint_offset >= 0.
void __iomem *eint_reg(struct samsung_pin_bank *bank, u32 reg)
{
	return (char __iomem *)bank->drvdata->base + reg + (u32)bank->data->eint_offset;
}

// Example: pin 5 of a 4-bit field uses bits 23:20. value is masked to the field's width, so extra
// high bits are dropped.
void field_write(struct samsung_pin_bank *bank, const pincfg_field &f, unsigned int pin, u32 value)
{
	u32 mask = (1u << f.width) - 1;
	unsigned long flags;
	spin_lock_irqsave(&bank->drvdata->lock, flags);
	u32 v = readl(bank_reg(bank, f.reg));
	v &= ~(mask << (pin * f.width));
	v |= (value & mask) << (pin * f.width);
	writel(v, bank_reg(bank, f.reg));
	spin_unlock_irqrestore(&bank->drvdata->lock, flags);
}

u32 field_read(struct samsung_pin_bank *bank, const pincfg_field &f, unsigned int pin)
{
	return (readl(bank_reg(bank, f.reg)) >> (pin * f.width)) & ((1u << f.width) - 1);
}

/* GPIO chip */

struct samsung_pin_bank *to_bank(struct gpio_chip *gc)
{
	return static_cast<struct samsung_pin_bank *>(gpiochip_get_data(gc));
}

int samsung_gpio_get(struct gpio_chip *gc, unsigned int offset)
{
	return (int)field_read(to_bank(gc), pincfg_fields[PINCFG_TYPE_DAT], offset);
}

void samsung_gpio_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	field_write(to_bank(gc), pincfg_fields[PINCFG_TYPE_DAT], offset, value ? 1 : 0);
}

int samsung_gpio_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	field_write(to_bank(gc), pincfg_fields[PINCFG_TYPE_FUNC], offset, FUNC_INPUT);
	return 0;
}

// Writes the level first, then switches the function, so the pin starts driving at the requested
// level.
int samsung_gpio_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	samsung_gpio_set(gc, offset, value);
	field_write(to_bank(gc), pincfg_fields[PINCFG_TYPE_FUNC], offset, FUNC_OUTPUT);
	return 0;
}

// Any function other than output, including FUNC_EINT, reads as input.
int samsung_gpio_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	u32 func = field_read(to_bank(gc), pincfg_fields[PINCFG_TYPE_FUNC], offset);
	return func == FUNC_OUTPUT ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

// Creates the mapping on first use. A bank without a domain gives -ENXIO.
int samsung_gpio_to_irq(struct gpio_chip *gc, unsigned int offset)
{
	struct samsung_pin_bank *bank = to_bank(gc);
	if (!bank->domain)
		return -ENXIO;
	unsigned int virq = irq_create_mapping(bank->domain, offset);
	return virq ? (int)virq : -ENXIO;
}

/* External interrupts */

struct samsung_pin_bank *irq_bank(struct irq_data *d)
{
	return static_cast<struct samsung_pin_bank *>(irq_data_get_irq_chip_data(d));
}

void exynos_irq_ack(struct irq_data *d)
{
	writel(1u << d->hwirq, eint_reg(irq_bank(d), EINT_PEND));
}

// The mask word is shared by the whole bank, so the read-modify-write is done under the lock.
void exynos_irq_mask(struct irq_data *d)
{
	struct samsung_pin_bank *bank = irq_bank(d);
	unsigned long flags;
	spin_lock_irqsave(&bank->drvdata->lock, flags);
	writel(readl(eint_reg(bank, EINT_MASK)) | (1u << d->hwirq), eint_reg(bank, EINT_MASK));
	spin_unlock_irqrestore(&bank->drvdata->lock, flags);
}

void exynos_irq_unmask(struct irq_data *d)
{
	struct samsung_pin_bank *bank = irq_bank(d);
	/* A level interrupt handled while masked must not fire once more for the old level. */
	if (irq_get_trigger_type(d->irq) & IRQ_TYPE_LEVEL_MASK)
		exynos_irq_ack(d);
	unsigned long flags;
	spin_lock_irqsave(&bank->drvdata->lock, flags);
	writel(readl(eint_reg(bank, EINT_MASK)) & ~(1u << d->hwirq), eint_reg(bank, EINT_MASK));
	spin_unlock_irqrestore(&bank->drvdata->lock, flags);
}

int exynos_irq_set_type(struct irq_data *d, unsigned int type)
{
	struct samsung_pin_bank *bank = irq_bank(d);
	u32 con;
	switch (type) {
	case IRQ_TYPE_EDGE_RISING:
		con = EINT_EDGE_RISING;
		break;
	case IRQ_TYPE_EDGE_FALLING:
		con = EINT_EDGE_FALLING;
		break;
	case IRQ_TYPE_EDGE_BOTH:
		con = EINT_EDGE_BOTH;
		break;
	case IRQ_TYPE_LEVEL_HIGH:
		con = EINT_LEVEL_HIGH;
		break;
	case IRQ_TYPE_LEVEL_LOW:
		con = EINT_LEVEL_LOW;
		break;
	default:
		dev_err(bank->drvdata->dev, "bad irq type %u\n", type);
		return -EINVAL;
	}
	// Edge types get handle_edge_irq and level types get handle_level_irq. Every edge type has a
	// bit of IRQ_TYPE_EDGE_BOTH set.
	irq_set_handler_locked(d, (type & IRQ_TYPE_EDGE_BOTH) ? handle_edge_irq : handle_level_irq);
	unsigned long flags;
	spin_lock_irqsave(&bank->drvdata->lock, flags);
	u32 v = readl(eint_reg(bank, EINT_CON));
	// Example: pin 3 uses bits 15:12.
	v &= ~(0xfu << (d->hwirq * 4));
	v |= con << (d->hwirq * 4);
	writel(v, eint_reg(bank, EINT_CON));
	spin_unlock_irqrestore(&bank->drvdata->lock, flags);
	/* What the detector latched under the old type is no event of the new one. */
	exynos_irq_ack(d);
	return 0;
}

// Requesting the interrupt switches the pin to its EINT function. Releasing it sets input, not
// whatever function the pin had before.
int exynos_irq_request_resources(struct irq_data *d)
{
	field_write(irq_bank(d), pincfg_fields[PINCFG_TYPE_FUNC], (unsigned int)d->hwirq, FUNC_EINT);
	return 0;
}

void exynos_irq_release_resources(struct irq_data *d)
{
	field_write(irq_bank(d), pincfg_fields[PINCFG_TYPE_FUNC], (unsigned int)d->hwirq, FUNC_INPUT);
}

// Only records which pins are armed; the chip with this callback is used only on the wakeup
// controller.
int exynos_wkup_irq_set_wake(struct irq_data *d, unsigned int on)
{
	struct samsung_pin_bank *bank = irq_bank(d);
	if (on)
		bank->wake_mask |= 1u << d->hwirq;
	else
		bank->wake_mask &= ~(1u << d->hwirq);
	return 0;
}

// Differs from the wakeup chip only in lacking irq_set_wake. probe copies one of the two into each
// bank and renames the copy.
const struct irq_chip exynos_gpio_irq_chip = {
	.name = "exynos_gpio_irq_chip",
	.irq_ack = exynos_irq_ack,
	.irq_mask = exynos_irq_mask,
	.irq_unmask = exynos_irq_unmask,
	.irq_set_type = exynos_irq_set_type,
	.irq_request_resources = exynos_irq_request_resources,
	.irq_release_resources = exynos_irq_release_resources,
};

const struct irq_chip exynos_wkup_irq_chip = {
	.name = "exynos_wkup_irq_chip",
	.irq_ack = exynos_irq_ack,
	.irq_mask = exynos_irq_mask,
	.irq_unmask = exynos_irq_unmask,
	.irq_set_type = exynos_irq_set_type,
	.irq_set_wake = exynos_wkup_irq_set_wake,
	.irq_request_resources = exynos_irq_request_resources,
	.irq_release_resources = exynos_irq_release_resources,
};

// The chip data is the bank, so the callbacks find its registers. The handler starts as the level
// handler until set_type picks one.
int exynos_eint_irq_map(struct irq_domain *h, unsigned int virq, irq_hw_number_t)
{
	auto *bank = static_cast<struct samsung_pin_bank *>(irq_domain_get_host_data(h));
	irq_set_chip_data(virq, bank);
	irq_set_chip_and_handler(virq, &bank->irq_chip, handle_level_irq);
	return 0;
}

// Two-cell specifiers give the pin and the trigger type.
const struct irq_domain_ops exynos_eint_irqd_ops = {
	.map = exynos_eint_irq_map,
	.xlate = irq_domain_xlate_twocell,
};

// Chained handler on the controller's one parent line. It scans every bank that has a domain and
// dispatches each pin that is pending and not masked.
void exynos_irq_demux(struct irq_desc *desc)
{
	auto *drvdata = static_cast<struct samsung_pinctrl *>(irq_desc_get_handler_data(desc));
	for (unsigned int i = 0; i < drvdata->data->nbanks; i++) {
		struct samsung_pin_bank *bank = &drvdata->banks[i];
		if (!bank->domain)
			continue;
		u32 pend = readl(eint_reg(bank, EINT_PEND)) & ~readl(eint_reg(bank, EINT_MASK));
		for (unsigned int pin = 0; pin < bank->data->npins; pin++)
			if (pend & (1u << pin))
				generic_handle_domain_irq(bank->domain, pin);
	}
}

/* Pin configuration */

struct samsung_pin_bank *find_bank(struct samsung_pinctrl *drvdata, const char *name, size_t len)
{
	for (unsigned int i = 0; i < drvdata->data->nbanks; i++) {
		const char *bn = drvdata->data->banks[i].name;
		// Comparing the length first keeps "gpa1" from matching a longer name that starts with it.
		if (strlen(bn) == len && !strncmp(bn, name, len))
			return &drvdata->banks[i];
	}
	return nullptr;
}

// "gpg0-5": the bank and the pin in it.
struct samsung_pin_bank *parse_pin(struct samsung_pinctrl *drvdata, const char *text, unsigned int *pin)
{
	// The last dash splits bank from pin: "gpg0-5" gives bank "gpg0" (length 4) and pin 5. A
	// missing number, trailing characters or a pin at or above npins are rejected.
	const char *dash = strrchr(text, '-');
	if (!dash || !dash[1])
		return nullptr;
	char *end;
	unsigned long n = strtoul(dash + 1, &end, 10);
	struct samsung_pin_bank *bank = find_bank(drvdata, text, (size_t)(dash - text));
	if (*end || !bank || n >= bank->data->npins)
		return nullptr;
	*pin = (unsigned int)n;
	return bank;
}

int samsung_apply_config(void *data, struct device_node *config)
{
	auto *drvdata = static_cast<struct samsung_pinctrl *>(data);
	// A missing or empty "samsung,pins" fails the whole configuration.
	int npins = of_property_count_strings(config, "samsung,pins");
	if (npins <= 0) {
		dev_err(drvdata->dev, "no pins in %s\n", of_node_full_name(config));
		return -EINVAL;
	}
	for (int i = 0; i < npins; i++) {
		const char *name = nullptr;
		unsigned int pin;
		of_property_read_string_index(config, "samsung,pins", i, &name);
		struct samsung_pin_bank *bank = parse_pin(drvdata, name, &pin);
		if (!bank) {
			dev_err(drvdata->dev, "invalid pin %s in %s\n", name, of_node_full_name(config));
			return -EINVAL;
		}
		// Each property present is written to every listed pin in state_order; absent properties
		// leave the pin's field unchanged.
		for (pincfg_type t : state_order) {
			u32 value;
			if (!of_property_read_u32(config, pincfg_fields[t].prop, &value))
				field_write(bank, pincfg_fields[t], pin, value);
		}
	}
	return 0;
}

int samsung_gpio_set_config(void *data, struct gpio_chip *gc, unsigned int offset, unsigned long config)
{
	auto *drvdata = static_cast<struct samsung_pinctrl *>(data);
	struct samsung_pin_bank *bank = to_bank(gc);
	unsigned long type = config & 0xff;
	// Rejects a chip belonging to another controller, an offset beyond the bank, and a type beyond
	// the table.
	if (bank->drvdata != drvdata || offset >= bank->data->npins || type >= PINCFG_TYPE_NUM)
		return -EINVAL;
	field_write(bank, pincfg_fields[type], offset, (u32)(config >> 8));
	return 0;
}

const vesk::pinctrl::ProviderOps samsung_pinctrl_ops = {
	.apply = samsung_apply_config,
	.gpio_set_config = samsung_gpio_set_config,
};

// Matches a child named exactly after the bank, or the bank name followed by '-', that also has
// "gpio-controller". The returned node keeps the iteration's reference, which
// samsung_pinctrl_node_put drops.
struct device_node *bank_node(struct device_node *ctrl, const char *name)
{
	size_t len = strlen(name);
	struct device_node *np;
	for_each_child_of_node(ctrl, np)
		if (!strncmp(np->name, name, len) && (np->name[len] == '\0' || np->name[len] == '-') &&
		    of_property_present(np, "gpio-controller"))
			return np;
	return nullptr;
}

void samsung_pinctrl_irq_release(void *data)
{
	auto *drvdata = static_cast<struct samsung_pinctrl *>(data);
	// Detaches the demux before removing the domains, so it cannot run on a freed domain.
	irq_set_chained_handler_and_data((unsigned int)drvdata->irq, nullptr, nullptr);
	for (unsigned int i = 0; i < drvdata->data->nbanks; i++)
		if (drvdata->banks[i].domain) {
			irq_domain_remove(drvdata->banks[i].domain);
			drvdata->banks[i].domain = nullptr;
		}
}

void samsung_pinctrl_node_put(void *data)
{
	auto *drvdata = static_cast<struct samsung_pinctrl *>(data);
	for (unsigned int i = 0; i < drvdata->data->nbanks; i++)
		of_node_put(drvdata->banks[i].np);
}

int samsung_pinctrl_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	auto *drvdata = static_cast<struct samsung_pinctrl *>(devm_kzalloc(dev, sizeof(struct samsung_pinctrl), GFP_KERNEL));
	if (!drvdata)
		return -ENOMEM;
	drvdata->dev = dev;
	spin_lock_init(&drvdata->lock);
	struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res)
		return -EINVAL;
	// Selects the bank table by physical base address; an unknown base fails with -ENODEV.
	for (const ctrl_data &c : exynos9820_ctrls)
		if (c.base == res->start)
			drvdata->data = &c;
	if (!drvdata->data)
		return dev_err_probe(dev, -ENODEV, "no pin banks known at %#llx\n", (unsigned long long)res->start);
	drvdata->base = devm_platform_ioremap_resource(pdev, 0);
	if (IS_ERR(drvdata->base))
		return PTR_ERR(drvdata->base);
	/* Without its interrupt the block still drives pins; its banks only lose their EINTs. */
	drvdata->irq = platform_get_irq_optional(pdev, 0);
	// Only -ENXIO (no interrupt) is tolerated; any other error aborts the probe.
	if (drvdata->irq < 0 && drvdata->irq != -ENXIO)
		return drvdata->irq;
	unsigned int nbanks = drvdata->data->nbanks;
	drvdata->banks = static_cast<struct samsung_pin_bank *>(
		devm_kcalloc(dev, nbanks, sizeof(struct samsung_pin_bank), GFP_KERNEL));
	if (!drvdata->banks)
		return -ENOMEM;
	for (unsigned int i = 0; i < nbanks; i++) {
		drvdata->banks[i].drvdata = drvdata;
		drvdata->banks[i].data = &drvdata->data->banks[i];
		drvdata->banks[i].np = bank_node(dev->of_node, drvdata->data->banks[i].name);
	}
	// Registered as soon as every bank's np is filled in, so every later exit drops the node
	// references.
	int ret = devm_add_action_or_reset(dev, samsung_pinctrl_node_put, drvdata);
	if (ret)
		return ret;
	ret = vesk::pinctrl::devm_register_provider(dev, &samsung_pinctrl_ops, drvdata);
	if (ret)
		return ret;

	/* Interrupts first: a GPIO consumer may map one as soon as its chip exists. */
	for (unsigned int i = 0; drvdata->irq > 0 && i < nbanks; i++) {
		struct samsung_pin_bank *bank = &drvdata->banks[i];
		if (bank->data->eint_offset < 0 || !bank->np)
			continue;
		// All pins are masked before the domain exists, so no stale enabled pin reaches the demux.
		writel(0xffffffff, eint_reg(bank, EINT_MASK));
		bank->irq_chip = drvdata->data->wakeup ? exynos_wkup_irq_chip : exynos_gpio_irq_chip;
		// Renames the bank's private copy of the chip; the shared template keeps its own name.
		bank->irq_chip.name = bank->data->name;
		bank->domain = irq_domain_add_linear(bank->np, bank->data->npins, &exynos_eint_irqd_ops, bank);
		if (!bank->domain)
			return -ENOMEM;
	}
	if (drvdata->irq > 0) {
		// Installed only after every domain exists, because the demux walks all of them.
		irq_set_chained_handler_and_data((unsigned int)drvdata->irq, exynos_irq_demux, drvdata);
		ret = devm_add_action_or_reset(dev, samsung_pinctrl_irq_release, drvdata);
		if (ret)
			return ret;
	}

	for (unsigned int i = 0; i < nbanks; i++) {
		struct samsung_pin_bank *bank = &drvdata->banks[i];
		struct gpio_chip *gc = &bank->gc;
		gc->label = bank->data->name;
		gc->parent = dev;
		gc->ngpio = bank->data->npins;
		// -1 lets the GPIO core choose the numbers.
		gc->base = -1;
		gc->of_node = bank->np;
		gc->get = samsung_gpio_get;
		gc->set = samsung_gpio_set;
		gc->direction_input = samsung_gpio_direction_input;
		gc->direction_output = samsung_gpio_direction_output;
		gc->get_direction = samsung_gpio_get_direction;
		gc->to_irq = samsung_gpio_to_irq;
		gc->set_config = gpiochip_generic_config;
		ret = devm_gpiochip_add_data(dev, gc, bank);
		if (ret)
			return dev_err_probe(dev, ret, "failed to register gpio chip %s\n", gc->label);
		// Ties the chip, once registered, to this controller's pin-control provider.
		vesk::pinctrl::add_gpio_range(dev, gc);
	}
	platform_set_drvdata(pdev, drvdata);
	return 0;
}

const struct of_device_id samsung_pinctrl_dt_match[] = {
	{.compatible = "samsung,exynos9820-pinctrl"},
	{},
};

struct platform_driver samsung_pinctrl_driver = {
	.probe = samsung_pinctrl_probe,
	.driver = {.name = "samsung-pinctrl", .of_match_table = samsung_pinctrl_dt_match},
};

vesk::BootHook builtin(30, [] { platform_driver_register(&samsung_pinctrl_driver); });

} // namespace
