// FEAT and OPTS: what the server offers beyond the classic command set and
// the per-connection options that switch it.
#pragma once
#include <string>
#include <string_view>

class CUserSock;

// Algorithms of HASH, in the order FEAT lists them.
enum : int { HASH_SHA256 = 0, HASH_SHA1 = 1, HASH_MD5 = 2 };
// "SHA-256", "SHA-1", "MD5"; "" for anything else.
const char* HashAlgoName(int algo);
// The algorithm named (without regard to case), or -1.
int FindHashAlgo(std::string_view name);

// The feature lines of FEAT for u, each " <feature>\r\n", in the order they
// are offered. A feature whose verbs have no handler is left out.
std::string FeatureLines(const CUserSock& u);
// Sets the handlers of FEAT and OPTS (done with the built-in commands).
void InstallFeatureCommands();
