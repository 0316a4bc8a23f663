// The values of the macros that depend on the account attached to a
// connection: name, transfer counters in the ratio's unit, the ratio
// figures, the credit left, the ratio settings and the idle limit.
#pragma once
#include <string>

struct ExpandContext;

// The value of an account macro for u (which must have an account
// attached); found is false for a name that is not an account macro.
std::string AccountMacroValue(const ExpandContext& u, const std::string& name, bool& found);
