// traxidl: writes the IDL of the component's type library from the method and event tables.
//
//   traxidl OUTPUT.idl
#include <fstream>
#include <iostream>

#include "com/idl.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: traxidl OUTPUT.idl\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << trax::com::TypeLibraryIdl();
  return out ? 0 : 1;
}
