// Choice between a reply's RFC 959/3659 code and its classic code, for the
// replies whose classic code said something else than what happened.
#pragma once
#include "core/settings.h"

// rfcCode, or classicCode while "Classic Reply Codes" is on.
inline int ReplyCode(int rfcCode, int classicCode) {
  return g_Network.classicReplyCodes ? classicCode : rfcCode;
}
