// Without Windows there is no COM component to drive.
#include <stdexcept>

#include "tools/traxctl/target.h"

namespace traxctl {

std::unique_ptr<Target> MakeComTarget(EventHandler) {
  throw std::invalid_argument("--com needs Windows and the registered PrTRAXIUMctl.dll");
}

}  // namespace traxctl
