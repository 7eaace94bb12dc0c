// Receiving: serial and TCP bytes, UDP datagrams.
#include "control/core.h"

namespace trax {

void Core::OnSerial(int, std::string_view) {}
void Core::OnSocketData(std::string_view) {}

}  // namespace trax
