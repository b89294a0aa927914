// Which interrupt woke the system.
#pragma once

#include <glib.h>

// A newly allocated text naming the waking interrupt; *wifi is set when it
// is the Wi-Fi chip's host-wake line.
char *wake_irq(gboolean *wifi);
