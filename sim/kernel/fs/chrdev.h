// The character-device table: device numbers to the code that opens them.
#pragma once

#include <linux/fs.h>

#include <string_view>

namespace vesk::fs {

// Finds the driver of inode->i_rdev, installs its fops in the file and runs
// its open. -ENXIO when nothing is registered at that number.
int chrdev_open(struct inode *inode, struct file *file);
// Nodes under /dev for the device model (devtmpfs): name may contain '/'.
int devtmpfs_create_node(std::string_view name, dev_t devt, umode_t mode);
void devtmpfs_delete_node(std::string_view name);

} // namespace vesk::fs
