/*
 * Calls library_attach with no handle on load and library_detach on unload.
 */
#include "support/platform/entry.h"

namespace {

__attribute__((constructor)) void on_load() { library_attach(nullptr); }

__attribute__((destructor)) void on_unload() { library_detach(); }

}  // namespace
