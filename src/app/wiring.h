// Connects the subsystems to each other at start-up: fills the hooks through
// which the server core, the virtual file system, the listing worker and the
// console reach the code they do not include directly.
#pragma once

class CPasswordPool;
class CListingWorker;

// Installs every hook; called once before the start-up sequence.
void InstallSubsystems();
// Fills the hooks that start and stop the web console (InstallSubsystems
// calls it).
void InstallConsole();
// The password verification pool of the process (created by InstallSubsystems).
CPasswordPool& PasswordPool();
// The listing worker of the process.
CListingWorker& ListingWorker();
