// The version this build carries, as its packages and its files name it. The package version
// (Debian's syntax, from packaging/changelog unless the build sets another) is what the
// registry and the engine's document record of their last writer; the version text is what
// --version prints.
#pragma once

#include <string_view>

namespace cord::version {

// "1.1.0", or whatever CORD_PACKAGE_VERSION gave the build.
std::string_view Package();
// "v1.1.0-release-<commit>-<branch>".
std::string_view Text();

// Orders two versions as dpkg does (epoch, upstream part, revision; "~" before anything, even
// the end): negative, zero or positive.
int Compare(std::string_view a, std::string_view b);

}  // namespace cord::version
