// Wire records coded as data: one member table per record, read by both directions. A record
// type R gets a specialisation of Table<R> with `name` (used in messages; "" leaves it out) and
// `members`, a tuple of Field entries in wire order. EncodeRecord writes the members under the
// wire's rules; DecodeRecord reads each member by its name exactly or regardless of case, takes
// null as absent, ignores members the table lacks, and reports the first mismatch as
// "member NAME.MEMBER: expected ..., found ...". A table with `null_items = true` reads a null
// item of a list as the item type's zero value instead of refusing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "error/error.h"
#include "json/json.h"

namespace cord::json {

// A list member that is absent is written as null (kNull) or left out (kOmit).
enum class Absent { kOmit, kNull };

// One member of a record: its wire name and where it lives.
template <class R, class T>
struct Field {
  const char* name;
  T R::*ptr;
  Absent absent = Absent::kOmit;
};
template <class R, class T>
Field(const char*, T R::*, Absent = Absent::kOmit) -> Field<R, T>;

template <class R>
struct Table;  // per record: static constexpr name and members

template <class R>
concept Record = requires { Table<R>::members; };

template <Record R>
Value EncodeRecord(const R& r);
template <Record R>
Result<R> DecodeRecord(const Value& v);

namespace record_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
Value Wire(const T& v) {
  if constexpr (std::is_same_v<T, float>) return FloatAsDouble(v);
  else if constexpr (Record<T>) return EncodeRecord(v);
  else return v;
}

template <class T>
void Put(Value& o, const char* name, const T& v, Absent) {
  o[name] = Wire(v);
}
inline void Put(Value& o, const char* name, const std::optional<Value>& v, Absent) {
  if (v) o[name] = *v;
}
template <class T>
void Put(Value& o, const char* name, const std::optional<T>& v, Absent absent) {
  if constexpr (IsVector<T>::value) {
    if (!v) {
      if (absent == Absent::kNull) o[name] = nullptr;
      return;
    }
    Value a = Value::array();
    for (const auto& e : *v) a.push_back(Wire(e));
    o[name] = std::move(a);
  } else {
    if (v) o[name] = Wire(*v);
  }
}

struct Dec {
  const Value& obj;
  const char* record;
  bool null_items = false;
  std::optional<Error> err;

  const Value* Find(const char* name) {
    const Value* m = json::Member(obj, name);
    return (m == nullptr || m->is_null()) ? nullptr : m;
  }
  void Mismatch(const Value& v, const char* name, std::string_view expected) {
    if (err) return;
    std::string what = *record ? fmt::format("member {}.{}", record, name) : fmt::format("member {}", name);
    err = Error::New(json::Mismatch(what, expected, v));
  }

  // One scalar or record, as a member value or a list element.
  template <class T>
  bool One(const Value& v, const char* name, T& out) {
    if constexpr (Record<T>) {
      auto r = DecodeRecord<T>(v);
      if (!r) {
        if (!err) err = r.error();
        return false;
      }
      out = std::move(*r);
    } else {
      auto x = As<T>(v);
      if (!x) {
        Mismatch(v, name, Expected<T>());
        return false;
      }
      out = std::move(*x);
    }
    return true;
  }

  template <class T>
  void Read(const char* name, T& out) {
    if (const Value* v = Find(name)) One(*v, name, out);
  }
  template <class T>
  void Read(const char* name, std::optional<T>& out) {
    const Value* v = Find(name);
    if (v == nullptr) return;
    if constexpr (IsVector<T>::value) {
      if (!v->is_array()) return Mismatch(*v, name, "a list");
      T items;
      for (const auto& e : *v) {
        typename T::value_type t{};
        if (!(e.is_null() && null_items) && !One(e, name, t)) return;
        items.push_back(std::move(t));
      }
      out = std::move(items);
    } else {
      T t{};
      if (One(*v, name, t)) out = std::move(t);
    }
  }
  void Read(const char* name, std::optional<Value>& out) {
    const Value* v = Find(name);
    if (v == nullptr) return;
    if (!v->is_object()) return Mismatch(*v, name, "an object");
    out = *v;
  }
};

}  // namespace record_detail

template <Record R>
Value EncodeRecord(const R& r) {
  Value o = Value::object();
  std::apply([&](const auto&... m) { (record_detail::Put(o, m.name, r.*(m.ptr), m.absent), ...); }, Table<R>::members);
  return o;
}

template <Record R>
Result<R> DecodeRecord(const Value& v) {
  if (!v.is_object()) return Fail(Mismatch(Table<R>::name, "an object", v));
  bool null_items = false;
  if constexpr (requires { Table<R>::null_items; }) null_items = Table<R>::null_items;
  record_detail::Dec d{v, Table<R>::name, null_items, {}};
  R r;
  std::apply([&](const auto&... m) { (d.Read(m.name, r.*(m.ptr)), ...); }, Table<R>::members);
  if (d.err) return Fail(std::move(*d.err));
  return r;
}

}  // namespace cord::json
