// live.h: the live mode of the scene program: banner, scene, document, hub
// adapter and web viewer built in order and wired together, the saved plans
// restored, the hub link started, an optional point file loaded; then it
// waits for an interrupt or terminate notification (or the exit command)
// and shuts down in order. Runs on the main task.
#pragma once

#include <string>

#include "vantor/app/config.h"

namespace vantor {

// Runs until a notification arrives; the process's exit status (0).
int RunLive(const CommandLine& cl);

// The viewer address as the log shows it: a wildcard host ("0.0.0.0:" or
// "[::]:") becomes the local host's name.
std::string ViewerDisplayAddr(const std::string& bound, const std::string& host_name);

}  // namespace vantor
