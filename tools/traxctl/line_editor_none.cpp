// A build without a line editor: the shell reads plain lines.
#include "tools/traxctl/line_editor.h"

namespace traxctl {

std::unique_ptr<LineEditor> MakeLineEditor(const std::string&, const std::string&, Completions) {
  return nullptr;
}

bool LineEditorWanted() {
  return false;
}

std::string DefaultHistoryFile() {
  return {};
}

}  // namespace traxctl
