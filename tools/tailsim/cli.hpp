// The tailscale CLI face of tailsim and its admin command.
#pragma once

#include <string>
#include <vector>

namespace tailsim {

int runCLI(std::vector<std::string> args);
int runAdmin(std::vector<std::string> args);

}  // namespace tailsim
