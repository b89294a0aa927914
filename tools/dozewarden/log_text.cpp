/*
 * Escapes foreign text for a log line. Broken UTF-8 is repaired first, and then the text is walked
 * one character at a time: each character is either copied as it is or written as an escape.
 */
#include "log_text.h"

#include <glib.h>

char *printable(const char *text)
{
	if (!text)
		return nullptr;
	// Repairing first means g_utf8_next_char never lands inside a sequence; for example, a stray
	// 0xff byte becomes U+FFFD and is then copied through.
	g_autofree char *valid = g_utf8_make_valid(text, -1);
	// Sized to the repaired input, because escapes only make the text longer.
	GString *out = g_string_sized_new(strlen(valid));
	for (const char *p = valid; *p; p = g_utf8_next_char(p)) {
		gunichar c = g_utf8_get_char(p);
		if (c == '\\')
			g_string_append(out, "\\\\");
		else if (c < 0x20 || c == 0x7f)
			g_string_append_printf(out, "\\x%02x", c);
		else if (c >= 0x80 && c < 0xa0)
			// C1 controls: U+009B alone starts a terminal command
			g_string_append_printf(out, "\\u%04x", c);
		else
			g_string_append_len(out, p, g_utf8_next_char(p) - p);
	}
	return g_string_free(out, FALSE);
}
