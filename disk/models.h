// The tree-model interface through which views show a tree without walking it
// themselves (the disk list here; the engine's item tree answers it too), and
// a log dump of any such tree. Nodes are the program's own objects.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/baseobject.h"
#include "foundation/logger.h"

namespace vantrel {

class TTreeModelInterface {
 public:
  virtual ~TTreeModelInterface() = default;

  virtual TBaseObject* getRoot() = 0;
  virtual bool isLeaf(TBaseObject* node) = 0;
  virtual void getText(TBaseObject* node, std::string& text) = 0;
  virtual int32_t getChildCount(TBaseObject* node) = 0;
  virtual TBaseObject* getChild(TBaseObject* node, int32_t index) = 0;
  virtual int32_t getStateIndex(TBaseObject* node, int32_t flag) = 0;
  // expanded: whether the node is shown open.
  virtual int32_t getImageIndex(TBaseObject* node, bool expanded) = 0;
};

// Logs the tree between two rulers, one line per node:
// "<two blanks per depth>+-[<path>]- <text>", the path "0" for the root and
// "<parent's path>.<index>" below it. Children are dumped while the node's
// depth is below maxDepth. Nothing for a model without a root.
void dumpTreeModel(TTreeModelInterface& model, int32_t maxDepth, TLogLevel level);

}  // namespace vantrel
