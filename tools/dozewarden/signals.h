// Unix signals on the main loop.
#pragma once

void add_signal_sources(void);
