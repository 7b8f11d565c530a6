// Writes the tests' certificates into the folder given (see test_certs.hpp).
#include <iostream>

#include "test_certs.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pt_test_certs DIR\n";
    return 2;
  }
  try {
    pt::test::write_test_certs(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
