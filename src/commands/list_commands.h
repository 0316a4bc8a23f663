// LIST and NLST, the RETR of a generated index, and the listing worker's
// hooks that need the rest of the server: the directory source of a request
// (the tree or the real disk, with the account's root, aliases and link
// checks) and the delivery of a finished listing to its connection.
#pragma once
#include <memory>
#include <string_view>

#include "listing/ls_thread.h"

class CUserSock;

// Registers the handlers of LIST (30) and NLST (31).
void InstallListCommands();

// Fills the listing worker's ports (core/ports.h): delivery over the
// connection and the directory source from the account's paths.
void InstallListingPorts();

// For the RETR handler, before it resolves its path: when the parameter
// names a generated index (".index.txt" or ".sysidx.txt" after its last
// separator, with "Disable Index" off and a tree running), the command
// becomes that index listing (queued, or refused with its reply) and true is
// returned; the RETR handler then does nothing more. False otherwise.
bool RetrGeneratedIndex(CUserSock& u);

// Builds and queues the listing of parameter for u: the refusals as one
// reply, else the account marked in use, the request queued with the
// current tree and the line end of the connection's type ("\r\n" ASCII,
// "\n" image), the connection in Hold. A request the worker does not take
// is answered kListNotQueuedCode with nothing held. Returns true (the
// connection is never destroyed here).
//
// One listing per connection is in flight: from here until its text has
// been sent (or its failure reply). While the worker produces it the
// connection runs no further command lines; they wait in its receive buffer
// and run once the listing is delivered. A listing asked for while the text
// of the previous one is still being sent waits the same way (lines held)
// and starts when that transfer ends. The connection's listing slot
// (CUserSock::m_pListing) cancels an outstanding request when the
// connection goes.
bool StartListing(CUserSock& u, std::string_view parameter, ListCommand command);

// How a listing command turns its parameter into a request: fills the
// request text (and the format) of request, whose account, tree, line end
// and settings are set already, and returns true; or answers the refusal
// itself and returns false.
using ListRequestMaker = bool (*)(CUserSock& u, std::string_view parameter, ListRequest& request);
// StartListing with the request made by make (MLSD); the same rules of one
// listing in flight, the account mark and the tree lock.
bool StartListingWith(CUserSock& u, std::string_view parameter, ListRequestMaker make);

// The directory source of a request (called on the worker): the request's
// tree when it holds one, else the real disk, for the request's account.
std::unique_ptr<DirectorySource> ListingSourceFor(const ListRequest& request);
