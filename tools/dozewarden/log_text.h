// Text from other processes, made safe to put into a log line.
#pragma once

// A newly allocated copy: valid UTF-8, with backslashes and every control
// character (C0, DEL and C1) written as escapes, whatever log writer gets it,
// so a peer can neither forge or split log lines nor drive a terminal.
char *printable(const char *text);
