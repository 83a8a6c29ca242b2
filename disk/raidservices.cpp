/*
 * Keeps one shared pointer in an atomic, so one thread may set it while others read.
 */
#include "disk/raidservices.h"

#include <atomic>

namespace vantrel {

namespace {
std::atomic<IRAIDServices*> g_raidServices{nullptr};
}

void SetRAIDServices(IRAIDServices* services) { g_raidServices.store(services); }
IRAIDServices* GetRAIDServices() { return g_raidServices.load(); }

}  // namespace vantrel
