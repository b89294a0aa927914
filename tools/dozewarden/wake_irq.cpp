/*
 * Reads the number of the waking interrupt from /sys/power/pm_wakeup_irq and finds its row in
 * /proc/interrupts. It names the interrupt by the last non-empty word of that row. It falls back
 * to "IRQ N" or "no interrupt" when a file or the row is missing.
 */
#include "wake_irq.h"

#include <cstring>

char *wake_irq(gboolean *wifi)
{
	*wifi = FALSE;
	g_autofree char *irq = nullptr;
	if (!g_file_get_contents("/sys/power/pm_wakeup_irq", &irq, nullptr, nullptr))
		return g_strdup("no interrupt");
	g_strstrip(irq);

	g_autofree char *table = nullptr;
	if (!g_file_get_contents("/proc/interrupts", &table, nullptr, nullptr))
		return g_strdup_printf("IRQ %s", irq);

	size_t len = strlen(irq);
	g_auto(GStrv) lines = g_strsplit(table, "\n", -1);
	for (char **l = lines; *l; l++) {
		const char *p = *l;
		while (*p == ' ')
			p++;
		// Requiring ':' right after the number keeps IRQ 1 from matching the row of IRQ 12.
		if (strncmp(p, irq, len) != 0 || p[len] != ':')
			continue;
		g_auto(GStrv) pieces = g_strsplit_set(p, " \t", -1);
		const char *name = nullptr;
		for (char **w = pieces; *w; w++)
			if (**w)
				name = *w;
		if (!name)
			return g_strdup_printf("IRQ %s (?)", irq);
		*wifi = strcmp(name, "brcmf_host_wake") == 0;
		return g_strdup_printf("IRQ %s (%s)", irq, name);
	}
	return g_strdup_printf("IRQ %s", irq);
}
