// cordctl: memory use and hardware topology of this compute host, from its agent.
#include "cmd/root.h"

#ifndef CORD_VERSION_TEXT
#define CORD_VERSION_TEXT "unknown"
#endif

int main(int argc, char** argv) { return cord::ctl::Main(argc, argv, CORD_VERSION_TEXT); }
