// The package manager's Install as the platform does it: while the call
// waits, fetch the package from the URL with a real HTTP GET, check that it
// is a zip whose first entry is "manifest.yml", and keep it. Scripted by
// files in a folder, read at every call:
//   install-fail   the install fails with its text (after the fetch)
//   install-stall  the call waits until the caller gives up, or until the
//                  file is removed (then it fails without installing)
// Fetched packages go to <folder>/installed/<appid>.xvd, in arrival order
// also listed in <folder>/installed/order.
#pragma once

#include <filesystem>

#include "tests/fakes/fake_gateway.h"

namespace pf::fakes {

FakeGateway::InstallCallFn FetchingInstall(std::filesystem::path folder);

}  // namespace pf::fakes
