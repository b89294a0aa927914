/*
 * Declares the interface for building and tearing down debugfs entries. Directory and file
 * creation return a dentry that later calls take as a parent. The typed helpers expose a variable
 * of the caller's through a file under a parent and return nothing. Removing a tree and removing
 * one entry go through the same function, and dput does nothing.
 */
#pragma once
#include <linux/fs.h>
#include <linux/seq_file.h>
#include <linux/types.h>

/* A debugfs entry; opaque to drivers. */
struct dentry;

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops);
struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent,
					  void *data, const struct file_operations *fops);
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *dest);
void debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value);
void debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value);
void debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
void debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value);
void debugfs_create_x8(const char *name, umode_t mode, struct dentry *parent, u8 *value);
void debugfs_create_x16(const char *name, umode_t mode, struct dentry *parent, u16 *value);
void debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
void debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value);
void debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent, size_t *value);
void debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value);
struct dentry *debugfs_lookup(const char *name, struct dentry *parent);
void debugfs_remove(struct dentry *dentry);
/* Recursive removal is the same call as single removal, so debugfs_remove is the one call for a
   directory with children as well as for a single file. */
#define debugfs_remove_recursive debugfs_remove
void debugfs_lookup_and_remove(const char *name, struct dentry *parent);
/* The body is empty and the parameter unnamed, so calling it after debugfs_lookup is harmless but
   releases nothing. */
static inline void dput(struct dentry *) {}
bool debugfs_initialized(void);
