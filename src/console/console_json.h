// Typed reading of the console's request bodies. Nothing here throws: a
// field of the wrong JSON type is a 400 fault and a value outside its range a
// 422 fault, each with a text that names the field. Readers keep the first
// fault and leave their targets alone after it, so a command that reads
// everything first and then checks the fault changes nothing on bad input.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

struct FieldFault {
  int status = 0;    // 400 wrong type, 422 out of range; 0 none
  std::string text;  // the message, naming the field
  explicit operator bool() const { return status != 0; }
  // Records a fault unless one is already recorded; always false.
  bool Set(int status, std::string text);
};

// The JSON types a request field may have.
enum class FieldType {
  Integer,  // a JSON integer
  Flag,     // true/false or an integer (non-zero is true)
  Text,     // a string
  Object,
  List,  // an array
};
// "a number", "true or false", "a text", "an object", "a list".
const char* FieldTypeName(FieldType t);
// Whether v has the type t.
bool HasFieldType(const nlohmann::json& v, FieldType t);

// Reads the fields of one JSON object. A field that is absent leaves its
// target as it is; a present field of the wrong type or out of range records
// the fault (naming the field by its label, or by its key in quotes) and
// leaves the target as it is. Each read returns false once a fault exists.
class FieldReader {
 public:
  // name is the object's own field name ("values.history"), put in front of
  // its keys in fault texts; empty for the request body. An obj that is not
  // an object records a fault at once.
  FieldReader(const nlohmann::json& obj, FieldFault& fault, const std::string& name = {});

  bool Has(const char* key) const;
  // A JSON integer in [lo, hi].
  bool Int(const char* key, int64_t lo, int64_t hi, int& out, const char* label = nullptr);
  bool Int(const char* key, int64_t lo, int64_t hi, long& out, const char* label = nullptr);
  // Like Int, but also a string of decimal digits (an input field's text,
  // blanks around it allowed) and true/false as 1/0. Range faults say
  // "Please enter an integer between lo and hi.".
  bool Number(const char* key, int64_t lo, int64_t hi, int& out, const char* label = nullptr);
  // true/false or an integer.
  bool Flag(const char* key, bool& out);
  bool Text(const char* key, std::string& out);
  // The object or array of key; null when absent or of another type (fault).
  const nlohmann::json* Object(const char* key);
  const nlohmann::json* List(const char* key);
  // A list of strings.
  bool Texts(const char* key, std::vector<std::string>& out);

  bool Ok() const { return !m_Fault; }
  FieldFault& Fault() { return m_Fault; }

 private:
  const nlohmann::json* Find(const char* key) const;
  std::string Name(const char* key, const char* label) const;
  bool Wrong(const char* key, const char* label, FieldType want);

  const nlohmann::json* m_Obj = nullptr;
  FieldFault& m_Fault;
  std::string m_Name;
};
