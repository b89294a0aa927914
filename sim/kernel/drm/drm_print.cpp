// Printers that DRM dumps write into.
#include <drm/drm_device.h>
#include <drm/drm_print.h>
#include <linux/device.h>
#include <linux/seq_file.h>

// Each printfn casts p->arg to its own type, so a printer must be built with the matching arg.
// Here that is a struct device.
void __drm_printfn_info(struct drm_printer *p, struct va_format *vaf)
{
	dev_info((struct device *)p->arg, "[" DRM_NAME "] %pV", vaf);
}

void __drm_printfn_seq_file(struct drm_printer *p, struct va_format *vaf)
{
	seq_printf((struct seq_file *)p->arg, "%pV", vaf);
}

void __drm_puts_seq_file(struct drm_printer *p, const char *str)
{
	seq_puts((struct seq_file *)p->arg, str);
}

// Here arg is the drm_device, and the optional prefix goes in front of each message.
void __drm_printfn_err(struct drm_printer *p, struct va_format *vaf)
{
	auto *drm = (struct drm_device *)p->arg;
	drm_err(drm, "%s%pV", p->prefix ? p->prefix : "", vaf);
}

void __drm_printfn_dbg(struct drm_printer *p, struct va_format *vaf)
{
	auto *drm = (struct drm_device *)p->arg;
	drm_dbg(drm, "%s%pV", p->prefix ? p->prefix : "", vaf);
}

// The va_list is wrapped in a va_format so the printfn can pass it on through %pV.
void drm_vprintf(struct drm_printer *p, const char *fmt, va_list *va)
{
	struct va_format vaf = {fmt, va};
	p->printfn(p, &vaf);
}

void drm_printf(struct drm_printer *p, const char *f, ...)
{
	va_list args;
	va_start(args, f);
	drm_vprintf(p, f, &args);
	va_end(args);
}

// A dedicated puts hook is preferred. The fallback prints str through "%s", so any % signs in it
// are not read as format directives.
void drm_puts(struct drm_printer *p, const char *str)
{
	if (p->puts)
		p->puts(p, str);
	else
		drm_printf(p, "%s", str);
}
