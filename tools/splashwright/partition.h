// The up_param partition or its image file: whole-image reads, the write and the read-back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace splashwright
{

int open_partition(const char *part, bool writable);
uint64_t partition_size(int fd, const char *part);

// With a name, a failure is bad input (status 1); without one it is the read-back (status 2).
void read_all(int fd, unsigned char *buffer, uint64_t length, const char *name);

// Writes, syncs and drops the device's cached blocks, so that the read-back reaches the device.
void write_and_flush(int fd, const unsigned char *buffer, uint64_t length, const char *part);

} // namespace splashwright
