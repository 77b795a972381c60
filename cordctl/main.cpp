// cordctl: memory use and hardware topology of this compute host, from its agent.
#include <string>

#include "cordctl/cmd/root.h"
#include "lib/version/version.h"

int main(int argc, char** argv) { return cord::ctl::Main(argc, argv, std::string(cord::version::Text())); }
