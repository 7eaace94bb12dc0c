#include <asio.hpp>
#include <iostream>

#include "control/traxiumctl.h"

int main() {
  asio::io_context io;
  trax::TRAXIUMctl ctl(io);
  std::cout << ctl.GetVersion() << "\n";
  return 0;
}
