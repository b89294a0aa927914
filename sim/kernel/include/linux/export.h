#pragma once
/*
 * Modules are shared objects loaded with their dependencies' symbols global,
 * so an export needs nothing more than default visibility, which every
 * symbol has. The macro only checks that the symbol exists.
 */
#define EXPORT_SYMBOL(sym) static_assert(sizeof(&(sym)) > 0, #sym)
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_NS_GPL(sym, ns) EXPORT_SYMBOL(sym)
