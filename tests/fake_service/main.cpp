// The fake service as a process of its own, for the end-to-end tests: prints its port on the
// first line of standard output and serves until standard input closes or it is killed.
// --small-buffers: small receive buffers, so that a body read slowly holds its sender back.
#include <csignal>
#include <iostream>
#include <string>

#include "fake_service.hpp"

int main(int argc, char** argv) {
  const bool small = argc > 1 && std::string(argv[1]) == "--small-buffers";
  pt::test::FakeService service(64, small ? 32 * 1024 : 0);
  pt::test::install_default_routes(service);
  std::cout << service.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {}
  return 0;
}
