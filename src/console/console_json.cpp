// Typed, non-throwing reads of request fields with fault texts naming them.
#include "console/console_json.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

using nlohmann::json;

bool FieldFault::Set(int s, std::string t) {
  if (status == 0) {
    status = s;
    text = std::move(t);
  }
  return false;
}

const char* FieldTypeName(FieldType t) {
  switch (t) {
    case FieldType::Integer:
      return "a number";
    case FieldType::Flag:
      return "true or false";
    case FieldType::Text:
      return "a text";
    case FieldType::Object:
      return "an object";
    case FieldType::List:
      return "a list";
  }
  return "";
}

bool HasFieldType(const json& v, FieldType t) {
  switch (t) {
    case FieldType::Integer:
      return v.is_number_integer();
    case FieldType::Flag:
      return v.is_boolean() || v.is_number_integer();
    case FieldType::Text:
      return v.is_string();
    case FieldType::Object:
      return v.is_object();
    case FieldType::List:
      return v.is_array();
  }
  return false;
}

FieldReader::FieldReader(const json& obj, FieldFault& fault, const std::string& name)
    : m_Fault(fault), m_Name(name) {
  if (obj.is_object()) {
    m_Obj = &obj;
  } else if (name.empty()) {
    m_Fault.Set(400, "The request must be a JSON object.");
  } else {
    m_Fault.Set(400, fmt::format("\"{}\" must be an object.", name));
  }
}

const json* FieldReader::Find(const char* key) const {
  if (!m_Obj) return nullptr;
  auto it = m_Obj->find(key);
  return it == m_Obj->end() ? nullptr : &*it;
}

bool FieldReader::Has(const char* key) const {
  return Find(key) != nullptr;
}

std::string FieldReader::Name(const char* key, const char* label) const {
  if (label) return label;
  return "\"" + (m_Name.empty() ? std::string(key) : m_Name + "." + key) + "\"";
}

bool FieldReader::Wrong(const char* key, const char* label, FieldType want) {
  return m_Fault.Set(400, fmt::format("{} must be {}.", Name(key, label), FieldTypeName(want)));
}

namespace {
template <class T>
bool IntInto(FieldReader& r, const json* v, int64_t lo, int64_t hi, T& out, FieldFault& fault,
             const std::string& name) {
  if (!v) return r.Ok();
  if (!v->is_number_integer())
    return fault.Set(400, fmt::format("{} must be {}.", name, FieldTypeName(FieldType::Integer)));
  // Unsigned values beyond int64 are out of every range.
  bool big = v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX);
  int64_t n = big ? INT64_MAX : v->get<int64_t>();
  if (big || n < lo || n > hi)
    return fault.Set(422, fmt::format("{} must be {} to {}.", name, lo, hi));
  out = static_cast<T>(n);
  return true;
}
}  // namespace

bool FieldReader::Int(const char* key, int64_t lo, int64_t hi, int& out, const char* label) {
  if (!Ok()) return false;
  return IntInto(*this, Find(key), lo, hi, out, m_Fault, Name(key, label));
}

bool FieldReader::Int(const char* key, int64_t lo, int64_t hi, long& out, const char* label) {
  if (!Ok()) return false;
  return IntInto(*this, Find(key), lo, hi, out, m_Fault, Name(key, label));
}

bool FieldReader::Number(const char* key, int64_t lo, int64_t hi, int& out, const char* label) {
  if (!Ok()) return false;
  const json* v = Find(key);
  if (!v) return true;
  std::string text =
      fmt::format("{}: Please enter an integer between {} and {}.", Name(key, label), lo, hi);
  int64_t n = 0;
  bool inRange = true;
  if (v->is_boolean()) {
    n = v->get<bool>() ? 1 : 0;
  } else if (v->is_number_integer()) {
    inRange = !(v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
    n = inRange ? v->get<int64_t>() : 0;
  } else if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    std::string digits = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    size_t d = !digits.empty() && (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
    if (digits.size() == d || digits.find_first_not_of("0123456789", d) != std::string::npos)
      return m_Fault.Set(400, text);
    errno = 0;
    n = std::strtoll(digits.c_str(), nullptr, 10);
    inRange = errno != ERANGE;
  } else {
    return m_Fault.Set(400, text);
  }
  if (!inRange || n < lo || n > hi) return m_Fault.Set(422, text);
  out = static_cast<int>(n);
  return true;
}

bool FieldReader::Flag(const char* key, bool& out) {
  if (!Ok()) return false;
  const json* v = Find(key);
  if (!v) return true;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>() != 0;
  } else {
    return Wrong(key, nullptr, FieldType::Flag);
  }
  return true;
}

bool FieldReader::Text(const char* key, std::string& out) {
  if (!Ok()) return false;
  const json* v = Find(key);
  if (!v) return true;
  if (!v->is_string()) return Wrong(key, nullptr, FieldType::Text);
  out = v->get<std::string>();
  return true;
}

const json* FieldReader::Object(const char* key) {
  if (!Ok()) return nullptr;
  const json* v = Find(key);
  if (v && !v->is_object()) Wrong(key, nullptr, FieldType::Object);
  return v && v->is_object() ? v : nullptr;
}

const json* FieldReader::List(const char* key) {
  if (!Ok()) return nullptr;
  const json* v = Find(key);
  if (v && !v->is_array()) Wrong(key, nullptr, FieldType::List);
  return v && v->is_array() ? v : nullptr;
}

bool FieldReader::Texts(const char* key, std::vector<std::string>& out) {
  const json* list = List(key);
  if (!list) return Ok();
  std::vector<std::string> items;
  for (const json& i : *list) {
    if (!i.is_string())
      return m_Fault.Set(400, fmt::format("{} must be a list of texts.", Name(key, nullptr)));
    items.push_back(i.get<std::string>());
  }
  out = std::move(items);
  return true;
}
