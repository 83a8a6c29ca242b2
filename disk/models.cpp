#include "disk/models.h"

namespace vantrel {

namespace {

void dumpNode(TTreeModelInterface& model, TBaseObject* node, const std::string& path, int32_t depth,
              int32_t maxDepth, TLogLevel level) {
  std::string text;
  model.getText(node, text);
  LogFmt(level, "%s+-[%s]- %s", std::string(static_cast<size_t>(depth) * 2, ' '), path, text);
  if (depth >= maxDepth) return;
  const int32_t count = model.getChildCount(node);
  for (int32_t i = 0; i < count; ++i) {
    TBaseObject* child = model.getChild(node, i);
    dumpNode(model, child, path + "." + std::to_string(i), depth + 1, maxDepth, level);
  }
}

}  // namespace

void dumpTreeModel(TTreeModelInterface& model, int32_t maxDepth, TLogLevel level) {
  TBaseObject* root = model.getRoot();
  if (!root) return;
  LogFmt(level, "-----------tree model dump-----------");
  dumpNode(model, root, "0", 0, maxDepth, level);
  LogFmt(level, "-------------------------------------");
}

}  // namespace vantrel
