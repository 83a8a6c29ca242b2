// Which routine registers each reader module's classes: handed to the engine
// (SetReaderRegistration) so that registerFileSystems registers them all.
// ZFS, which is no reader module, and the raw signature scan are registered
// by their own routines.
#pragma once

namespace vantrel {

void setReaderModules();

}  // namespace vantrel
