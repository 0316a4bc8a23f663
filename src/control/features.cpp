// FEAT lists the extensions whose handlers exist; OPTS sets the options of
// UTF8, MLST and HASH for one connection.
#include "control/features.h"

#include "control/commands.h"
#include "control/user_sock.h"
#include "core/settings.h"
#include "listing/mlst_facts.h"
#include "platform/text.h"

namespace {
constexpr const char* kHashNames[] = {"SHA-256", "SHA-1", "MD5"};

// One FEAT line: shown when the id has a handler (0: always).
struct Feature {
  int id;
  std::string (*text)(const CUserSock& u);
};

std::string Fixed(const char* s) {
  return s;
}

std::string HashFeature(const CUserSock& u) {
  std::string s = "HASH ";
  for (int i = 0; i < 3; ++i) {
    if (i) s += ';';
    s += kHashNames[i];
    if (i == u.m_HashAlgo) s += '*';
  }
  return s;
}

// clang-format off
const Feature kFeatures[] = {
    {CMD_EPRT, [](const CUserSock&) { return Fixed("EPRT"); }},
    {CMD_EPSV, [](const CUserSock&) { return Fixed("EPSV"); }},
    {0,        [](const CUserSock&) { return Fixed("MDTM"); }},
    {CMD_MFMT, [](const CUserSock&) { return Fixed("MFMT"); }},
    {CMD_MLST, [](const CUserSock& u) { return "MLST " + MlstFeatureFacts(u.m_MlstFacts); }},
    {0,        [](const CUserSock&) { return Fixed("REST STREAM"); }},
    {0,        [](const CUserSock&) { return Fixed("SIZE"); }},
    {0,        [](const CUserSock&) { return g_Options.vfsType == 0 ? Fixed("TVFS") : Fixed(""); }},
    {0,        [](const CUserSock&) { return Fixed("UTF8"); }},
    {CMD_HASH, HashFeature},
    {CMD_AUTH, [](const CUserSock&) { return Fixed("AUTH TLS"); }},
    {CMD_PBSZ, [](const CUserSock&) { return Fixed("PBSZ"); }},
    {CMD_PROT, [](const CUserSock&) { return Fixed("PROT"); }},
};
// clang-format on

bool HandleFeat(CUserSock& u) {
  return u.SendLinesReply(211, "Features:", FeatureLines(u), "End");
}

// Splits "NAME rest" at the first blank.
void SplitOption(const std::string& param, std::string& name, std::string& rest) {
  size_t sp = param.find(' ');
  name = param.substr(0, sp);
  rest = sp == std::string::npos ? std::string() : param.substr(sp + 1);
}

bool HandleOpts(CUserSock& u) {
  std::string name, rest;
  SplitOption(u.m_Param, name, rest);
  if (FoldEqual(name, "UTF8") || FoldEqual(name, "UTF-8")) {
    if (FoldEqual(rest, "ON") || FoldEqual(rest, "OFF")) {
      u.m_Utf8 = FoldEqual(rest, "ON");
      return u.SendCtrlMsg(200, u.m_Utf8 ? "UTF8 set to on." : "UTF8 set to off.");
    }
  } else if (FoldEqual(name, "MLST") && FindCommandHandler(CMD_MLST)) {
    if (rest.find(' ') == std::string::npos) {
      u.m_MlstFacts = ParseMlstFacts(rest);
      return u.SendCtrlMsg(200, "MLST OPTS " + EscapeBrackets(MlstSelectedFacts(u.m_MlstFacts)));
    }
  } else if (FoldEqual(name, "HASH") && FindCommandHandler(CMD_HASH)) {
    if (rest.empty()) return u.SendCtrlMsg(200, HashAlgoName(u.m_HashAlgo));
    int algo = FindHashAlgo(rest);
    if (algo >= 0) {
      u.m_HashAlgo = algo;
      return u.SendCtrlMsg(200, HashAlgoName(algo));
    }
  }
  return u.SendCtrlMsg(501, "Option not understood.");
}

}  // namespace

void InstallFeatureCommands() {
  RegisterCommandHandler(CMD_FEAT, HandleFeat);
  RegisterCommandHandler(CMD_OPTS, HandleOpts);
}

const char* HashAlgoName(int algo) {
  return (algo >= 0 && algo < 3) ? kHashNames[algo] : "";
}

int FindHashAlgo(std::string_view name) {
  for (int i = 0; i < 3; ++i)
    if (FoldEqual(name, kHashNames[i])) return i;
  return -1;
}

std::string FeatureLines(const CUserSock& u) {
  std::string out;
  for (const auto& f : kFeatures) {
    if (f.id != 0 && !FindCommandHandler(f.id)) continue;
    std::string line = f.text(u);
    if (line.empty()) continue;
    out += ' ';
    out += line;
    out += "\r\n";
  }
  return out;
}
