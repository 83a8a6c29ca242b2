// What the views hold of parts that are not built yet: each says so in the
// log when it is used and does nothing else; none pretends to do the work of
// the real one.
#pragma once

#include <QWidget>

#include <string>

#include "engine/models.h"
#include "foundation/baseobject.h"
#include "ui/common/pictures.h"
#include "ui/results/systemimagelist.h"
#include "ui/viewers/graphmap.h"

namespace vantrel {

class TDisk;

// Logs WARNING "<what>: not there yet (<operation>)".
void LogNotThereYet(const char* what, const char* operation);

}  // namespace vantrel
