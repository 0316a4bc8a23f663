// Connects the subsystems at start-up: fills the upward ports (core/ports.h)
// and the command table, and starts and stops the web console.
#pragma once
#include <string>

// Fills every port and registers the command handlers; called before the
// start-up sequence (and before the accounts tool).
void InstallSubsystems();
// Starts the web console (false with a message when it cannot listen).
bool StartConsole(std::string& error);
// Tells the console, at exit, that the server has stopped.
void StopConsole();
