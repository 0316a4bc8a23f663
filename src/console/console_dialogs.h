// The data side of the console's dialogs: the options sheet's enabling and
// clearing rules, its values as JSON, the "Log Options" checks, the
// "System Messages" tabs, the Edit command's account name and the checks of
// the System Attributes. No transport here; the API calls these.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "console/console_json.h"
#include "core/settings.h"
#include "log/log.h"

// "General Options" fill rule: "and minimize" is cleared while "Go Online"
// is clear, then "Protect Console" while "and minimize" is clear.
void ApplyGeneralRules(OptionsTab& o);
struct GeneralEnabling {
  bool minimize;  // "and minimize"
  bool protect;   // "Protect the console with root account password"
};
GeneralEnabling GeneralEnabled(const OptionsTab& o);

// "Virtual File System Options" fill rule: "Disable Recursive LIST" is
// cleared while "Disable Index" is clear.
void ApplyVfsRules(OptionsTab& o);
struct VfsEnabling {
  bool dlCounter;  // enabled only while "Disable Index" is clear
  bool recursive;  // enabled only while "Disable Index" is set
};
VfsEnabling VfsEnabled(const OptionsTab& o);

// Whether a new console session must pass the administrator login.
bool LoginRequired(const OptionsTab& o);

// "Options Tab" as a JSON object keyed by the setting names.
nlohmann::json OptionsToJson(const OptionsTab& o);
// Reads the keys present in j over o. False with the fault naming the key
// for a wrong type (400), a value out of range or a text that cannot be
// stored (line breaks, NUL, more than 259 characters; 422). o is unchanged
// on failure.
bool OptionsFromJson(const nlohmann::json& j, OptionsTab& o, FieldFault& fault);

// Section "Network" as a JSON object keyed by the setting names, and back
// with the page's checks: numbers in their ranges; "Passive Ports" ranges
// ("first-last" or one port, separated by ",") neither inverted nor
// overlapping; "Passive Address" one IPv4 address or "MASK=ADDRESS" pairs
// separated by ";" ("*" as the mask for the rest); "Proxy Protocol From"
// address masks separated by ";". A fault names the setting; n is unchanged
// on failure.
nlohmann::json NetworkToJson(const NetworkValues& n);
bool NetworkFromJson(const nlohmann::json& j, NetworkValues& n, FieldFault& fault);
// The checks of the three lists alone: "" when text is valid, else why not
// (without the setting's name).
std::string PassivePortsFault(const std::string& text);
std::string PassiveAddressFault(const std::string& text);
std::string ProxyFromFault(const std::string& text);

// The SITE lists as JSON [{verb, help, classes}] and back; only known verbs,
// class lists without line breaks. site is unchanged on failure.
nlohmann::json SiteToJson(const std::vector<SiteAuthEntry>& site);
bool SiteFromJson(const nlohmann::json& j, std::vector<SiteAuthEntry>& site, FieldFault& fault);

// "Log Options" values as JSON and back with the dialog's checks (log file
// name at most 255 characters; line limit 3 to 500: "Please enter an
// integer between 3 and 500."). opt is unchanged on failure.
nlohmann::json LogOptionsToJson(const LogOptions& opt);
bool LogOptionsFromJson(const nlohmann::json& j, LogOptions& opt, FieldFault& fault);

// The six System Attributes, checked: port 1-65535, IP name 1-30
// characters without control characters, user limits 0-65535.
nlohmann::json ConsoleValuesToJson(const ConsoleValues& v);
bool ConsoleValuesFromJson(const nlohmann::json& j, ConsoleValues& v, FieldFault& fault);

// One tab of the "System Messages" dialog.
struct MessageTab {
  std::string label;
  std::string file;  // relative to the working directory
};
// The tabs in their order: the directory message (when named), sysmsg9.txt,
// then sysmsg0.txt to sysmsg8.txt.
std::vector<MessageTab> SystemMessageTabs(const OptionsTab& o);
// Reads a message file; empty when it cannot be opened.
std::string ReadMessageFile(const std::string& file);
// Writes (creates or truncates) a message file; false when it cannot be
// opened for writing.
bool WriteMessageFile(const std::string& file, const std::string& text);

// The account name of a user row's "Name" text: at most 127 characters,
// cut at the first blank, "[", "]" or "@".
std::string EditAccountName(const std::string& rowName);
