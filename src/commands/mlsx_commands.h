// The machine-readable listing commands and the setting of a file's time:
// MLSD (a directory's entries over the data connection, through the listing
// worker as LIST goes), MLST (one object's facts on the control
// connection) and MFMT (a file's modification time).
#pragma once

// Registers the handlers of MLSD, MLST and MFMT with the dispatcher.
void InstallMlsxCommands();
