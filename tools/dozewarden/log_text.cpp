#include "log_text.h"

#include <glib.h>

char *printable(const char *text)
{
	if (!text)
		return nullptr;
	g_autofree char *valid = g_utf8_make_valid(text, -1);
	GString *out = g_string_sized_new(strlen(valid));
	for (const char *p = valid; *p; p++) {
		auto c = static_cast<unsigned char>(*p);
		if (c == '\\')
			g_string_append(out, "\\\\");
		else if (c < 0x20 || c == 0x7f)
			g_string_append_printf(out, "\\x%02x", c);
		else
			g_string_append_c(out, static_cast<char>(c));
	}
	return g_string_free(out, FALSE);
}
