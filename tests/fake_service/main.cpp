// The fake service as a process of its own, for the end-to-end tests: prints its port on the
// first line of standard output and serves until standard input closes or it is killed.
#include <csignal>
#include <iostream>
#include <string>

#include "fake_service.hpp"

int main() {
  pt::test::FakeService service;
  pt::test::install_default_routes(service);
  std::cout << service.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {}
  return 0;
}
