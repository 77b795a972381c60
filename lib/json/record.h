// Wire records coded as data: one member table per record, read by both directions. A record
// type R gets a specialisation of Table<R> with `name` (used in messages; "" leaves it out) and
// `members`, a tuple of Field entries in wire order. EncodeRecord writes the members under the
// wire's rules; DecodeRecord reads each member by its name exactly or regardless of case, takes
// null as absent, ignores members the table lacks, and reports the first mismatch with its whole
// path, "member NAME.MEMBER.INNER: expected ..., found ..." (list items add no step). A table
// with `null_items = true` reads a null item of its lists as the item type's zero value instead
// of refusing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "lib/error/error.h"
#include "lib/json/json.h"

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
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Value Wire(const T& v) {
  if constexpr (std::is_same_v<T, float>) {
    return FloatAsDouble(v);
  } else if constexpr (Record<T>) {
    return EncodeRecord(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    return Wire(*v);
  } else if constexpr (IsVector<T>::value) {
    Value a = Value::array();
    for (const auto& e : v) a.push_back(Wire(e));
    return a;
  } else {
    return v;
  }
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

// Reads values of any shape the tables know into their places. path names where the value sits
// ("Machine.DIMMs.rank", "" for the whole value); the first mismatch is kept.
struct Dec {
  bool null_items = false;  // of the record being read: a null list item reads as zero
  std::optional<Error> err;

  void Mismatch(const Value& v, std::string_view path, std::string_view expected) {
    if (err) return;
    err = Error::New(json::Mismatch(path.empty() ? std::string() : fmt::format("member {}", path), expected, v));
  }

  template <class T>
  bool Read(const Value& v, std::string_view path, T& out) {
    if constexpr (std::is_same_v<T, std::optional<json::Value>>) {
      if (!v.is_object()) {
        Mismatch(v, path, "an object");
        return false;
      }
      out = v;
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type t{};
      if (!Read(v, path, t)) return false;
      out = std::move(t);
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) {
        Mismatch(v, path, "a list");
        return false;
      }
      T items;
      for (const auto& e : v) {
        typename T::value_type t{};
        if (!(e.is_null() && null_items) && !Read(e, path, t)) return false;
        items.push_back(std::move(t));
      }
      out = std::move(items);
    } else if constexpr (Record<T>) {
      return Members(v, path, out);
    } else {
      auto x = As<T>(v);
      if (!x) {
        Mismatch(v, path, Expected<T>());
        return false;
      }
      out = std::move(*x);
    }
    return true;
  }

  // A record's members; path is where the record sits ("" at the top, where the record's own
  // name starts the members' paths).
  template <Record R>
  bool Members(const Value& v, std::string_view path, R& r) {
    if (!v.is_object()) {
      if (path.empty()) {
        if (!err) err = Error::New(json::Mismatch(Table<R>::name, "an object", v));
      } else {
        Mismatch(v, path, "an object");
      }
      return false;
    }
    const std::string base(path.empty() ? std::string_view(Table<R>::name) : path);
    bool outer = null_items;
    if constexpr (requires { Table<R>::null_items; }) null_items = Table<R>::null_items;
    else null_items = false;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                if (err) return;
                const Value* mv = json::Member(v, m.name);
                if (mv == nullptr || mv->is_null()) return;
                Read(*mv, base.empty() ? std::string(m.name) : base + "." + m.name, r.*(m.ptr));
              }(),
              ...);
        },
        Table<R>::members);
    null_items = outer;
    return !err;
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
  record_detail::Dec d;
  R r;
  if (!d.Members(v, "", r)) return Fail(std::move(*d.err));
  return r;
}

// The wire form of a value of any shape the tables know; an absent optional is null.
template <class T>
Value EncodeValue(const T& v) {
  return record_detail::Wire(v);
}

// Decodes v into out, of any shape the tables know: a scalar, a record, a list or an optional
// of them. Null leaves out as it is, and a null item of a list reads as the item's zero value
// (a program's report writes a figure it could not compute as null).
template <class T>
Result<void> DecodeInto(const Value& v, T& out) {
  if (v.is_null()) return {};
  record_detail::Dec d{true, {}};
  if (!d.Read(v, "", out)) return Fail(std::move(*d.err));
  return {};
}

}  // namespace cord::json
