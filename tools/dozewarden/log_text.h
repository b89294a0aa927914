// Text from other processes, made safe to put into a log line.
#pragma once

// A newly allocated copy: valid UTF-8, control characters and backslashes
// written as escapes, so a peer cannot forge or split log lines.
char *printable(const char *text);
